// The call side of the main window: places the calls the user or an outside command asks for,
// presents incoming calls and shows the calls in a small call screen.
//
// Placing: initiateCall puts every other call on hold and places the call from the default account,
// unless the dial action is "off". processInitiateCallCommand is the outside command's way in: while
// there is no default account, or it is not registered, the command is kept (a later one replaces
// it) and placePendingCallCommand places it when the default account reports Registered. A kept
// command is dropped once it is two minutes old: a call that the user asked for long ago is not
// dialled out of the blue. Registered reports of other accounts leave it waiting, since the call
// would go out from the default account anyway.
//
// Incoming calls: DesktopApplication announces the call (onIncomingCallEvent); the next change of
// the call repository presents it once, by the desktop preference "incomingCallDisplayMode": "all"
// brings the window to the front and raises the toast, "notification" only raises the toast, and
// any other value neither. The toast ("ANS_REJ", tagged with the call's UUID) has the buttons Show,
// Answer and Reject; Answer and Reject act only while the call still exists. The call screen takes
// the incoming call unless another call is established.
//
// Whenever a call ends, the ended calls are closed in the SDK on the next turn of the event loop
// (once, however many ended before it runs), after every receiver has heard of the end.
//
// A transfer that the remote side offers is accepted at once while the shared preference
// "autoAcceptTransfers" is on, and the new call is shown; otherwise the call is shown.
//
// The shared once-a-second refresh of the call screens runs while a call is live: it is started or
// stopped at every change of the call repository.
//
// The call screen shows the latest live call: its party, its state and a button that ends it. It
// hides when no call is live, and the page shown before the calls comes back.
//
// A window with a call screen of its own (MainWindowHost::hasCallScreen, the keypad tab's) gets
// no MinimalCallScreen: the group of the call that would be shown is brought onto the window's
// screen instead, except while that call rings in (it is answered from its row in the list of
// active calls, which must stay in sight), and the screen's empty place says what the call does.
//
// The controller is a CallsDelegate from construction to destruction. What it asks of the SDK goes
// through Environment, so that tests give their own.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Delegates/CallsDelegate.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "Services/Accessibility/AccessibilityService.h"
#include "krel_optional.h"
#include "krel_string.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

class MainWindowHost;
class QLabel;
class QPushButton;

// The call screen in its least form: the party, the state and an end button.
class MinimalCallScreen : public QWidget {
    Q_OBJECT

public:
    explicit MinimalCallScreen(QWidget* parent = nullptr);

    void showCall(const QString& party, const QString& state);
    QString partyText() const;
    QString stateText() const;

Q_SIGNALS:
    void endCallRequested();

private:
    QLabel* _party;
    QLabel* _state;
    QPushButton* _end;
};

class MainWindowCalls : public QObject, public CallsDelegate {
    Q_OBJECT

public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;
    using Clock = std::chrono::steady_clock;

    // How long a call command waits for the default account to register.
    static constexpr std::chrono::minutes pendingCommandLifetime{2};

    struct Environment {
        // The SDK's calls, to be held before a new one is placed.
        std::function<std::vector<CallEventPointer>()> calls;
        // Puts the call on hold unless its local side is held already.
        std::function<void(const CallEventPointer&)> holdCall;
        // Places a call to the number from the default account; an empty dial action takes the
        // user's tap choices. False when nothing was placed.
        std::function<bool(const QString& number, CallUtils::CallSource source, const QString& dialAction)> placeCall;
        std::function<krel::optional<krel::string>()> defaultAccountId;
        std::function<bool(const krel::string& accountId)> isRegistered;
        std::function<bool()> hasEstablishedCall;
        // The desktop preference "incomingCallDisplayMode".
        std::function<QString()> incomingCallDisplayMode;
        // The call repository still holds the call.
        std::function<bool(const CallEventPointer&)> holdsCall;
        std::function<bool(const CallEventPointer&)> acceptCall;
        std::function<bool(const CallEventPointer&)> rejectCall;
        std::function<bool(const CallEventPointer&)> hangupCall;
        std::function<Clock::time_point()> now;
        // Lets the SDK go of every call that has ended.
        std::function<void()> closeTerminalCalls;
        // The shared preference "autoAcceptTransfers".
        std::function<bool()> autoAcceptTransfers;
        // Accepts the transfer the remote side offers on the call; the call it starts, or none.
        std::function<CallEventPointer(const CallEventPointer&)> acceptTransferOffer;
        // Rejects the transfer the remote side offers on the call, when one is offered.
        std::function<void(const CallEventPointer&)> rejectTransferOffer;
        // Runs the screens' shared refresh tick while some call is live, and stops it otherwise.
        std::function<void()> followRefreshTimer;
        // The group of the redirect flow's source call, else of its target call, while the call
        // repository still holds it; empty otherwise.
        std::function<krel::string()> redirectFlowGroup;
        // Keyboard navigation: whether it is on, and moving the focus into an area of the window.
        std::function<bool()> focusHandlingActive;
        std::function<void(Rurezizer::Accessibility::FocusScopeId)> activateFocusScope;
    };
    // With keyboard navigation on, the focus follows a call state change this long after it.
    static constexpr int focusFollowDelayMs = 100;
    static Environment sdkEnvironment();

