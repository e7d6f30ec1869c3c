// The list of active calls on the dial pad page: one row per call group with a live call under the
// section headers of ActiveCallsModel. The screen follows the SDK's call notices (it is a
// CallsDelegate while it lives) and updates its rows when a call changes state: a group's row keeps
// its widget and its selection while the group lives (moved when its section changes), only rows
// of new groups are built, and the current group's row is selected again; a change that repeats the
// current group's state is ignored. Rows
// of calls ringing in fade in and out while any call rings in (a change to IncomingIgnored never
// stops the fading). Selecting a call row by hand makes its group current and asks that the group
// be shown; selecting it from code (selectCallGroup, an update) only makes it current.
//
// The busy-lamp indicator of the rows is not shown: it needs the contacts' presence.
//
// The row buttons and the request to show a group go through Actions, so that tests record them.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/ActiveCalls/ActiveCallsModel.h"
#include "Gui/Common/ListViewWithEvents/ListViewWithEvents.h"
#include "Rurezizer/Delegates/CallsDelegate.h"
#include "krel_string.h"

#include <QItemSelection>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>

class ActiveCallItemWidget;
class QTimer;

class ActiveCallsScreen : public QWidget, public CallsDelegate {
    Q_OBJECT

public:
    struct Actions {
        std::function<bool(const CallEventPointer&)> accept;
        std::function<bool(const CallEventPointer&)> reject;
        // Starts forwarding the call: the next number dialled is where it goes.
        std::function<bool(const CallEventPointer&)> forward;
        std::function<void(const krel::string& callGroupId)> showCallGroup;
        // "adhocForwarding" of the shared preferences.
        std::function<bool()> forwardingAllowed;
    };
    static Actions sdkActions();

    static constexpr int pulseIntervalMs = 100;
    static constexpr double pulseMaximum = 0.99;
    static constexpr double pulseMinimum = 0.2;
    static constexpr double pulseStep = 0.079;

    explicit ActiveCallsScreen(QWidget* parent = nullptr);
    ActiveCallsScreen(ActiveCallsModel::Source source, Actions actions, QWidget* parent = nullptr);
    ~ActiveCallsScreen() override;

    // CallsDelegate
    void onCallStateChanged(Call::State::Type state, const CallEventPointer& call) override;

    void refreshList();
    void selectCallGroup(const krel::string& callGroupId);
    void setCurrentCallGroupId(const krel::string& callGroupId);
    void clearCallSelection();

    int activeCallsCount() const { return _model->activeCallsCount(); }
    int headerCount() const { return _model->headerCount(); }
    const krel::string& currentCallGroupId() const { return _currentCallGroupId; }
    ListViewWithEvents* listView() const { return _list; }
    ActiveCallsModel* model() const { return _model; }
    const Actions& actions() const { return _actions; }
    // The row widget of a model row; null for headers and rows out of range.
    ActiveCallItemWidget* rowWidget(int row) const;
    bool isPulsing() const;
    double pulseOpacity() const { return _pulseOpacity; }
    // One step of the fading, as the pulse timer takes it.
    void pulseStepForTest() { pulseStepOnce(); }

Q_SIGNALS:
    void activeCallsListViewOnActiveCallCountChanged(int activeCallsCount, int activeCallsHeaderCount);
    void refreshCall(Rurezizer::EventHistory::CallEvent::Pointer callEvent);

private Q_SLOTS:
    void onSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);

private:
    void reload();
    void reselect();
    void keepCurrentSelectionOnly();
    void onItemSelected(const QModelIndex& index);
    void pulseStepOnce();
    void applyPulse();

    ActiveCallsModel* _model;
    Actions _actions;
    ListViewWithEvents* _list;
    QTimer* _pulseTimer;
    QTimer* _refreshTimer;
    krel::string _currentCallGroupId;
    int _currentCallGroupState = 0;
    bool _selectingProgrammatically = false;
    bool _reloading = false;
    double _pulseOpacity = pulseMaximum;
    bool _pulseFadingOut = true;
};
