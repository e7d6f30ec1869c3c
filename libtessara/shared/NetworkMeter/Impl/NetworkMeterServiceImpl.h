// The network meter service over the shared preference keys and the network service's communicator.
// A meter exists only when "networkMeterEnabled" reads "1" or "on" (any letter case) at the start;
// later changes of the keys neither make, remove nor reconfigure it. The server is
// "networkMeterStun" ("host", "host:port", "[v6]:port"; port 3478 by default); each integer key that
// does not read as a whole decimal number counts as 0 (a packet count of 0 then refuses to start).
//
// Required services: PreferenceKeysService<LibtessaraSharedKeys> and Net::NetworkService.
// Registered (by the SDK module) under NetworkMeterService in the ContextBound stage, whose start
// finds the keys loaded.
//
// Thread: the main thread; no lock.
#pragma once

#include <memory>

#include "krel_shared_ptr.h"
#include "shared/NetworkMeter/NetworkMeterService.h"
#include "shared/NetworkMeter/Stun.h"

namespace Rurezizer::Net {
class NetworkService;
}
namespace Rurezizer::PreferenceKeys {
class LibtessaraSharedKeys;
template <class K> class PreferenceKeysService;
} // namespace Rurezizer::PreferenceKeys

namespace Rurezizer::NetworkMeter {

class NetworkMeterServiceImpl : public NetworkMeterService {
public:
    using SharedKeysService = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;

    NetworkMeterServiceImpl();
    ~NetworkMeterServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // NetworkMeterService
    Base* meter() override;
    void restart() override;
    [[nodiscard]] Base::ListenerHolder addResultCallback(Base::Listener callback) override;
    krel::optional<NetworkConditions> lastResult() override;

    // The configuration the keys' texts give.
    static Stun::Settings settingsFromTexts(krel::string_ref packetCount, krel::string_ref time,
                                            krel::string_ref gracefulTime, krel::string_ref checkInterval,
                                            krel::string_ref server);

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    std::unique_ptr<Stun> createMeter();

    // The meter uses the network service's communicator: the destructor lets it go first.
    std::unique_ptr<Stun> _meter;
    krel::shared_ptr<SharedKeysService> _keys;
    krel::shared_ptr<Net::NetworkService> _network;
};

} // namespace Rurezizer::NetworkMeter
