#pragma once

// A network service whose socket factory knows no interfaces: loopback peers only, and no network
// change ever reported. For tests that run web requests against a server they started on 127.0.0.1.

#include <memory>

#include "krel_net_communicator2.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "no_interfaces_test_support.h"
#include "shared/Net/NetworkService.h"

namespace sdk_test {

class LoopbackNetwork final : public Rurezizer::Net::NetworkService {
public:
    LoopbackNetwork() {
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<NoInterfaces>();
        _communicator = std::make_unique<krel::network::communicator2>(std::move(env));
    }
    krel::network::communicator2* communicator() override { return _communicator.get(); }
    void setCustomDnsServers(const krel::optional<krel::string>&) override {}

private:
    std::unique_ptr<krel::network::communicator2> _communicator;
};

} // namespace sdk_test
