#include "gui.softphone/shared/Call/Impl/CallControlServiceImpl.h"

#include "gui.softphone/shared/Call/Impl/ContextCallHandler.h"
#include "krel_incident.h"
#include "krel_location.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/CallState.h"
#include "shared/EventHistory/StreamParty.h"
#include "shared/RTP/BridgeMute.h"

#include <utility>

namespace Rurezizer::Call {

namespace {

// The media bridge's mute flag that the call actions flip: the user's microphone.
constexpr std::int32_t userMicrophone = 2;

template <class T> krel::weak_ptr<T> resolveOptional(const krel::service_resolver* resolver) {
    try {
        return resolver->resolve<T>();
    } catch (const krel::service_not_found_exception&) {
        return {};
    }
}

// Calls in these states have something to end: a call placed and not yet answered, one being
// answered, one established. A call that rings in is rejected instead.
bool canHangup(::Call::State::Type state) {
    return state == ::Call::State::Trying || state == ::Call::State::Ringing ||
           state == ::Call::State::IncomingAnswered || state == ::Call::State::Established;
}

// ASCII white space only: the C library's isspace follows the process locale, which Qt may set,
// and would then take bytes of UTF-8 sequences for blanks.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

krel::string_ref trimmed(krel::string_ref text) {
    std::int32_t end = text.size();
    while (end > 0 && isAsciiSpace(text[end - 1]))
        --end;
    std::int32_t begin = 0;
    while (begin < end && isAsciiSpace(text[begin]))
        ++begin;
    return krel::string_ref(text.data() + begin, end - begin);
}

::CallHandler* currentCallHandler() {
    return contextCallHandler();
}

} // namespace

CallControlServiceImpl::CallControlServiceImpl(CallHandlerSource handler, MuteSource muted)
    : _handler(handler ? std::move(handler) : CallHandlerSource(&currentCallHandler)),
      _muted(std::move(muted)) {}

krel::optional<bool> CallControlServiceImpl::bridgeMuted() {
    if (_muted)
        return _muted();
    const auto bridge = _bridgeController.lock();
    if (!bridge)
        return {};
    return ::Rtp::Bridge::isMicrophoneMuted(*bridge, userMicrophone);
}

void CallControlServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CallControlServiceImpl, CallControlService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<CallControlServiceImpl>()); }));
}

void CallControlServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _callRepository = resolveOptional<::Call::Repository>(resolver);
    _redirectionManager = resolveOptional<::Call::Redirection::Manager>(resolver);
    _bridgeController = ::Rtp::Bridge::resolveController(resolver);
}

bool CallControlServiceImpl::answer(const CallId& callId, std::int32_t intent) {
    const auto repository = _callRepository.lock();
    ::Call::Base* call = repository ? repository->getCall(callId) : nullptr;
    ::CallHandler* handler = _handler();
    if (call == nullptr || handler == nullptr)
        return false;
    return handler->answerIncoming(call->event(), intent);
}

bool CallControlServiceImpl::reject(const CallId& callId, const RejectMode& mode) {
    const auto repository = _callRepository.lock();
    ::Call::Base* call = repository ? repository->getCall(callId) : nullptr;
    ::CallHandler* handler = _handler();
    if (call == nullptr || handler == nullptr)
        return false;
    const ::Call::RejectReason::Type reason =
        mode.reason ? mode.reason->type : ::Call::RejectReason::Type::Generic();
    switch (mode.where.get()) {
    case RejectMode::Where::id::everywhere:
        return handler->rejectEverywhere(call->event(), reason);
    case RejectMode::Where::id::explicit_:
        return handler->rejectWithResponse(call->event(), mode.byUserAction.value_or(true),
                                           mode.responseCode.value_or(krel::string("603")),
                                           mode.phrase.value_or(krel::string("Decline")),
                                           mode.warning ? mode.warning->view() : krel::string_ref());
    default:
        return handler->rejectHere(call->event(), reason);
    }
}

bool CallControlServiceImpl::ignore(const CallId& callId) {
    const auto repository = _callRepository.lock();
    ::Call::Base* call = repository ? repository->getCall(callId) : nullptr;
    // The call object itself refuses any state but IncomingRinging; checking here as well keeps a
    // call kind without that rule from being marked.
    return call != nullptr && call->state() == ::Call::State::IncomingRinging && call->ignoreIncoming();
}

bool CallControlServiceImpl::hangupCall(::CallHandler& handler, ::Call::Base& call) {
    if (!canHangup(call.state()))
        return false;
    return handler.hangup(call.event(), krel::string(hangupReason));
}

bool CallControlServiceImpl::hangup(const CallScreenScope& scope) {
    const auto repository = _callRepository.lock();
    ::CallHandler* handler = _handler();
    if (!repository || handler == nullptr)
        return false;
    if (scope.callId) {
        ::Call::Base* call = repository->getCall(*scope.callId);
        return call != nullptr && hangupCall(*handler, *call);
    }
    if (scope.groupId.empty())
        return false;
    bool any = false;
    // Hanging up one call may regroup the others: walk a copy of the list taken first, and find
    // each call again by its event before acting on it.
    krel::array<EventHistory::CallEvent::Pointer> events;
    for (::Call::Base* call : repository->getAllCallsInGroup(scope.groupId))
        if (call != nullptr)
            events.push_back(call->event());
    for (const EventHistory::CallEvent::Pointer& event : events)
        if (::Call::Base* call = repository->getCall(event))
            any = hangupCall(*handler, *call) || any;
    return any;
}

