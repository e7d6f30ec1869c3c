// Transfers (offered by the peer, or attended between two of the user's calls) and the remote-control
// requests a server or desk phone sends for a call: answer, hold, resume.
#include "shared/Call/Impl/CallRepositoryImpl.h"
#include "shared/Call/Impl/CallRepositoryFailures.h"

// Music-on-hold sources are passed on and dropped here.
#include "Rtp_Audio.h"

#include <exception>
#include <utility>

#include "krel_exception.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/SoftphoneContext.h"

namespace Call {

namespace {

void logMissingCall(krel::string_ref message, const Repository::EventPointer& id,
                    krel::location where = krel::location::current()) {
    if (auto log = Rurezizer::callsLogScope.log_info(where)) {
        log.message(message);
        addEventField(log, "Call ID", id.get());
    }
}

// A listener that throws has nobody to tell (the walk runs from the loop); it is logged, and the
// listeners after it and the re-arming that follows the walk still happen, so that one faulty
// listener cannot leave the call's later notices unheard.
void logFailedListener(const std::exception_ptr& thrown, krel::location where = krel::location::current()) {
    logFailedCallback("Listener failed", thrown, where);
}

// The callbacks as they are when the walk starts: one of them may add or remove entries, which
// counts from the next walk. Each runs from its own copy, so that replacing its entry cannot destroy
// it while it runs.
template <class Map, class... Args> void callInKeyOrder(const Map& map, const Args&... args) {
    krel::array<typename Map::mapped_type> copies;
    copies.reserve(map.size());
    for (const auto& entry : map)
        copies.push_back(entry.second);
    for (auto& callback : copies) {
        if (callback.empty())
            continue;
        try {
            callback(args...);
        } catch (...) {
            logFailedListener(std::current_exception());
        }
    }
}

// Replaces what the key held; the caller's callback was moved into the argument and is left empty.
template <class Map, class Callback> void storeUnder(Map& map, const void* key, Callback callback) {
    map.set(key, std::move(callback));
}

bool answerable(State::Type state) noexcept {
    return state == State::IncomingTrying || state == State::IncomingRinging || state == State::IncomingIgnored;
}

} // namespace

// ---- the slots

void RepositoryImpl::setTransferOfferedCallback(EventCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    mTransferOfferedCallback = std::move(callback);
}
void RepositoryImpl::clearTransferOfferedCallback() {
    KREL_ASSERT_SEQUENCE(mSequence);
    mTransferOfferedCallback = {};
}
void RepositoryImpl::addTransferResultCallback(const void* key, TransferResultCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    storeUnder(mTransferResultCallbacks, key, std::move(callback));
}
void RepositoryImpl::removeTransferResultCallback(const void* key) {
    KREL_ASSERT_SEQUENCE(mSequence);
    mTransferResultCallbacks.erase(key);
}
void RepositoryImpl::addRemoteControlHoldCallback(const void* key, EventCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    storeUnder(mRemoteHoldRequestCallbacks, key, std::move(callback));
}
void RepositoryImpl::removeRemoteControlHoldCallback(const void* key) {
    KREL_ASSERT_SEQUENCE(mSequence);
    mRemoteHoldRequestCallbacks.erase(key);
}
void RepositoryImpl::addRemoteControlUnholdCallback(const void* key, EventCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    storeUnder(mRemoteUnholdRequestCallbacks, key, std::move(callback));
}
void RepositoryImpl::removeRemoteControlUnholdCallback(const void* key) {
    KREL_ASSERT_SEQUENCE(mSequence);
    mRemoteUnholdRequestCallbacks.erase(key);
}
void RepositoryImpl::addRemoteControlAnswerCallback(const void* key, EventCallback callback) {
    KREL_ASSERT_SEQUENCE(mSequence);
    storeUnder(mRemoteAnswerRequestCallbacks, key, std::move(callback));
}
void RepositoryImpl::removeRemoteControlAnswerCallback(const void* key) {
    KREL_ASSERT_SEQUENCE(mSequence);
    mRemoteAnswerRequestCallbacks.erase(key);
}

// ---- transfers

void RepositoryImpl::transferAcceptedThroughCallHandler(const EventPointer& newCall, const DesiredMedia& media) {
    if (CallHandler* handler = Rurezizer::Context::currentCallHandler())
        handler->onOfferedTransferAccepted(newCall, media);
}

Repository::EventPointer RepositoryImpl::acceptOfferedTransfer(const EventPointer& offeringCall,
                                                               const DesiredMedia& media) {
    KREL_ASSERT_SEQUENCE(mSequence);
    Base* call = getCall(offeringCall);
    if (!call) {
        logMissingCall("Accepting offered transfer for non-existing call", offeringCall);
        return {};
    }
    if (isTerminalState(call->state())) {
        logMissingCall("Accepting offered transfer for terminal call", offeringCall);
        return {};
    }
    std::unique_ptr<Base> sibling = call->createSiblingCall(1, media);
    if (!sibling)
        return {};
    EventPointer added = addCall(std::move(sibling));
    if (!added)
        return {}; // refused: the new call is gone, and nobody is told of it
    transferAcceptedThroughCallHandler(added, media);
    const krel::optional<krel::string> offeringGroup = getGroupId(offeringCall);
    const krel::optional<krel::string> active = getActiveGroupId();
    const bool offeringWasActive =
        offeringGroup && active ? offeringGroup->view() == active->view() : !offeringGroup && !active;
    if (offeringWasActive) {
        // The new call's group takes the audio over; a call added without a group has none to give.
        const krel::optional<krel::string> newGroup = getGroupId(added);
        if (newGroup)
            activateGroupThroughCallHandler(newGroup, true);
    }
    return added;
}

bool RepositoryImpl::canTransferCall(const ObjectId& from, const ObjectId& to) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return canTransferCall(getEvent(from), getEvent(to));
}

