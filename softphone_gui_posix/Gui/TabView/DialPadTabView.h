// The main window's keypad tab. Its left panel stacks the dial keypad, the list of active calls
// (the page's list) and the bottom area; its details pane holds the in-window call screen, or the
// EmptyDetailsView while no call row is selected. Selecting a row asks the window to show the
// group; the window then brings it here (showCallGroup, selectCallGroup, setCurrentCallGroup).
//
// Heights: one pass (updateLayout) shares the tab's height among the three areas whenever the tab
// is resized or shown, the number of calls changes, the back bar is used, the screen changes, or the
// keypad asks for a new layout: the keypad keeps its minimum height, the calls list takes what its
// rows want and no more, and a quick-dial list below (none exists yet) would be shown only when
// at least its minimum remains. The pass runs with the panel's updates off, so the areas never show
// in-between sizes.
//
// The call screen's requests to the main window come out as this tab's signals of the same names.
// While one panel shows at a time, choosing a transfer source or marking a call for adding a new one
// brings the keypad back.
//
// After a transfer the call-transferred screen takes the call screen's place for a moment. The tab
// makes its own; a test may hand over another with setCallTransferredScreen (connecting its close to
// callTransferredScreenClosed). When it closes while it is being filled (there is no transfer to
// show), it is never put in the details pane and the call screen stays there as it was, so the
// window may ask for it whenever it brings the tab to the front.
//
// The tab is a CallsDelegate while it lives. What it asks of the SDK goes through Environment.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Dialpad/DialKeypad.h"
#include "Gui/TabView/TabView.h"
#include "Rurezizer/Delegates/CallsDelegate.h"
#include "krel_string.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class CallProgressScreen;
#include <QLineEdit>

class DialPadTabView : public TabView, public CallsDelegate {
    Q_OBJECT

public:
    // What one layout pass starts from, and what it gives each area.
    struct LeftPaneInput {
        int available = 0;
        int keypad = 0;
        int calls = 0;
        bool quickDial = false;
        int quickDialMinimum = 0;
        int bar = 0;
    };
    struct LeftPaneHeights {
        int top = 0;
        int list = 0;
        int bottom = 0;
        bool showQuickDial = false;
        bool operator==(const LeftPaneHeights&) const = default;
    };
    static LeftPaneHeights leftPaneHeights(const LeftPaneInput& input);
    // The least room a quick-dial list is shown in.
    static constexpr int quickDialMinimumHeight = 100;

    struct Environment {
        TabView::Environment tab;
        DialKeypad::Environment keypad;
        // Makes the in-window call screen, with no parent.
        std::function<CallProgressScreen*()> makeCallProgressScreen;
        // Some call of some group is live.
        std::function<bool()> hasLiveCall;
        // The SDK has a call of that group.
        std::function<bool(const krel::string& callGroupId)> hasCallGroup;
        // The keypad's message button: a conversation with the number.
        std::function<void(const QString& number)> startConversation;
    };
    static Environment sdkEnvironment();

    explicit DialPadTabView(QWidget* parent = nullptr, Environment environment = sdkEnvironment());
    ~DialPadTabView() override;

    // -- for the main window
    void adaptToScreenHeight(int screenHeight);
    void showCallGroup(const krel::string& callGroupId);
    void showCallGroupIfPresent(const krel::string& callGroupId);
    void selectCallGroup(const krel::string& callGroupId);
    void setCurrentCallGroup(const krel::string& callGroupId);
    void showCallTransferredScreen();
    void hideCallTransferredScreen();
    void setNumber(const QString& number);
    void setEmptyDetailsText(const QString& text);

    // The screen shown after a transfer (owned by the tab from now on, outside any layout until it is
    // shown); `refresh` fills it from the transfer just made.
    void setCallTransferredScreen(QWidget* screen, std::function<void()> refresh);

    DialKeypad* dialKeypad() const { return _dialKeypad.get(); }
    CallProgressScreen* callProgressScreen() const { return _callProgressScreen.get(); }
    // While one panel shows at a time: drops the current group and shows the keypad's panel.
    void goBackToKeypad();
    QWidget* callTransferredScreen() const { return _callTransferredScreen.get(); }
    QLineEdit* lastFocusedNumberEdit() const { return _lastFocusedNumberEdit; }
    // One layout pass over the given height.
    void updateLayout(int available);

    // SettingsDelegate
    void onSettingsChanged() override;
    // CallsDelegate
    void onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData data) override;
    void onCallMarkedToAddNewCall(CallEventPointer call) override;

Q_SIGNALS:
    void callProgressSwitchToDialogLayout(QWidget* sender, krel::string callGroupId);
    void callProgressScreenOnClose(QWidget* sender);
    void callProgressShowCallProgressDialogForCall(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    void callProgressScreenOnAcceptTransferOffered(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    void callProgressScreenOnRejectTransferOffered(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    void applicationWindowMoved();

public Q_SLOTS:
    void activeCallsListViewOnActiveCallCountChanged(int activeCallsCount, int activeCallsHeaderCount) override;
    void on_backButton_clicked() override;
    void callTransferredScreenClosed();

protected:
    QList<QWidget*> insertBackButton(QList<QWidget*> widgets) const override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createDialKeypad();
    void createCallProgressScreen();
    void createCallTransferredScreen();
    void queueLayoutCheck();
    void adaptToOwnScreen();
    int keypadHeight() const;

    Environment _environment;
    std::unique_ptr<DialKeypad> _dialKeypad;
    std::unique_ptr<CallProgressScreen> _callProgressScreen;
    std::unique_ptr<QWidget> _callTransferredScreen;
    std::function<void()> _refreshCallTransferredScreen;
    QPointer<QLineEdit> _lastFocusedNumberEdit;
    int _layoutUpdateDepth = 0;
    bool _layoutUpdateQueued = false;
    // The transferred screen closed since it was last asked to fill itself.
    bool _callTransferredScreenClosed = false;
};
