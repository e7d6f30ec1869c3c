// IPv4-embedded IPv6 addresses (RFC 6052): finding a NAT64 prefix from an address synthesised for a
// known IPv4 address (RFC 7050 discovery), embedding an IPv4 address in a prefix and extracting it
// again, and the two fixed forms, the well-known prefix 64:ff9b::/96 and IPv4-mapped ::ffff:0:0/96.
//
// Positions of the 32 IPv4 bits by prefix length (RFC 6052 section 2.2; bits counted from 0 at the
// left; bits 64 to 71, the "u" octet, never hold any of them):
//   32: 32-63          40: 40-63, 72-79      48: 48-63, 72-87
//   56: 56-63, 72-95   64: 72-103            96: 96-127
//
// Everything here is a pure function of its arguments: failure is a false result with the outputs
// untouched; any thread.
#pragma once

#include <cstdint>

#include "krel_network_address.h"
#include "krel_string.h"

namespace krel::network {

struct ipv6_prefix {
    // Each word holds one 16-bit group in its low bits.
    std::uint32_t groups[8] = {};
    // One of 32, 40, 48, 56, 64, 96 once found.
    std::int32_t length = 0;

    // The prefix of a synthesised address whose embedded IPv4 address is known in its top
    // `mask_length` bits (1 to 32; anything else fails). Candidate lengths are tried in the order
    // 32, 40, 48, 56, 64, 96; the first whose embedded bits match gives the length. The prefix is
    // the address with those IPv4 bits set to zero (the u octet and any suffix keep their values).
    [[nodiscard]] static bool find(ipv6_prefix& out, const ipv6_address& synthesized, std::uint32_t ipv4,
                                   std::int32_t mask_length) noexcept;

    // As find, for the answer to the RFC 7050 well-known name: the embedded address must be exactly
    // 192.0.0.170 or 192.0.0.171.
    [[nodiscard]] static bool find_well_known(ipv6_prefix& out, const ipv6_address& synthesized) noexcept;

    // A copy of the groups with the IPv4 bits for `length` written in; every other bit stays.
    // A length not in the table gives the groups unchanged.
    ipv6_address synthesize(std::int32_t length, std::uint32_t ipv4) const noexcept;
    ipv6_address synthesize(std::uint32_t ipv4) const noexcept { return synthesize(length, ipv4); }

    // The IPv4 address embedded in `address` under this prefix: every bit outside the IPv4 bits of
    // `length` must equal the prefix's, the u octet included except for length 64. A length not in
    // the table fails.
    [[nodiscard]] bool extract(std::uint32_t& out, const ipv6_address& address,
                               std::int32_t length) const noexcept;
    [[nodiscard]] bool extract(std::uint32_t& out, const ipv6_address& address) const noexcept {
        return extract(out, address, length);
    }

    // The groups as an IPv6 address (the low 16 bits of each word).
    ipv6_address to_address() const noexcept;

    // The IPv6 text of the groups, "/" and the length: "64:ff9b::/96".
    void append_to(string& out) const;
};

// The "%{}" hook: append_to; the modifier is ignored.
void format_value(string& out, const ipv6_prefix& value, array_const_ref<char> modifier);

// The IPv4 address in groups 6 and 7 when the address lies in 64:ff9b::/96.
[[nodiscard]] bool extract_well_known_nat64(std::uint32_t& out, const ipv6_address& address) noexcept;

// The IPv4 address in groups 6 and 7 when the address lies in ::ffff:0:0/96.
[[nodiscard]] bool extract_ipv4_mapped(std::uint32_t& out, const ipv6_address& address) noexcept;

// ::ffff:a.b.c.d.
ipv6_address make_ipv4_mapped(std::uint32_t ipv4) noexcept;

} // namespace krel::network
