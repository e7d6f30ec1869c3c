/*
 * Checks the conversions between the library's address type and the system's sockaddr_storage,
 * then the error mapping and adapter listing built on the same storage. Expected values come from
 * sources outside the code under test: literal tables, the C library's inet_ntop, the kernel's
 * answers on loopback sockets, and the text files under /proc and /sys. The small helpers at the
 * top turn a storage into text, a port or a zero check, and the later tests compare through them.
 * The adapter tests need a Linux system with an interface named "lo", and they allow for a machine
 * without IPv6.
 */
#include "Posix/krel_socket_platform_Posix.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <net/if.h>
#include <net/if_arp.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "krel_nat64.h"

namespace {

using krel::array_const_ref;
using krel::network::address;
namespace platform = krel::posix::network;

std::string text_of(array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
// The view points into the string, so the string must live as long as the view is used.
array_const_ref<char> view(const std::string& s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

// The C library's own text of the storage's address (independent of ours).
std::string libc_text(const sockaddr_storage& storage) {
    // The zeroed buffer makes a storage of some other family come out as empty text.
    // INET6_ADDRSTRLEN has room for the longest text of either family.
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, text, sizeof text);
    else if (storage.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, text, sizeof text);
    return text;
}

// Ports are stored in network byte order, hence ntohs. A family other than AF_INET is read with
// the IPv6 layout, so callers pass just the two IP families.
std::uint16_t port_of(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
}

// Tests the bytes from offset to the end of the storage. With the address length as offset it
// shows that nothing lies behind the address; with 0 it shows that the whole storage, family
// included, is zero.
bool zero_from(const sockaddr_storage& storage, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&storage);
    for (std::size_t i = offset; i < sizeof storage; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

address parsed(const std::string& text, std::uint16_t port) {
    return address::parse(view(text), port, true);
}

// ---- conversions ---------------------------------------------------------------------------------------

TEST(SocketPlatform, ToAddress) {
    struct {
        const char* storage_text;
        std::uint16_t port;
        const char* expect; // the address's diagnostic form
    } cases[] = {
        {"192.0.2.1", 5060, "192.0.2.1:5060"},
        {"::ffff:192.0.2.1", 5061, "192.0.2.1:5061"},
        {"2001:db8::1", 443, "[2001:db8::1]:443"},
        {"::1", 0, "[::1]"},
        {"::", 9, "(unspecified):9"},
        {"0.0.0.0", 0, "(unspecified)"},
        // Only the mapped form turns into IPv4: the NAT64 prefix and the compatible form stay IPv6.
        {"64:ff9b::192.0.2.1", 1, "[64:ff9b::c000:201]:1"},
        {"::192.0.2.1", 1, "[::192.0.2.1]:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storage_text);
        sockaddr_storage storage{};
        ASSERT_TRUE(platform::storage_from_text(storage, c.storage_text, c.port));
        krel::string out;
        platform::to_address(storage).append_to(out);
        EXPECT_EQ(text_of(out), c.expect);
    }
    const address mapped = platform::to_address(platform::from_ipv6(parsed("[::ffff:192.0.2.1]", 7)));
    EXPECT_EQ(mapped.ipv4, 0xC0000201u);
    EXPECT_FALSE(mapped.has_ipv6()) << "the IPv6 groups are cleared";

    // A storage that holds no IP address gives a default address, the same as one that was never
    // set.
    sockaddr_storage unix_storage{};
    unix_storage.ss_family = AF_UNIX;
    EXPECT_EQ(platform::to_address(unix_storage), address());
}

TEST(SocketPlatform, FromAddress) {
    struct {
        const char* address_text;
        bool as_ipv6;
        int family;
        const char* expect_text;
        std::uint16_t expect_port;
    } cases[] = {
        {"192.0.2.1:80", false, AF_INET, "192.0.2.1", 80},
        {"192.0.2.1:80", true, AF_INET6, "::ffff:192.0.2.1", 80},
        {"[2001:db8::8:800:200c:417a]:65535", true, AF_INET6, "2001:db8::8:800:200c:417a", 65535},
        {"[::1]:5060", true, AF_INET6, "::1", 5060},
        {"sip.example.com:5060", true, AF_INET6, "::", 5060},
        {"sip.example.com", false, AF_INET, "0.0.0.0", 0},
        {"255.255.255.255:1", false, AF_INET, "255.255.255.255", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address_text);
        const address a = parsed(c.address_text, 0);
        const sockaddr_storage storage = c.as_ipv6 ? platform::from_ipv6(a) : platform::from_ipv4(a);
        EXPECT_EQ(storage.ss_family, c.family);
        EXPECT_EQ(libc_text(storage), c.expect_text);
        EXPECT_EQ(port_of(storage), c.expect_port);
        // The length passed to the kernel has to match the family, not the size of the whole
        // storage.
        EXPECT_EQ(platform::storage_length(storage),
                  c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        // The rest of the storage must be zero, so that no stale bytes travel with the address.
        EXPECT_TRUE(zero_from(storage, platform::storage_length(storage)));
        if (c.family == AF_INET6) {
            const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
            // The address type has no source for a scope or a flow label here, so both fields must
            // be zero and not left over from earlier memory.
            EXPECT_EQ(in6.sin6_scope_id, 0u);
            EXPECT_EQ(in6.sin6_flowinfo, 0u);
        }
    }
}

// Random addresses through the storage and back, and our IPv6 text against the C library's.
TEST(SocketPlatform, RoundTripsAgreeWithTheCLibrary) {
    // The fixed seed repeats the same addresses in each run, so a failure can be reproduced.
    std::mt19937 random(42);
    for (int i = 0; i < 500; ++i) {
        address a;
        a.port = static_cast<std::uint16_t>(random());
        // About a quarter of the groups are zero, which produces the runs that "::" shortens.
        // Purely random groups would almost never test how the longest run is chosen.
        for (auto& group : a.ipv6)
            group = static_cast<std::uint16_t>(random() % 4 == 0 ? 0 : random());
        // Every fifth address also starts with four zero groups, which gives long leading runs.
        if (i % 5 == 0)
            a.ipv6[0] = a.ipv6[1] = a.ipv6[2] = a.ipv6[3] = 0;
        const sockaddr_storage storage = platform::from_ipv6(a);
        SCOPED_TRACE(libc_text(storage));
        // The library's IPv6 text must match inet_ntop letter for letter, including where the
        // zeros are shortened.
        EXPECT_EQ(text_of(address::ipv6_to_string(a.ipv6)), libc_text(storage));
        const address back = platform::to_address(storage);
        std::uint32_t mapped = 0;
        // A mapped address returns as IPv4, so comparing it whole with the IPv6 original would
        // fail; just its IPv4 value is compared. An address with no IPv6 part falls through both
        // branches.
        if (krel::network::extract_ipv4_mapped(mapped, a.ipv6)) {
            EXPECT_EQ(back.ipv4, mapped);
        } else if (a.has_ipv6()) {
            EXPECT_EQ(back, a);
        }

        // The IPv4 half of the round takes the same port, so each round covers both families with
        // a random port.
        address v4;
        v4.ipv4 = static_cast<std::uint32_t>(random());
        v4.port = a.port;
        EXPECT_EQ(platform::to_address(platform::from_ipv4(v4)), v4);
        EXPECT_EQ(text_of(address::ipv4_to_string(v4.ipv4)), libc_text(platform::from_ipv4(v4)));
    }
}

TEST(SocketPlatform, StorageFromBytes) {
    // The bytes are in network order, as they stand in a packet, and are not swapped: 20 01 0d b8
    // at the front reads "2001:db8".
    const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    const sockaddr_storage six = platform::storage_from_ipv6_bytes(v6);
    EXPECT_EQ(six.ss_family, AF_INET6);
    EXPECT_EQ(libc_text(six), "2001:db8::42");
    EXPECT_EQ(port_of(six), 0);
    EXPECT_TRUE(zero_from(six, sizeof(sockaddr_in6)));

    const std::uint8_t v4[4] = {198, 51, 100, 7};
    // Raw bytes carry no port, so the port has to be 0, just as for the IPv6 form.
    const sockaddr_storage four = platform::storage_from_ipv4_bytes(v4);
    EXPECT_EQ(four.ss_family, AF_INET);
    EXPECT_EQ(libc_text(four), "198.51.100.7");
    EXPECT_EQ(port_of(four), 0);
    EXPECT_TRUE(zero_from(four, sizeof(sockaddr_in)));
}

TEST(SocketPlatform, CopyStorage) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(5060);
    // The flow label and scope are set to nonzero values because a copy that rebuilt the storage
    // from address and port alone would lose them. The memcmp below then covers every field.
    in6.sin6_flowinfo = htonl(0x12345);
    in6.sin6_scope_id = 3;
    inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
    const sockaddr_storage six = platform::copy_storage(reinterpret_cast<const sockaddr*>(&in6));
    EXPECT_EQ(std::memcmp(&six, &in6, sizeof in6), 0);
    EXPECT_TRUE(zero_from(six, sizeof in6));

    // Room after a short address is not read: the storage beyond it stays zero.
    struct {
        sockaddr_in address;
        unsigned char after[32];
    } in{};
    // The marked bytes lie directly behind the short address. A copy that took the length of an
    // IPv6 address for both families would carry some of the 0xAB bytes into the result.
    std::memset(in.after, 0xAB, sizeof in.after);
    in.address.sin_family = AF_INET;
    in.address.sin_port = htons(80);
    in.address.sin_addr.s_addr = htonl(0x7F000001);
    const sockaddr_storage four = platform::copy_storage(reinterpret_cast<const sockaddr*>(&in.address));
    EXPECT_EQ(std::memcmp(&four, &in.address, sizeof in.address), 0);
    EXPECT_TRUE(zero_from(four, sizeof in.address));

    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    // The fill starts behind the two family bytes, so the family stays AF_UNIX. The copy must drop
    // everything, the family too, which leaves a storage that names no family at all.
    std::memset(reinterpret_cast<unsigned char*>(&other) + 2, 0x55, 20);
    EXPECT_TRUE(zero_from(platform::copy_storage(reinterpret_cast<const sockaddr*>(&other)), 0));
    // A null pointer is accepted and gives the same all-zero storage as an unsupported family.
    EXPECT_TRUE(zero_from(platform::copy_storage(nullptr), 0));
}

TEST(SocketPlatform, NumericText) {
    // The last text is one character longer than the longest valid IPv6 text of 45 characters. A
    // parser that cut its input to a buffer of INET6_ADDRSTRLEN bytes would lose the final "x" and
    // accept the rest.
    struct {
        const char* text;
        bool ok;
        const char* back;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"::1", true, "::1"},
        {"FE80::0:1", true, "fe80::1"},
        {"::ffff:1.2.3.4", true, "::ffff:1.2.3.4"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", true, "2001:db8::1"},
        {"1.2.3", false, ""},    // only the dotted quad
        {"01.2.3.4", false, ""}, // no octal parts
        {"fe80::1%eth0", false, ""},
        {"[::1]", false, ""},
        {"", false, ""},
        {"example.com", false, ""},
        {"1111:2222:3333:4444:5555:6666:255.255.255.255x", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_storage storage{};
        // A family number the parser would not write itself, so any change made before a failure
        // shows up.
        storage.ss_family = 0x7777;
        EXPECT_EQ(platform::storage_from_text(storage, c.text, 5060), c.ok);
        if (!c.ok) {
            EXPECT_EQ(storage.ss_family, 0x7777) << "untouched on failure";
            continue;
        }
        EXPECT_EQ(port_of(storage), 5060);
        // Starting with "=" proves that the text is appended and does not replace what the string
        // held.
        krel::string out("=");
        // Text goes in and comes back in the shortest lower-case form: "FE80::0:1" returns as
        // "fe80::1".
        EXPECT_TRUE(platform::append_storage_text(out, storage));
        EXPECT_EQ(text_of(out), std::string("=") + c.back);
    }
    const std::string with_zero("127.0.0.1\0junk", 14);
    sockaddr_storage storage{};
    EXPECT_FALSE(platform::storage_from_text(storage, view(with_zero), 1));

    krel::string out;
    sockaddr_storage unix_storage{};
    unix_storage.ss_family = AF_UNIX;
    EXPECT_FALSE(platform::append_storage_text(out, unix_storage));
    // A failed append leaves the string as it was, here empty.
    EXPECT_TRUE(out.empty());
}

// ---- the kernel on loopback ------------------------------------------------------------------------------

class udp_socket {
public:
    // A failed call leaves fd negative and throws nothing, so tests check fd before relying on it.
    explicit udp_socket(int family) : fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    // Closing here also covers the early exits: a failed ASSERT returns from the test and
    // "continue" leaves the loop body, and both run this destructor.
    ~udp_socket() {
        if (fd >= 0)
            ::close(fd);
    }
    // Two copies would close the same descriptor twice, and the second close could hit an
    // unrelated one that had taken the number.
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;

    int fd;
};

// The conversions are what the kernel expects: bind to a storage from an address, learn the port
// back, send a datagram to ourselves and read the sender's address.
TEST(SocketPlatform, LoopbackDatagramRoundTrip) {
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        const address loopback = parsed(host, 0);
        const bool six = loopback.has_ipv6();
        udp_socket socket(six ? AF_INET6 : AF_INET);
        ASSERT_GE(socket.fd, 0);
        // Port 0 asks the kernel to choose a free port, so the test cannot collide with a port in
        // use.
        const sockaddr_storage local = six ? platform::from_ipv6(loopback) : platform::from_ipv4(loopback);
        if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&local), platform::storage_length(local)) !=
            0) {
            // Only these two errors for IPv6 mean that the machine lacks it. The same error for
            // IPv4, or another error for either, fails the test.
            if (six && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT))
                continue; // no IPv6 on this machine
            FAIL() << std::strerror(errno);
        }
        sockaddr_storage bound{};
        // On entry the length tells the kernel how much room there is; on return it holds the size
        // of the address written.
        socklen_t length = sizeof bound;
        ASSERT_EQ(::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        // Goes through copy_storage first, so the kernel's own output also passes through that
        // function on its way to an address.
        address me = platform::to_address(platform::copy_storage(reinterpret_cast<const sockaddr*>(&bound)));
        EXPECT_NE(me.port, 0);
        // Address parts are compared one by one because the port differs: it was 0 before the bind
        // and is the kernel's choice now.
        EXPECT_EQ(me.ipv4, loopback.ipv4);
        EXPECT_EQ(me.ipv6, loopback.ipv6);

        // Builds the target from the converted address, not from the kernel's storage, so a
        // mistake in either direction of the conversion would send the datagram elsewhere.
        const sockaddr_storage target = six ? platform::from_ipv6(me) : platform::from_ipv4(me);
        ASSERT_EQ(::sendto(socket.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&target),
                           platform::storage_length(target)),
                  1);
        char byte = 0;
        sockaddr_storage sender{};
        socklen_t sender_length = sizeof sender;
        // The receive blocks until the datagram arrives. Loopback delivers it to the same socket,
        // so no second thread is needed.
        ASSERT_EQ(::recvfrom(socket.fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&sender), &sender_length),
                  1);
        // The socket sent to itself, so the sender must equal its own bound address, port
        // included.
        EXPECT_EQ(platform::to_address(sender), me);
    }
}

