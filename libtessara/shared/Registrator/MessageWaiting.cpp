#include "shared/Registrator/MessageWaiting.h"

#include <algorithm>

namespace Registrator {
namespace {

bool isZero(const krel::network::ipv6_address& a) {
    return std::all_of(a.begin(), a.end(), [](std::uint16_t g) { return g == 0; });
}

// A decimal port; 0 for anything else.
std::uint16_t readPort(std::string_view text) {
    std::uint32_t value = 0;
    if (text.empty() || text.size() > 5)
        return 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

} // namespace

krel::string messageAccountText(std::string_view messageAccount, const krel::network::address& accountHost,
                                std::string_view transport) {
    std::string_view user = messageAccount;
    std::uint16_t port = 0;
    if (std::count(user.begin(), user.end(), ':') > 1) {
        const std::size_t colon = user.rfind(':');
        // A colon inside an IPv6 literal ("[2001:db8::1]") is no port separator.
        const std::size_t bracket = user.rfind(']');
        if (colon + 1 < user.size() && (bracket == std::string_view::npos || colon > bracket)) {
            port = readPort(user.substr(colon + 1));
            user = user.substr(0, colon);
        }
    }
    krel::network::address host;
    if (const std::size_t at = user.rfind('@'); at != std::string_view::npos) {
        const std::string_view hostText = user.substr(at + 1);
        host = krel::network::address::parse(krel::string_ref(hostText.data(), static_cast<std::int32_t>(hostText.size())),
                                              0, true);
        host.port = 0;
        user = user.substr(0, at);
    }

    const std::uint16_t defaultPort = transport == "tls" || transport == "tls+sip:" ? 5061 : 5060;
    const bool portsMatch = port == accountHost.port || (port == 0 && accountHost.port == defaultPort) ||
                            (port == defaultPort && accountHost.port == 0);
    const bool noHost = host.host.empty() && host.ipv4 == 0 && isZero(host.ipv6);
    const bool hostsMatch = noHost || (!host.host.empty() && host.host.view() == accountHost.host.view()) ||
                            // Two IPv6 hosts have IPv4 value 0 alike: that is no match.
                            (accountHost.host.empty() && ((accountHost.ipv4 != 0 && host.ipv4 == accountHost.ipv4) ||
                                                          (accountHost.ipv4 == 0 && host.ipv6 == accountHost.ipv6)));
    if (!portsMatch || !hostsMatch)
        return krel::string(krel::string_ref(messageAccount.data(), static_cast<std::int32_t>(messageAccount.size())));
    for (std::string_view scheme : {std::string_view("sip:"), std::string_view("sips:")})
        if (user.starts_with(scheme)) {
            user.remove_prefix(scheme.size());
            break;
        }
    return krel::string(krel::string_ref(user.data(), static_cast<std::int32_t>(user.size())));
}

} // namespace Registrator
