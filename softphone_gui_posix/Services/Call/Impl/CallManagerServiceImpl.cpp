/*
 * Turns requests to start or act on a call into calls of the functions held in _environment, which
 * by default forward to the SDK. The start paths funnel into postCall, which checks the network
 * and posts the event; initiateCall builds that event first, while placeCall and
 * postCallWithAccount take one ready made. Accepting and rejecting first ask for the call's state,
 * and holding and resuming for its hold state, so no call state is cached here. The object itself
 * remembers just the visible group with its listeners, the last call source and the show handler.
 */
#include "Services/Call/Impl/CallManagerServiceImpl.h"

#include "Qt/krel_qt_string.h"
#include "Rurezizer/SoftphoneSDKAppInterface.h"
#include "krel_incident.h"
#include "krel_peer_address.h"
#include "shared/Account/AccountService.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/EventHistory/StreamParty.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Events.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/NetworkStatusService.h"
#include "shared/RTP/MicrophoneType.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <utility>

namespace Rurezizer::Calls {

namespace {

using Events = Rurezizer::Instance::Events;

// The pointer is borrowed from the SDK instance and is null when there is no instance or no calls
// area. Callers fetch it anew for each operation and test it before use.
Rurezizer::Instance::Calls* sdkCalls() {
    Rurezizer::Instance* sdk = Rurezizer::instance();
    return sdk != nullptr ? sdk->calls.get() : nullptr;
}

// A null call gives 0, so the log lines can be written without a check of their own.
std::uint32_t callIdOf(const CallManagerService::CallEventPointer& call) {
    return call ? call->eventId : 0;
}

// The fields are built inside the if, so their strings cost nothing when the debug record isn't
// opened.
void logOperation(const char* message, CallManagerService::Origin origin, const CallManagerService::CallEventPointer& call) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message(krel::string_ref(message));
        s.add_field("Origin", krel::string(origin));
        s.add_field("CallId", callIdOf(call));
    }
}

void logInfo(const char* message) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(krel::string_ref(message));
}

void logInitiating(const krel::string& number, const DialAction::Id& dialAction, CallUtils::CallSource source) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Initiating call");
        s.add_field("Number", number);
        s.add_field("Dial Action", krel::string(dialAction.text.view()));
        s.add_field("Source", krel::string(source.to_string()));
    }
}

} // namespace

// Tests for a context before it asks for the tap actions, and returns an empty Id both without a
// context and when the map holds no entry for the default-constructed key.
DialAction::Id userTapChoice() {
    if (Rurezizer::Context::currentOrNull() == nullptr)
        return {};
    const DialAction::IdMap taps = DialAction::tapActions();
    const DialAction::Id* tap = taps.find(krel::string_ref());
    return tap != nullptr ? *tap : DialAction::Id{};
}

