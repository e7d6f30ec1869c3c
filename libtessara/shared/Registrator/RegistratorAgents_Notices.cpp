// The collection's single notice slots that the registration agent service fills, and its registry
// of call-event callbacks.
#include "shared/Registrator/RegistratorAgents.h"

#include <utility>
#include <vector>

#include "krel_exception.h"

namespace Registrator {

namespace {

// Each slot has exactly one owner, the registration agent service: a second filler would silently
// cut the service (and everybody subscribed to it) off from the notices, so it is refused. Clearing
// is always allowed.
template <class Callback> void fillSlot(Callback& slot, Callback&& callback, const char* refusal, const krel::location& where) {
    if (slot && callback)
        krel::raise(krel::runtime_exception(refusal), where);
    slot = std::move(callback);
}

} // namespace

void Agents::setRegistrationStateCallback(IdCallback callback) {
    fillSlot(_notices.registrationState, std::move(callback),
             "Registration State callback already registered, use RegistratorAgentService instead!", KREL_LOCATION);
}

void Agents::setVoicemailCallback(IdCallback callback) {
    fillSlot(_notices.voicemail, std::move(callback),
             "VoiceMail callback already registered, use RegistratorAgentService instead!", KREL_LOCATION);
}

void Agents::setPelsoMissedCallsCallback(IdCallback callback) {
    fillSlot(_notices.pelsoMissedCalls, std::move(callback),
             "Pelso Missed Calls callback already registered, use RegistratorAgentService instead!", KREL_LOCATION);
}

void Agents::setPelsoPendingMessagesCallback(IdCallback callback) {
    fillSlot(_notices.pelsoPendingMessages, std::move(callback),
             "Pelso Pending Messages callback already registered, use RegistratorAgentService instead!",
             KREL_LOCATION);
}

void Agents::setMissedCallsCallback(MissedCallsCallback callback) {
    fillSlot(_notices.missedCalls, std::move(callback),
             "Missed Calls callback already registered, use RegistratorAgentService instead!", KREL_LOCATION);
}

void Agents::setBalanceChangedCallback(IdCallback callback) {
    fillSlot(_notices.balanceChanged, std::move(callback),
             "Balance changed callback already registered, use RegistratorAgentService instead!", KREL_LOCATION);
}

krel::handle2 Agents::addAgentCallEventCallback(CallEventIdCallback callback) {
    if (!callback)
        return {};
    // The registry refers to the callback weakly; the caller's handle is its only owner.
    auto held = krel::make_shared<CallEventIdCallback>(std::move(callback));
    _notices.callEventRegistry.push_back(krel::weak_ptr<CallEventIdCallback>(held));
    return krel::handle2(held);
}

void Agents::raiseAgentCallEvent(std::uint32_t eventId) {
    // A walk over a copy: a callback may register another callback (which waits for the next event)
    // or raise an event itself without moving the registry under this walk.
    const std::vector<krel::weak_ptr<CallEventIdCallback>> snapshot = _notices.callEventRegistry;
    for (const krel::weak_ptr<CallEventIdCallback>& entry : snapshot)
        if (krel::shared_ptr<CallEventIdCallback> alive = entry.lock())
            (*alive)(eventId);
    std::erase_if(_notices.callEventRegistry,
                  [](const krel::weak_ptr<CallEventIdCallback>& entry) { return entry.expired(); });
}

} // namespace Registrator
