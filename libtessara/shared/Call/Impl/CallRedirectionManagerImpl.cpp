/*
 * Keeps the record of one call redirect at a time (a forward, a blind transfer or an attended
 * transfer) and tells observers how it changes. The repository reports call and transfer events
 * once start() has subscribed to them, and the queries answer from the current record. apply() is
 * the step that replaces the record: it compares old and new, installs the new one, notifies the
 * observer lists and logs the result. Clock, account look-up, holding and sending a transfer go
 * through replaceable functions in the environment. Dependencies must be acquired before start(),
 * and the public queries and observer registrations belong to one sequence.
 */
#include "shared/Call/Impl/CallRedirectionManagerImpl.h"

#include "krel_formatter.h"
#include "krel_incident.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/SipCall.h"
#include "shared/Call/CallHandler.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"
#include "Diriziv_Call.h"
#include "Sip_Shared_Uri.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgentService.h"

#include <ctime>

namespace Call::Redirection {

namespace {

// "null", or the event's identity and description, as the flow's log entries name a participant.
struct ParticipantText {
    // Borrowed, not owned: the event must live until the log entry has been formatted.
    const Rurezizer::EventHistory::CallEvent* event = nullptr;
    static void format(krel::string& out, const ParticipantText& value, krel::array_const_ref<char> modifier) {
        if (!value.event) {
            out.append(krel::string_ref("null"));
            return;
        }
        EventMessageText::format(out, EventMessageText{value.event}, modifier);
    }
};

// Writes account switches as 1 or 0 in the log. The literals are static, so the returned reference
// stays valid.
krel::string_ref flag(bool value) {
    return value ? krel::string_ref("1") : krel::string_ref("0");
}

} // namespace

// A new flow begins with its source known and its target still unset.
ManagerImpl::RedirectStateHolder::RedirectStateHolder(EventPointer source_, RedirectType flowType_)
    : source(std::move(source_)), flowType(flowType_), state(RedirectState::SourceAssigned().value()) {
    // Only an attended transfer gets extras, and getSourceCallerIds() relies on this: for a
    // forward or a blind transfer it finds none and returns nothing.
    if (flowType == RedirectType::AttendedTransfer())
        extras = AttendedExtras{};
}

// Builds the functions used in normal operation. The account function is not set here, which makes
// accountById() ask the registrator service.
ManagerImpl::Environment ManagerImpl::sdkEnvironment() {
    Environment environment;
    // Whole seconds since the epoch, the unit in which apply() stamps a successful redirect.
    environment.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    // The identities the source call presents, in the text form in which call handling passes caller
    // IDs on; a SIP call whose engine call has not arrived presents an empty record.
    environment.callerIds = [](Base& call) -> krel::optional<krel::string> {
        Sip* sip = call.asSip();
        // Returning nothing marks a call that is not SIP, as distinct from a SIP call with an
        // empty record.
        if (!sip)
            return {};
        const auto* engine = sip->engineCall();
        return engine ? engine->remoteIdentities().toXmlText() : ::Sip::CallerIds().toXmlText();
    };
    // Holding and resuming go through the call handler, as the user's own requests do (music on
    // hold, the active group); without a handler the repository holds the call itself.
    environment.setHeld = [](const EventPointer& call, bool held) {
        if (CallHandler* handler = Rurezizer::Context::currentCallHandler()) {
            handler->setHeld(call, held);
            return;
        }
        const auto calls = Rurezizer::SdkServiceHolder::get<Repository>().lock();
        // With neither a handler nor a repository the request is dropped silently.
        if (!calls)
            return;
        if (held)
            calls->hold(call);
        else
            calls->unhold(call);
    };
    // Blind transfer is a SIP REFER; other kinds of call have nothing to send it with.
    environment.transferToAddress = [](Base& source, const EventPointer& target) {
        if (Sip* sip = source.asSip())
            sip->transferToAddress(target);
    };
    return environment;
}

ManagerImpl::ManagerImpl() : _environment(sdkEnvironment()) {}

// Takes the environment and repository directly, without a resolver. Until acquire_dependencies()
// runs there is no registrator service, so accounts can be found only through the environment's
// own account function.
ManagerImpl::ManagerImpl(Environment environment, krel::weak_ptr<Repository> repository)
    : _environment(std::move(environment)), _repository(std::move(repository)) {}

// The repository's callbacks capture this object, so they must be withdrawn before it goes.
ManagerImpl::~ManagerImpl() {
    stop();
}

void ManagerImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ManagerImpl, Manager>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ManagerImpl>()); }));
}

// The references are weak and do not keep the services alive, so each use has to lock them and
// cope with a service that is gone.
void ManagerImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _contextCallbacks = resolver->resolve<Rurezizer::ContextCallbacksService>();
    _agents = resolver->resolve<Registrator::RegistratorAgentService>();
    _repository = resolver->resolve<Repository>();
}

