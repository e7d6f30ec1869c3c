// The socket factory's pieces of the operating system: which DNS servers the machine uses (from
// resolv.conf, looking behind the local stub resolver), and name resolution by the system resolver
// (getaddrinfo, which also reads the hosts file) on worker threads of its own.
//
// Threads: the resolver's operations, completions and its destruction run on its owner's dispatcher
// thread; the look-ups run on the workers. The other functions may run on any thread.
#pragma once

#include <functional>

#include "krel_array.h"
#include "krel_message.h"
#include "krel_net_communicator2.h"
#include "krel_network_address.h"
#include "krel_shared_ptr.h"

namespace krel::posix {

inline constexpr char resolv_conf_path[] = "/etc/resolv.conf";
// Where the local stub resolver (nameserver 127.0.0.53) lists the servers it forwards to.
inline constexpr char stub_resolv_conf_path[] = "/run/systemd/resolve/resolv.conf";
// A larger resolver configuration is not read.
inline constexpr std::int32_t max_resolv_conf_size = 0x9FFFFF;

// The "nameserver" entries of resolv.conf text, each a numeric IPv4 or IPv6 address (port 0; an
// entry with a zone or that is not numeric is skipped). Appended IPv4 first in file order, then the
// IPv6 servers without the three site-local defaults fec0:0:0:ffff::1 to ::3, then every IPv6 server.
void parse_resolv_conf(array_const_ref<char> text, array<network::address>& out);

// Appends the machine's DNS servers from `path`; when that names only the local stub (127.0.0.53),
// the servers of `stub_path` instead, if it lists any. An unreadable file adds nothing.
void platform_dns_servers(array<network::address>& out, array_const_ref<char> path = resolv_conf_path,
                          array_const_ref<char> stub_path = stub_resolv_conf_path);

// What one look-up of the system resolver found: the addresses of the family asked (absent when
// none), the other member left absent.
struct system_answer {
    network::ipv4_answer v4;
    network::ipv6_answer v6;
};
// A blocking look-up of one name and family; runs on a worker thread of the resolver.
using system_lookup = std::function<system_answer(array_const_ref<char> name, bool ipv6)>;

// The C library's look-up (getaddrinfo, which also reads the hosts file). Blocks for as long as the
// library takes, its own time-outs included.
system_answer system_lookup_getaddrinfo(array_const_ref<char> name, bool ipv6);

// At most this many look-ups of one resolver run at once; more wait in submission order.
inline constexpr std::int32_t max_system_lookups = 4;

// The system resolver, delivering its answers on `dispatcher` (the default loop when empty). A name
// in numeric form of the asked family (in brackets or not) is answered without a look-up; the
// unspecified address gives no answer. Other names go to `lookup` (system_lookup_getaddrinfo when
// empty) on worker threads that live only while there is work, so one slow name never holds up the
// others. Nothing of it ever blocks the owner's thread: destroying the resolver returns at once, a
// look-up still running ends on its worker and no completion runs afterwards.
shared_ptr<network::name_resolver> make_system_resolver(shared_ptr<message::dispatcher> dispatcher,
                                                       system_lookup lookup = {});

} // namespace krel::posix
