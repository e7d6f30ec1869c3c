/*
 * Turns call requests and the SDK's call reports into calls placed, toasts and a call screen.
 * Reports of call states keep _liveCalls up to date, while incoming calls, offered transfers and
 * failed redirects can pick a particular call as _shownCall. Both paths end in refreshCallScreen,
 * which alone decides what is displayed: _shownCall if set, else the newest live call. The page
 * the user was on is remembered when calls begin and restored when the last one is over. Work that
 * must wait runs from single-shot timers bound to the controller, so none of it fires after the
 * controller is gone.
 */
#include "Gui/MainApplicationScreen_Calls.h"

#include "Gui/MainWindowHost.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Notifications/Toast.h"
#include "Services/Call/CallManagerService.h"
#include "Services/Timer/RefreshTimerService.h"
#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "krel_incident.h"
#include "krel_uuid.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/RejectReason.h"
#include "shared/DialAction/DialActionType.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace {

using Rurezizer::EventHistory::CallEvent;

// Registrator::State::Type's Registered; its header is below the desktop's layer.
constexpr std::int32_t registeredState = 5;
constexpr int notificationBarCloseDelayMs = 1500;

QString partyOf(const CallEvent& call) {
    const Rurezizer::EventHistory::RemoteUser& remote = Rurezizer::EventHistory::getRemoteUser(call);
    // The address stands in for a missing name: a remote user with the display name "Front desk"
    // is shown as that, one without a name by its transport URI.
    if (!remote.displayName.empty())
        return krel::qt::to_qstring(remote.displayName.view());
    return krel::qt::to_qstring(remote.transportUri.view());
}

krel::string toastTag(const CallEvent& call) {
    krel::string tag;
    krel::uuid::to_string(tag, call.uuid);
    return tag;
}

void logInfo(const char* text, const QString& number = {}) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message(krel::string_ref(text));
        if (!number.isEmpty())
            s.add_field("Number", krel::qt::to_string(number));
    }
}

// An ignored call still counts as ringing in, so refreshCallScreen keeps it off the window's own
// call screen just as it does before the user ignores it.
bool isRingingIn(Call::State::Type state) {
    return state == Call::State::IncomingTrying || state == Call::State::IncomingRinging ||
           state == Call::State::IncomingIgnored;
}

// A template because LiveCall is a private type of MainWindowCalls that a free function cannot
// name. Calls are matched by the identity of their event object, not by its contents.
template <class LiveCalls, class Pointer> Call::State::Type stateOfLiveCall(const LiveCalls& live, const Pointer& call) {
    for (const auto& entry : live)
        if (entry.event.get() == call.get())
            return entry.state;
    // Not reported to the controller yet (an incoming call is presented at the repository's change).
    return CallUtils::callState(call);
}

// The text of the call screen's place while no call group is picked, by the state of the call the
// window would show.
const char* emptyCallScreenKey(bool hasCall, Call::State::Type state) {
    // This test has to come first: refreshCallScreen passes Unknown when there is no call, and
    // Unknown would otherwise read as dialing. With a call, Unknown, Trying and Ringing give
    // "dialing_in_progress", and whatever is left after the ringing-in states falls through to
    // "call_in_progress".
    if (!hasCall)
        return "there_is_no_active_call";
    if (isRingingIn(state))
        return "there_is_an_incoming_call";
    if (state == Call::State::Unknown || state == Call::State::Trying || state == Call::State::Ringing)
        return "dialing_in_progress";
    return "call_in_progress";
}

} // namespace

MinimalCallScreen::MinimalCallScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("callScreen"));
    _party = new QLabel(this);
    _party->setObjectName(QStringLiteral("callParty"));
    _state = new QLabel(this);
    _state->setObjectName(QStringLiteral("callState"));
    _end = new QPushButton(Rurezizer::translated("end_call"), this);
    _end->setObjectName(QStringLiteral("endCallButton"));
    auto* texts = new QVBoxLayout;
    texts->addWidget(_party);
    texts->addWidget(_state);
    auto* layout = new QHBoxLayout(this);
    layout->addLayout(texts, 1);
    layout->addWidget(_end);
    connect(_end, &QPushButton::clicked, this, &MinimalCallScreen::endCallRequested);
    // A widget hidden explicitly stays hidden when its parent window is shown, so the screen first
    // appears with showCall.
    hide();
}