// Each function looks the SDK object or service up when it is called, not when the Environment is
// built. The service can therefore be constructed before the SDK exists, and no function keeps a
// pointer that may go stale. When the object is absent, queries give a fallback value and commands
// do nothing.
CallManagerServiceImpl::Environment CallManagerServiceImpl::sdkEnvironment() {
    Environment environment;
    // The Terminated fallback matters: ringsInOrIgnored then answers false, so acceptCall and
    // rejectCall refuse when there is no SDK.
    environment.callState = [](const CallEventPointer& call) {
        Rurezizer::Instance::Calls* calls = sdkCalls();
        return calls != nullptr ? calls->getState(call) : ::Call::State::Terminated;
    };
    // The SDK's own result is dropped here, as it is for reject, hangup, ignore and setHold, so
    // the methods above can't report whether the SDK agreed.
    environment.answer = [](const CallEventPointer& call, ::Call::DesiredMedia media) {
        if (Rurezizer::Instance::Calls* calls = sdkCalls())
            (void)calls->answerWithMedia(call, media);
    };
    environment.reject = [](const CallEventPointer& call, const ::Call::RejectReason& reason) {
        if (Rurezizer::Instance::Calls* calls = sdkCalls())
            (void)calls->reject(call, reason);
    };
    environment.hangup = [](const CallEventPointer& call, const krel::string& origin) {
        if (Rurezizer::Instance::Calls* calls = sdkCalls())
            (void)calls->hangup(call, origin);
    };
    environment.ignore = [](const CallEventPointer& call) {
        if (Rurezizer::Instance::Calls* calls = sdkCalls())
            (void)calls->ignore(call);
    };
    environment.holdStates = [](const CallEventPointer& call) {
        Rurezizer::Instance::Calls* calls = sdkCalls();
        return calls != nullptr ? calls->getHoldStates(call) : ::Call::HoldState{};
    };
    environment.setHold = [](const CallEventPointer& call, bool held) {
        if (Rurezizer::Instance::Calls* calls = sdkCalls())
            (void)calls->setHold(call, held);
    };
    // The group comes from the conferences object inside the calls area, which is tested
    // separately because either one may be null.
    environment.groupOf = [](const CallEventPointer& call) -> krel::string {
        Rurezizer::Instance::Calls* calls = sdkCalls();
        if (calls == nullptr || calls->conferences() == nullptr)
            return {};
        return calls->conferences()->getCallGroupId(call);
    };
    environment.isPhysicalMicrophoneMuted = [] {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        return sdk != nullptr && sdk->audio && sdk->audio->isMicrophoneMuted(Rurezizer::Microphone::Physical);
    };
    environment.setPhysicalMicrophoneMuted = [](bool muted) {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        if (sdk != nullptr && sdk->audio)
            sdk->audio->setMicrophoneMuted(Rurezizer::Microphone::Physical, muted);
    };
    // A missing status service counts as no network, which makes postCall refuse before it reaches
    // the events area.
    environment.networkType = [] {
        const auto status = Rurezizer::SdkServiceHolder::get<Rurezizer::NetworkStatusService>().lock();
        return status ? status->getNetworkType() : Network::Type::None;
    };
    // Without an events area the result is HandlerRefused, so postCall sees an ordinary failure
    // code, logs it and answers false.
    environment.post = [](CallEventPointer call) -> std::uint32_t {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        if (sdk == nullptr || !sdk->events)
            return Events::HandlerRefused;
        return sdk->events->post(std::move(call));
    };
    environment.newCallEvent = [](const krel::string& accountId, const krel::string& address) {
        return createOutgoingCallEvent(accountId.view(), Rurezizer::EventHistory::StreamParty(address.view()));
    };
    // No account service, no default account and an empty account id all come out as an empty
    // optional, so the caller has one case to handle.
    environment.defaultAccountId = []() -> krel::optional<krel::string> {
        const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
        if (!accounts)
            return {};
        const auto id = accounts->getAccountId(Rurezizer::Account::DefaultAccountMarker{});
        if (!id || id->empty())
            return {};
        return krel::string(id->view());
    };
    // A redirect in progress keeps its source: the state is read first, and setForwardSource is
    // skipped while it is InProgress.
    environment.startForward = [](const CallEventPointer& call) {
        const auto manager = Rurezizer::SdkServiceHolder::get<::Call::Redirection::Manager>().lock();
        if (manager && manager->getState() != ::Call::Redirection::RedirectState::InProgress())
            manager->setForwardSource(call);
    };
    environment.setPromptParent = [](QWidget* parent) {
        if (SoftphoneSDKAppInterface* app = SoftphoneSDKAppInterface::current())
            app->setActionAnchor(parent);
    };
    return environment;
}

CallManagerServiceImpl::CallManagerServiceImpl() : CallManagerServiceImpl(sdkEnvironment()) {}