void ManagerImpl::services_started() {
    // Needs the repository set by acquire_dependencies(); without one, start() subscribes to
    // nothing.
    start();
    // When the softphone context goes first, this withdraws the callbacks early; the later stop()
    // from the destructor then finds nothing to do.
    if (const auto callbacks = _contextCallbacks.lock())
        add(krel::handle2(callbacks->addSoftphoneContextDestroyedCallback([this] { stop(); })));
}

void ManagerImpl::start() {
    const krel::shared_ptr<Repository> calls = repository();
    if (!calls)
        return;
    // This subscription yields a handle, which add() takes. The two registrations below are keyed
    // by this object instead, and stop() removes them with the same key.
    add(calls->subscribeToCallStateChanged(
        [this](const EventPointer& call, State::Type state) { onCallStateChanged(call, state); }));
    calls->addChangeCallback(this, [this] { onCallsChanged(); });
    calls->addTransferResultCallback(this, [this](const EventPointer& call, bool ok) { onTransferResult(call, ok); });
    // Set only after registration, so that stop() does nothing if start() left early for want of a
    // repository.
    _registered = true;
}

void ManagerImpl::stop() {
    if (!_registered)
        return;
    // Cleared before the removal, which makes a repeated stop() harmless. If the repository is
    // already gone, there is no list left to remove the callbacks from.
    _registered = false;
    if (const krel::shared_ptr<Repository> calls = repository()) {
        calls->removeChangeCallback(this);
        calls->removeTransferResultCallback(this);
    }
}

krel::shared_ptr<Repository> ManagerImpl::repository() const {
    return _repository.lock();
}

// ---- observers

krel::handle2 ManagerImpl::addSourceChangeCallback(SourceChangeCallback callback) {
    // Observers must be added on the manager's own sequence, the one on which the record is read.
    KREL_ASSERT_SEQUENCE(_sequence);
    return krel::handle2(_sourceObservers.add(
        [callback = std::move(callback)](const Callbacks::SourceChangeData& data) mutable { callback(data); }));
}

krel::handle2 ManagerImpl::addTargetChangeCallback(TargetChangeCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return krel::handle2(_targetObservers.add(
        [callback = std::move(callback)](const Callbacks::TargetChangeData& data) mutable { callback(data); }));
}

krel::handle2 ManagerImpl::addStateChangeCallback(StateChangeCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return krel::handle2(_stateObservers.add(
        [callback = std::move(callback)](const Callbacks::StateChangeData& data) mutable { callback(data); }));
}

krel::handle2 ManagerImpl::addSuccessfulRedirectCallback(SuccessfulRedirectCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return krel::handle2(_successObservers.add(
        [callback = std::move(callback)](const Callbacks::SuccessfulRedirectData& data) mutable { callback(data); }));
}

// ---- queries

RedirectState ManagerImpl::getState() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _record.redirectState();
}

RedirectType ManagerImpl::getFlowType() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _record.flowType;
}

// Only a flow in progress blocks a new one. One that merely has its source assigned, or that has
// succeeded, may be replaced.
bool ManagerImpl::canStartRedirect() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _record.redirectState() != RedirectState::InProgress();
}

// The reference points into the current record, which apply() replaces. Copy the pointer before
// calling anything that may change the flow.
const EventPointer& ManagerImpl::getSource() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _record.source;
}

const EventPointer& ManagerImpl::getTarget() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _record.target;
}

krel::optional<krel::string> ManagerImpl::getSourceCallerIds() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_record.extras)
        return {};
    // Copied out of the record, so the text stays valid after the flow changes.
    return krel::string(_record.extras->sourceCallerIds.view());
}