void MinimalCallScreen::showCall(const QString& party, const QString& state) {
    _party->setText(party);
    _state->setText(state);
    show();
}

QString MinimalCallScreen::partyText() const {
    return _party->text();
}

QString MinimalCallScreen::stateText() const {
    return _state->text();
}

// The functions capture nothing and look their service up at each call. The environment can
// therefore be built before the SDK is up, keeps no service alive, and gives a fallback answer
// whenever a service is absent.
MainWindowCalls::Environment MainWindowCalls::sdkEnvironment() {
    Environment environment;
    environment.calls = [] {
        std::vector<CallEventPointer> out;
        // The locked pointer keeps the repository alive for the whole loop over its raw call
        // pointers. Null calls and calls without an event are left out, so callers can use the
        // entries without testing them.
        if (auto repository = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock())
            for (Call::Base* call : repository->getAllCalls(false))
                if (call != nullptr && call->event())
                    out.push_back(call->event());
        return out;
    };
    environment.holdCall = [](const CallEventPointer& call) {
        if (const auto manager = Rurezizer::Calls::callManager())
            (void)manager->holdCall(call);
    };
    environment.placeCall = [](const QString& number, CallUtils::CallSource source, const QString& dialAction) {
        const auto manager = Rurezizer::Calls::callManager();
        if (!manager)
            return false;
        // No dial action named: the user's tap choice.
        const Rurezizer::DialAction::Id action =
            dialAction.isEmpty() ? Rurezizer::Calls::userTapChoice() : Rurezizer::DialAction::Id{krel::qt::to_string(dialAction)};
        // True from here on means only that the number was handed to the manager; how the call
        // fares afterwards comes through the state reports.
        manager->initiateCallWithDefaultAccount(number, source, action, QApplication::activeWindow());
        return true;
    };
    environment.defaultAccountId = []() -> krel::optional<krel::string> {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        // An empty result covers a missing SDK as well as a missing account, and
        // processInitiateCallCommand treats both alike by keeping the command.
        if (sdk == nullptr || !sdk->registration)
            return {};
        return sdk->registration->getDefaultAccountId();
    };
    environment.isRegistered = [](const krel::string& accountId) {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        return sdk != nullptr && sdk->registration &&
               static_cast<std::int32_t>(sdk->registration->getRegistrationState(accountId.view())) == registeredState;
    };
    environment.hasEstablishedCall = [] { return CallUtils::hasEstablishedCall(); };
    environment.incomingCallDisplayMode = [] {
        using DesktopKeys = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;
        const auto keys = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
        // Without the preferences service an incoming call is presented in full, with the toast
        // and the window in front, rather than passing unnoticed.
        return keys ? krel::qt::to_qstring(keys->keys().incomingCallDisplayMode.getCurrentValue().view())
                    : QStringLiteral("all");
    };
    environment.holdsCall = [](const CallEventPointer& call) {
        auto repository = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
        return repository && repository->hasCall(call);
    };
    environment.acceptCall = [](const CallEventPointer& call) {
        const auto manager = Rurezizer::Calls::callManager();
        return manager && manager->acceptCall(call, "Toast");
    };
    environment.rejectCall = [](const CallEventPointer& call) {
        const auto manager = Rurezizer::Calls::callManager();
        return manager && manager->rejectCall(call, Call::RejectReason(krel::string(), Call::RejectReason::Type::User()));
    };
    environment.hangupCall = [](const CallEventPointer& call) {
        const auto manager = Rurezizer::Calls::callManager();
        return manager && manager->endCall(call, "MinimalCallScreen");
    };
    environment.now = [] { return Clock::now(); };
    environment.closeTerminalCalls = [] {
        CallUtils::closeAllTerminalCalls(krel::string(krel::string_ref("MainApplicationScreen close all terminal calls")));
    };
    environment.autoAcceptTransfers = [] {
        const Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
        // With no context there is no preference to read, and the answer is then yes: an offered
        // transfer is accepted.
        return context == nullptr || context->sharedKeys().autoAcceptTransfers.getCurrentValue();
    };
    environment.followRefreshTimer = [] {
        if (Rurezizer::instance() == nullptr)
            return;
        const krel::shared_ptr<Timer::RefreshTimerService> timer =
            Rurezizer::SdkServiceHolder::get<Timer::RefreshTimerService>().lock();
        if (!timer)
            return;
        if (CallUtils::hasLiveCall())
            timer->start();
        else
            timer->stop();
    };
    environment.redirectFlowGroup = []() -> krel::string {
        if (Rurezizer::instance() == nullptr)
            return {};
        const auto manager = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock();
        if (!manager)
            return {};
        // The source is tried before the target, and a call without a group is passed over like a
        // missing one. With a source whose group is empty and a target in group "g2", the result
        // is "g2".
        for (const CallEventPointer& call : {manager->getSource(), manager->getTarget()}) {
            const krel::string group = call ? CallUtils::groupOfCall(call) : krel::string();
            if (!group.empty())
                return group;
        }
        return {};
    };
    environment.focusHandlingActive = [] {
        const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::Accessibility::AccessibilityService>().lock();
        return service && service->isAccessibilityNavigationEnabled();
    };
    environment.activateFocusScope = [](Rurezizer::Accessibility::FocusScopeId scope) {
        if (const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::Accessibility::AccessibilityService>().lock())
            service->activateFocusScope(scope);
    };
    environment.acceptTransferOffer = [](const CallEventPointer& call) {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        // The null pointer returned here tells MainWindowCalls::acceptTransferOffer that no call
        // was started, and the call screen then stays as it is.
        if (sdk == nullptr || !sdk->calls || sdk->calls->conferences() == nullptr)
            return CallEventPointer();
        return sdk->calls->conferences()->acceptTransferOffer(call, Call::DesiredMedia{});
    };
    environment.rejectTransferOffer = [](const CallEventPointer& call) {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        if (sdk == nullptr || !sdk->calls || sdk->calls->conferences() == nullptr)
            return;
        Rurezizer::Instance::Calls::Conferences* conferences = sdk->calls->conferences();
        // The offer may be gone by the time the user answers it, so it is looked up again before
        // it is rejected.
        if (conferences->isTransferOffered(call))
            conferences->rejectTransferOffer(call);
    };
    return environment;
}

