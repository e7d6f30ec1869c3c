#pragma once

// A set of IPv4 and IPv6 subnets: the further senders a UDP channel accepts datagrams from (the
// account's known addresses). Its text form is the account setting's, a comma-separated list of
// subnets, "10.0.0.0/8, 2001:db8::/32".
//
// A plain value; any thread.

#include <cstdint>

#include "krel_array.h"
#include "krel_net_ip_subnet.h"
#include "krel_network_address.h"
#include "krel_string.h"

namespace Sip {

struct ip_set {
    krel::array<krel::network::ipv4_subnet> ipv4;
    krel::array<krel::network::ipv6_subnet> ipv6;

    bool empty() const noexcept { return ipv4.empty() && ipv6.empty(); }

    // Replaces the set by the subnets of the text: items split at ",", blanks trimmed, each read as an
    // IPv4 subnet and else as an IPv6 subnet (the prefix length defaults to a single address). Items
    // whose address is all zero are skipped (they would stand for every address), and so are empty
    // items. An item that is neither kind fails the parse and leaves the set as it was.
    [[nodiscard]] bool parse(krel::array_const_ref<char> text);
    // The IPv4 subnets, then the IPv6 subnets, separated by ",".
    void append_to(krel::string& out) const;

    // Whether the address's IPv4 address (when not 0) or IPv6 address (when not all zero) lies in one
    // of the subnets.
    bool contains(const krel::network::address& a) const noexcept;

    // The same subnets in the same order.
    friend bool operator==(const ip_set& a, const ip_set& b) noexcept;
};

// The position of the last subnet that covers the address, or the subnet count when none does.
std::int32_t ip_set_find_ipv6(krel::array_const_ref<krel::network::ipv6_subnet> subnets,
                              const krel::network::ipv6_address& address) noexcept;

} // namespace Sip
