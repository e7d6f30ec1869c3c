/*
 * Works out where an account's relay connections go from its textual settings. usesLocalRelay
 * decides whether the relay is on this machine, and address() then builds host and port for that
 * case.
 */
#include "shared/Registrator/RelayAddress.h"

#include "shared/Registrator/AccountValues.h"

namespace Registrator::Relay {

krel::string transportFor(std::string_view transport) {
    return krel::string(transport == "tls" || transport == "tls+sip:" ? "tls" : "tcp");
}

bool isLoopback(std::string_view host) {
    if (host.empty())
        return false;
    const krel::network::address a = krel::network::address::parse(krel::string_ref(host), defaultPort, true);
    // A host left in the result means the text was a name, so "localhost" gives false.
    if (!a.host.empty())
        return false;
    if (a.ipv4 != 0)
        return (a.ipv4 >> 24) == 127;
    return a.ipv6 == krel::network::ipv6_address{0, 0, 0, 0, 0, 0, 0, 1};
}

bool usesLocalRelay(Rurezizer::IncomingCallsMode icm, std::string_view pelsoHost) {
    return icm.value == 4 || (icm.value == 1 && isLoopback(pelsoHost));
}

krel::network::address address(bool local, std::string_view prefix, std::string_view host, std::string_view fallback,
                                std::string_view transport, std::string_view localListeningPort) {
    krel::string text;
    std::uint16_t port = 0;
    if (local) {
        text = krel::string(host.empty() ? std::string_view("127.0.0.1") : host);
        port = AccountValues::readPort(localListeningPort, 0);
    } else {
        if (!prefix.empty()) {
            text.append(krel::string_ref("s-"));
            text.append(krel::string_ref(prefix));
            text.append(krel::string_ref("."));
        }
        text.append(krel::string_ref(!host.empty() ? host : !fallback.empty() ? fallback : defaultHost));
        // transportFor turns "tls+sip:" into "tls"; the raw text would get 4998 here.
        port = transport == "tls" ? defaultTlsPort : defaultPort;
    }
    return krel::network::address::parse(text.view(), port, true);
}

} // namespace Registrator::Relay
