// The SDK's network service: one socket factory on the default message loop, with the platform's
// interface detector and resolver.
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

private:
    std::unique_ptr<krel::network::communicator2> _communicator;
};

} // namespace Rurezizer::Net
