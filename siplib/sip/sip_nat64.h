#pragma once

// The transport's NAT64 rules (RFC 6052, RFC 6146, RFC 6877): which resolved addresses are only a DNS64
// synthesis of an IPv4 address that is listed anyway, the IPv6 address a detected translation rule
// gives for an IPv4 destination, and the repair of IPv6 literals that a 464XLAT path wrote into SIP
// headers in place of the IPv4 addresses of the sender's own network.
//
// Pure functions of their arguments; any thread.

#include <cstdint>

#include "krel_array.h"
#include "krel_net_nat64_detector.h"
#include "krel_network_address.h"
#include "sip/sip_transport_channel.h"

namespace Sip {

// The IPv6 address that embeds `ipv4` under the rule's prefix and length (RFC 6052 section 2.2).
krel::network::ipv6_address nat64_synthesize(const krel::network::nat64_detector::translation_rule& rule,
                                             std::uint32_t ipv4) noexcept;
// As above under the detector's current rule; the well-known prefix 64:ff9b::/96 without a detector.
krel::network::ipv6_address nat64_synthesize(const krel::network::nat64_detector* detector,
                                             std::uint32_t ipv4) noexcept;

// The IPv4 side of a 464XLAT client (RFC 6877: 192.0.0.0/29).
bool is_464xlat_client_address(std::uint32_t ipv4) noexcept;

// Removes every entry whose IPv6 address is one of the entries' IPv4 addresses under the well-known
// prefix 64:ff9b::/96 (the detected prefix is not consulted: only the well-known one is certain to be
// a translation). The other entries keep their order. Each removed address is appended to `removed`.
void prune_nat64_entries(krel::array<destination_entry>& entries, krel::array<krel::network::address>& removed);

// Turns an IPv6 literal that a 464XLAT translator synthesised back into the IPv4 address it stands for:
// only when `local` is the IPv4 side of a 464XLAT client (192.0.0.0/29), `address` lies under
// 64:ff9b::/96 and its embedded IPv4 address shares its first `prefix_bits` bits (1 to 32) with
// `other`'s IPv4 address (the sender's network). On true `address` holds that IPv4 address and no IPv6.
bool undo_nat64_synthesis(krel::network::address& address, const krel::network::address& local,
                          const krel::network::address& other, std::int32_t prefix_bits) noexcept;

} // namespace Sip