TEST(SocketPlatform, ErrorKinds) {
    // The kinds are written as plain numbers, so renumbering the enumeration fails here even if
    // the code still compiles. ETIMEDOUT, EINTR and 0 have no kind and must give an empty result,
    // not some default.
    struct {
        int code;
        int kind; // -1: none
    } cases[] = {
        {EADDRINUSE, 1},  {EADDRNOTAVAIL, 2}, {ECONNREFUSED, 4}, {ECONNRESET, 5}, {EHOSTUNREACH, 7},
        {ENETUNREACH, 8}, {ETIMEDOUT, -1},    {0, -1},           {EINTR, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto kind = platform::socket_error_kind(c.code);
        if (c.kind < 0) {
            EXPECT_FALSE(kind.has_value());
        } else {
            // ASSERT is needed here because the next line reads the value, which is not allowed on
            // an empty optional.
            ASSERT_TRUE(kind.has_value());
            EXPECT_EQ(static_cast<int>(*kind), c.kind);
        }
    }
}

// The kernel's own failures on loopback map to the kinds the socket layer reads.
TEST(SocketPlatform, KernelErrorsHaveKinds) {
    address loopback = parsed("127.0.0.1", 0);
    udp_socket first(AF_INET);
    // Port 0 again: the kernel picks one, and getsockname below tells which, so that the second
    // socket can ask for exactly that port.
    const sockaddr_storage any_port = platform::from_ipv4(loopback);
    ASSERT_EQ(
        ::bind(first.fd, reinterpret_cast<const sockaddr*>(&any_port), platform::storage_length(any_port)),
        0);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(first.fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);

    udp_socket second(AF_INET);
    ASSERT_NE(::bind(second.fd, reinterpret_cast<const sockaddr*>(&bound), length), 0);
    // errno has to be read directly after the failed call, since a later library call may
    // overwrite it.
    EXPECT_EQ(platform::socket_error_kind(errno), platform::error_kind::address_in_use);

    // An address no adapter has.
    const sockaddr_storage foreign = platform::from_ipv4(parsed("192.0.2.123", 0));
    // The failed bind left the second socket unbound, so it can be tried again. The address comes
    // from a range reserved for documentation, which no real interface should carry.
    ASSERT_NE(
        ::bind(second.fd, reinterpret_cast<const sockaddr*>(&foreign), platform::storage_length(foreign)), 0);
    EXPECT_EQ(platform::socket_error_kind(errno), platform::error_kind::address_not_available);

    // A stream connection to the bound port nobody listens on (TCP and UDP ports are apart).
    const int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stream, 0);
    // With no listener, loopback refuses the connection at once, so this blocking connect does not
    // wait for a timeout.
    ASSERT_NE(::connect(stream, reinterpret_cast<const sockaddr*>(&bound), length), 0);
    EXPECT_EQ(platform::socket_error_kind(errno), platform::error_kind::cannot_connect);
    ::close(stream);
}

