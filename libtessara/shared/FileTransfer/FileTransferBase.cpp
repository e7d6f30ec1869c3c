/*
 * Turns a transfer's state changes into an outcome code in its history event, and hands prepared
 * notifications to the message loop. A concrete transfer reports the old and new state;
 * resultForTransition picks the code from them and the declined flag, and a code other than 0 is
 * stored as an attribute. Writing the event to the storage is a separate step, saveTransferEvent.
 * The two post methods send what the repository prepared and leave nothing behind until it
 * prepares again.
 */
#include "shared/FileTransfer/FileTransferBase.h"

#include <utility>

#include "krel_formatter.h"
#include "shared/EventHistory/StorageRepair.h"
#include "shared/Logs/SdkLogScope.h"

namespace FileTransfer {

namespace {

using Rurezizer::EventHistory::FileTransferEvent;

// Unknown is not a start, so a transition out of it records no outcome.
bool isOutgoingStart(State state) noexcept {
    return state == State::Trying || state == State::Ringing;
}

// An ignored offer is still open: it can be answered later, or end as missed.
bool isIncomingStart(State state) noexcept {
    return state == State::IncomingTrying || state == State::IncomingRinging || state == State::IncomingIgnored;
}

} // namespace

// There is no default case, so a compiler can warn when a new state is not named here.
krel::string stateName(State state) {
    switch (state) {
    case State::Unknown: return krel::string(krel::string_ref("Unknown"));
    case State::Trying: return krel::string(krel::string_ref("Trying"));
    case State::Ringing: return krel::string(krel::string_ref("Ringing"));
    case State::Established: return krel::string(krel::string_ref("Established"));
    case State::Aborting: return krel::string(krel::string_ref("Aborting"));
    case State::Terminated: return krel::string(krel::string_ref("Terminated"));
    case State::Busy: return krel::string(krel::string_ref("Busy"));
    case State::IncomingTrying: return krel::string(krel::string_ref("IncomingTrying"));
    case State::IncomingRinging: return krel::string(krel::string_ref("IncomingRinging"));
    case State::IncomingIgnored: return krel::string(krel::string_ref("IncomingIgnored"));
    case State::IncomingRejected: return krel::string(krel::string_ref("IncomingRejected"));
    case State::IncomingMissed: return krel::string(krel::string_ref("IncomingMissed"));
    case State::Error: return krel::string(krel::string_ref("Error"));
    case State::Unauthorized: return krel::string(krel::string_ref("Unauthorized"));
    case State::IncomingForwarded: return krel::string(krel::string_ref("IncomingForwarded"));
    case State::AnsweredElsewhere: return krel::string(krel::string_ref("AnsweredElsewhere"));
    }
    // Reached only by a value outside the enumeration; 16 gives "!!BOGUS!! (16)".
    return krel::string::format("!!BOGUS!! (%{})", static_cast<std::uint32_t>(state));
}

// Aborting is not final, since Terminated can still follow it. The repository drops a transfer
// once this is true after a state notification, so adding a state here also ends its transfers'
// stay in the list.
bool isFinal(State state) noexcept {
    switch (state) {
    case State::Terminated:
    case State::Busy:
    case State::IncomingRejected:
    case State::IncomingMissed:
    case State::Error:
    case State::Unauthorized:
    case State::IncomingForwarded:
    case State::AnsweredElsewhere:
        return true;
    default:
        return false;
    }
}

// The old state picks the table and the new state the code. Trying to Terminated gives 32, or 64
// if declined. Established to Aborting gives 1024, and the following Aborting to Terminated gives
// 0, so 1024 remains the recorded outcome.
std::int32_t resultForTransition(State oldState, State newState, bool declined) noexcept {
    if (oldState == newState)
        return 0;
    if (isOutgoingStart(oldState)) {
        switch (newState) {
        case State::Established: return Result::established;
        case State::Terminated: return declined ? Result::declined : Result::notAnswered;
        case State::Busy: return Result::busy;
        case State::Error:
        case State::Unauthorized: return Result::failed;
        default: return 0;
        }
    }
    if (oldState == State::Established) {
        switch (newState) {
        // Here the flag separates an abort after a decline (512) from any other abort (1024); a
        // transfer that goes straight to Terminated counts as completed whatever the flag says.
        case State::Aborting: return declined ? Result::abortedDeclined : Result::aborted;
        case State::Terminated: return Result::completed;
        default: return 0;
        }
    }
    if (isIncomingStart(oldState)) {
        switch (newState) {
        case State::Established: return Result::established;
        case State::Terminated: return declined ? Result::incomingDeclined : Result::incomingMissed;
        case State::IncomingRejected: return Result::incomingDeclined;
        case State::IncomingForwarded: return Result::forwarded;
        case State::AnsweredElsewhere: return Result::answeredElsewhere;
        // Still an offer that nobody answered: nothing to record yet.
        case State::IncomingTrying:
        case State::IncomingIgnored: return 0;
        // Anything else (including a value outside the enumeration) ends the offer unanswered.
        default: return Result::incomingMissed;
        }
    }
    // The transfer already ended (or never started): its outcome stays as it was.
    return 0;
}

Base::Base(EventPointer event, Rurezizer::EventHistory::Storage* storage,
           krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : _messageSource(std::move(dispatcher)), _event(std::move(event)), _storage(storage) {}

Base::~Base() {
    // Before anything a queued message reaches goes.
    _messageSource.cancel_all();
    // Messages prepared but never posted each hold a reference to the event; they are dropped
    // here, before the member's own reference goes.
    _stateChangedMessage.reset();
    _progressMessage.reset();
}

// False without a storage or an event. The repair runs first so that the repaired event is the one
// written.
bool Base::saveTransferEvent() {
    if (_storage == nullptr || !_event)
        return false;
    Rurezizer::EventHistory::repairBeforeSaving(*_storage, *_event);
    return _storage->saveEvent(*_event);
}

void Base::postStateChanged() {
    // The move empties the pointer, which turns the next post into a no-op until
    // notifyStateChanged fills it again.
    if (_stateChangedMessage)
        _messageSource.post(std::move(_stateChangedMessage));
}

void Base::postProgress() {
    if (_progressMessage)
        _messageSource.post(std::move(_progressMessage));
}

// Changes the event in memory only; the caller saves it. _declined must be set before the
// transition is reported, because it is read here.
void Base::updateFileTransferEventForStateTransition(State oldState, State newState) {
    if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION))
        s.message("updateFileTransferEventForStateTransition: %{} -> %{}\n", stateName(oldState), stateName(newState));
    const std::int32_t code = resultForTransition(oldState, newState, _declined);
    // Code 0 means nothing to record, so a result written by an earlier transition stays in place.
    if (code == 0 || !_event)
        return;
    // The offer was taken on another device, which keeps its own record of it.
    if (code == Result::answeredElsewhere && _storage != nullptr && _event->eventId != 0)
        (void)_storage->deleteEvents(krel::array_set<std::uint32_t>{_event->eventId});
    // The code is stored as decimal text, for example "32". This also happens after the deletion
    // above, whose answer is ignored.
    _event->setAttribute(FileTransferEvent::fileTransferResultKey, krel::string::format("%{}", code).view());
}

} // namespace FileTransfer
