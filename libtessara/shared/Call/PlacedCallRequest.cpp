#include "shared/Call/PlacedCallRequest.h"

#include "Diriziv_Call.h"
#include "shared/Call/DirizivCall.h"

namespace Call {

namespace {

// The engine call of a placed call whose INVITE has not left; null otherwise.
DirizivSip::EngineCall* waitingEngineCall(const Base& call) {
    // Trying is only ever an outgoing call's state (an incoming one is IncomingTrying).
    if (call.state() != State::Trying)
        return nullptr;
    const DirizivSip* sip = call.asDirizivSip();
    auto* engine = sip != nullptr ? sip->engineCall() : nullptr;
    return engine != nullptr && engine->sipCall() == nullptr ? engine : nullptr;
}

} // namespace

bool awaitsFirstRequest(const Base& call) {
    return waitingEngineCall(call) != nullptr;
}

bool notifyFirstRequestSent(const Base& call, krel::auto_ptr<krel::message> sent) {
    auto* engine = waitingEngineCall(call);
    if (engine == nullptr)
        return false;
    engine->notifyFirstRequestSent(std::move(sent));
    return true;
}

} // namespace Call