MainWindowCalls::MainWindowCalls(MainWindowHost& host, Environment environment, QObject* parent)
    : QObject(parent), _host(host), _environment(std::move(environment)) {
    // From here on a null _callScreen goes with a host that has its own screen; refreshCallScreen
    // asks the host first and touches _callScreen only after that.
    if (_host.hasCallScreen())
        return;
    // Created without a parent and never deleted by the controller: its lifetime is left to the
    // host's side. The QPointer member turns null if the widget is destroyed first, which
    // refreshCallScreen checks.
    auto* screen = new MinimalCallScreen;
    _callScreen = screen;
    connect(screen, &MinimalCallScreen::endCallRequested, this, [this] {
        // The same choice as in refreshCallScreen, so that the button ends the call whose party is
        // on display. With _shownCall empty and live calls A and then B, it ends B.
        const CallEventPointer call = _shownCall ? _shownCall : (_liveCalls.empty() ? CallEventPointer() : _liveCalls.back().event);
        if (call)
            _environment.hangupCall(call);
    });
    _host.placeCallScreen(screen);
}

MainWindowCalls::~MainWindowCalls() = default;

void MainWindowCalls::initiateCall(const QString& number, CallUtils::CallSource source, const QString& dialAction) {
    // The loop runs over a list collected beforehand, so changes that holding causes in the
    // repository do not disturb it. Holding comes before the test for "off", which means that this
    // dial action still puts the current calls on hold and only skips the dialling.
    for (const CallEventPointer& call : _environment.calls())
        _environment.holdCall(call);
    if (dialAction == QLatin1String(Rurezizer::DialAction::Ids::off.data(),
                                    static_cast<qsizetype>(Rurezizer::DialAction::Ids::off.size())))
        return;
    _environment.placeCall(number, source, dialAction);
}

