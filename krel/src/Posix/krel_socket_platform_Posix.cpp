/*
 * Converts between the library's addresses and the system's socket address structures, lists
 * network adapters and maps errno values to error kinds. adapters() drives the listing: it dumps
 * the links over a netlink socket, attaches unicast addresses from getifaddrs(), optionally
 * attaches gateways from the default routes, and finally classifies each adapter with help from
 * /sys. The links must come first, because addresses and gateways are attached to adapters already
 * in the list. Functions that talk to the system return 0 or an errno value, and the caller's list
 * is filled only when all steps succeed.
 */
#include "Posix/krel_socket_platform_Posix.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <unistd.h>

#include "krel_nat64.h"

namespace krel::posix::network {

// ---- socket addresses ----------------------------------------------------------------------------------

namespace {

// NLMSG_OK with its signed/unsigned comparison spelled out: the remaining length stays signed so that
// NLMSG_NEXT can take it below zero at the end of the buffer.
bool netlink_message_fits(const nlmsghdr* header, int length) noexcept {
    // The lower bound on nlmsg_len also keeps the walk moving: a length of 0 would make NLMSG_NEXT
    // return the same message again. The wide cast keeps a huge unsigned length from turning
    // negative and passing.
    return length >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           static_cast<long long>(header->nlmsg_len) <= length;
}

sockaddr_storage zeroed_storage() noexcept {
    sockaddr_storage storage;
    // Clears every byte, including those a shorter address structure leaves unused, so that
    // add_gateway() can compare two storages with memcmp().
    std::memset(&storage, 0, sizeof storage);
    return storage;
}

krel::network::ipv6_address groups_of(const in6_addr& address) noexcept {
    krel::network::ipv6_address groups{};
    // Network order puts the high byte first: bytes 0x20 and 0x01 give the group 0x2001.
    // address_of() is the exact inverse.
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>((address.s6_addr[2 * i] << 8) | address.s6_addr[2 * i + 1]);
    return groups;
}

in6_addr address_of(const krel::network::ipv6_address& groups) noexcept {
    in6_addr address{};
    for (int i = 0; i < 8; ++i) {
        address.s6_addr[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        address.s6_addr[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return address;
}

sockaddr_storage store(const sockaddr_in& address) noexcept {
    sockaddr_storage storage = zeroed_storage();
    // Copying the bytes rather than casting the pointer respects the aliasing rules; what lies
    // beyond the smaller structure stays zero.
    std::memcpy(&storage, &address, sizeof address);
    return storage;
}

sockaddr_storage store(const sockaddr_in6& address) noexcept {
    sockaddr_storage storage = zeroed_storage();
    std::memcpy(&storage, &address, sizeof address);
    return storage;
}

} // namespace

// An IPv4-mapped IPv6 address comes out as plain IPv4, so one peer looks the same on an IPv4 and a
// dual-stack socket. Other families give a default address, and an IPv6 scope id is not carried
// over.
krel::network::address to_address(const sockaddr_storage& storage) noexcept {
    krel::network::address out;
    if (storage.ss_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, &storage, sizeof in);
        // The library keeps IPv4 addresses as host-order numbers: the bytes 1, 2, 3, 4 become
        // 0x01020304.
        out.ipv4 = ntohl(in.sin_addr.s_addr);
        out.port = ntohs(in.sin_port);
    } else if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, &storage, sizeof in6);
        const krel::network::ipv6_address groups = groups_of(in6.sin6_addr);
        std::uint32_t mapped = 0;
        if (krel::network::extract_ipv4_mapped(mapped, groups))
            out.ipv4 = mapped;
        else
            out.ipv6 = groups;
        out.port = ntohs(in6.sin6_port);
    }
    return out;
}

// Looks at the ipv4 field alone, so an address that holds only IPv6 groups becomes the IPv4
// wildcard.
sockaddr_storage from_ipv4(const krel::network::address& address) noexcept {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(address.port);
    in.sin_addr.s_addr = htonl(address.ipv4);
    return store(in);
}

sockaddr_storage from_ipv6(const krel::network::address& address) noexcept {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(address.port);
    // Groups win over the ipv4 field. With no groups, a nonzero ipv4 is sent in mapped form; when
    // both are zero the result is the IPv6 wildcard, not a mapped zero address.
    const bool no_groups =
        std::all_of(address.ipv6.begin(), address.ipv6.end(), [](std::uint16_t g) { return g == 0; });
    in6.sin6_addr = address_of(no_groups && address.ipv4 != 0 ? krel::network::make_ipv4_mapped(address.ipv4)
                                                              : address.ipv6);
    return store(in6);
}

sockaddr_storage storage_from_ipv6_bytes(const std::uint8_t (&bytes)[16]) noexcept {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    // The bytes are already in network order and are copied without swapping. The port stays 0.
    std::memcpy(in6.sin6_addr.s6_addr, bytes, 16);
    return store(in6);
}

sockaddr_storage storage_from_ipv4_bytes(const std::uint8_t (&bytes)[4]) noexcept {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr.s_addr, bytes, 4);
    return store(in);
}

