#include "Rtp_HintAddresses.h"

namespace Rtp {

namespace kn = krel::network;

bool hasIpAddress(const kn::address& value) noexcept {
    return value.ipv4 != 0 || value.has_ipv6();
}

bool sameIpAddress(const kn::address& a, const kn::address& b) noexcept {
    if (a.ipv4 != 0 && a.ipv4 == b.ipv4)
        return true;
    return a.has_ipv6() && a.ipv6 == b.ipv6;
}

bool isLoopbackAddress(const kn::address& value) noexcept {
    constexpr kn::ipv6_address loopback = {0, 0, 0, 0, 0, 0, 0, 1};
    return (value.ipv4 >> 24) == 127 || value.ipv6 == loopback;
}

kn::address connectionAddress(krel::string_ref text) {
    if (text.size() >= 2 && text[0] == '[' && text[text.size() - 1] == ']')
        text = text.sub(1, text.size() - 2);
    kn::address out;
    std::uint32_t ipv4 = 0;
    // Strict: the SDP grammar writes IPv4 as four dotted decimals, and the inet_aton shorthands
    // would turn a stray number into an address.
    if (kn::address::parse_ipv4(ipv4, text, true)) {
        out.ipv4 = ipv4;
        return out;
    }
    kn::ipv6_address ipv6{};
    if (kn::address::parse_ipv6(ipv6, text))
        out.ipv6 = ipv6;
    return out;
}

kn::address remoteMediaAddress(const krel::sdp::session_description& description) {
    if (description.connection.has_value())
        return connectionAddress(description.connection->address.view());
    for (const krel::sdp::media_description& media : description.media)
        if (!media.connections.empty())
            return connectionAddress(media.connections[0].address.view());
    return kn::address();
}

} // namespace Rtp