void MainWindowCalls::processInitiateCallCommand(const QString& scheme, const QString& number, const QString& dialAction) {
    // Registration is checked before anything else, so a command that only fills the dial pad
    // waits as well. The time is taken from the environment's clock, the one
    // placePendingCallCommand later measures against.
    const krel::optional<krel::string> account = _environment.defaultAccountId();
    if (!account || !_environment.isRegistered(*account)) {
        _pending = PendingCommand{number, dialAction, _environment.now()};
        logInfo("Call command kept until the default account is registered", number);
        return;
    }
    // Without a dial action, only a scheme containing "tel" in any letter case dials at once:
    // "TEL" places the call, while "sip" just puts the number in the dial pad for the user to
    // confirm. A command that names a dial action is placed whatever its scheme.
    if (dialAction.isEmpty() && !scheme.toLower().contains(QLatin1String("tel"))) {
        _host.bringApplicationToFront();
        _host.switchToLayout(MainWindowHost::DialPadLayout, true);
        _host.setDialPadNumber(number);
        return;
    }
    // The call is placed first: raising the window asks the window system, and the far side waits.
    initiateCall(number, CallUtils::CallSource::ExternalCommand(), dialAction);
    _host.bringApplicationToFront();
}

bool MainWindowCalls::placePendingCallCommand(const krel::string& accountId) {
    if (!_pending)
        return false;
    const krel::optional<krel::string> account = _environment.defaultAccountId();
    if (!account || account->view() != accountId.view())
        return false;
    // The command is taken out before it is used, so that another registration report arriving
    // while the call is being placed finds nothing waiting and cannot dial the number a second
    // time.
    const PendingCommand command = std::move(*_pending);
    _pending.reset();
    // The limit itself still counts as in time: after exactly 120 seconds the call is placed,
    // after 121 it is dropped. Clock is a steady clock, so setting the system time does not change
    // the age.
    if (_environment.now() - command.since > pendingCommandLifetime) {
        logInfo("Call command dropped: it waited too long for the default account", command.number);
        return false;
    }
    initiateCall(command.number, CallUtils::CallSource::QuickDial(), command.dialAction);
    return true;
}

void MainWindowCalls::onIncomingCallEvent(Rurezizer::EventHistory::CallEvent::Pointer callEvent) {
    _pendingIncomingCall = std::move(callEvent);
    // A flag of its own marks the announcement, since the pointer is not cleared after the call is
    // presented and could not tell an old call from a new one.
    _hasPendingIncomingCall = true;
}

void MainWindowCalls::onCallRepositoryChanged() {
    // Calling an empty std::function throws, so the functions tested before use, like this one,
    // may be left unset in a custom Environment. Those called directly, such as calls, holdCall,
    // now and incomingCallDisplayMode, have to be set.
    if (_environment.followRefreshTimer)
        _environment.followRefreshTimer();
    // The list is tested again when the timer fires: if a new call is reported within the 1500 ms,
    // the bar stays open, because it may by then be about that call.
    if (_liveCalls.empty()) {
        // Closed a moment later, so that the bar about the call that just ended can still be read.
        QTimer::singleShot(notificationBarCloseDelayMs, this, [this] {
            if (_liveCalls.empty())
                _host.closeNotificationBar(1);
        });
    }
    if (_hasPendingIncomingCall) {
        // Cleared before the presentation, so that a repository change set off by raising the
        // window or by the toast does not present the same call again.
        _hasPendingIncomingCall = false;
        const CallEventPointer call = _pendingIncomingCall;
        const QString mode = _environment.incomingCallDisplayMode();
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("Incoming call presented");
            s.add_field("Display Mode", krel::qt::to_string(mode));
        }
        // The notification goes first: laying out the window's call screen takes longer than
        // sending it, and the user may be looking at another application.
        if (call && (mode == QLatin1String("all") || mode == QLatin1String("notification")))
            showIncomingCallToast(call);
        if (call && !_environment.hasEstablishedCall())
            showCallInScreen(call);
        if (mode == QLatin1String("all"))
            _host.bringApplicationToFront();
    }
    refreshCallScreen();
}