// The amount copied depends on the family, because the source may be just a sockaddr_in and
// reading a whole sockaddr_storage would run past it. Null and other families give an all-zero
// storage, for which storage_length() returns 0.
sockaddr_storage copy_storage(const sockaddr* address) noexcept {
    sockaddr_storage storage = zeroed_storage();
    if (address == nullptr)
        return storage;
    if (address->sa_family == AF_INET6)
        std::memcpy(&storage, address, sizeof(sockaddr_in6));
    else if (address->sa_family == AF_INET)
        std::memcpy(&storage, address, sizeof(sockaddr_in));
    return storage;
}

socklen_t storage_length(const sockaddr_storage& storage) noexcept {
    if (storage.ss_family == AF_INET)
        return sizeof(sockaddr_in);
    if (storage.ss_family == AF_INET6)
        return sizeof(sockaddr_in6);
    return 0;
}

bool storage_from_text(sockaddr_storage& out, array_const_ref<char> text, std::uint16_t port) noexcept {
    // The longest numeric text is an IPv6 address with an IPv4 tail: 45 characters.
    char terminated[INET6_ADDRSTRLEN + 1];
    if (text.size() >= static_cast<std::int32_t>(sizeof terminated))
        return false;
    // inet_pton() stops at a zero character and would accept a valid address followed by unrelated
    // text, so embedded zeros are refused beforehand.
    if (std::memchr(text.data(), '\0', static_cast<std::size_t>(text.size())) != nullptr)
        return false;
    std::memcpy(terminated, text.data(), static_cast<std::size_t>(text.size()));
    terminated[text.size()] = '\0';

    // IPv4 is tried first, then IPv6; `out` is written only after a successful parse. An empty
    // text, a host name or an address with a "%" scope suffix matches neither.
    sockaddr_in in{};
    if (::inet_pton(AF_INET, terminated, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        out = store(in);
        return true;
    }
    sockaddr_in6 in6{};
    if (::inet_pton(AF_INET6, terminated, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        out = store(in6);
        return true;
    }
    return false;
}

// Writes the address alone, without port or scope. On false `out` has not been changed.
bool append_storage_text(string& out, const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, &storage, sizeof in);
        if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr)
            return false;
    } else if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, &storage, sizeof in6);
        if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr)
            return false;
    } else {
        return false;
    }
    out.append(array_const_ref<char>(text));
    return true;
}

// ---- adapters ----------------------------------------------------------------------------------------

namespace {

// One rtnetlink socket for a series of dump requests.
class route_socket {
public:
    route_socket() noexcept = default;
    // A copy would close the same descriptor a second time.
    route_socket(const route_socket&) = delete;
    route_socket& operator=(const route_socket&) = delete;
    ~route_socket() {
        if (_fd >= 0)
            ::close(_fd);
    }

    // Call once, before the first dump(). After a failed bind() the descriptor stays in _fd and
    // the destructor closes it.
    int open() noexcept {
        _fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (_fd < 0)
            return errno;
        // Leaving nl_pid at zero lets the kernel choose the socket's port id, so several such
        // sockets can exist in one process.
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            return errno;
        return 0;
    }

