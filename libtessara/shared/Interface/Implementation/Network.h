// The SDK's network area behind the facade. It relays to the observer the network status service's
// type changes, its interface snapshots (overrideNetworkPriorities, as that service's snapshot
// filter), the certificate verifier's failed verifications, the network meter's measurements and the
// context's captured SIP messages. What it installs in another object it removes when it goes: the
// subscriptions end with their handles, the snapshot filter and the capture callback are cleared.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Network.h"
#include "shared/NetworkMeter/NetworkMeter.h"

#include "krel_handle.h"

namespace Rurezizer {

class Implementation::Network final : public Instance::Network, public krel::enable_handle2_disposer {
public:
    class Certificates;

    explicit Network(Implementation& facade);
    ~Network() override;

    Rurezizer::Network::Type networkType() override;
    krel::optional<NetworkConditions> networkConditions() override;
    void networkParametersChanged() override;

private:
    Implementation& _facade; // outlives this area
    bool _filterInstalled = false;
    bool _captureInstalled = false;
    NetworkMeter::Base::ListenerHolder _meterListener;
};

class Implementation::Network::Certificates final : public Instance::Network::Certificates {
public:
    void setVerifyCertificates(bool verify) override;
    bool verifyCertificates() override;
    void addExceptionForChain(krel::string& host, Chain chain) override;
    void addException(krel::string& host, krel::string_ref certificate) override;
    void removeExceptionForChain(krel::string& host, Chain chain) override;
    void removeException(krel::string& host, krel::string_ref certificate) override;
    void removeAllExceptions(krel::string& host) override;
    bool hasExceptionForChain(krel::string& host, Chain chain) override;
    bool hasException(krel::string& host, krel::string_ref certificate) override;
    Exceptions exceptions() override;
    bool isTrusted(krel::string_ref host, Chain chain) override;
};

} // namespace Rurezizer
