#pragma once

// Helpers the RTP UDP socket's sources share: address comparisons as the socket makes them, STUN
// attribute reading and writing, and the hexadecimal text of a datagram for the logs.

#include <cstdint>

#include "krel_array.h"
#include "krel_net_stun.h"
#include "krel_network_address.h"
#include "krel_string.h"

namespace Rtp::Private::detail {

// The same non-zero IPv4 address or the same non-zero IPv6 address (the port is not compared).
inline bool sameHost(const krel::network::address& a, const krel::network::address& b) noexcept {
    return (a.ipv4 != 0 && a.ipv4 == b.ipv4) || (a.has_ipv6() && a.ipv6 == b.ipv6);
}

// Same host and port: how a response's source is compared with where the request went.
inline bool sameEndpoint(const krel::network::address& a, const krel::network::address& b) noexcept {
    return a.port == b.port && sameHost(a, b);
}

inline bool isEmpty(const krel::network::address& a) noexcept {
    return a.host.empty() && a.ipv4 == 0 && !a.has_ipv6();
}

// An address attribute, XOR-decoded when `xored`; false when absent or unreadable.
inline bool readAddress(krel::network::address& out, const krel::network::stun::message& m, std::uint16_t type,
                        bool xored) noexcept {
    namespace stun = krel::network::stun;
    const stun::attribute_ref ref = stun::find_attribute(m.attributes, type);
    if (ref.offset >= m.attributes.size())
        return false;
    return xored ? stun::get_xor_address(out, m.attributes, ref, m) : stun::get_address(out, m.attributes, ref);
}

// The mapped address of a Binding (or Allocate) success response: XOR-MAPPED-ADDRESS, its
// pre-standard type, then MAPPED-ADDRESS; only an address with a host or IP and a port counts.
inline bool readMappedAddress(krel::network::address& out, const krel::network::stun::message& m) noexcept {
    namespace stun = krel::network::stun;
    krel::network::address a;
    const bool found = readAddress(a, m, stun::attribute::xor_mapped_address, true) ||
                       readAddress(a, m, stun::attribute::xor_mapped_address_obsolete, true) ||
                       readAddress(a, m, stun::attribute::mapped_address, false);
    if (!found || isEmpty(a) || a.port == 0)
        return false;
    out = a;
    return true;
}

template <class Writer>
void putAttribute(krel::array<char>& block, std::uint16_t type, Writer writer, bool repeat = false) {
    namespace stun = krel::network::stun;
    const stun::attribute_ref ref =
        repeat ? stun::append_attribute(block, type) : stun::add_attribute(block, type);
    const std::int32_t before = block.size();
    writer(ref);
    stun::finish_attribute(block, ref, before, stun::attribute_fill(ref.length));
}

inline krel::string hexText(const std::uint8_t* data, std::int32_t size) {
    static const char digits[] = "0123456789ABCDEF";
    krel::string out;
    for (std::int32_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

inline krel::string stunText(const krel::network::stun::message& m) {
    krel::string text;
    krel::network::stun::to_string(m, text);
    return text;
}

} // namespace Rtp::Private::detail