TEST(SocketPlatform, NoDialupConnections) {
    krel::array<platform::dialup_connection> connections;
    // The list starts with an entry so that the test can tell "cleared" from "left alone". The
    // call reports success with an empty list, not an error.
    connections.push_back(platform::dialup_connection{krel::string("stale")});
    EXPECT_EQ(platform::dialup_connections(connections), 0);
    EXPECT_TRUE(connections.empty());
}

// ---- adapters --------------------------------------------------------------------------------------------

std::string read_first_line(const std::string& path) {
    // A file that cannot be opened gives an empty line, so callers see a mismatch and not an
    // exception.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The pointer goes into the list, so it is good only until the list is filled again; the tests
// look the adapter up anew after each call.
const platform::adapter* find_adapter(const platform::adapter_list& list, const std::string& name) {
    for (const platform::adapter& a : list)
        if (text_of(a.name) == name)
            return &a;
    return nullptr;
}

std::set<std::string> unicast_texts(const platform::adapter& a) {
    std::set<std::string> out;
    for (const platform::adapter_address& u : a.unicast)
        out.insert(libc_text(u.address) + "/" + std::to_string(u.prefix_length));
    return out;
}

bool kernel_has_ipv6_loopback() {
    // Each line begins with the address as 32 hex digits without colons, so ::1 is 31 zeros and a
    // 1. Without IPv6 in the kernel the file is absent, the loop does not run and the answer is
    // false.
    std::ifstream in("/proc/net/if_inet6");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("00000000000000000000000000000001", 0) == 0)
            return true;
    return false;
}