    // Sends a dump request of `type` with the header `request` and hands each reply message to
    // `on_message` until the dump ends. Returns 0 or an errno value.
    template <class Header, class F> int dump(std::uint16_t type, const Header& request, F&& on_message) {
        // nlmsghdr is 16 bytes, a multiple of netlink's 4-byte alignment, so `body` lies exactly
        // where NLMSG_DATA expects it.
        struct {
            nlmsghdr header;
            Header body;
        } message{};
        message.header.nlmsg_len = NLMSG_LENGTH(sizeof(Header));
        message.header.nlmsg_type = type;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // A fresh number for each request lets the reader below tell its own replies from
        // leftovers of a dump that ended early.
        message.header.nlmsg_seq = ++_sequence;
        message.body = request;

        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        for (;;) {
            if (::sendto(_fd, &message, message.header.nlmsg_len, 0,
                         reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >= 0)
                break;
            if (errno != EINTR)
                return errno;
        }

        for (;;) {
            // The size of the next datagram first, so that none is cut short.
            const ssize_t pending = ::recv(_fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
            if (pending < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            // The buffer grows and is never shrunk, so later datagrams and later dumps reuse it.
            if (_buffer.size() < pending)
                _buffer.resize(static_cast<std::int32_t>(pending));
            sockaddr_nl sender{};
            socklen_t sender_length = sizeof sender;
            const ssize_t received = ::recvfrom(_fd, _buffer.data(), static_cast<std::size_t>(_buffer.size()),
                                                0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
            if (received < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            // Only the kernel answers; anything else on the socket is not ours to read.
            if (sender.nl_pid != 0)
                continue;

            // One datagram can carry several messages and one dump several datagrams. The inner
            // loop walks the messages; the outer one receives until NLMSG_DONE or an error
            // returns.
            int length = static_cast<int>(received);
            for (auto* header = reinterpret_cast<const nlmsghdr*>(_buffer.data()); netlink_message_fits(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_seq != _sequence)
                    continue;
                if (header->nlmsg_type == NLMSG_DONE)
                    return 0;
                if (header->nlmsg_type == NLMSG_ERROR) {
                    // The length is checked before the error field is read, since a shorter
                    // message would not contain it.
                    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                        return EPROTO;
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                    // The kernel sends errno values negated, so -95 is returned as 95. Zero is an
                    // acknowledgement and does not end the dump.
                    if (error->error != 0)
                        return -error->error;
                    continue;
                }
                // The message lies in _buffer and is overwritten by the next receive, so the
                // callback must copy what it wants to keep.
                on_message(header);
            }
        }
    }

private:
    int _fd = -1;
    std::uint32_t _sequence = 0;
    array<unsigned char> _buffer;
};

// Calls on_attribute(type, payload, payload_length) for each attribute of a message body.
template <class F> void for_each_attribute(const rtattr* first, int length, F&& on_attribute) {
    // RTA_OK ends the walk at an attribute that claims more than the remaining length. The mask
    // removes the flag bits that share the type field; with them a nested attribute would match no
    // case.
    for (const rtattr* attribute = first; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
        on_attribute(attribute->rta_type & NLA_TYPE_MASK, RTA_DATA(attribute),
                     static_cast<int>(RTA_PAYLOAD(attribute)));
}

std::uint32_t read_u32(const void* data) noexcept {
    std::uint32_t value;
    // Reads four bytes in host order wherever they lie; callers check the length first.
    std::memcpy(&value, data, sizeof value);
    return value;
}

// The pointer leads into the list and holds until the list itself grows or is reordered. Adding to
// an adapter's own addresses or gateways does not disturb it.
adapter* find_by_index(adapter_list& list, std::uint32_t index) noexcept {
    for (adapter& a : list)
        if (a.index == index)
            return &a;
    return nullptr;
}

adapter* find_by_name(adapter_list& list, array_const_ref<char> name) noexcept {
    for (adapter& a : list)
        if (a.name == name)
            return &a;
    return nullptr;
}

void add_link(adapter_list& list, const nlmsghdr* header) {
    // The length test guarantees a whole ifinfomsg behind the header before its fields are read.
    if (header->nlmsg_type != RTM_NEWLINK || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    adapter a;
    a.index = static_cast<std::uint32_t>(info->ifi_index);
    a.hardware_type = info->ifi_type;
    a.flags = info->ifi_flags;
    for_each_attribute(
        IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(header)), [&a](int type, const void* data, int length) {
            const auto* bytes = static_cast<const char*>(data);
            switch (type) {
            case IFLA_IFNAME:
                // The payload normally includes the terminating zero, which strnlen() leaves out;
                // the bound keeps it inside the attribute if there is none.
                a.name = string(array_const_ref<char>(
                    bytes, static_cast<std::int32_t>(strnlen(bytes, static_cast<std::size_t>(length)))));
                break;
            case IFLA_MTU:
                if (length >= 4)
                    a.mtu = read_u32(data);
                break;
            case IFLA_OPERSTATE:
                // The kernel's states run from 0 to 6. Anything else leaves the default status
                // rather than casting an unknown number into the enumeration.
                if (length >= 1 && static_cast<std::uint8_t>(bytes[0]) <= 6)
                    a.status = static_cast<oper_status>(static_cast<std::uint8_t>(bytes[0]));
                break;
            case IFLA_ADDRESS:
                a.hardware_address = array<std::uint8_t>(
                    array_const_ref<std::uint8_t>(static_cast<const std::uint8_t*>(data), length));
                break;
            default:
                break;
            }
        });
    // Addresses are matched by name later, so a link without one could not receive any and is
    // dropped.
    if (!a.name.empty())
        list.push_back(std::move(a));
}

void add_gateway(adapter_list& list, std::uint32_t index, int family, const void* data, int length) {
    // A route without an output adapter arrives with index 0 and finds no match, as does one whose
    // adapter is not listed; both are skipped.
    adapter* target = find_by_index(list, index);
    if (target == nullptr)
        return;
    sockaddr_storage storage = zeroed_storage();
    if (family == AF_INET && length == 4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, data, 4);
        storage = store(in);
    } else if (family == AF_INET6 && length == 16) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, data, 16);
        // A link-local address is ambiguous without its link, so the adapter's index goes in as
        // the scope. The same address behind two adapters stays distinguishable.
        if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr))
            in6.sin6_scope_id = index;
        storage = store(in6);
    } else {
        return;
    }
    // The same gateway can appear in several routes, for example with different metrics, but is
    // listed once per adapter. Comparing raw bytes works because store() zeroes everything it does
    // not fill.
    for (const sockaddr_storage& known : target->gateways)
        if (std::memcmp(&known, &storage, sizeof storage) == 0)
            return;
    target->gateways.push_back(storage);
}

void add_default_route(adapter_list& list, const nlmsghdr* header) {
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // A destination prefix of length 0 matches every address, which makes this a default route.
    // The type test leaves out routes that discard or reject traffic.
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST)
        return;
    // The header field has just 8 bits; an RTA_TABLE attribute, when there is one, carries the
    // full 32-bit table number and replaces it.
    std::uint32_t table = route->rtm_table;
    std::uint32_t output = 0;
    const void* gateway = nullptr;
    int gateway_length = 0;
    const void* multipath = nullptr;
    int multipath_length = 0;
    for_each_attribute(RTM_RTA(route), static_cast<int>(RTM_PAYLOAD(header)),
                       [&](int type, const void* data, int length) {
                           if (type == RTA_TABLE && length >= 4)
                               table = read_u32(data);
                           else if (type == RTA_OIF && length >= 4)
                               output = read_u32(data);
                           else if (type == RTA_GATEWAY) {
                               gateway = data;
                               gateway_length = length;
                           } else if (type == RTA_MULTIPATH) {
                               multipath = data;
                               multipath_length = length;
                           }
                       });
    // Default routes in other tables apply under policy rules, so their gateways are not counted
    // here. The test waits until the attributes have been read, because RTA_TABLE may change the
    // number.
    if (table != RT_TABLE_MAIN)
        return;
    // Attributes come in no fixed order, so the gateway is added once the output adapter is
    // certain to have been read.
    if (gateway != nullptr)
        add_gateway(list, output, route->rtm_family, gateway, gateway_length);