    // The host outlives the controller.
    explicit MainWindowCalls(MainWindowHost& host, Environment environment = sdkEnvironment(),
                             QObject* parent = nullptr);
    ~MainWindowCalls() override;

    // Places the waiting call command when `accountId` is the default account and the command is not
    // older than pendingCommandLifetime; a command too old is dropped. True when a call was placed.
    bool placePendingCallCommand(const krel::string& accountId);
    bool hasPendingCallCommand() const { return _pending.has_value(); }
    QString pendingCallNumber() const { return _pending ? _pending->number : QString(); }

    MinimalCallScreen* callScreen() const { return _callScreen; }

    // CallsDelegate
    void onCallRepositoryChanged() override;
    void onCallStateChanged(Call::State::Type state, const CallEventPointer& call) override;
    void onTransferOffered(CallEventPointer call) override;
    // A transfer or forward in progress brings the keypad page forward (where the transfer's parties
    // show); one that failed brings back the group it started from, else its target's, else the
    // first live group.
    void onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData data) override;
    // Moves the keyboard focus for a call's new state: a call ringing or being dialled puts it on
    // the call screen; the end of a call on the call screen while another is live, else on the list.
    void followCallStateWithFocus(Call::State::Type state);

    // The incoming call's toast (see above).
    void showIncomingCallToast(const CallEventPointer& call);
    // Brings the group's main call (CallUtils::mainCallOfGroup) onto the call screen; a group
    // without one changes nothing.
    void showCallGroup(const krel::string& groupId);

public Q_SLOTS:
    void initiateCall(const QString& number, CallUtils::CallSource source, const QString& dialAction);
    void processInitiateCallCommand(const QString& scheme, const QString& number, const QString& dialAction);
    void onIncomingCallEvent(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    // The call screen's answer to an offered transfer: an accepted one's new call is shown.
    void acceptTransferOffer(Rurezizer::EventHistory::CallEvent::Pointer call);
    void rejectTransferOffer(Rurezizer::EventHistory::CallEvent::Pointer call);

private:
    struct PendingCommand {
        QString number;
        QString dialAction;
        Clock::time_point since;
    };
    struct LiveCall {
        CallEventPointer event;
        Call::State::Type state;
    };

    void showCallInScreen(const CallEventPointer& call);
    void refreshCallScreen();
    void restorePageAfterCalls();

    MainWindowHost& _host;
    Environment _environment;
    krel::optional<PendingCommand> _pending;
    CallEventPointer _pendingIncomingCall;
    bool _hasPendingIncomingCall = false;
    // Live calls in the order they were last reported, the newest last.
    std::vector<LiveCall> _liveCalls;
    // The call the screen shows; the newest live call when empty.
    CallEventPointer _shownCall;
    krel::optional<std::int32_t> _layoutBeforeCalls;
    // One sweep of the ended calls is queued at a time.
    bool _sweepQueued = false;
    // The state the keyboard focus last followed: a repeat of it leaves the focus where the user put it.
    krel::optional<Call::State::Type> _lastFocusedCallState;
    QPointer<MinimalCallScreen> _callScreen;
    // The call whose group was last brought onto the window's own call screen.
    CallEventPointer _callOnHostScreen;
};