TEST(SocketPlatform, AdaptersSeeLoopback) {
    platform::adapter_list list;
    ASSERT_EQ(platform::adapters(AF_UNSPEC, platform::adapter_flags::none, list), 0);
    const platform::adapter* lo = find_adapter(list, "lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->index, if_nametoindex("lo"));
    EXPECT_EQ(lo->kind, platform::adapter_kind::loopback);
    EXPECT_EQ(lo->hardware_type, ARPHRD_LOOPBACK);
    EXPECT_NE(lo->flags & IFF_LOOPBACK, 0u);
    EXPECT_NE(lo->flags & IFF_UP, 0u);
    const std::set<std::string> addresses = unicast_texts(*lo);
    EXPECT_EQ(addresses.count("127.0.0.1/8"), 1u);
    // IPv6 may be switched off on the machine, so ::1 is demanded only when the kernel lists it.
    if (kernel_has_ipv6_loopback()) {
        EXPECT_EQ(addresses.count("::1/128"), 1u);
    }
    for (const platform::adapter& a : list)
        EXPECT_TRUE(a.gateways.empty()) << "gateways only when asked";

    // One family at a time.
    ASSERT_EQ(platform::adapters(AF_INET, platform::adapter_flags::none, list), 0);
    lo = find_adapter(list, "lo");
    ASSERT_NE(lo, nullptr);
    // Comparing the whole set, not just looking for one entry, shows that no IPv6 address slips
    // into an IPv4 listing.
    EXPECT_EQ(unicast_texts(*lo), (std::set<std::string>{"127.0.0.1/8"}));
    ASSERT_EQ(platform::adapters(AF_INET6, platform::adapter_flags::none, list), 0);
    lo = find_adapter(list, "lo");
    ASSERT_NE(lo, nullptr);
    for (const platform::adapter_address& u : lo->unicast)
        EXPECT_EQ(u.address.ss_family, AF_INET6);

    // The list still holds the adapters of the previous call. An unsupported family must return
    // the error and also empty it, so that old entries are not taken for a result.
    EXPECT_EQ(platform::adapters(AF_UNIX, platform::adapter_flags::none, list), EAFNOSUPPORT);
    EXPECT_TRUE(list.empty());
}

// The list agrees with the C library's interface list and with what the kernel shows in /sys.
TEST(SocketPlatform, AdaptersAgreeWithTheSystem) {
    platform::adapter_list list;
    ASSERT_EQ(platform::adapters(AF_UNSPEC, platform::adapter_flags::none, list), 0);

    std::map<unsigned, std::string> expected;
    struct if_nameindex* names = ::if_nameindex();
    ASSERT_NE(names, nullptr);
    // The array has no count; an entry with index 0 marks its end.
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n)
        expected[n->if_index] = n->if_name;
    ::if_freenameindex(names);

    std::map<unsigned, std::string> got;
    std::uint32_t previous = 0;
    for (const platform::adapter& a : list) {
        // Interface indexes start at 1, so 0 is a fitting start value. Strict order also means
        // that no adapter appears twice, which the map below would hide by overwriting.
        EXPECT_GT(a.index, previous) << "ascending index order";
        previous = a.index;
        got[a.index] = text_of(a.name);
    }
    EXPECT_EQ(got, expected);

    // Maps the words in the operstate file to the enumeration. A word not listed here fails the
    // test at the lookup below.
    const std::map<std::string, platform::oper_status> states = {
        {"unknown", platform::oper_status::unknown},
        {"notpresent", platform::oper_status::not_present},
        {"down", platform::oper_status::down},
        {"lowerlayerdown", platform::oper_status::lower_layer_down},
        {"testing", platform::oper_status::testing},
        {"dormant", platform::oper_status::dormant},
        {"up", platform::oper_status::up},
    };
    for (const platform::adapter& a : list) {
        const std::string name = text_of(a.name);
        SCOPED_TRACE(name);
        const std::string sys = "/sys/class/net/" + name + "/";
        if (read_first_line(sys + "ifindex") != std::to_string(a.index))
            continue; // /sys shows another network namespace
        EXPECT_EQ(read_first_line(sys + "mtu"), std::to_string(a.mtu));
        const auto state = states.find(read_first_line(sys + "operstate"));
        ASSERT_NE(state, states.end());
        EXPECT_EQ(a.status, state->second);
        std::ostringstream hardware;
        for (std::int32_t i = 0; i < a.hardware_address.size(); ++i) {
            // Room for a colon, two hex digits and the terminator. The colon goes before every
            // byte but the first, so 02 42 becomes "02:42", the form /sys uses.
            char part[4];
            std::snprintf(part, sizeof part, "%s%02x", i == 0 ? "" : ":", a.hardware_address[i]);
            hardware << part;
        }
        EXPECT_EQ(read_first_line(sys + "address"), hardware.str());
        EXPECT_EQ(read_first_line(sys + "type"), std::to_string(a.hardware_type));
    }
}