    // Equal-cost routes list one next hop each, with its own adapter and gateway.
    int remaining = multipath_length;
    for (auto* hop = static_cast<const rtnexthop*>(multipath); hop != nullptr && RTNH_OK(hop, remaining);) {
        // What follows the fixed part of the hop is its attributes. A 16-byte hop has an 8-byte
        // fixed part, leaving 8 bytes: a 4-byte attribute header and one IPv4 gateway.
        const int attributes_length = static_cast<int>(hop->rtnh_len) - static_cast<int>(RTNH_LENGTH(0));
        const auto index = static_cast<std::uint32_t>(hop->rtnh_ifindex);
        for_each_attribute(RTNH_DATA(hop), attributes_length, [&](int type, const void* data, int length) {
            if (type == RTA_GATEWAY)
                add_gateway(list, index, route->rtm_family, data, length);
        });
        // The length is taken from the current hop, so it must be subtracted before `hop` moves
        // on. RTNH_OK has already checked that the hop fits.
        remaining -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
        hop = RTNH_NEXT(hop);
    }
}

std::uint8_t prefix_length_of(const sockaddr* mask) noexcept {
    if (mask == nullptr)
        return 0;
    const std::uint8_t* bytes = nullptr;
    int count = 0;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        count = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
        count = 16;
    }
    // Counting set bits gives the prefix length because a netmask is a run of ones: 255, 255, 240,
    // 0 gives 8 + 8 + 4 = 20. A null mask or another family gives 0, and the largest result, 128,
    // fits the byte.
    int bits = 0;
    for (int i = 0; i < count; ++i)
        bits += __builtin_popcount(bytes[i]);
    return static_cast<std::uint8_t>(bits);
}

