// Rurezizer::LocationEngine: the device's geographic position for the SDK's parts that ask for one
// (the call handler, the registration agents' wait for a location). A subscriber registers under a
// key of its own (any pointer that identifies it) and receives krel::optional<Location>: a position,
// or nothing when none is available (refused, no service).
//
// EmptyLocationEngine is the engine of a context that needs none, or whose platform has none: it
// supports nothing and delivers nothing.
//
// Thread: the SDK's main thread; callbacks run on it.
#pragma once

#include "krel_callback.h"
#include "krel_optional.h"

#include <cstdint>

namespace Rurezizer {

struct Location {
    double latitude = 0;  // degrees
    double longitude = 0; // degrees
    double accuracy = 0;  // the error radius in meters
    // The report's time in 100-nanosecond intervals since 1601-01-01 UTC (0: the time was unknown).
    double timestamp = 0;

    friend bool operator==(const Location&, const Location&) = default;
};

class LocationEngine {
public:
    enum class Status : std::int32_t {
        Starting = 0, // asked for positions, none known yet
        Running = 1,  // a position is known and deliveries follow it
        Stopped = 2,  // not asking (no subscriber)
        Denied = 3,   // the system refused the position
    };

    using Callback = krel::callback<void(const krel::optional<Location>&)>;

    struct SubscriptionOptions {
        // The least time between two deliveries to this subscriber.
        std::int32_t minimumIntervalSeconds = 0;
        // Carried with the subscription for the subscriber's own use; no engine reads it.
        std::int32_t option = 0;
        Callback callback;
    };

    virtual ~LocationEngine() = default;

    // False, and nothing changes, when the key is already subscribed.
    virtual bool subscribeForLocationChanges(const void* key, SubscriptionOptions options) = 0;
    virtual void unsubscribeFromLocationChanges(const void* key) = 0;
    virtual bool isSupported() = 0;
    virtual Status status() = 0;
    // The last position; nothing before the first one and after a refusal.
    virtual krel::optional<Location> location() = 0;
};

class EmptyLocationEngine final : public LocationEngine {
public:
    // The callback is dropped without being called.
    bool subscribeForLocationChanges(const void*, SubscriptionOptions) override { return false; }
    void unsubscribeFromLocationChanges(const void*) override {}
    bool isSupported() override { return false; }
    Status status() override { return Status::Stopped; }
    krel::optional<Location> location() override { return nullptr; }
};

} // namespace Rurezizer