// Default gateways of the main table, against the kernel's route tables in /proc.
TEST(SocketPlatform, GatewaysAgreeWithTheRouteTables) {
    // A multiset keeps repeats: two default routes through the same gateway on one adapter have to
    // appear twice in both lists.
    std::multiset<std::string> expected;
    {
        std::ifstream in("/proc/net/route");
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name, destination, gateway, flags, refcnt, use, metric, mask;
            fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask;
            // A default route has both destination and mask zero. Checking the destination alone
            // would let in a route that has a zero destination but a narrower mask.
            if (destination != "00000000" || mask != "00000000" ||
                (std::stoul(flags, nullptr, 16) & 0x2) == 0)
                continue;
            in_addr value{};
            value.s_addr = static_cast<in_addr_t>(std::stoul(gateway, nullptr, 16)); // already network order
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &value, text, sizeof text);
            expected.insert(name + " " + text);
        }
    }
    {
        std::ifstream in("/proc/net/ipv6_route");
        std::string destination, destination_length, source, source_length, next_hop, metric, refcnt, use,
            flags, name;
        // This file has no header line, so reading starts with the first route, ten fields to a
        // line.
        while (in >> destination >> destination_length >> source >> source_length >> next_hop >> metric >>
               refcnt >> use >> flags >> name) {
            if (destination != std::string(32, '0') || destination_length != "00" ||
                (std::stoul(flags, nullptr, 16) & 0x2) == 0)
                continue;
            in6_addr value{};
            // The next hop is 32 hex digits, two for each byte: i = 1 takes the digits at 2 and 3.
            // Being plain bytes in order, it involves no byte order question.
            for (int i = 0; i < 16; ++i)
                value.s6_addr[i] =
                    static_cast<std::uint8_t>(std::stoul(next_hop.substr(2 * i, 2), nullptr, 16));
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &value, text, sizeof text);
            expected.insert(name + " " + text);
        }
    }

    platform::adapter_list list;
    ASSERT_EQ(platform::adapters(AF_UNSPEC, platform::adapter_flags::include_gateways, list), 0);
    std::multiset<std::string> got;
    for (const platform::adapter& a : list) {
        for (const sockaddr_storage& gateway : a.gateways) {
            EXPECT_EQ(port_of(gateway), 0);
            got.insert(text_of(a.name) + " " + libc_text(gateway));
            // A link-local address has a meaning only together with an interface, so such a
            // gateway must carry its adapter's index as scope. Without it a connection to the
            // gateway could not choose the link.
            if (gateway.ss_family == AF_INET6 &&
                IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6&>(gateway).sin6_addr)) {
                EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(gateway).sin6_scope_id, a.index);
            }
        }
    }
    EXPECT_EQ(got, expected);

    // One family leaves the other's gateways out.
    ASSERT_EQ(platform::adapters(AF_INET, platform::adapter_flags::include_gateways, list), 0);
    for (const platform::adapter& a : list)
        for (const sockaddr_storage& gateway : a.gateways)
            EXPECT_EQ(gateway.ss_family, AF_INET);
}

} // namespace
