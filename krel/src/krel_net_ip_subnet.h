// Blocks of IPv4 and IPv6 addresses: an address and a prefix length, with the text form that
// settings store as comma-separated lists ("10.0.0.0/8", "2001:DB8:0:0:0:0:0:0/32") and logs show.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_network_address.h"
#include "krel_string.h"

namespace krel::network {

struct ipv4_subnet {
    // Host order, as in krel::network::address.
    std::uint32_t address = 0;
    // 0 to 32; 32 names a single address.
    std::int32_t prefix_length = 32;

    friend bool operator==(const ipv4_subnet&, const ipv4_subnet&) = default;
};

struct ipv6_subnet {
    ipv6_address address = {};
    // 0 to 128; 128 names a single address.
    std::int32_t prefix_length = 128;

    friend bool operator==(const ipv6_subnet&, const ipv6_subnet&) = default;
};

// The address text (dotted IPv4, or the full IPv6 text of address::ipv6_to_full_string), then "/" and
// the prefix length unless the subnet is a single address.
void append_to(const ipv4_subnet& subnet, string& out);
void append_to(const ipv6_subnet& subnet, string& out);

// "address" or "address/prefix", the address optionally in brackets ("[10.0.0.0]/8", "[2001:db8::]/32");
// the IPv4 address as four dotted decimal numbers. Without a prefix the subnet is a single address.
// On false the output is untouched.
[[nodiscard]] bool parse(ipv4_subnet& out, array_const_ref<char> text) noexcept;
[[nodiscard]] bool parse(ipv6_subnet& out, array_const_ref<char> text) noexcept;

// True when the address's first prefix_length bits equal the subnet's (host bits of the subnet's own
// address are ignored, so 10.1.2.3/8 holds 10.9.9.9).
[[nodiscard]] bool contains(const ipv4_subnet& subnet, std::uint32_t address) noexcept;
[[nodiscard]] bool contains(const ipv6_subnet& subnet, const ipv6_address& address) noexcept;

} // namespace krel::network
