#pragma once

// The user agent of the peer tests: the engine on the real socket layer and DNS client, listening on
// 127.0.0.1, its proxy (the route set) being the peer at `proxyPort`.

#include <cstdint>
#include <memory>
#include <string>

#include "Sip_UserAgent.h"
#include "krel_net_communicator2.h"
#include "krel_net_dns.h"
#include "sip_shared_test_support.h"

namespace Sip::test {

inline std::unique_ptr<UserAgent> make_loopback_user_agent(global_info& global, std::uint16_t proxyPort,
                                                           const std::string& transport,
                                                           Settings s = account_settings()) {
    add_route(s.RouteSet, "127.0.0.1", std::to_string(proxyPort), transport);
    s.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
    transport_network network;
    network.sockets = krel::network::low_latency::make_communicator();
    network.dns = krel::make_shared<krel::network::dns::client>();
    return std::make_unique<UserAgent>(nullptr, global, std::move(network),
                                       krel::auto_ptr<Settings>(new Settings(std::move(s))), "Test");
}

} // namespace Sip::test
