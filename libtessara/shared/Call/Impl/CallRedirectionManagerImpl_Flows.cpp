// How the redirection manager runs a flow: assigning sources and targets, starting the redirect,
// following the calls until the flow succeeds, fails or is dropped, and cancelling.

#include "shared/Call/Impl/CallRedirectionManagerImpl.h"

#include "krel_incident.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/Registrator/Account.h"

namespace Call::Redirection {

namespace {

// Carries one flow record from an assigned source, through a target where the flow has one, to a
// running redirect and its result. The set and complete operations check the record and the
// repository first, then startRedirect sends the forward or transfer; blindTransfer and
// attendedTransfer reach it without an assignment step. Once the state is InProgress a cancel is
// refused, and the call-state, repository and transfer-result notifications decide the outcome.
// Each change of state is prepared on a copy or a fresh record and handed to apply, so a step that
// returns early leaves the flow's state as it was.
constexpr char establishedTag[] = "RedirectionEstablishedTag";

template <class... A> void info(krel::string_ref text, const A&... values) {
    if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
        // Without values the text goes to the log as it is; with values its %{} placeholders are
        // filled in order.
        if constexpr (sizeof...(A) == 0)
            log.message(text);
        else
            log.message(text, values...);
    }
}

bool isTransfer(RedirectType type) {
    return type == RedirectType::BlindTransfer() || type == RedirectType::AttendedTransfer();
}

// An incoming call that has not been answered yet, which is the only kind of call a forward can
// start from.
bool isOffered(State::Type state) {
    return state == State::IncomingTrying || state == State::IncomingRinging || state == State::IncomingIgnored;
}

} // namespace

// ---- sources and targets

void ManagerImpl::setBlindTransferSource(EventPointer call) {
    KREL_ASSERT_SEQUENCE(_sequence);
    setSource(std::move(call), RedirectType::BlindTransfer());
}

void ManagerImpl::setForwardSource(EventPointer call) {
    KREL_ASSERT_SEQUENCE(_sequence);
    setSource(std::move(call), RedirectType::Forward());
}

void ManagerImpl::setAttendedTransferSource(EventPointer call) {
    KREL_ASSERT_SEQUENCE(_sequence);
    setSource(std::move(call), RedirectType::AttendedTransfer());
}

// Shared by the three source setters. A flow that is waiting or finished is replaced by the new
// one; only a flow in progress blocks the request. The call must still be in the repository and in
// a state that fits the type.
void ManagerImpl::setSource(EventPointer call, RedirectType type) {
    // The caller IDs belong to the source that was assigned; whatever this request turns into, the
    // consultation call must not present a previous source's identity.
    if (_record.extras)
        _record.extras->sourceCallerIds = krel::string();
    if (!call || type == RedirectType::None())
        return;
    if (_record.redirectState() == RedirectState::InProgress()) {
        info("Redirect flow \"%{}\" is already in progress, ignoring new redirect source.", _record.flowType.to_string());
        return;
    }
    Base* object = findCall(call);
    if (!object) {
        info("Redirect source is not in repository, ignoring redirect source.");
        return;
    }
    const State::Type state = object->state();
    // A forward needs a call that is still being offered, a transfer one that is Established. For
    // example, an IncomingRinging call is accepted for a forward and refused for a blind transfer.
    const bool valid = type == RedirectType::Forward() ? isOffered(state) : state == State::Established;
    if (!valid) {
        info("Redirect source is not in valid state, ignoring redirect source.");
        return;
    }
    // A transfer source is a live conversation, so it is put on hold while the user picks the
    // target. A forward source has not been answered, so there is nothing to hold.
    if (type != RedirectType::Forward())
        setHeld(call, true);

    RedirectStateHolder next(call, type);
    // Extras exist only for an attended transfer, so the other two types never ask for caller IDs.
    // When the environment returns none, the field stays empty.
    if (next.extras && object->asSip() && _environment.callerIds) {
        if (krel::optional<krel::string> ids = _environment.callerIds(*object))
            next.extras->sourceCallerIds = std::move(*ids);
    }
    apply(std::move(next));
}