bool RepositoryImpl::canTransferCall(const EventPointer& from, const EventPointer& to) {
    KREL_ASSERT_SEQUENCE(mSequence);
    Base* source = getCall(from);
    Base* target = getCall(to);
    if (!source || !target || !source->asSip())
        return false;
    return source->canTransferTo(*target);
}

bool RepositoryImpl::attendedTransfer(const ObjectId& source, const ObjectId& target) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return attendedTransfer(getEvent(source), getEvent(target));
}

bool RepositoryImpl::attendedTransfer(const EventPointer& source, const EventPointer& target) {
    KREL_ASSERT_SEQUENCE(mSequence);
    Base* from = getCall(source);
    Base* to = getCall(target);
    if (!from || !to)
        return false;
    if (auto log = Rurezizer::callsLogScope.log_info(KREL_LOCATION)) {
        log.message("Attended Transfer");
        log.add_field("Source Call", from->dialogId());
        log.add_field("Target Call", to->dialogId());
    }
    return from->transferTo(*to);
}

// ---- what the calls report

void RepositoryImpl::fireCallTransferOffered(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    // Told first, even for a call already gone: the offer itself happened.
    if (!mTransferOfferedCallback.empty()) {
        const EventCallback callback = mTransferOfferedCallback;
        try {
            callback(id);
        } catch (...) {
            logFailedListener(std::current_exception());
        }
    }
    Base* call = getCall(id);
    if (!call) {
        logMissingCall("fireCallTransferOffered called for non-existing call", id);
        return;
    }
    call->setTransferOfferedMessage(this, &RepositoryNotifications::fireCallTransferOffered);
}

void RepositoryImpl::fireCallTransferResult(const EventPointer& id, bool succeeded) {
    KREL_ASSERT_SEQUENCE(mSequence);
    if (auto log = Rurezizer::callsLogScope.log_debug(KREL_LOCATION)) {
        log.message("Transfer of call %{}", EventMessageText{id.get()});
        log.add_field("result", krel::string_ref(succeeded ? "succeeded" : "failed"));
    }
    callInKeyOrder(mTransferResultCallbacks, id, succeeded);
    if (Base* call = getCall(id))
        call->setTransferResultCallback(
            TransferResultCallback([this](const EventPointer& event, bool ok) { fireCallTransferResult(event, ok); }));
}

void RepositoryImpl::fireRemoteControlAnswerRequest(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    Base* call = getCall(id);
    if (!call) {
        logMissingCall("fireRemoteControlAnswerRequest called for non-existing call", id);
        return;
    }
    // Only a call that still rings can be answered. Anything else is refused here, so that the
    // request neither escapes to the loop nor leaves the call deaf to the requests that follow.
    const State::Type state = call->state();
    bool answered = false;
    if (!answerable(state)) {
        if (auto log = Rurezizer::callsLogScope.log_warning(KREL_LOCATION)) {
            log.message("Remote answer request for a call that cannot be answered");
            addEventField(log, "Call ID", id.get());
            log.add_field("State", State::toString(state));
        }
    } else {
        try {
            (void)autoAnswer(*call);
            answered = true;
        } catch (const krel::exception& e) {
            if (auto log = Rurezizer::callsLogScope.log_warning(KREL_LOCATION)) {
                krel::string text;
                e.message(text);
                log.message("Remote answer request failed");
                addEventField(log, "Call ID", id.get());
                log.add_field("exception", text);
            }
        }
    }
    if (answered)
        callInKeyOrder(mRemoteAnswerRequestCallbacks, id);
    if (Base* again = getCall(id))
        again->setRemoteAnswerRequestMessage(this, &RepositoryNotifications::fireRemoteControlAnswerRequest);
}

void RepositoryImpl::fireRemoteControlHoldChangeRequest(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    // hold reports a call it does not find itself; the listeners hear of the request either way.
    hold(id);
    callInKeyOrder(mRemoteHoldRequestCallbacks, id);
    Base* call = getCall(id);
    if (!call) {
        logMissingCall("fireRemoteControlHoldChangeRequest called for non-existing call", id);
        return;
    }
    call->setRemoteHoldRequestMessage(this, &RepositoryNotifications::fireRemoteControlHoldChangeRequest);
}

void RepositoryImpl::fireRemoteControlUnholdChangeRequest(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    unhold(id);
    callInKeyOrder(mRemoteUnholdRequestCallbacks, id);
    Base* call = getCall(id);
    if (!call) {
        logMissingCall("fireRemoteControlUnholdChangeRequest called for non-existing call", id);
        return;
    }
    call->setRemoteUnholdRequestMessage(this, &RepositoryNotifications::fireRemoteControlUnholdChangeRequest);
}

} // namespace Call