// Only setPromptParent and startForward may be left empty in the Environment given. The others are
// called without a test, and calling an empty std::function throws std::bad_function_call.
CallManagerServiceImpl::CallManagerServiceImpl(Environment environment) : _environment(std::move(environment)) {}

CallManagerServiceImpl::~CallManagerServiceImpl() = default;

// The factory uses the default constructor, so the registered object always works on
// sdkEnvironment.
void CallManagerServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CallManagerServiceImpl, CallManagerService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<CallManagerServiceImpl>()); }));
}

// Serves the log alone: postCall decides success by comparing with Events::Posted, so a missing
// name here changes no behaviour. For example, 1001 is logged as "NoAccount" and 7 as "!!!".
krel::string_ref CallManagerServiceImpl::postResultName(std::uint32_t code) noexcept {
    switch (code) {
    case 0: return "Success";
    case 1: return "NoNetwork";
    case 1000: return "WrongStream";
    case 1001: return "NoAccount";
    case 1002: return "NoRecipient";
    case 1003: return "TooManyRecipients";
    case 1004: return "NoStream";
    case 1005: return "UnsupportedByAccount";
    case 1100: return "ProcessingFailed";
    case 1500: return "AccountOverride";
    case 2000: return "UsedEvent";
    case 2001: return "UnpostableType";
    case 2002: return "UnsupportedFeature";
    case 2003: return "InvalidStream";
    case 2004: return "InvalidRecipient";
    default: return "!!!";
    }
}

krel::string CallManagerServiceImpl::getVisibleCallGroupId() {
    return _visibleCallGroupId;
}

// The new value is stored before the listeners run, so a listener that calls getVisibleCallGroupId
// already sees it. The field is read again for each listener: if one sets another id from inside
// its call, the rest of this walk passes on that newer id.
void CallManagerServiceImpl::setVisibleCallGroupId(krel::string id) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Setting visible call group ID");
        s.add_field("Old visible ID", _visibleCallGroupId);
        s.add_field("New visible ID", id);
    }
    _visibleCallGroupId = std::move(id);
    // A listener may add or remove listeners: the walk runs over a copy.
    const auto listeners = _listeners;
    // The set of listeners is fixed when the walk begins. One added during it is first called at
    // the next set, and one removed during it is still called this time, so an owner must outlive
    // the walk.
    for (const auto& entry : listeners) {
        GroupListener listener = entry.second;
        if (listener)
            listener(_visibleCallGroupId);
    }
}

// The owner pointer serves purely as a map key and is never dereferenced. Removal needs the same
// address that was given here.
void CallManagerServiceImpl::addVisibleCallGroupIdListener(const void* owner, GroupListener listener) {
    _listeners.set(reinterpret_cast<std::uintptr_t>(owner), std::move(listener));
}

void CallManagerServiceImpl::removeVisibleCallGroupIdListener(const void* owner) {
    _listeners.erase(reinterpret_cast<std::uintptr_t>(owner));
}

void CallManagerServiceImpl::setShowCallGroupHandler(GroupListener handler) {
    _showCallGroupHandler = std::move(handler);
}

CallUtils::CallSource CallManagerServiceImpl::getLastCallSource() {
    return _lastCallSource;
}

void CallManagerServiceImpl::setLastCallSource(CallUtils::CallSource source) {
    _lastCallSource = source;
}

