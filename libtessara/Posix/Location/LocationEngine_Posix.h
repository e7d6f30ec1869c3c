// The device's position on Linux, from the system's location service (GeoClue2) over D-Bus.
//
// The engine asks the service's manager for a client of its own, names itself with its desktop id,
// asks for the best accuracy and starts the client when the first subscriber comes. Starting is the
// permission check: the service (or its agent) answers a refusal as an error, and every failure to
// start counts as one: the position is dropped, the status turns Denied and every subscriber hears
// that no position is available; a later subscription asks again. The first position after a start
// reaches every subscriber at once and starts the base's tick; later ones wait for the tick
// (LocationEngineWithTimer). A report whose latitude or longitude cannot be read, or lies outside the
// earth's ranges, is dropped: it is no position, and 0,0 would be a wrong one. A missing accuracy
// or time leaves that field 0. Timestamps become 100-nanosecond intervals since 1601, as the
// engine interface gives them. When the last subscriber goes the client is stopped; the position is
// kept.
//
// Unlike a synchronous permission check, the answer to a start arrives later: a subscription made
// while the engine is Stopped or Denied returns at once with the status Starting.
//
// The bus is served on a thread of the engine's own (a GLib main loop over a private connection);
// every answer crosses to the main thread by a post to the default message loop that holds only a
// weak reference, so an answer that arrives after the engine has gone is dropped.
//
// Thread: the SDK's main thread, which runs the default message loop.
#pragma once

#include "shared/Location/LocationEngineWithTimer.h"

#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>
#include <memory>

namespace Rurezizer::posix {

class LocationEngine_Posix final : public LocationEngineWithTimer {
public:
    struct Config {
        // The bus to reach the service on; empty: the system bus.
        krel::string busAddress;
        // How the engine names itself to the service; empty: the application id.
        krel::string desktopId;
        // The longest wait for one call to the service.
        std::int32_t callTimeoutMs = 25000;
    };

    // Connects to the bus; raises krel::runtime_exception "No connection to the location service's
    // bus: <reason>" when that fails (the creator then has no engine), and so when GIO, which the first
    // engine of the process loads, is missing ("the GIO library could not be loaded").
    LocationEngine_Posix();
    explicit LocationEngine_Posix(Config config);
    ~LocationEngine_Posix() override;

    // LocationEngine
    bool subscribeForLocationChanges(const void* key, SubscriptionOptions options) override;
    void unsubscribeFromLocationChanges(const void* key) override;
    bool isSupported() override { return true; }

    class Bus;
    struct Sink;

private:
    void onStarted(std::uint64_t generation, bool allowed, const krel::string& reason);
    void onReport(std::uint64_t generation, const Location& location);
    void updateLocation(const Location& location);

    // Every start and stop begins a new generation; answers of an earlier one are dropped.
    std::uint64_t _generation = 0;
    // The only strong reference to the sink; the bus thread keeps a weak one.
    krel::shared_ptr<Sink> _self;
    std::unique_ptr<Bus> _bus;
};

} // namespace Rurezizer::posix
