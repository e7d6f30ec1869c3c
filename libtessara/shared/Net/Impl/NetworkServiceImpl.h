// The SDK's network service: one socket factory on the default message loop, with the platform's
// interface detector and resolver. A settled change of the detector reaches the factory's observers
// (the network status follows them), and custom DNS server lists replace the factory's.
//
// Registration (SDK module, ContextFree stage): under Net::NetworkService.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Net/NetworkService.h"

#include <memory>

namespace Rurezizer::Net {

class NetworkServiceImpl final : public NetworkService {
public:
    NetworkServiceImpl();
    ~NetworkServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // NetworkService
    krel::network::communicator2* communicator() override;
    void setCustomDnsServers(const krel::optional<krel::string>& servers) override;

private:
    std::unique_ptr<krel::network::communicator2> _communicator;
};

} // namespace Rurezizer::Net
