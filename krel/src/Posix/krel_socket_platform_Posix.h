// The thin system layer under the socket layer: socket addresses and krel::network::address values,
// network adapters, dial-up connections and the socket error codes the socket layer tells apart.
//
// Socket addresses are held in a sockaddr_storage (128 bytes), zeroed before use, with an IPv4
// (AF_INET) or IPv6 (AF_INET6) socket address in network byte order.
//
// Any thread: nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "krel_array.h"
#include "krel_error.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace krel::posix::network {

// ---- socket addresses ----------------------------------------------------------------------------------

// The address in the storage: IPv4 value and port for AF_INET; for AF_INET6 the groups and the port,
// except that an IPv4-mapped address (::ffff:a.b.c.d) becomes that IPv4 address with no IPv6 groups.
// Any other family gives the empty address. The scope id is not kept.
krel::network::address to_address(const sockaddr_storage& storage) noexcept;

// AF_INET storage with the address's IPv4 value and port.
sockaddr_storage from_ipv4(const krel::network::address& address) noexcept;

// AF_INET6 storage with the address's groups and port; an address with no IPv6 groups but an IPv4
// value gives the IPv4-mapped form of that value, an address with neither gives "::".
sockaddr_storage from_ipv6(const krel::network::address& address) noexcept;

// Zeroed storage with the family and the address bytes (network order), port 0.
sockaddr_storage storage_from_ipv6_bytes(const std::uint8_t (&bytes)[16]) noexcept;
sockaddr_storage storage_from_ipv4_bytes(const std::uint8_t (&bytes)[4]) noexcept;

// Zeroed storage with the socket address copied: sizeof(sockaddr_in6) bytes for AF_INET6,
// sizeof(sockaddr_in) for AF_INET, nothing for another family or a null pointer. The caller promises
// that an AF_INET or AF_INET6 address is complete (as the system hands them out).
sockaddr_storage copy_storage(const sockaddr* address) noexcept;

// The length the system wants with the storage: sizeof(sockaddr_in) or sizeof(sockaddr_in6), 0 for
// another family.
socklen_t storage_length(const sockaddr_storage& storage) noexcept;

// Numeric text: a dotted-quad IPv4 address or an IPv6 address (RFC 4291 section 2.2, no zone) in the
// storage with the port. False, with `out` unchanged, for anything else.
[[nodiscard]] bool storage_from_text(sockaddr_storage& out, array_const_ref<char> text,
                                     std::uint16_t port) noexcept;

// Appends the numeric text of the storage's address (without port): dotted quad, or the canonical
// IPv6 text of RFC 5952. False, with nothing appended, for another family.
bool append_storage_text(string& out, const sockaddr_storage& storage);

// ---- adapters ----------------------------------------------------------------------------------------

// The kind of a network adapter, from the hardware type the system reports and whether the adapter
// is a wireless one.
enum class adapter_kind : std::int32_t {
    other = 0,
    ethernet = 1,
    wireless = 2,
    loopback = 3,
    ppp = 4,
    tunnel = 5,
};

// The operational state of a link (RFC 2863 as the kernel numbers it). A loopback adapter reports
// `unknown` while working.
enum class oper_status : std::int32_t {
    unknown = 0,
    not_present = 1,
    down = 2,
    lower_layer_down = 3,
    testing = 4,
    dormant = 5,
    up = 6,
};

struct adapter_address {
    sockaddr_storage address{}; // an IPv6 link-local address carries its scope id
    std::uint8_t prefix_length = 0;
};

struct adapter {
    string name;
    std::uint32_t index = 0;
    adapter_kind kind = adapter_kind::other;
    std::uint16_t hardware_type = 0; // ARPHRD_* of <net/if_arp.h>
    std::uint32_t flags = 0;         // IFF_* of <net/if.h>: IFF_UP, IFF_RUNNING, IFF_LOOPBACK, ...
    oper_status status = oper_status::unknown;
    std::uint32_t mtu = 0;
    array<std::uint8_t> hardware_address;
    // In the system's order, IPv4 and IPv6 as the family asked for.
    array<adapter_address> unicast;
    // Next hops of the default routes of the main routing table through this adapter (port 0; IPv6
    // link-local ones carry the adapter's index as scope id). Only with adapter_flags::include_gateways.
    array<sockaddr_storage> gateways;
};

using adapter_list = array<adapter>;

namespace adapter_flags {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t include_gateways = 1;
} // namespace adapter_flags

// Replaces the list with every network adapter, in ascending index order: its link from rtnetlink,
// its addresses of the family (AF_UNSPEC for both, AF_INET, AF_INET6) from getifaddrs, its gateways
// when asked, its kind from /sys/class/net (the link's own hardware type when /sys shows another
// network namespace). Returns 0, or the errno value of the failed call with the list left empty
// (EAFNOSUPPORT for another family).
[[nodiscard]] int adapters(int family, std::uint32_t flags, adapter_list& list);

// ---- dial-up connections --------------------------------------------------------------------------------

struct dialup_connection {
    string name;
};

// Dial-up connections are not tracked on this platform: the list is emptied and the result is 0.
[[nodiscard]] int dialup_connections(array<dialup_connection>& list);

// ---- socket errors ---------------------------------------------------------------------------------------

// The kinds of the socket layer's error domain, by their codes there.
enum class error_kind : std::int32_t {
    general = 0,
    address_in_use = 1,
    address_not_available = 2,
    bad_server_certificate = 3,
    cannot_connect = 4,
    connection_reset = 5,
    host_name_not_found = 6,
    host_unreachable = 7,
    network_unreachable = 8,
    unacceptable_security_level = 9,
    unsatisfiable_interface_constraint = 10,
};

// The kind of an errno value from a socket call: EADDRINUSE, EADDRNOTAVAIL, ENETUNREACH, ECONNRESET,
// ECONNREFUSED (cannot connect) and EHOSTUNREACH have one; anything else has none and stays a code of
// the system error domain (krel::system_error).
optional<error_kind> socket_error_kind(int code) noexcept;

} // namespace krel::posix::network