void MainWindowCalls::onCallStateChanged(Call::State::Type state, const CallEventPointer& call) {
    if (!call)
        return;
    if (Call::isTerminalState(state) && !_sweepQueued) {
        _sweepQueued = true;
        QTimer::singleShot(0, this, [this] {
            // Cleared before the sweep runs, so that a call reported as ended during the sweep
            // queues another one. Left set until afterwards, that end would go without a sweep.
            _sweepQueued = false;
            if (_environment.closeTerminalCalls)
                _environment.closeTerminalCalls();
        });
    }
    // Each report takes the call out and, unless it has ended, appends it again, so back() is the
    // call reported last and no call is listed twice. With A and B live in that order, a new state
    // for A gives B, A, and the end of A then leaves B alone.
    const auto at = std::find_if(_liveCalls.begin(), _liveCalls.end(),
                                 [&](const LiveCall& live) { return live.event.get() == call.get(); });
    if (at != _liveCalls.end())
        _liveCalls.erase(at);
    if (!Call::isTerminalState(state))
        _liveCalls.push_back(LiveCall{call, state});
    // Letting go of an ended call makes refreshCallScreen fall back to the newest live call. The
    // end of some other call leaves the shown one in place.
    if (_shownCall.get() == call.get() && Call::isTerminalState(state))
        _shownCall = CallEventPointer();
    if (_liveCalls.empty()) {
        restorePageAfterCalls();
    } else if (!_layoutBeforeCalls) {
        // Recorded once for a whole run of calls and before refreshCallScreen can bring a call
        // forward. A second call must not overwrite it, or the page to return to would be the one
        // that shows the first call.
        _layoutBeforeCalls = _host.currentLayout();
    }
    refreshCallScreen();
    // The state is the one reported now, but whether other calls are live is judged when the timer
    // fires, 100 ms later.
    if (_environment.focusHandlingActive && _environment.focusHandlingActive())
        QTimer::singleShot(focusFollowDelayMs, this, [this, state] { followCallStateWithFocus(state); });
}

void MainWindowCalls::followCallStateWithFocus(Call::State::Type state) {
    if (_lastFocusedCallState && *_lastFocusedCallState == state)
        return;
    // Recorded even when the state moves the focus nowhere. Ringing, then a connected state, then
    // Ringing for another call therefore moves the focus twice, whereas Ringing reported twice in
    // a row moves it once.
    _lastFocusedCallState = state;
    using Rurezizer::Accessibility::FocusScopeId;
    FocusScopeId scope = FocusScopeId::None;
    if (Call::isTerminalState(state))
        scope = _liveCalls.empty() ? FocusScopeId::MasterPane : FocusScopeId::DetailsPane;
    else if (state == Call::State::IncomingRinging || state == Call::State::Trying || state == Call::State::Ringing)
        scope = FocusScopeId::DetailsPane;
    if (scope != FocusScopeId::None && _environment.activateFocusScope)
        _environment.activateFocusScope(scope);
}

void MainWindowCalls::onTransferOffered(CallEventPointer call) {
    if (!call)
        return;
    logInfo("Transfer offered for call.");
    if (!_environment.autoAcceptTransfers()) {
        // The offer stays open here; the user's answer comes back through the acceptTransferOffer
        // or rejectTransferOffer slot.
        showCallInScreen(call);
        return;
    }
    acceptTransferOffer(call);
}

void MainWindowCalls::acceptTransferOffer(Rurezizer::EventHistory::CallEvent::Pointer call) {
    if (!call || !_environment.acceptTransferOffer)
        return;
    if (const CallEventPointer transferred = _environment.acceptTransferOffer(call))
        showCallInScreen(transferred);
}

void MainWindowCalls::rejectTransferOffer(Rurezizer::EventHistory::CallEvent::Pointer call) {
    if (call && _environment.rejectTransferOffer)
        _environment.rejectTransferOffer(call);
}

void MainWindowCalls::onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData data) {
    if (data.state == Call::Redirection::RedirectState::InProgress()) {
        _host.showDialPadKeypad();
        return;
    }
    // States other than InProgress and Failed change nothing on the page. After a failure the user
    // needs the original call back in view, so its group is looked for in the redirect flow first
    // and among the live calls second.
    if (data.state != Call::Redirection::RedirectState::Failed())
        return;
    krel::string group = _environment.redirectFlowGroup ? _environment.redirectFlowGroup() : krel::string();
    if (group.empty())
        group = CallUtils::firstLiveGroup();
    if (group.empty())
        return;
    // The call screen was emptied when the transfer went on: the group goes there again even when
    // it is the one it showed before.
    _callOnHostScreen = CallEventPointer();
    showCallGroup(group);
}

void MainWindowCalls::showCallInScreen(const CallEventPointer& call) {
    // The page has to be read before the switch below. Read afterwards it would be DialPadLayout,
    // and restorePageAfterCalls would have nothing to go back to. A value already present belongs
    // to an earlier call of the same run and is kept.
    if (!_layoutBeforeCalls)
        _layoutBeforeCalls = _host.currentLayout();
    _shownCall = call;
    _host.switchToLayout(MainWindowHost::DialPadLayout, false);
    refreshCallScreen();
}

