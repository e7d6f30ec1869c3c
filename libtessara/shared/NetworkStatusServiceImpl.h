// The network status service over the communicator of Net::NetworkService: it follows the
// communicator's notices that the network parameters changed (while communication is desired) and
// that the wish to communicate changed, compares each new interface snapshot with the stored one and
// tells its listeners and streams when the interfaces or the type changed. No debouncing: every
// notice is handled when its message arrives (the detector settles the kernel's bursts itself).
//
// The type is that of the interface the system would use toward the outside (the unspecified
// destination): None when there is none or it is not up, Cellular for a cellular one, else Wifi.
//
// Required services: ContextCallbacksService and Net::NetworkService. Without the network service (or
// without a communicator) snapshots are not taken, the type reads None and the Warning "NetworkService
// not available" is written where the service is gone.
//
// Registered (by the SDK module) under NetworkStatusService in the ContextFree stage.
//
// Thread: the main thread (checked in debug builds); no lock. Notices arrive as messages on the main
// loop, posted by the communicator through the observer registration this service owns.
#pragma once

#include <memory>

#include "krel_belts.h"
#include "krel_handle.h"
#include "krel_net_comm_observer.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Net/NetworkService.h"
#include "shared/NetworkStatusService.h"
#include "shared/WeakCallbackList.h"

namespace Rurezizer {

class NetworkStatusServiceImpl : public NetworkStatusService,
                                 public krel::enable_handle2_disposer,
                                 public krel::enable_shared_from_this<NetworkStatusServiceImpl> {
public:
    NetworkStatusServiceImpl();
    ~NetworkStatusServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // NetworkStatusService
    void setInterfaceSnapshotFilter(SnapshotFilter filter) override;
    SnapshotFilter getInterfaceSnapshotFilter() const override;
    Network::Type getNetworkType() const override;
    krel::belts::belt<Network::Type> getNetworkTypeOnBelt() const override;
    krel::belts::belt<krel::network::interface_snapshot> getInterfaceSnapshotOnBelt() const override;
    krel::network::interface_snapshot getInterfaceSnapshot() const override;
    krel::belts::belt<krel::array<krel::network::address>> getLocalIpAddressesOnBelt() const override;
    krel::optional<krel::string> getBSSID() override;
    krel::handle2 addNetworkTypeListener(krel::callback<void(Network::Type)> listener) override;
    krel::handle2 addNetworkAvailableListener(krel::callback<void()> listener) override;
    void dispatchNetworkParametersChanged() override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    // The detector of the communicator, or null (with the Warning when the network service is gone).
    krel::network::interface_detector_base* detector(krel::shared_ptr<Net::NetworkService>& keep) const;
    krel::optional<krel::network::interface_snapshot> fetchInterfaces() const;
    Network::Type computeType() const;
    void onContextInitialized();
    void onNetworkCommunicationDesiredChanged();
    void onNetworkParametersChangedMain();
    void notifyTypeListeners(Network::Type type);

    [[no_unique_address]] krel::sequence_checker _sequence;
    krel::weak_ptr<Net::NetworkService> _networkService;
    krel::weak_ptr<ContextCallbacksService> _contextCallbacks;
    Network::Type _type = Network::Type::None;
    krel::network::interface_snapshot _interfaces;
    SnapshotFilter _filter;
    WeakCallbackList<void(const Network::Type&)> _typeListeners;
    WeakCallbackList<void()> _availableListeners;
    // Registered with the communicator of the network service, which outlives this service (it is one
    // of its dependencies), so it is always unregistered before the communicator goes.
    std::unique_ptr<krel::network::comm_observer> _observer;
    krel::belts::stateful_producer<Network::Type> _typeProducer;
    krel::belts::stateful_producer<krel::network::interface_snapshot> _interfaceProducer;
};

} // namespace Rurezizer