// An unknown call, or one in a state not handled below, gets the default capabilities. An incoming
// call not yet answered can only be forwarded; the transfers need an established call.
RedirectCapabilities ManagerImpl::getRedirectCapabilities(EventPointer call) {
    KREL_ASSERT_SEQUENCE(_sequence);
    RedirectCapabilities result;
    const krel::shared_ptr<Repository> calls = repository();
    Base* object = calls && call ? calls->getCall(call) : nullptr;
    if (!object)
        return result;
    switch (object->state()) {
    case State::IncomingTrying:
    case State::IncomingRinging:
    case State::IncomingIgnored:
        result.canForward = true;
        return result;
    case State::Established:
        break;
    default:
        return result;
    }

    // Stays 0 when the call has no group or the group has no count, and 0 rules out a blind
    // transfer just as 2 does: the call must be alone in its group.
    std::int32_t groupCount = 0;
    if (const krel::optional<krel::string> group = calls->getGroupId(call)) {
        const krel::optional<std::int32_t> count = calls->getGroupCallCount(*group);
        groupCount = count ? *count : 0;
    }
    result.canBlindTransfer = groupCount == 1;

    for (Base* other : calls->getAllCalls(false)) {
        if (!other || other->event().get() == call.get())
            continue;
        // The check follows the REFER direction of this call's account, so a candidate is a call
        // that can be joined in that direction.
        if (attendedTransferCheck(call, other->event()))
            result.attendedTransferCandidates.push_back(other->event());
    }
    // With no candidate the answer is NewCall; with one it is Direct, whatever the group size.
    // With two, a group of 2 gives PickAnotherCall and a group of 3 gives NotAvailable, though the
    // candidate list stays filled.
    const std::int32_t candidates = result.attendedTransferCandidates.size();
    if (candidates == 0)
        result.attendedTransferCapability = AttendedTransferCapability::NewCall();
    else if (candidates == 1)
        result.attendedTransferCapability = AttendedTransferCapability::Direct();
    else
        // Picking among several calls joins two of them; a group of three or more is a conference,
        // which an attended transfer would break up.
        result.attendedTransferCapability = groupCount < 3 ? AttendedTransferCapability::PickAnotherCall()
                                                           : AttendedTransferCapability::NotAvailable();
    return result;
}

// ---- participants

bool ManagerImpl::participant(const EventPointer& call, RedirectType type, RedirectionParticipantType kind) const {
    // The explicit test for None matters to isRedirectParticipant(), which passes the record's own
    // type and so always passes the type comparison.
    if (!call || _record.flowType == RedirectType::None() || _record.flowType != type)
        return false;
    const EventPointer& side = kind == RedirectionParticipantType::Source() ? _record.source : _record.target;
    // Compares object identity: another event object with equal contents is not a participant.
    return side.get() == call.get();
}

bool ManagerImpl::isBlindTransferSource(const EventPointer& call) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return participant(call, RedirectType::BlindTransfer(), RedirectionParticipantType::Source());
}

bool ManagerImpl::isBlindTransferTarget(const EventPointer& call) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return participant(call, RedirectType::BlindTransfer(), RedirectionParticipantType::Target());
}

bool ManagerImpl::isForwardSource(const EventPointer& call) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return participant(call, RedirectType::Forward(), RedirectionParticipantType::Source());
}

bool ManagerImpl::isRedirectParticipant(const EventPointer& call) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return participant(call, _record.flowType, RedirectionParticipantType::Source()) ||
           participant(call, _record.flowType, RedirectionParticipantType::Target());
}

bool ManagerImpl::isAttendedTransferSource(const EventPointer& call) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return participant(call, RedirectType::AttendedTransfer(), RedirectionParticipantType::Source());
}

bool ManagerImpl::isAttendedTransferTarget(const EventPointer& call) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return participant(call, RedirectType::AttendedTransfer(), RedirectionParticipantType::Target());
}

// ---- common look-ups

Base* ManagerImpl::findCall(const EventPointer& call) const {
    // The result is a plain pointer, and the lock on the repository ends on return. Use it at once
    // and do not store it.
    if (!call)
        return nullptr;
    const krel::shared_ptr<Repository> calls = repository();
    return calls ? calls->getCall(call) : nullptr;
}

bool ManagerImpl::inRepository(const EventPointer& call) const {
    return findCall(call) != nullptr;
}

const Registrator::Account* ManagerImpl::accountOf(const EventPointer& call) const {
    return call ? accountById(call->accountId.view()) : nullptr;
}

const Registrator::Account* ManagerImpl::accountById(krel::string_ref accountId) const {
    // When set, this function decides alone: if it returns null, the service is not asked as a
    // second choice.
    if (_environment.account)
        return _environment.account(accountId);
    const krel::shared_ptr<Registrator::RegistratorAgentService> agents = _agents.lock();
    if (!agents)
        return nullptr;
    const auto account = agents->getRegistratorAccount(krel::string(accountId));
    return account ? &account->get() : nullptr;
}

// Without an account the direction falls back to the source side, so the checks still have a
// defined order.
RedirectionParticipantType ManagerImpl::referDirectionOf(const EventPointer& call) const {
    const Registrator::Account* account = accountOf(call);
    return account ? parseReferDirection(account->attTransferReferDirection.view())
                   : RedirectionParticipantType::Source();
}

bool ManagerImpl::attendedTransferCheck(const EventPointer& a, const EventPointer& b) const {
    if (!a || !b || a.get() == b.get())
        return false;
    const krel::shared_ptr<Repository> calls = repository();
    if (!calls)
        return false;
    // The setting of the first call's account alone decides the order; the second account is not
    // consulted. With direction Source, a is passed first and b second; otherwise b comes first.
    // Swapping the arguments can therefore change the answer.
    return referDirectionOf(a) == RedirectionParticipantType::Source() ? calls->canTransferCall(a, b)
                                                                        : calls->canTransferCall(b, a);
}

