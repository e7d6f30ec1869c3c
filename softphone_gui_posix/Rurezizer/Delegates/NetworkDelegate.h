// What the desktop GUI hears about the network: an object with a NetworkDelegate part is told, while
// it lives, in registry order (DelegateBase.h), on the main thread. The defaults do nothing.
#pragma once

#include "Rurezizer/Delegates/DelegateBase.h"

#include "krel_array.h"
#include "krel_string.h"
#include "shared/Interface/ObserverTypes.h"
#include "shared/NetworkType.h"

#include <cstdint>

namespace krel::network {
class interface_snapshot;
}

class NetworkDelegate : public DelegateBase<NetworkDelegate> {
public:
    ~NetworkDelegate() override;

    virtual void onNetworkChangeDetected(Rurezizer::Network::Type type);
    // The network status service's new interface snapshot, before it is used: a receiver may change
    // the interfaces' priorities in it.
    virtual void overrideNetworkPriorities(krel::network::interface_snapshot& interfaces);
    // An SRV look-up started through the SDK's DNS interface finished; records in ascending order.
    virtual void onDnsSrvQueryDone(std::uint32_t requestId, const krel::array<Rurezizer::SrvRecord>& records);
    // A server certificate failed verification: the two texts of the verifier's report.
    virtual void onNetworkCertificateVerificationFailed(const krel::string& first, const krel::string& second);
};