bool CallControlServiceImpl::hangupOrReject(const CallScreenScope& scope, const RejectMode& mode) {
    if (scope.callId) {
        if (hangup(scope))
            return true;
        return reject(*scope.callId, mode);
    }
    if (scope.groupId.empty())
        return false;
    krel::array<std::pair<CallId, bool>> calls;
    {
        const auto repository = _callRepository.lock();
        if (!repository)
            return false;
        for (::Call::Base* call : repository->getAllCallsInGroup(scope.groupId))
            if (call != nullptr)
                calls.push_back({EventHistory::objectIdOf(*call->event()), canHangup(call->state())});
    }
    bool any = false;
    for (const auto& [id, established] : calls) {
        const bool done = established ? hangup(CallScreenScope{scope.groupId, id}) : reject(id, mode);
        any = done || any;
    }
    return any;
}

bool CallControlServiceImpl::toggleMute() {
    // Without the bridge there is no mute state to flip: reporting success would leave the user
    // believing the microphone is off.
    const krel::optional<bool> muted = bridgeMuted();
    ::CallHandler* handler = _handler();
    if (!muted || handler == nullptr)
        return false;
    handler->setMicrophoneMuted(static_cast<std::uint32_t>(userMicrophone), !*muted);
    return true;
}

bool CallControlServiceImpl::toggleHold(const CallScreenScope& scope) {
    if (scope.groupId.empty())
        return false;
    const auto repository = _callRepository.lock();
    ::CallHandler* handler = _handler();
    if (!repository || handler == nullptr)
        return false;
    if (scope.callId) {
        ::Call::Base* call = repository->getCall(*scope.callId);
        // The handler answers nothing: a call that cannot take a re-offer now (ringing, ending,
        // being transferred) would be reported as held while nothing happened.
        if (call == nullptr || call->state() != ::Call::State::Established)
            return false;
        handler->setHeld(call->event(), call->holdState().local != ::Call::HoldState::held);
        return true;
    }
    const krel::optional<krel::string> active = repository->getActiveGroupId();
    if (active && *active == scope.groupId.view())
        return handler->activateGroup(krel::optional<krel::string>());
    return handler->activateGroup(scope.groupId);
}

bool CallControlServiceImpl::toggleRecord(const CallScreenScope& scope) {
    if (scope.groupId.empty())
        return false;
    const auto repository = _callRepository.lock();
    if (!repository)
        return false;
    if (repository->isRecordingGroup(scope.groupId) == ::Call::RecordingStatus::recording)
        return repository->pauseRecordingGroup(scope.groupId);
    return repository->startRecordingGroup(scope.groupId);
}

EventHistory::CallEvent::Pointer
CallControlServiceImpl::makeTransferTargetEvent(const ::Call::Base& transferred, krel::string_ref target) {
    const EventHistory::CallEvent::Pointer& source = transferred.event();
    const krel::string_ref account = source ? source->accountId.view() : transferred.accountId().view();
    return createOutgoingCallEvent(account, EventHistory::StreamParty(target));
}

bool CallControlServiceImpl::blindTransfer(const CallId& callId, const krel::string& target) {
    const krel::string_ref destination = trimmed(target.view());
    if (destination.empty())
        return false;
    const auto repository = _callRepository.lock();
    ::Call::Base* call = repository ? repository->getCall(callId) : nullptr;
    if (call == nullptr)
        return false;
    const auto manager = _redirectionManager.lock();
    if (!manager || !manager->canStartRedirect())
        return false;
    const ::Call::Redirection::RedirectCapabilities capabilities =
        manager->getRedirectCapabilities(call->event());
    if (!capabilities.canBlindTransfer) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
            log.message("Blind transfer not available for the call");
            log.add_field("callId", callId);
            log.add_field("callState", ::Call::State::toString(call->state()));
        }
        return false;
    }
    EventHistory::CallEvent::Pointer targetEvent = makeTransferTargetEvent(*call, destination);
    if (!targetEvent)
        return false;
    manager->blindTransfer(call->event(), std::move(targetEvent));
    return manager->getState() == ::Call::Redirection::RedirectState::InProgress();
}

bool CallControlServiceImpl::attendedTransfer(const CallId& sourceCallId, const CallId& targetCallId) {
    const auto repository = _callRepository.lock();
    ::Call::Base* source = repository ? repository->getCall(sourceCallId) : nullptr;
    ::Call::Base* target = repository ? repository->getCall(targetCallId) : nullptr;
    if (source == nullptr || target == nullptr)
        return false;
    const auto manager = _redirectionManager.lock();
    if (!manager || !manager->canStartRedirect())
        return false;
    const ::Call::Redirection::RedirectCapabilities capabilities =
        manager->getRedirectCapabilities(source->event());
    bool candidate = false;
    for (const auto& event : capabilities.attendedTransferCandidates)
        candidate = candidate || event.get() == target->event().get();
    if (capabilities.attendedTransferCapability !=
            ::Call::Redirection::AttendedTransferCapability::NotAvailable() &&
        candidate) {
        manager->attendedTransfer(source->event(), target->event());
        return manager->getState() == ::Call::Redirection::RedirectState::InProgress();
    }
    if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
        log.message("Attended transfer not available between the calls");
        log.add_field("sourceCallId", sourceCallId);
        log.add_field("targetCallId", targetCallId);
        log.add_field("capability", capabilities.attendedTransferCapability.to_string());
    }
    return false;
}

} // namespace Rurezizer::Call
