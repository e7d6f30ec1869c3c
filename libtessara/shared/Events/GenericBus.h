// The SDK event bus: any part posts an event, every subscriber sees every event (in subscription
// order, synchronously on the posting thread, before post returns) and picks the kinds it cares
// about. The SDK's bus is the ContextFree service GenericBus<SdkEvent>, reached through
// Rurezizer::SdkServiceHolder::get.
//
// Errors: a subscriber's exception propagates to the poster; the subscribers after it do not see
// that event.
//
// Thread: the message loop's; no lock.
#pragma once

#include "krel_callback.h"
#include "krel_shared_ptr.h"
#include "shared/Events/Events.h"

namespace Events {

template <class E> class GenericBus {
public:
    using Callback = krel::callback<void(const E&)>;
    // Releasing it ends the subscription.
    using Subscription = krel::shared_ptr<Callback>;

    virtual ~GenericBus() = default;

    [[nodiscard]] virtual Subscription onAny(Callback&& callback) = 0;
    // Consumes the event: afterwards the caller's variant holds no value.
    virtual void post(E&& event) = 0;

protected:
    GenericBus() = default;
    GenericBus(const GenericBus&) = default;
    GenericBus& operator=(const GenericBus&) = default;
};

using SdkBus = GenericBus<SdkEvent>;

} // namespace Events
