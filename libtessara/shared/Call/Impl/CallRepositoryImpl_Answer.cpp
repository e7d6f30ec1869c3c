// Answering incoming calls: the media to answer with, the limit of concurrent established calls, the
// answer itself and the activation of the answered call's group.
#include "shared/Call/Impl/CallRepositoryImpl.h"

// Tones and music on hold are handed on and dropped here.
#include "Rtp_Audio.h"

#include <utility>

#include "krel_incident.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

namespace Call {

namespace {

constexpr std::int32_t videoNotSent = 1;
constexpr std::int32_t videoBothWays = 2;

} // namespace

bool RepositoryImpl::acceptIncomingCall(const ObjectId& id, std::int32_t videoChoice) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return acceptIncomingCall(getEvent(id), videoChoice);
}

bool RepositoryImpl::acceptIncomingCall(const EventPointer& id, std::int32_t videoChoice) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Base* call = getCall(id);
    if (!call)
        return false;
    const Rurezizer::Network::Type network = currentNetworkType();
    const bool videoAllowed = call->accountMediaSetting(network);
    const bool receiveWanted = receivesVideoAutomatically(call->accountKey(), network) && videoAllowed;
    const bool sendWanted = sendsVideoAutomatically(call->accountKey(), network) && videoAllowed;
    DesiredMedia media;
    media.audio = true;
    media.receiveVideo = receiveWanted || videoChoice == videoBothWays;
    media.sendVideo = call->offersMedia(network) && (sendWanted || videoChoice == videoBothWays) &&
                      videoChoice != videoNotSent;
    media.fourth = false;
    media.fifth = false;
    return acceptIncomingCall(id, media);
}

bool RepositoryImpl::acceptIncomingCall(const ObjectId& id, const DesiredMedia& media) {
    KREL_ASSERT_SEQUENCE(mSequence);
    return acceptIncomingCall(getEvent(id), media);
}

bool RepositoryImpl::acceptIncomingCall(const EventPointer& id, const DesiredMedia& media) {
    KREL_ASSERT_SEQUENCE(mSequence);
    Base* call = getCall(id);
    if (!call)
        return false;
    enforceMaxCallLimit();
    // The hang-up above reaches the call later, through the loop: the call is still here.
    Base* joinWith = call->joinWithEvent() ? getCall(call->joinWithEvent()) : nullptr;
    if (!call->acceptIncoming(media, joinWith))
        return false;
    activateGroupThroughCallHandler(getGroupId(id).value(), true);
    return true;
}

void RepositoryImpl::enforceMaxCallLimit() {
    const auto preferences = sharedPreferences();
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys =
        preferences && preferences->isLoaded() ? preferences->keysPointer() : nullptr;
    std::int32_t limit = keys ? keys->maxNumberOfConcurrentCalls.getCurrentValue() : 0;
    const bool business = keys && keys->isBusiness.getCurrentValue();
    if (limit <= 0) {
        // A negative limit is not a setting anyone means: it reads as the unset one.
        if (business)
            return;
        limit = 1;
    }
    std::int32_t established = 0;
    for (const RepositoryStorage::CallPointer& details : mStorage.calls(false))
        established += details->call->state() == State::Established ? 1 : 0;
    if (established < limit)
        return;
    for (const RepositoryStorage::CallPointer& details : mStorage.calls(false)) {
        if (details->call->state() == State::Established) {
            hangupCallThroughCallHandler(details->call->event(), "Hangup due to max call limit reached");
            return;
        }
    }
}

// ---- admission

Repository::EventPointer RepositoryImpl::admitIncomingCall(std::unique_ptr<Base> call) {
    KREL_ASSERT_SEQUENCE(mSequence);
    if (!call)
        return addCall(std::move(call)); // raises
    const RejectReason decision = screenIncomingCall(call->event());
    const EventPointer result = addCall(std::move(call));
    if (!result)
        return result;
    Base* admitted = getCall(result);
    if (!admitted)
        return result;
    if (decision.disposition != RejectReason::proceed) {
        const RejectReason::Type type = decision.disposition == RejectReason::incomingCallsDisabled
                                            ? RejectReason::Type::User()
                                            : decision.type;
        admitted->rejectIncoming(RejectReason(krel::string(decision.text), type));
    } else if (admitted->replacesCheck()) {
        // The call takes over one this phone already had: its media start at once, and it gets the
        // audio only when no other call is still going on.
        std::int32_t alive = 0;
        for (const Base* each : getAllCallsConst(false))
            alive += isTerminalState(each->state()) ? 0 : 1;
        if (alive == 1)
            activateGroupThroughCallHandler(getGroupId(result).value(), true);
        const Rurezizer::Network::Type network = currentNetworkType();
        DesiredMedia media;
        media.audio = true;
        media.receiveVideo = admitted->accountMediaSetting(network) &&
                             receivesVideoAutomatically(admitted->accountKey(), network);
        admitted->startMediaWithSource(media, ringingToneFor(admitted->accountKey()));
    } else {
        admitted->sendRinging();
    }
    tellIncomingCallArrived(arrivedCallFor(*result, useDialogIdOf(admitted->accountId())), result);
    return result;
}

Repository::EventPointer RepositoryImpl::admitPendingIncomingCall(const AgentId& agentId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    std::unique_ptr<Base> call = takePendingIncomingCallOf(agentId);
    if (!call)
        return {};
    if (const EventPointer& event = call->event()) {
        const std::int32_t result =
            event->intAttribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::callResultKey));
        if (result == 2 || result == 4) {
            // Settled elsewhere before it reached the repository: turned away, never filed.
            call->rejectIncoming(RejectReason(
                event->attribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::rejectReasonKey)).value,
                RejectReason::Type::User()));
            return {};
        }
    }
    return admitIncomingCall(std::move(call));
}

RepositoryImpl::ArrivedCall RepositoryImpl::arrivedCallFor(const Rurezizer::EventHistory::CallEvent& event,
                                                           bool useDialogId) {
    krel::string pushId =
        event.attribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::pushCallIdKey)).value;
    if (pushId.empty())
        krel::format(pushId, "%{}", event.eventId);
    krel::array<krel::string> parts;
    krel::string part;
    for (const char c : pushId.view()) {
        if (c == '|') {
            parts.push_back(std::move(part));
            part = krel::string();
        } else {
            part.push_back(c);
        }
    }
    parts.push_back(std::move(part));
    ArrivedCall out;
    if (parts.size() == 1) {
        out.callId = std::move(parts[0]);
    } else if (parts.size() == 3) {
        out.callId = std::move(parts[0]);
        out.firstTag = std::move(parts[1]);
        out.secondTag = std::move(parts[2]);
    }
    out.dialog = useDialogId;
    if (out.firstTag.empty() && out.secondTag.empty() && !out.callId.empty())
        out.dialog = false;
    return out;
}

} // namespace Call