// The order of the steps decides what a refused call leaves behind. "off" returns before anything
// is touched; an undialable number has already moved the prompt anchor, but leaves the last call
// source alone.
void CallManagerServiceImpl::initiateCall(const QString& number, CallUtils::CallSource source,
                                          const krel::string& accountId, const DialAction::Id& dialAction,
                                          QWidget* parent) {
    if (dialAction.text.view() == krel::string_ref(DialAction::Ids::off.data(),
                                                    static_cast<std::int32_t>(DialAction::Ids::off.size()))) {
        logInfo("No Call Initiated: DialAction is set to Off");
        return;
    }
    // Set before the event is made and posted, so that a prompt raised in either step finds the
    // new anchor.
    if (_environment.setPromptParent)
        _environment.setPromptParent(parent);
    const krel::string address = krel::qt::to_string(number);
    // Checked before the event exists: an event that is made is written when it is let go.
    if (krel::generic_peer_address::parse(address).kind == krel::generic_peer_address::none) {
        logInfo("No Call Initiated: Current transportation URI is empty");
        return;
    }
    CallEventPointer event = _environment.newCallEvent(accountId, address);
    if (!event) {
        logInfo("No Call Initiated: Current transportation URI is empty");
        return;
    }
    // The action has to be on the event before postCall, which takes the event over and has no
    // parameter for it.
    event->setAttribute(EventHistory::CallEvent::dialActionKey, dialAction.text.view());
    CallManagerService& self = *this;
    // Recorded before the post and not taken back, so the source also changes when postCall then
    // refuses for lack of network.
    self.setLastCallSource(source);
    logInitiating(address, dialAction, source);
    (void)self.postCall(std::move(event));
}

// The account is looked up first, so without one the number, the dial action and the prompt anchor
// aren't looked at. Otherwise initiateCall applies its own checks.
void CallManagerServiceImpl::initiateCallWithDefaultAccount(const QString& number, CallUtils::CallSource source,
                                                            const DialAction::Id& dialAction, QWidget* parent) {
    const krel::optional<krel::string> account = _environment.defaultAccountId();
    if (!account || account->empty()) {
        logInfo("No Call Initiated: Default account not found");
        return;
    }
    CallManagerService& self = *this;
    self.initiateCall(number, source, *account, dialAction, parent);
}

// The network is checked before the event is moved into post. True means that the code was exactly
// Events::Posted; any other code is logged as a warning with its number and name.
bool CallManagerServiceImpl::postCall(CallEventPointer call) {
    if (_environment.networkType() == Network::Type::None) {
        logInfo("No Call Initiated: No network connection");
        return false;
    }
    const std::uint32_t code = _environment.post(std::move(call));
    const bool posted = code == Events::Posted;
    auto s = posted ? krel::incident::log_info(KREL_LOCATION) : krel::incident::log_warning(KREL_LOCATION);
    if (s) {
        s.message(posted ? krel::string_ref("Call Event Posted Successfully") : krel::string_ref("Call Event Post Failed"));
        s.add_field("Result", code);
        s.add_field("Result description", krel::string(postResultName(code)));
    }
    return posted;
}

// Overwrites the account and dial action the event carried. The action isn't compared with "off"
// here, and the last call source stays as it was. A null call skips both settings and goes on to
// postCall.
bool CallManagerServiceImpl::postCallWithAccount(CallEventPointer call, const krel::string& accountId,
                                                 const DialAction::Id& dialAction) {
    if (call) {
        call->setAccountId(accountId.view());
        call->setAttribute(EventHistory::CallEvent::dialActionKey, dialAction.text.view());
    }
    CallManagerService& self = *this;
    return self.postCall(std::move(call));
}

// The source is only logged. The log is written before the post because postCall takes the event
// away.
bool CallManagerServiceImpl::placeCall(CallEventPointer call, CallUtils::CallSource source) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        // The first remote user stands for the call in the log; "__dummy__" takes its place when
        // the call is null or has no remote users, so the index 0 is never read from an empty
        // list.
        const krel::string address = call && !call->remoteUsers.empty()
                                         ? krel::string(call->remoteUsers[0].transportUri.view())
                                         : krel::string(krel::string_ref("__dummy__"));
        s.message("Initiating call");
        s.add_field("Number", krel::generic_peer_address::parse(address).text);
        s.add_field("Dial Action",
                    call ? krel::string(call->attribute(EventHistory::CallEvent::dialActionKey).value.view()) : krel::string());
        s.add_field("Source", krel::string(source.to_string()));
    }
    CallManagerService& self = *this;
    return self.postCall(std::move(call));
}

