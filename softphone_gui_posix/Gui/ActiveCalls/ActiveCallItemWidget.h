// One call row of the active-calls list, bound to a call group and showing its first call: the
// party's initials and name (a conference by its mark and the "conference_call" title), the group's
// status line with an active or on-hold icon and, while the call rings in, the answer, forward
// (only with the shared preference "adhocForwarding" on) and reject buttons in place of the status
// line; other calls show a return-to-call arrow, hidden while the row is selected.
//
// The buttons ask the list screen's actions; the row itself changes nothing afterwards: the call's
// new state reaches the list, which updates the row in place (setCallGroupId again). The round
// buttons and the initials paint their own circles: no style sheet is parsed or matched per row.
//
// Thread: the GUI thread.
#pragma once

#include "krel_string.h"
#include "shared/EventHistory/Event.h"

#include <QWidget>

class ActiveCallsScreen;
class BlfStatusHandler;
class QGraphicsOpacityEffect;
class QLabel;
class QPushButton;

class ActiveCallItemWidget : public QWidget {
    Q_OBJECT

public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;

    ActiveCallItemWidget(ActiveCallsScreen* screen, QWidget* parent = nullptr);

    void setCallGroupId(const krel::string& callGroupId);
    const krel::string& callGroupId() const { return _callGroupId; }
    const CallEventPointer& currentCallEvent() const { return _currentCallEvent; }
    // The shown call rings in; the list fades such rows in and out.
    bool pulsing() const { return _pulsing; }
    void setDetailsOpacity(double opacity);
    void setDetailsOpacityEnabled(bool enabled);
    double detailsOpacity() const;
    bool detailsOpacityEnabled() const;
    void setSelected(bool selected);
    // The status line and its icon, again.
    void refreshCallState();

    QString nameText() const;
    QString stateText() const;

public Q_SLOTS:
    void updateUiForCallEvent(Rurezizer::EventHistory::CallEvent::Pointer callEvent);

private:
    void updateContactDetails();

    ActiveCallsScreen* _screen;
    krel::string _callGroupId;
    CallEventPointer _currentCallEvent;
    bool _pulsing = false;
    QWidget* _details;
    QGraphicsOpacityEffect* _opacity;
    QLabel* _initials;
    QLabel* _conferenceMark;
    QLabel* _name;
    QLabel* _stateIcon;
    QLabel* _state;
    QWidget* _stateLine;
    QWidget* _buttons;
    QPushButton* _accept;
    QPushButton* _forward;
    QPushButton* _reject;
    QLabel* _returnToCall;
    QLabel* _blfIndicator;
    BlfStatusHandler* _blf;
};
