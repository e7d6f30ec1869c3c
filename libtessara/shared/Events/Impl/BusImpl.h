// The event bus over a weak subscriber list, and the SDK's bus service. Subscribers added while a
// post runs see the next event, not the one being delivered.
//
// Thread: the message loop's; no lock.
#pragma once

#include "krel_service_locator.h"
#include "shared/Events/GenericBus.h"
#include "shared/WeakCallbackList.h"

namespace Events {

template <class E> class GenericBusImpl : public GenericBus<E> {
public:
    using typename GenericBus<E>::Callback;
    using typename GenericBus<E>::Subscription;

    // GenericBus
    Subscription onAny(Callback&& callback) override { return _subscribers.add(std::move(callback)); }
    void post(E&& event) override {
        // The content goes whether the subscribers finish or one of them throws.
        struct Consume {
            E& event;
            ~Consume() { event.reset(); }
        } consume{event};
        _subscribers.invokeAll(event);
    }

    std::int32_t subscriberEntries() const noexcept { return _subscribers.size(); }

private:
    Rurezizer::WeakCallbackList<void(const E&)> _subscribers;
};

class BusImpl final : public GenericBusImpl<SdkEvent>, public krel::service_base {
public:
    BusImpl();
    ~BusImpl() override;

    // Adds the bus's definition (interface GenericBus<SdkEvent>) to a ContextFree bundle.
    static void registerService(krel::service_collection& bundle);
};

} // namespace Events
