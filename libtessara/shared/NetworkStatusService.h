// What the SDK knows of the machine's network: the interfaces the communicator's detector reports and
// the coarse type derived from the one that reaches the outside (NetworkType.h), with listeners and
// value streams for their changes.
//
// Listeners: a registration returns the owning handle; the service keeps only a weak reference, calls
// live listeners in registration order and drops dead ones when it walks its list.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_net_interface.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/NetworkType.h"

namespace Rurezizer {

class NetworkStatusService : public virtual krel::service_base {
public:
    using SnapshotFilter = krel::callback<void(krel::network::interface_snapshot&)>;

    // Every snapshot the service takes passes through the filter, which may change it in place; an
    // empty callback removes the filter.
    virtual void setInterfaceSnapshotFilter(SnapshotFilter filter) = 0;
    // A copy of the filter; empty when none is set.
    virtual SnapshotFilter getInterfaceSnapshotFilter() const = 0;

    virtual Network::Type getNetworkType() const = 0;
    // The type and the interface list as published: nothing until the context is initialised or the
    // first change is seen, then the latest value at once and every change after it.
    virtual krel::belts::belt<Network::Type> getNetworkTypeOnBelt() const = 0;
    virtual krel::belts::belt<krel::network::interface_snapshot> getInterfaceSnapshotOnBelt() const = 0;
    virtual krel::network::interface_snapshot getInterfaceSnapshot() const = 0;
    // Each published list as its entries' addresses, one per entry in list order (loopback and
    // interfaces that are down included).
    virtual krel::belts::belt<krel::array<krel::network::address>> getLocalIpAddressesOnBelt() const = 0;
    // The identifier of the wireless access point in use; empty where the platform cannot tell.
    virtual krel::optional<krel::string> getBSSID() = 0;
    // Called with the new type on every change of the interfaces or the type.
    [[nodiscard]] virtual krel::handle2
    addNetworkTypeListener(krel::callback<void(Network::Type)> listener) = 0;
    // Called when the type leaves None.
    [[nodiscard]] virtual krel::handle2 addNetworkAvailableListener(krel::callback<void()> listener) = 0;
    // Takes a new snapshot and, when it or the type differs from the stored ones, stores both and tells
    // the listeners and the streams.
    virtual void dispatchNetworkParametersChanged() = 0;
};

} // namespace Rurezizer