// Reached from the public interface and from onCallStateChanged, when the consultation call rings
// or connects. Only an attended flow in SourceAssigned accepts a target, so a second call cannot
// replace one that is already assigned.
void ManagerImpl::setAttendedTransferTarget(EventPointer call) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_record.redirectState() != RedirectState::SourceAssigned() ||
        _record.flowType != RedirectType::AttendedTransfer()) {
        info("Redirect flow \"%{}\" is in state \"%{}\", ignoring new attended transfer target.",
             _record.flowType.to_string(), _record.redirectState().to_string());
        return;
    }
    if (!findCall(call)) {
        info("Redirect target is not in repository, ignoring redirect target.");
        return;
    }
    if (!attendedTransferCheck(_record.source, call)) {
        info("Redirect target is not in valid state, ignoring redirect target.");
        return;
    }
    // Starting from a copy keeps the source and the caller IDs taken when the source was assigned.
    RedirectStateHolder next = _record;
    next.target = std::move(call);
    next.state = RedirectState::TargetAssigned().value();
    apply(std::move(next));
}

// ---- completing and starting

void ManagerImpl::completeForward(EventPointer target) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const RedirectType type = RedirectType::Forward();
    if (_record.flowType != type) {
        info("Redirect flow \"%{}\" is not currently active, ignoring redirect completion attempt.", type.to_string());
        return;
    }
    if (_record.redirectState() != RedirectState::SourceAssigned()) {
        info("Redirect flow \"%{}\" is in state \"%{}\", ignoring redirect completion attempt.", type.to_string(),
             _record.redirectState().to_string());
        return;
    }
    // The source is passed by value, so startRedirect keeps its own reference while the record is
    // being replaced.
    startRedirect(type, _record.source, std::move(target));
}

void ManagerImpl::completeBlindTransfer(EventPointer target) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const RedirectType type = RedirectType::BlindTransfer();
    if (_record.flowType != type) {
        info("Redirect flow \"%{}\" is not currently active, ignoring redirect completion attempt.", type.to_string());
        return;
    }
    if (_record.redirectState() != RedirectState::SourceAssigned()) {
        info("Redirect flow \"%{}\" is in state \"%{}\", ignoring redirect completion attempt.", type.to_string(),
             _record.redirectState().to_string());
        return;
    }
    startRedirect(type, _record.source, std::move(target));
}

void ManagerImpl::completeAttendedTransfer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Checking the state alone is enough to pick out an attended transfer here, because
    // setAttendedTransferTarget is where TargetAssigned is set and it demands that flow type.
    if (_record.redirectState() != RedirectState::TargetAssigned()) {
        info("Redirect flow \"%{}\" is in state \"%{}\", ignoring attended transfer completion attempt.",
             _record.flowType.to_string(), _record.redirectState().to_string());
        return;
    }
    startRedirect(RedirectType::AttendedTransfer(), _record.source, _record.target);
}

// Starts at once from any state but InProgress. The source is neither held nor checked for being
// Established on this path; startRedirect only requires it to be in the repository.
void ManagerImpl::blindTransfer(EventPointer source, EventPointer target) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_record.redirectState() == RedirectState::InProgress()) {
        info("A redirect is already in progress, nothing to do here.");
        return;
    }
    startRedirect(RedirectType::BlindTransfer(), std::move(source), std::move(target));
}

void ManagerImpl::attendedTransfer(EventPointer source, EventPointer target) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_record.redirectState() == RedirectState::InProgress()) {
        info("A redirect is already in progress, nothing to do here.");
        return;
    }
    startRedirect(RedirectType::AttendedTransfer(), std::move(source), std::move(target));
}

