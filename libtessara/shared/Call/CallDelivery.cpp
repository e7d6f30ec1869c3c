/*
 * Decides whether a push announced a call; the header is looked up only when the call isn't
 * waiting.
 */
#include "shared/Call/CallDelivery.h"

#include "shared/Call/CallSipPushed.h"

namespace Call {

bool announcedByPush(const Base& call) {
    const SipPushed* pushed = call.asSipPushed();
    if (pushed == nullptr)
        return false;
    return pushed->waitingForSipCall() || pushed->headerValue(krel::string_ref("X-Push-ID")).has_value();
}

} // namespace Call