int add_addresses(adapter_list& list, int family) {
    ifaddrs* first = nullptr;
    if (::getifaddrs(&first) != 0)
        return errno;
    for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
        // Interfaces without an address are listed with a null ifa_addr, which must be passed over
        // before its family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr)
            continue;
        const int entry_family = entry->ifa_addr->sa_family;
        // getifaddrs() also reports link-level entries for each interface; those details already
        // came from the link dump.
        if (entry_family != AF_INET && entry_family != AF_INET6)
            continue;
        if (family != AF_UNSPEC && family != entry_family)
            continue;
        // IPv4 addresses with a label carry it as the name ("eth0:1").
        array_const_ref<char> name(entry->ifa_name);
        // The full name is tried first, so a link whose own name contains a colon is still found.
        // Only then is the part before the colon used: "eth0:1" goes to "eth0".
        adapter* target = find_by_name(list, name);
        if (target == nullptr) {
            const char* colon = std::strchr(entry->ifa_name, ':');
            if (colon != nullptr)
                target = find_by_name(list, name.sub(0, static_cast<std::int32_t>(colon - entry->ifa_name)));
        }
        if (target == nullptr)
            continue; // appeared after the links were listed
        adapter_address address;
        address.address = copy_storage(entry->ifa_addr);
        address.prefix_length = prefix_length_of(entry->ifa_netmask);
        target->unicast.push_back(address);
    }
    ::freeifaddrs(first);
    return 0;
}

// A kernel interface name is at most 15 bytes without "/"; anything else is not read from /sys.
bool safe_interface_name(const string& name) noexcept {
    // The name becomes one component of a /sys path, so "/", "." and ".." would lead to a
    // different place. IFNAMSIZ is 16 and counts the terminator.
    if (name.empty() || name.size() >= IFNAMSIZ || name == array_const_ref<char>(".") ||
        name == array_const_ref<char>(".."))
        return false;
    return std::find(name.begin(), name.end(), '/') == name.end();
}

// Builds paths such as /sys/class/net/eth0/ifindex. Callers check the name with
// safe_interface_name() first.
string sys_path(const string& name, const char* entry) {
    string path("/sys/class/net/");
    path.append(name.view());
    path.push_back('/');
    path.append(array_const_ref<char>(entry));
    return path;
}

