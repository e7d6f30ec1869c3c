// The base of the engines that keep their subscribers themselves: each subscriber gets a position at
// most once per its minimum interval. A new position marks every subscription pending; a 1000 ms tick
// (running while the engine does and someone listens) hands the current position to each pending
// subscription whose interval has passed since its last delivery. notifyAll hands it to everybody at
// once. Delivery times are wall-clock seconds since 2001 (the process clock, so a fake clock moves
// them).
//
// A callback may subscribe and unsubscribe (itself or others) while it runs: a subscription removed
// during a delivery round gets nothing more in it, and its callback is destroyed once it has returned.
//
// Destruction stops the tick, drops the position and destroys every callback without calling it.
//
// Thread: the SDK's main thread (the tick is posted to the default message loop).
#pragma once

#include "shared/Location/LocationEngine.h"

#include "krel_message.h"

#include <memory>
#include <vector>

namespace Rurezizer {

class LocationEngineWithTimer : public LocationEngine {
public:
    static constexpr std::int32_t tickPeriodMs = 1000;

    ~LocationEngineWithTimer() override;

    // Adds the subscription (last delivery 0, not pending); starts the tick when the engine is
    // Running.
    bool subscribeForLocationChanges(const void* key, SubscriptionOptions options) override;
    // Removes it; the tick stops with the last one.
    void unsubscribeFromLocationChanges(const void* key) override;
    bool isSupported() override { return false; }
    Status status() override { return _status; }
    krel::optional<Location> location() override { return _location; }

protected:
    LocationEngineWithTimer();

    // Posts the periodic tick unless it runs already.
    virtual void startTimer();
    virtual void stopTimer();
    // The tick's delivery to the pending subscriptions whose interval has passed.
    virtual void onTimer();
    // The current position to every subscription, now.
    virtual void notifyAll();

    void setStatus(Status status) noexcept { _status = status; }
    void setLocation(krel::optional<Location> location) { _location = std::move(location); }
    bool hasSubscriptions() const noexcept { return !_subscriptions.empty(); }
    bool isSubscribed(const void* key) const noexcept;
    // The current position to one subscription now (nothing when the key is not subscribed).
    void deliverTo(const void* key);
    void markAllPending() noexcept;
    bool timerRunning() const noexcept { return _timerRunning; }

private:
    struct Subscription {
        const void* key = nullptr;
        SubscriptionOptions options;
        double lastDelivery = 0; // seconds since 2001; 0 before the first
        bool pending = false;
    };
    using Entry = std::shared_ptr<Subscription>;

    std::vector<Entry>::iterator lowerBound(const void* key);
    std::vector<Entry>::const_iterator lowerBound(const void* key) const;
    // The subscription held for the length of its callback, so that removing it inside is harmless.
    void deliver(const Entry& entry, double now);

    std::vector<Entry> _subscriptions; // sorted by key
    Status _status = Status::Stopped;
    krel::optional<Location> _location;
    bool _timerRunning = false;
    // Last: destroyed first, so that no tick runs into a half-destroyed engine.
    krel::message::source _timerSource;
};

} // namespace Rurezizer
