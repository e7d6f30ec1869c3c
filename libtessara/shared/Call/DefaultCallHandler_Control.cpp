// Control of calls that exist: answer, reject, hold, end, split from a conference, activate a
// group, mute. Thin policies over the call repository and the call objects; their one decision of
// their own is that an incoming call whose event waits for a location is answered through the
// location-required answer.

#include "shared/Call/CallRepository.h"
#include "shared/Call/DefaultCallHandler.h"
#include "shared/Call/SipCall.h"

#include <string_view>
#include <utility>

namespace {

// Exactly these texts, letter case included: any other policy, the empty one too, answers at once.
bool waitsForLocation(const Rurezizer::EventHistory::CallEvent& event) {
    const std::string_view policy = event.attribute(krel::string_ref("locationPolicy")).value.view();
    return policy == "required" || policy == "optionalWithWait";
}

} // namespace

bool DefaultCallHandler::answerIncoming(CallEventPointer event, AnswerIntent intent) {
    if (event && waitsForLocation(*event))
        return answerIncomingLocationRequired(event, IncomingCallMediaOrIntent(std::in_place_index<1>, intent));
    const auto repository = services().callRepository.lock();
    return repository && repository->acceptIncomingCall(event, intent);
}

bool DefaultCallHandler::answerIncomingWithMedia(CallEventPointer event, Call::DesiredMedia media) {
    if (event && waitsForLocation(*event))
        return answerIncomingLocationRequired(event, IncomingCallMediaOrIntent(std::in_place_index<0>, media));
    const auto repository = services().callRepository.lock();
    return repository && repository->acceptIncomingCall(event, media);
}

bool DefaultCallHandler::rejectHere(CallEventPointer event, const Call::RejectReason::Type& reason) {
    const auto repository = services().callRepository.lock();
    Call::Base* call = repository ? repository->getCall(event) : nullptr;
    return call != nullptr && call->rejectIncoming(Call::RejectReason(krel::string(), reason));
}

bool DefaultCallHandler::rejectEverywhere(CallEventPointer event, const Call::RejectReason::Type& reason) {
    const auto repository = services().callRepository.lock();
    Call::Base* call = repository ? repository->getCall(event) : nullptr;
    return call != nullptr && call->declineIncoming(Call::RejectReason(krel::string(), reason));
}

bool DefaultCallHandler::rejectWithResponse(CallEventPointer event, bool byUser, const krel::string& code,
                                            const krel::string& phrase, krel::array_const_ref<char> reasonText) {
    const auto repository = services().callRepository.lock();
    Call::Base* call = repository ? repository->getCall(event) : nullptr;
    // Only a SIP call answers with an explicit response.
    Call::Sip* sip = call ? call->asSip() : nullptr;
    if (sip == nullptr)
        return false;
    // The termination cause carries the reason text; an empty one means no cause at all.
    return sip->rejectWithStatus(byUser, code, phrase, reasonText);
}

void DefaultCallHandler::setHeld(CallEventPointer event, bool held) {
    const auto repository = services().callRepository.lock();
    if (!repository)
        return;
    if (held)
        repository->hold(event);
    else
        repository->unhold(event);
}

void DefaultCallHandler::splitFromConference(const CallEventPointer& event, Completion done) {
    if (const auto repository = services().callRepository.lock())
        repository->regroupCallByStreamKey(event);
    // The caller learns that the request was handled, whatever the repository made of it.
    if (done)
        std::exchange(done, Completion())(true);
}

void DefaultCallHandler::setMicrophoneMuted(std::uint32_t microphones, bool muted) {
    environment().setMicrophone(microphones, muted);
}

bool DefaultCallHandler::hangup(CallEventPointer event, const krel::string& reason) {
    const auto repository = services().callRepository.lock();
    Call::Base* call = repository ? repository->getCall(event) : nullptr;
    if (call == nullptr || Call::isTerminalState(call->state()))
        return false;
    call->hangup(reason);
    return true;
}

bool DefaultCallHandler::activateGroup(krel::optional<krel::string> groupId) {
    const auto repository = services().callRepository.lock();
    // The repository raises for an id no group has; a group that ended meanwhile is no error here.
    if (!repository || (groupId && !repository->hasGroup(*groupId)))
        return false;
    return repository->setActiveGroup(groupId);
}