// Common end of the complete operations and the immediate transfers. Checks run from the arguments
// to the record to the repository, and the record becomes InProgress only after the request has
// been handed over.
void ManagerImpl::startRedirect(RedirectType type, EventPointer source, EventPointer target) {
    if (!source) {
        info("Redirect flow \"%{}\" has no source, ignoring redirect completion attempt.", type.to_string());
        return;
    }
    if (!target) {
        info("Redirect flow \"%{}\" has no target, ignoring redirect completion attempt.", type.to_string());
        return;
    }
    if (source.get() == target.get()) {
        info("Redirect cannot have identical source and target, ignoring redirect completion attempt.");
        return;
    }
    // A transfer may take over from a different flow that is not in progress: a blind transfer is
    // accepted while an attended flow is in SourceAssigned, or with no flow at all. A forward has
    // to match the flow type already in the record.
    if (_record.flowType != type &&
        !(isTransfer(type) && _record.redirectState() != RedirectState::InProgress())) {
        info("Immediate redirect not applicable, nothing to do here.");
        return;
    }
    Base* object = findCall(source);
    if (!object) {
        info("%{} source is null, cancelling redirect.", _record.flowType.to_string());
        cancel(false);
        return;
    }

    // A record of the same type is reused so that its extras, with the caller IDs, survive. For
    // another type a fresh record is built, which also gives an attended transfer the extras that
    // hold the REFER direction.
    RedirectStateHolder next = _record.flowType == type ? _record : RedirectStateHolder(source, type);
    next.flowType = type;
    next.source = source;
    next.target = target;

    if (type == RedirectType::Forward()) {
        object->forwardIncomingToEvent(target);
    } else if (type == RedirectType::BlindTransfer()) {
        if (_environment.transferToAddress)
            _environment.transferToAddress(*object, target);
    } else {
        // Either leg can be the one that sends the REFER. The choice is stored in the record
        // because onTransferResult and onCallsChanged later need to know which call's result or
        // departure counts.
        const RedirectionParticipantType direction = referDirectionOf(source);
        if (next.extras)
            next.extras->referDirection = direction;
        if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
            log.message("Attended Transfer");
            log.add_field("REFER Direction", direction.to_string());
        }
        const krel::shared_ptr<Repository> calls = repository();
        // The first argument is the call that sends the REFER, so the two are swapped when the
        // direction is not Source.
        const bool started = calls && (direction == RedirectionParticipantType::Source()
                                           ? calls->attendedTransfer(source, target)
                                           : calls->attendedTransfer(target, source));
        if (!started) {
            info("Attended Transfer failed");
            // This works because the record has not been set to InProgress yet; cancel would
            // refuse to drop it otherwise.
            cancel(false);
            return;
        }
    }
    next.state = RedirectState::InProgress().value();
    apply(std::move(next));
}

// ---- ending a flow

void ManagerImpl::cancelRedirect() {
    KREL_ASSERT_SEQUENCE(_sequence);
    cancel(true);
}

// Clears waiting and finished flows alike. A flow in progress is left alone, since its request has
// already gone out and a notification has to end it.
void ManagerImpl::cancel(bool byUser) {
    if (_record.redirectState() == RedirectState::InProgress()) {
        info("Can't cancel redirect flow \"%{}\", it is currently in progress.", _record.flowType.to_string());
        return;
    }
    if (_record.flowType == RedirectType::None())
        return;
    info("Cancelling redirect flow \"%{}\".", _record.flowType.to_string());
    // Only the user's cancel gives the held source back: an internal cancel follows a call that has
    // ended or changed under the flow, which the user did not ask to resume.
    if (byUser && isTransfer(_record.flowType) && _record.redirectState() == RedirectState::SourceAssigned())
        setHeld(_record.source, false);
    // The source is resumed before this line because the empty record no longer refers to it.
    apply(RedirectStateHolder());
}

// Source, target and flow type stay in the record, so the log entry below can still read them.
// Forwards get no call-tracking entry.
void ManagerImpl::finish(bool succeeded) {
    RedirectStateHolder next = _record;
    next.state = (succeeded ? RedirectState::Succeeded() : RedirectState::Failed()).value();
    apply(std::move(next));
    if (isTransfer(_record.flowType)) {
        if (auto log = Rurezizer::callTrackingEventLogScope.log_info(KREL_LOCATION)) {
            log.add_field("event", krel::string_ref("redirect"));
            log.add_field("redirect", _record.flowType.to_string());
            log.add_field("redirectState", _record.redirectState().to_string());
        }
    }
}

