#include "shared/Call/PlacedCallRequest.h"

#include "Diriziv_Call.h"
#include "shared/Call/DirizivCall.h"

namespace Call {

bool awaitsFirstRequest(const Base& call) {
    // Trying is only ever an outgoing call's state (an incoming one is IncomingTrying).
    if (call.state() != State::Trying)
        return false;
    const DirizivSip* sip = call.asDirizivSip();
    const auto* engine = sip != nullptr ? sip->engineCall() : nullptr;
    return engine != nullptr && engine->sipCall() == nullptr;
}

} // namespace Call