// An entry that is absent, unreadable, empty or not a number gives nothing, so the caller can fall
// back without telling these cases apart.
optional<std::int64_t> read_sys_number(const string& name, const char* entry) {
    const int fd = ::open(sys_path(name, entry).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return optional<std::int64_t>();
    char text[32];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return optional<std::int64_t>();
    std::int64_t value = 0;
    // Works on the exact range read, so no terminator is needed, and stops at the first character
    // that is not a digit: "772\n" gives 772.
    const auto [end, error] = std::from_chars(text, text + n, value);
    if (error != std::errc() || end == text)
        return optional<std::int64_t>();
    return optional<std::int64_t>(value);
}

bool sys_has(const string& name, const char* entry) {
    return ::access(sys_path(name, entry).c_str(), F_OK) == 0;
}

adapter_kind kind_of(std::uint32_t hardware_type, bool wireless) noexcept {
    switch (hardware_type) {
    case ARPHRD_LOOPBACK:
        return adapter_kind::loopback;
    // Wireless adapters usually present themselves as Ethernet, so the hardware type cannot
    // separate the two and the /sys finding decides.
    case ARPHRD_ETHER:
        return wireless ? adapter_kind::wireless : adapter_kind::ethernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return adapter_kind::wireless;
    case ARPHRD_PPP:
        return adapter_kind::ppp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:         // ARPHRD_IP6GRE, which the C library headers lack
    case ARPHRD_NONE: // tun devices and WireGuard
        return adapter_kind::tunnel;
    default:
        return adapter_kind::other;
    }
}

// /sys/class/net shows the network namespace it was mounted in, which need not be ours: its entry is
// believed only when it names the same interface index.
void classify(adapter& a) {
    // Starts from the type reported over netlink, so an adapter whose /sys entry is missing or
    // belongs to another namespace is still classified; it just cannot be recognised as wireless
    // behind an Ethernet type.
    std::uint32_t type = a.hardware_type;
    bool wireless = false;
    if (safe_interface_name(a.name)) {
        const optional<std::int64_t> index = read_sys_number(a.name, "ifindex");
        if (index.has_value() && *index == static_cast<std::int64_t>(a.index)) {
            const optional<std::int64_t> sys_type = read_sys_number(a.name, "type");
            // Hardware types are 16-bit values; a number outside that range is ignored and the
            // netlink type stays.
            if (sys_type.has_value() && *sys_type >= 0 && *sys_type <= 0xFFFF)
                type = static_cast<std::uint32_t>(*sys_type);
            wireless = sys_has(a.name, "wireless") || sys_has(a.name, "phy80211");
        }
    }
    a.kind = kind_of(type, wireless);
}

} // namespace

// The caller's list is emptied at once and filled at the very end, so an error return leaves it
// empty rather than half filled. `family` limits addresses and gateways, not adapters: one without
// a matching address is still listed.
int adapters(int family, std::uint32_t flags, adapter_list& list) {
    list.clear();
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)
        return EAFNOSUPPORT;

    adapter_list found;
    route_socket routes;
    if (const int error = routes.open(); error != 0)
        return error;

    ifinfomsg link_request{};
    link_request.ifi_family = AF_UNSPEC;
    // Must precede the address and route steps, which can only attach to adapters found here.
    if (const int error =
            routes.dump(RTM_GETLINK, link_request, [&](const nlmsghdr* h) { add_link(found, h); });
        error != 0)
        return error;
    // Gives callers a stable order by interface index, whatever order the kernel replied in.
    std::sort(found.begin(), found.end(),
              [](const adapter& a, const adapter& b) { return a.index < b.index; });

    if (const int error = add_addresses(found, family); error != 0)
        return error;

    if ((flags & adapter_flags::include_gateways) != 0) {
        for (const int route_family : {AF_INET, AF_INET6}) {
            // AF_UNSPEC asks for both families in turn over the same socket; a specific family
            // skips the other one.
            if (family != AF_UNSPEC && family != route_family)
                continue;
            rtmsg route_request{};
            route_request.rtm_family = static_cast<unsigned char>(route_family);
            const int error = routes.dump(RTM_GETROUTE, route_request,
                                          [&](const nlmsghdr* h) { add_default_route(found, h); });
            // A kernel without IPv6 has no IPv6 routes to list.
            if (error != 0 && !(route_family == AF_INET6 && error == EAFNOSUPPORT))
                return error;
        }
    }

    for (adapter& a : found)
        classify(a);
    // Reached after every step has succeeded, so the caller sees a complete list.
    list = std::move(found);
    return 0;
}

// ---- dial-up connections and errors ------------------------------------------------------------------

int dialup_connections(array<dialup_connection>& list) {
    // Reports success with no connections, so callers see an empty list rather than an error.
    list.clear();
    return 0;
}

// Codes outside the switch give nothing rather than a general kind, so the caller has to deal with
// the raw errno value itself.
optional<error_kind> socket_error_kind(int code) noexcept {
    switch (code) {
    case EADDRINUSE:
        return optional<error_kind>(error_kind::address_in_use);
    case EADDRNOTAVAIL:
        return optional<error_kind>(error_kind::address_not_available);
    case ENETUNREACH:
        return optional<error_kind>(error_kind::network_unreachable);
    case ECONNRESET:
        return optional<error_kind>(error_kind::connection_reset);
    case ECONNREFUSED:
        return optional<error_kind>(error_kind::cannot_connect);
    case EHOSTUNREACH:
        return optional<error_kind>(error_kind::host_unreachable);
    default:
        return optional<error_kind>();
    }
}

} // namespace krel::posix::network