// Tells which call may report the result of the running transfer. A blind transfer expects its
// source; an attended one follows the stored direction, and a record without extras counts as sent
// by the source. Other flow types send no REFER, so no call matches.
bool ManagerImpl::expectedReferSender(const EventPointer& call) const {
    if (_record.flowType == RedirectType::BlindTransfer())
        return isBlindTransferSource(call);
    if (_record.flowType == RedirectType::AttendedTransfer()) {
        if (!_record.extras || _record.extras->referDirection == RedirectionParticipantType::Source())
            return isAttendedTransferSource(call);
        return isAttendedTransferTarget(call);
    }
    return false;
}

// ---- following the calls

void ManagerImpl::onCallStateChanged(const EventPointer& call, State::Type state) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!call)
        return;
    // Type and state are read once, so the branches below judge the notification by the flow as it
    // stood on arrival.
    const RedirectType type = _record.flowType;
    const RedirectState flowState = _record.redirectState();
    const bool waiting = flowState == RedirectState::SourceAssigned() || flowState == RedirectState::TargetAssigned();
    const bool outgoing = call->direction == Rurezizer::EventHistory::DirectionOutgoing;
    // The consultation call is picked up automatically only when exactly two calls exist. With a
    // third one it would be unclear which call the user means to transfer to.
    const auto twoCalls = [this] {
        const krel::shared_ptr<Repository> calls = repository();
        return calls && calls->getCallCount(false) == 2;
    };

    // For a forward, IncomingForwarded is the one terminal state that means success. A transfer is
    // dropped here only while it waits; once in progress, its outcome comes from onTransferResult
    // or onCallsChanged, as a leg that ends may mean success.
    if (isTerminalState(state)) {
        if (type == RedirectType::Forward()) {
            // A forward finishes once: a later terminal report of the same call must not turn a
            // forward that succeeded into a failure.
            if (isForwardSource(call) && (waiting || flowState == RedirectState::InProgress()))
                finish(state == State::IncomingForwarded);
        } else if (isTransfer(type) && waiting) {
            if (isRedirectParticipant(call))
                cancel(false);
        }
    } else if (state == State::Ringing) {
        // An outgoing call becomes the target as soon as it rings, so the transfer can be
        // completed before the other party answers. If a condition fails now, the Established
        // branch gives the call another chance.
        if (type == RedirectType::AttendedTransfer() && flowState == RedirectState::SourceAssigned() && outgoing &&
            twoCalls() && attendedTransferCheck(_record.source, call))
            setAttendedTransferTarget(call);
    } else if (state == State::Established) {
        // The tag holds whether the previous notification for this call was Established, so
        // repeated Established reports in a row are acted on once. A tag that is present but not a
        // boolean counts as true.
        const krel::json::object* tag = call->transientData.find(krel::string_ref(establishedTag));
        const bool establishedBefore =
            tag && !(tag->get_kind() == krel::json::bool_kind && !tag->to_bool());
        if (!establishedBefore && type != RedirectType::None()) {
            // A newly connected call means the user has moved on, so a waiting flow is dropped.
            // The exception is an attended transfer with an outgoing call, which may be the
            // consultation call and is handled in the last branch.
            if (flowState == RedirectState::SourceAssigned() &&
                (type != RedirectType::AttendedTransfer() || !outgoing)) {
                cancel(false);
            } else if (flowState == RedirectState::TargetAssigned() &&
                       (type != RedirectType::AttendedTransfer() || !isAttendedTransferTarget(call))) {
                cancel(false);
            } else if (type == RedirectType::AttendedTransfer() && flowState == RedirectState::SourceAssigned() &&
                       outgoing && twoCalls()) {
                // Covers a consultation call that was not assigned at Ringing, for example because
                // it connected without reporting that state.
                setAttendedTransferTarget(call);
            }
        }
    }

    // Written after the branches, which need the value from the previous notification. Any state
    // other than Established resets it to false.
    krel::json::object established;
    established.as_bool() = state == State::Established;
    call->transientData.insert_or_assign(krel::string_ref(establishedTag), std::move(established));
}