void MainWindowCalls::showCallGroup(const krel::string& groupId) {
    if (const CallEventPointer call = CallUtils::mainCallOfGroup(groupId))
        showCallInScreen(call);
}

void MainWindowCalls::refreshCallScreen() {
    // A call picked through showCallInScreen wins even if it has not been reported as live yet;
    // the newest live call is only the fallback.
    CallEventPointer call = _shownCall;
    if (!call && !_liveCalls.empty())
        call = _liveCalls.back().event;
    if (_host.hasCallScreen()) {
        const Call::State::Type state = call ? stateOfLiveCall(_liveCalls, call) : Call::State::Unknown;
        _host.setEmptyCallScreenText(Rurezizer::translated(emptyCallScreenKey(static_cast<bool>(call), state)));
        // A call ringing in is answered from its row in the list of active calls, which must stay
        // in sight; the window's call screen follows its group itself and closes when it is over.
        // The group goes there once for each call to show: a user who went back to the keypad
        // stays there through the call's later notices.
        if (!call) {
            // Forgetting the last call makes the next one count as new, even if it is the same
            // event object.
            _callOnHostScreen = CallEventPointer();
        } else if (!isRingingIn(state) && call.get() != _callOnHostScreen.get()) {
            // For an incoming call this is reached at the first refresh after it stops ringing in.
            // A later hold or resume finds the same pointer and skips the branch, and showing
            // another call in between makes the first one count as new again.
            _callOnHostScreen = call;
            _host.showCallGroup(CallUtils::groupOfCall(call));
        }
        return;
    }
    if (!_callScreen)
        return;
    if (!call) {
        _callScreen->hide();
        return;
    }
    Call::State::Type state = Call::State::Unknown;
    for (const LiveCall& live : _liveCalls)
        if (live.event.get() == call.get())
            state = live.state;
    _callScreen->showCall(partyOf(*call), krel::qt::to_qstring(Call::State::toString(state)));
}

void MainWindowCalls::restorePageAfterCalls() {
    _shownCall = CallEventPointer();
    if (!_layoutBeforeCalls)
        return;
    const std::int32_t layout = *_layoutBeforeCalls;
    // Emptied before the switch, and also when no switch follows, so that the next call records
    // its own starting page. Starting on page 3 with the call on the dial pad, the end of the last
    // call leads back to 3; a user who has moved on to page 4 stays there.
    _layoutBeforeCalls.reset();
    // A page the user chose during the call stays.
    if (_host.currentLayout() == MainWindowHost::DialPadLayout && layout != MainWindowHost::DialPadLayout)
        _host.switchToLayout(layout, false);
}

void MainWindowCalls::showIncomingCallToast(const CallEventPointer& call) {
    const Rurezizer::EventHistory::RemoteUser& remote = Rurezizer::EventHistory::getRemoteUser(*call);
    Notification::Toast toast(QStringLiteral("ANS_REJ"), QString(), Rurezizer::translated("incoming_call"),
                              Rurezizer::translated("incoming_call_from") + krel::qt::to_qstring(remote.displayName.view()),
                              QString());
    // The tag comes from the call's UUID, so a toast raised again for the same call carries the
    // same tag, and toasts of different calls can be told apart.
    toast.tag = toastTag(*call);
    // The buttons may outlive the controller (the notification stays on the server).
    const QPointer<MainWindowCalls> self(this);
    toast.addDefaultAction(QStringLiteral("DEFAULT"), Rurezizer::translated("show"),
                           [self] {
                               if (self)
                                   self->_host.bringApplicationToFront();
                           })
        .addAction(QStringLiteral("ANSWER"), Rurezizer::translated("answer_call"),
                   [self, call] {
                       // The controller is tested first because the environment is reached through
                       // it. The captured pointer shows only which call was meant; the repository
                       // tells whether there is still something to answer, as the caller may have
                       // given up while the notification was on display.
                       if (!self || !self->_environment.holdsCall(call))
                           return;
                       logInfo("Incoming call answered from its notification");
                       self->_environment.acceptCall(call);
                       self->_host.bringApplicationToFront();
                   })
        .addAction(QStringLiteral("REJECT"), Rurezizer::translated("reject"), [self, call] {
            if (!self || !self->_environment.holdsCall(call))
                return;
            logInfo("Incoming call rejected from its notification");
            self->_environment.rejectCall(call);
        });
    toast.show();
}