void ManagerImpl::setHeld(const EventPointer& call, bool held) {
    Base* object = findCall(call);
    if (!object)
        return;
    // Only the local side counts. A call held by the far end alone is still treated as not held
    // here, so a request to hold it goes through, while a request for the state it already has
    // sends nothing.
    const bool isHeld = object->holdState().local == HoldState::held;
    if (isHeld == held)
        return;
    if (_environment.setHeld) {
        _environment.setHeld(call, held);
        return;
    }
    if (const krel::shared_ptr<Repository> calls = repository()) {
        if (held)
            calls->hold(call);
        else
            calls->unhold(call);
    }
}

// ---- installing a record

void ManagerImpl::apply(RedirectStateHolder next) {
    // The comparisons must come before the moves below, which empty both the old record and the
    // argument.
    const bool typeChanged = next.flowType != _record.flowType;
    const bool stateChanged = next.state != _record.state;
    const bool sourceChanged = next.source.get() != _record.source.get();
    const bool targetChanged = next.target.get() != _record.target.get();

    // The old record goes only after the new one is installed, so that an observer or a destructor
    // reached from releasing its events sees the new flow.
    RedirectStateHolder previous = std::move(_record);
    _record = std::move(next);

    // The state must have changed to Succeeded, so installing a succeeded record over another
    // succeeded one does not announce success again.
    if (stateChanged && _record.redirectState() == RedirectState::Succeeded()) {
        Callbacks::SuccessfulRedirectData data;
        data.time = _environment.now ? _environment.now() : static_cast<std::int64_t>(std::time(nullptr));
        data.source = _record.source;
        if (_record.source)
            data.sourceTransportUri = redirectTransportUri(*_record.source);
        if (_record.target)
            data.targetTransportUri = redirectTransportUri(*_record.target);
        // The target's call ID is filled in only if its event carries that attribute; otherwise
        // the field keeps its default.
        if (_record.flowType != RedirectType::None() && _record.target) {
            if (const auto* callId =
                    _record.target->attributes.find(krel::string_ref(Rurezizer::EventHistory::CallEvent::callIdKey)))
                data.targetCallId = krel::string(callId->value.view());
        }
        _successObservers.invokeAll(data);
    }
    // A new type notifies all three lists, since a participant's meaning depends on it. Replacing
    // a forward of call A by a blind transfer of the same A, both at SourceAssigned, changes
    // neither source nor state, yet each list is told. The data is read from the record at each
    // step, so if an observer installs another record, later lists receive the newer one.
    if (typeChanged || sourceChanged)
        _sourceObservers.invokeAll(Callbacks::SourceChangeData{_record.flowType, _record.source});
    if (typeChanged || targetChanged)
        _targetObservers.invokeAll(Callbacks::TargetChangeData{_record.flowType, _record.source, _record.target});
    if (typeChanged || stateChanged)
        _stateObservers.invokeAll(Callbacks::StateChangeData{_record.flowType, _record.source, _record.redirectState()});
    // Runs even when nothing differed, after the observers have been told.
    logRecord();
}

void ManagerImpl::logRecord() const {
    auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION);
    if (!log)
        return;
    log.message("Redirect state changed");
    log.add_field("FlowType", _record.flowType.to_string());
    log.add_field("State", _record.redirectState().to_string());
    // These two flows log their source only. With no flow at all, the entry ends after type and
    // state.
    if (_record.flowType == RedirectType::Forward() || _record.flowType == RedirectType::BlindTransfer()) {
        log.add_field("Source", ParticipantText{_record.source.get()});
    } else if (_record.flowType == RedirectType::AttendedTransfer()) {
        log.add_field("Source", ParticipantText{_record.source.get()});
        // At this stage the account settings that steer the transfer are logged in place of the
        // target. In the other states the target is logged, as "null" if there is none.
        if (_record.redirectState() == RedirectState::SourceAssigned()) {
            // An account gone meanwhile has no settings to show; the flow itself is still logged.
            if (const Registrator::Account* account = accountOf(_record.source)) {
                log.add_field("REFER direction", account->attTransferReferDirection.view());
                log.add_field("Pass caller ID", flag(account->passAttTransferSourceCallerId));
                log.add_field("Wait for transfer confirmation", flag(account->waitForTransferConfirmation));
                log.add_field("Auto hangup on successful transfer", flag(account->autoHangupOnSuccessfulTransfer));
            }
        } else {
            log.add_field("Target", ParticipantText{_record.target.get()});
        }
    }
}

} // namespace Call::Redirection