void ManagerImpl::onCallsChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_record.flowType == RedirectType::None())
        return;
    const bool sourceIn = inRepository(_record.source);
    const bool targetIn = inRepository(_record.target);
    const RedirectType type = _record.flowType;
    switch (_record.redirectState().get()) {
    case RedirectState::id::SourceAssigned:
        if (!sourceIn)
            cancel(false);
        break;
    case RedirectState::id::TargetAssigned:
        // An attended transfer needs both legs to stay alive until it is completed, so losing
        // either one drops the flow.
        if (type == RedirectType::AttendedTransfer() ? (!sourceIn || !targetIn) : !sourceIn)
            cancel(false);
        break;
    case RedirectState::id::InProgress:
        if (type == RedirectType::Forward() || type == RedirectType::BlindTransfer()) {
            // The source has to last until the redirect is confirmed. A forward already finished
            // by its IncomingForwarded report is no longer InProgress and does not get here.
            if (!sourceIn) {
                info("Source call terminated before the redirect was completed, reporting failure.");
                finish(false);
            }
        } else if (type == RedirectType::AttendedTransfer()) {
            // Example: with direction Source, losing only the source reports success, while losing
            // only the target changes nothing and the flow keeps waiting for the transfer result.
            const bool referBySource =
                !_record.extras || _record.extras->referDirection == RedirectionParticipantType::Source();
            if (!sourceIn && !targetIn) {
                info("Both calls terminated before we got a transfer result, reporting success.");
                finish(true);
            } else if (referBySource ? !sourceIn : !targetIn) {
                // The REFER sender is gone: the far end took the transfer and ended our leg.
                info("Source call terminated before the redirect was completed, reporting success.");
                finish(true);
            }
        }
        break;
    case RedirectState::id::Succeeded:
    case RedirectState::id::Failed:
    case RedirectState::id::Cancelled:
        // One remaining call is enough to keep the finished record; a new source or a user's
        // cancel can still replace it earlier.
        if (!sourceIn && !targetIn)
            apply(RedirectStateHolder());
        break;
    case RedirectState::id::Inactive:
        break;
    }
}

// Only a transfer in progress takes a result, and only from the call that sent the REFER. A late
// or unrelated report is logged and ignored, so it cannot change a finished flow.
void ManagerImpl::onTransferResult(const EventPointer& call, bool succeeded) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_record.redirectState() != RedirectState::InProgress() || !isTransfer(_record.flowType)) {
        info("Ignoring transfer result, transfer is not in progress.");
        return;
    }
    if (!expectedReferSender(call)) {
        info("Ignoring transfer result for call that is not the expected REFER sender of the transfer");
        return;
    }
    if (!succeeded) {
        info("Transfer failed");
        finish(false);
        return;
    }
    info("Transfer was successful, call was transferred to \"%{}\"",
         call->attribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::xfrKey)).value.view());
    if (_record.flowType == RedirectType::AttendedTransfer()) {
        const bool referBySource =
            !_record.extras || _record.extras->referDirection == RedirectionParticipantType::Source();
        // The leg that did not send the REFER. This is a copy, so it keeps its own reference to
        // the event even if the record is replaced during the hangup.
        const EventPointer other = referBySource ? _record.target : _record.source;
        if (Base* object = findCall(other)) {
            // The other leg is ended only when its own account asks for that. With an unknown
            // account or the option off, the call stays up and the flow still succeeds.
            const Registrator::Account* account = accountById(object->accountId().view());
            if (account && account->autoHangupOnSuccessfulTransfer)
                object->hangup("Disconnecting the other participant of successful att transfer");
        } else if (auto log = Rurezizer::callsLogScope.log_error(KREL_LOCATION)) {
            log.message("Other participant of successful att transfer is not in repository.");
        }
    }
    finish(true);
}

} // namespace Call::Redirection