// Asks for no state first, unlike acceptCall and rejectCall, and answers true whatever becomes of
// the hang-up, since hangup returns nothing.
bool CallManagerServiceImpl::endCall(CallEventPointer call, Origin origin) {
    _environment.hangup(call, krel::string(origin));
    logOperation("CallManagerServiceImpl::endCall", origin, call);
    return true;
}

// The shared gate of acceptCall and rejectCall. An ignored call passes, so the user can still
// answer or reject it later; a call in any other state doesn't.
bool CallManagerServiceImpl::ringsInOrIgnored(const CallEventPointer& call) {
    const ::Call::State::Type state = _environment.callState(call);
    return state == ::Call::State::IncomingRinging || state == ::Call::State::IncomingIgnored;
}

// An empty group id is passed to the handler as it is, so the handler must cope with a call that
// has no group.
void CallManagerServiceImpl::showGroupOf(const CallEventPointer& call) {
    const krel::string group = _environment.groupOf(call);
    // The handler may replace itself.
    GroupListener handler = _showCallGroupHandler;
    if (handler)
        handler(group);
}

bool CallManagerServiceImpl::acceptCall(CallEventPointer call, Origin origin) {
    if (!ringsInOrIgnored(call))
        return false;
    ::Call::DesiredMedia media;
    // Calls are answered with audio alone; sending and receiving video are both switched off
    // explicitly.
    media.audio = true;
    media.receiveVideo = media.sendVideo = media.fourth = media.fifth = false;
    _environment.answer(call, media);
    logOperation("CallManagerServiceImpl::acceptCall", origin, call);
    // The group is asked for after the answer has been requested, and a refused accept never
    // brings a screen forward.
    showGroupOf(call);
    return true;
}

bool CallManagerServiceImpl::ignoreCall(CallEventPointer call) {
    _environment.ignore(call);
    return true;
}

bool CallManagerServiceImpl::rejectCall(CallEventPointer call, const ::Call::RejectReason& reason) {
    if (!ringsInOrIgnored(call))
        return false;
    _environment.reject(call, reason);
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("CallManagerServiceImpl::rejectCall");
        s.add_field("Reason type", krel::string(reason.type.to_string()));
        s.add_field("Reason description", reason.text);
        s.add_field("CallId", callIdOf(call));
    }
    return true;
}

// True is answered even if no forward began, for instance because a redirect was already in
// progress.
bool CallManagerServiceImpl::forwardCall(CallEventPointer call) {
    if (_environment.startForward)
        _environment.startForward(call);
    return true;
}

bool CallManagerServiceImpl::showCall(CallEventPointer call) {
    showGroupOf(call);
    return true;
}

// Looks at the local hold state alone.
bool CallManagerServiceImpl::isCallHeld(CallEventPointer call) {
    return _environment.holdStates(call).local == ::Call::HoldState::held;
}

// Reads the hold state first, so a second hold of the same call sends nothing to the SDK;
// resumeCall does the same in reverse. Both answer true also when there was nothing to change.
bool CallManagerServiceImpl::holdCall(CallEventPointer call) {
    CallManagerService& self = *this;
    if (!self.isCallHeld(call))
        _environment.setHold(call, true);
    return true;
}

bool CallManagerServiceImpl::resumeCall(CallEventPointer call) {
    CallManagerService& self = *this;
    if (self.isCallHeld(call))
        _environment.setHold(call, false);
    return true;
}

// Reads the state afresh at each toggle instead of remembering it, so a mute changed elsewhere is
// respected: if it is muted now, false is set. Without an SDK the read gives false and the write
// does nothing.
void CallManagerServiceImpl::toggleMicrophoneMute() {
    _environment.setPhysicalMicrophoneMuted(!_environment.isPhysicalMicrophoneMuted());
}

} // namespace Rurezizer::Calls
