// The network service while no full one is registered: it makes no communicator, so the services that
// ask it see no network (the network status reads None) and DNS settings go nowhere.
//
// Registered (by the SDK module) under Net::NetworkService in the ContextFree stage; a module that
// registers its own first replaces it.
#pragma once

#include "shared/Net/NetworkService.h"

namespace Rurezizer::Net {

class NetworkServiceImpl_Empty final : public NetworkService {
public:
    static void registerService(krel::service_collection& bundle);

    // NetworkService
    krel::network::communicator2* communicator() override { return nullptr; }
    void setCustomDnsServers(const krel::optional<krel::string>&) override {}
};

} // namespace Rurezizer::Net
