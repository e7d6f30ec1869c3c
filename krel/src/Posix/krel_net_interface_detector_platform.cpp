/*
 * Lists the machine's interfaces, finds the local address the system would use toward a
 * destination, and tells the owner when links, addresses or routes change. Notices flow from the
 * kernel's netlink socket through the monitor thread, which parses and logs them, to a message on
 * the owner's context, which drops the kept list and restarts a settling delay. The kept list is
 * valid only beside the monitor's wake count, so both are stored together and dropped when
 * monitoring is switched. The owner and the monitor thread share the watch object, whose changing
 * counters are atomic; the rest of the detector's state belongs to the owner's thread.
 */
#include "Posix/krel_net_interface_detector_platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Posix/krel_socket_platform_Posix.h"
#include "krel_incident.h"
#include "krel_thread.h"

namespace krel::posix::network {

namespace kn = krel::network;

namespace {

// The fixed probe destinations when the caller names none: a public resolver's IPv4 and IPv6
// addresses. Connecting a UDP socket only picks the route; nothing is sent to them.
constexpr std::uint32_t probe_ipv4 = 0x09090909; // 9.9.9.9
constexpr kn::ipv6_address probe_ipv6 = {0x2620, 0x00fe, 0, 0, 0, 0, 0, 0x00fe};
// Used when the caller's destination has port 0. No datagram is sent, so the number only completes
// the address given to connect().
constexpr std::uint16_t default_probe_port = 5060;

// Copies instead of casting, so the attribute payload needs neither the alignment nor the type of
// a 32-bit integer.
std::uint32_t read_u32(const void* data) noexcept {
    std::uint32_t value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// An address attribute of `family` (4 or 16 bytes); anything else gives the empty address.
kn::address address_from_attribute(int family, const void* data, int length) {
    sockaddr_storage storage{};
    if (family == AF_INET && length == 4) {
        std::uint8_t bytes[4];
        std::memcpy(bytes, data, 4);
        storage = storage_from_ipv4_bytes(bytes);
    } else if (family == AF_INET6 && length == 16) {
        std::uint8_t bytes[16];
        std::memcpy(bytes, data, 16);
        storage = storage_from_ipv6_bytes(bytes);
    } else {
        return kn::address();
    }
    return to_address(storage);
}

// Walks a list of attributes and hands each one's type, payload and payload length to the
// callback. The type is masked because the kernel keeps flags in its top bits. RTA_NEXT subtracts
// the padded size, so a final attribute of 5 bytes takes 8 off the length and leaves -3, which
// still counts as a proper end. A remainder of 4 bytes or more that RTA_OK refuses makes the
// result false, though the callback has already seen the attributes before it.
template <class F> bool for_each_attribute(const rtattr* first, int length, F&& on_attribute) {
    const rtattr* attribute = first;
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
        on_attribute(attribute->rta_type & NLA_TYPE_MASK, RTA_DATA(attribute), static_cast<int>(RTA_PAYLOAD(attribute)));
    // Padding shorter than an attribute header may end the list; anything longer is malformed.
    return length < static_cast<int>(sizeof(rtattr));
}

// RTM_NEWLINK deliberately lands in the default: the kernel sends it for a state change of an
// existing link as well as for a new one, so it cannot be called an addition.
netlink_notice::change change_of(std::uint16_t type) noexcept {
    switch (type) {
    case RTM_NEWADDR:
    case RTM_NEWROUTE:
        return netlink_notice::change::addition;
    case RTM_DELLINK:
    case RTM_DELADDR:
    case RTM_DELROUTE:
        return netlink_notice::change::deletion;
    default:
        return netlink_notice::change::parameter_change;
    }
}

// One message; false when its body or attributes are malformed.
bool parse_message(const nlmsghdr* header, array<netlink_notice>& out) {
    netlink_notice notice;
    notice.what = change_of(header->nlmsg_type);
    switch (header->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        // nlmsg_len counts the header too: 16 bytes of header and 16 of ifinfomsg make 32 the
        // least that may be read. The same test guards the casts in the address and route cases
        // below, with their own body sizes.
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return false;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
        notice.about = netlink_notice::subject::link;
        notice.family = info->ifi_family;
        notice.index = static_cast<std::uint32_t>(info->ifi_index);
        // Nothing in a link's attributes is used; the walk with an empty callback only checks that
        // the list is well formed, so links are held to the same rule as addresses and routes.
        if (!for_each_attribute(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(header)), [](int, const void*, int) {}))
            return false;
        break;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return false;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
        notice.about = netlink_notice::subject::address;
        notice.family = info->ifa_family;
        notice.index = info->ifa_index;
        notice.prefix_length = info->ifa_prefixlen;
        kn::address local;
        kn::address peer;
        // Both attributes are collected before either is chosen, so the result does not depend on
        // their order in the message. A payload whose size does not suit the family leaves the
        // empty address.
        const bool ok = for_each_attribute(IFA_RTA(info), static_cast<int>(IFA_PAYLOAD(header)),
                                           [&](int type, const void* data, int length) {
                                               if (type == IFA_LOCAL)
                                                   local = address_from_attribute(info->ifa_family, data, length);
                                               else if (type == IFA_ADDRESS)
                                                   peer = address_from_attribute(info->ifa_family, data, length);
                                           });
        if (!ok)
            return false;
        // IFA_LOCAL is the interface's own address on point-to-point links; elsewhere only
        // IFA_ADDRESS comes.
        notice.address = local.ipv4 != 0 || local.has_ipv6() ? local : peer;
        break;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return false;
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
        notice.about = netlink_notice::subject::route;
        notice.family = route->rtm_family;
        notice.prefix_length = route->rtm_dst_len;
        // Attributes that are absent leave the notice's defaults. A default route, for instance,
        // carries no destination, so it keeps an empty address with prefix length 0, and an
        // on-link route keeps an empty next hop.
        const bool ok = for_each_attribute(RTM_RTA(route), static_cast<int>(RTM_PAYLOAD(header)),
                                           [&](int type, const void* data, int length) {
                                               if (type == RTA_DST)
                                                   notice.address = address_from_attribute(route->rtm_family, data, length);
                                               else if (type == RTA_GATEWAY)
                                                   notice.next_hop = address_from_attribute(route->rtm_family, data, length);
                                               else if (type == RTA_OIF && length >= 4)
                                                   notice.index = read_u32(data);
                                           });
        if (!ok)
            return false;
        break;
    }
    default:
        // Other message types add no notice but still count as well formed, so the caller goes on
        // to the next message in the datagram.
        return true;
    }
    // Reached only after the whole attribute list was accepted, so a malformed message leaves no
    // half-filled notice in the output.
    out.push_back(std::move(notice));
    return true;
}

void append_prefix(string& out, const kn::address& address, std::int32_t length) {
    address.append_to(out);
    format(out, "/%{}", length);
}

// Runs on the monitor thread. It leaves before building any text when the log gives no record,
// which keeps bursts of route changes cheap.
void log_notice(const netlink_notice& notice) {
    auto s = incident::log_debug(KREL_LOCATION);
    if (!s)
        return;
    switch (notice.about) {
    case netlink_notice::subject::link:
        s.message("krel::network::interface_detector::ip_interface_changed");
        s.add_field("Notification Type", notice_change_text(notice.what));
        s.add_field("Address Family", notice.family);
        s.add_field("Interface Index", notice.index);
        break;
    case netlink_notice::subject::route: {
        s.message("krel::network::interface_detector::route_changed");
        s.add_field("Notification Type", notice_change_text(notice.what));
        string prefix;
        append_prefix(prefix, notice.address, notice.prefix_length);
        s.add_field("Destination Prefix", prefix.view());
        string hop;
        notice.next_hop.append_to(hop);
        s.add_field("Next Hop", hop.view());
        s.add_field("Interface Index", notice.index);
        break;
    }
    case netlink_notice::subject::address: {
        s.message("krel::network::interface_detector::unicast_ip_address_changed");
        s.add_field("Notification Type", notice_change_text(notice.what));
        string text;
        notice.address.append_to(text);
        s.add_field("Address", text.view());
        s.add_field("Interface Index", notice.index);
        break;
    }
    }
}

// The order of the tests decides: a loopback, wireless or ethernet link keeps its kind whatever
// its flags say. The point-to-point test comes before the tunnel test, so a tunnel link with
// IFF_POINTOPOINT is reported as vpn and only one without it as tunnel.
kn::interface_kind kind_of(const adapter& a) noexcept {
    switch (a.kind) {
    case adapter_kind::loopback:
        return kn::interface_kind::loopback;
    case adapter_kind::wireless:
        return kn::interface_kind::wifi;
    case adapter_kind::ethernet:
        return kn::interface_kind::cable;
    default:
        break;
    }
    if (a.kind == adapter_kind::ppp || (a.flags & IFF_POINTOPOINT) != 0)
        return kn::interface_kind::vpn;
    if (a.kind == adapter_kind::tunnel)
        return kn::interface_kind::tunnel;
    return kn::interface_kind::unspecified;
}

// A loopback link and virtual links without a carrier of their own (dummy) report an unknown
// operational state while they work: they count as up when administratively up and running.
bool is_up(const adapter& a) noexcept {
    if (a.status == oper_status::up)
        return true;
    return a.status == oper_status::unknown && (a.flags & IFF_UP) != 0 && (a.flags & IFF_RUNNING) != 0;
}

bool is_loopback_address(const kn::address& value) noexcept {
    constexpr kn::ipv6_address loopback = {0, 0, 0, 0, 0, 0, 0, 1};
    return (value.ipv4 >> 24) == 127 || value.ipv6 == loopback;
}

// Owns one descriptor for a scope, so that each early return of the address probe closes its
// socket. A negative value means there is nothing to close; copying is deleted because two owners
// would close the same number twice.
class fd_guard {
public:
    explicit fd_guard(int fd) noexcept : _fd(fd) {}
    ~fd_guard() {
        if (_fd >= 0)
            ::close(_fd);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const noexcept { return _fd; }

private:
    int _fd;
};

// Takes the error as a value, so the caller reads errno before the log calls here can overwrite
// it.
void log_probe_failure(const char* text, const kn::address& destination, int error) {
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::interface_detector::get_local_address_from_socket");
        s.message(text);
        string remote;
        destination.append_to(remote);
        s.add_field("Remote Address", remote.view());
        s.add_system_error_field("Error", error);
    }
}

} // namespace

bool parse_netlink_notices(array_const_ref<std::uint8_t> bytes, array<netlink_notice>& out) {
    // An aligned copy: the macros below read the headers in place.
    const auto size = static_cast<std::size_t>(static_cast<std::uint32_t>(std::max(bytes.size(), 0)));
    // Words of 32 bits give the alignment netlink headers need, and the division rounds up: 18
    // bytes take 5 words, or 20 bytes. The padding is zero, and length below still holds the true
    // size, so the padding is never accepted as part of a message.
    std::vector<std::uint32_t> aligned((size + 3) / 4);
    if (size != 0)
        std::memcpy(aligned.data(), bytes.data(), size);
    int length = bytes.size();
    const auto* header = reinterpret_cast<const nlmsghdr*>(aligned.data());
    // NLMSG_OK, with the length compared unsigned.
    const auto message_ok = [](const nlmsghdr* h, int left) {
        // The remaining length is tested before the header is touched. That matters for an empty
        // buffer and after the last message, when the pointer may already stand at or past the
        // end.
        return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
               h->nlmsg_len <= static_cast<std::uint32_t>(left);
    };
    for (; message_ok(header, length); header = NLMSG_NEXT(header, length)) {
        // NLMSG_DONE closes a multipart answer; whatever follows it in the buffer is not read.
        if (header->nlmsg_type == NLMSG_DONE)
            return true;
        if (!parse_message(header, out))
            return false;
    }
    // NLMSG_NEXT subtracts the length rounded up to 4, so a last message of 33 bytes without its
    // padding leaves -3, and that is a complete read. A positive remainder means bytes that do not
    // form a whole message.
    return length <= 0;
}

array_const_ref<char> notice_change_text(netlink_notice::change what) noexcept {
    switch (what) {
    case netlink_notice::change::parameter_change:
        return "Parameter Change";
    case netlink_notice::change::addition:
        return "Addition";
    case netlink_notice::change::deletion:
        return "Deletion";
    }
    // Reached only by a value outside the enumerators; the text makes it stand out in a log.
    return "!!!";
}

// ---- the monitor thread ----------------------------------------------------------------------------

// What the monitor thread reads and writes lives apart from the monitor and is shared with the
// thread: a monitor let go on its own thread (see krel::thread::join_or_let_go) leaves the thread its
// sockets and counters until it has seen the wake-up and ended; the last of the two closes them.
class interface_detector::monitor {
public:
    // Takes the two sockets once its thread runs; a construction that throws leaves them open.
    monitor(int socket_fd, int wake_fd, shared_ptr<message::dispatcher::multi_thread_context> context,
            weak_ptr<interface_detector*> target)
        : _watch(std::make_shared<watch>(socket_fd, wake_fd, std::move(context), std::move(target))),
          _thread([watched = _watch] { watched->run(); }) {
        // Set only after the thread has started. If starting it throws, the flag is still false,
        // the watch leaves both descriptors open, and the caller's catch block closes them once.
        _watch->owns_sockets = true;
    }

    // The write makes the eventfd readable, which ends the thread's poll. The thread never reads
    // the eventfd, so the signal stays up: a thread busy in drain() finds it at its next poll. The
    // write is repeated when a signal interrupts it, since a lost wake-up would leave the join
    // waiting.
    ~monitor() {
        const std::uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(_watch->wake, &one, sizeof one);
        } while (written < 0 && errno == EINTR);
        krel::thread::join_or_let_go(_thread);
    }

    // A NETLINK_ROUTE socket bound to the change groups, or -1 with errno set.
    static int open_socket() noexcept {
        // Non-blocking is essential, because drain() reads until the socket has nothing left. On a
        // blocking socket that last read would hold the thread where the wake descriptor cannot
        // reach it.
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0)
            return -1;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            // close() may change errno, which the caller reads to log why the bind failed.
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }

    // Whether the thread still watches.
    bool running() const noexcept { return _watch->running.load(std::memory_order_acquire); }
    // How often the thread woke to read notices. It counts before it reads, so that a notice is
    // always either still waiting in the socket (pending) or counted.
    std::uint64_t wakes() const noexcept { return _watch->wakes.load(std::memory_order_seq_cst); }
    // Whether notices wait in the socket, not yet read by the thread.
    bool pending() const noexcept {
        pollfd fd{_watch->socket, POLLIN, 0};
        // A timeout of 0 makes this a mere look. A failed poll (-1) also counts as pending, so in
        // doubt the detector lists the interfaces again instead of returning the kept list.
        return ::poll(&fd, 1, 0) != 0;
    }

private:
    struct watch {
        watch(int socket_fd, int wake_fd, shared_ptr<message::dispatcher::multi_thread_context> owner,
              weak_ptr<interface_detector*> detector)
            : socket(socket_fd), wake(wake_fd), context(std::move(owner)), target(std::move(detector)) {}
        // Runs when the last of the monitor and its thread lets go, so neither descriptor can be
        // closed, and its number reused, while the other side still polls or writes to it.
        ~watch() {
            if (!owns_sockets)
                return;
            ::close(socket);
            ::close(wake);
        }
        watch(const watch&) = delete;
        watch& operator=(const watch&) = delete;

        // However the loop ends, by the wake-up or by a failed poll, running turns false, and from
        // then on do_get_all_interfaces no longer answers from the kept list.
        void run() {
            loop();
            running.store(false, std::memory_order_release);
        }

        void loop() {
            std::vector<std::uint8_t> buffer(65536);
            for (;;) {
                pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
                const int ready = ::poll(fds, 2, -1);
                if (ready < 0) {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                // The stop signal is tested before the notices, so a steady stream of changes
                // cannot delay the monitor's end by more than one drain.
                if ((fds[1].revents & POLLIN) != 0)
                    return;
                // POLLERR must lead to a read as well: an overflowed netlink queue shows up as a
                // socket error, and recvmsg both reports and clears it. Otherwise poll would
                // return at once again and again.
                if ((fds[0].revents & (POLLIN | POLLERR)) != 0) {
                    wakes.fetch_add(1, std::memory_order_seq_cst);
                    drain(buffer);
                }
            }
        }

        // Empties the socket and then posts at most one message, however many datagrams were read.
        // An empty queue (EAGAIN) ends the loop like other errors; anything still queued makes the
        // next poll return at once.
        void drain(std::vector<std::uint8_t>& buffer) {
            bool changed = false;
            for (;;) {
                sockaddr_nl sender{};
                iovec io{buffer.data(), buffer.size()};
                msghdr header{};
                header.msg_name = &sender;
                header.msg_namelen = sizeof sender;
                header.msg_iov = &io;
                header.msg_iovlen = 1;
                // MSG_TRUNC as an input flag makes the result the datagram's real length, even
                // when that exceeds the buffer.
                const ssize_t n = ::recvmsg(socket, &header, MSG_TRUNC);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    // ENOBUFS: the kernel dropped notices it could not queue; something changed.
                    if (errno == ENOBUFS)
                        changed = true;
                    break;
                }
                // Only the kernel speaks on these groups; a datagram from a user-space sender is ignored.
                if (header.msg_namelen < sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0)
                    continue;
                const auto received = static_cast<std::size_t>(n);
                // A datagram of 70000 bytes fills the 65536-byte buffer and reports 70000. Only
                // the 65536 stored bytes are parsed, and the cut alone counts as a change, since
                // the lost part may have held notices.
                const bool truncated = received > buffer.size() || (header.msg_flags & MSG_TRUNC) != 0;
                array<netlink_notice> notices;
                parse_netlink_notices(array_const_ref<std::uint8_t>(
                                          buffer.data(), static_cast<std::int32_t>(std::min(received, buffer.size()))),
                                      notices);
                for (const netlink_notice& notice : notices)
                    log_notice(notice);
                // Only the notices and the cut matter here, not the parser's result: notices read
                // before a malformed message still count, while a datagram with only skipped
                // message types causes no post.
                if (!notices.empty() || truncated)
                    changed = true;
            }
            // The detector's state is not touched from this thread; the message carries the work
            // to the owner's context. The lambda gets the detector through the handle behind
            // target and does not capture a pointer of its own.
            if (changed)
                context->post(make_guarded_message(target.lock(), [](interface_detector*& detector) {
                    detector->changed_on_owner_thread();
                }));
        }

        // The descriptors never change after construction, so both threads read them without a
        // lock; running and wakes do change, and are atomic for that reason.
        const int socket;
        const int wake;
        const shared_ptr<message::dispatcher::multi_thread_context> context;
        const weak_ptr<interface_detector*> target;
        // Starts true, not when the thread first runs, so the detector may keep a list straight
        // away; notices that come before the first poll wait in the socket.
        std::atomic<bool> running{true};
        std::atomic<std::uint64_t> wakes{0};
        // Set by the monitor's construction, read by the last owner's destruction.
        bool owns_sockets = false;
    };

    // Declared before the thread, because members are built in this order and the thread's lambda
    // copies this pointer.
    const std::shared_ptr<watch> _watch;
    std::thread _thread;
};

// ---- the detector ------------------------------------------------------------------------------------

interface_detector::interface_detector(shared_ptr<message::dispatcher> owner)
    : _changed(owner), _settling(owner), _self(make_shared<interface_detector*>(this)) {}

// The monitor goes first, so that its thread is told to stop before the handle it posts through is
// dropped. The delayed message from changed_on_owner_thread captures this directly, so it must be
// cancelled before the object is gone.
interface_detector::~interface_detector() {
    _monitor.reset();
    _self = shared_ptr<interface_detector*>();
    _settling.cancel_all();
    _changed.reset();
}

void interface_detector::do_get_all_interfaces(kn::interface_snapshot& out) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Every call's media set-up asks. While the monitor watches, the list only changes with a notice,
    // and a notice the kernel queued is seen here at once (waiting in the socket, or counted by the
    // thread), not only once the thread's message arrives: a caller told of a change another way
    // reads the new list.
    const bool watched = _monitor.get() != nullptr && _monitor->running();
    if (watched && _snapshot && _snapshot_wakes == _monitor->wakes() && !_monitor->pending()) {
        out = *_snapshot;
        return;
    }
    // The count is read before the adapters. If 7 is read here and the thread wakes during the
    // listing, the count becomes 8 while 7 is stored, and the next call lists again. Read
    // afterwards, the 8 would hide that the list may predate the change.
    const std::uint64_t wakes = watched ? _monitor->wakes() : 0;
    out.clear();
    adapter_list list;
    // On a failure the output stays empty and nothing is kept, so the next call does not mistake
    // the empty list for a valid answer.
    if (adapters(AF_UNSPEC, adapter_flags::none, list) != 0)
        return;
    for (const adapter& a : list) {
        const kn::interface_kind kind = kind_of(a);
        std::uint32_t flags = 0;
        if (is_up(a))
            flags |= kn::interface_flags::up;
        // Follows the kind, not the raw flag: a ppp link gets it even without IFF_POINTOPOINT, and
        // an ethernet link with that flag does not.
        if (kind == kn::interface_kind::vpn)
            flags |= kn::interface_flags::point_to_point;
        if ((a.flags & IFF_MULTICAST) != 0)
            flags |= kn::interface_flags::multicast;
        // One record per address: an adapter with two addresses gives two records with the same
        // name, kind and adapter flags, and one without addresses does not appear at all.
        for (const adapter_address& unicast : a.unicast) {
            kn::network_interface record;
            record.name = stable_array<char>(a.name);
            record.address = to_address(unicast.address);
            record.address.port = 0;
            record.prefix_length = unicast.prefix_length;
            record.kind = kind;
            record.flags = flags & ~kn::interface_flags::loopback;
            if (kind == kn::interface_kind::loopback || is_loopback_address(record.address))
                record.flags |= kn::interface_flags::loopback;
            out.push_back(std::move(record));
        }
    }
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::interface_detector::do_get_all_interfaces");
        string text;
        kn::append_snapshot_text(out, text);
        s.add_field("Discovered Interfaces", text.view());
    }
    // Without a running monitor nothing would ever invalidate the list, so it is not kept and each
    // call reads the system anew.
    if (watched) {
        _snapshot = out;
        _snapshot_wakes = wakes;
    }
}

kn::address interface_detector::get_local_address_for(const kn::address& destination) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const kn::address copy = destination;
    return get_local_address_from_socket(copy);
}

// Connecting a UDP socket makes the system choose a route and with it a source address, which
// getsockname then reads back. One IPv6 socket serves both families. Each failure is logged and
// gives the empty address.
kn::address interface_detector::get_local_address_from_socket(const kn::address& destination) {
    kn::address target = destination;
    if (target.port == 0)
        target.port = default_probe_port;
    // True when the caller named no address. Only then may the probe fall back from the IPv4
    // destination to the IPv6 one; for a named destination another route would be the wrong
    // answer.
    const bool fixed = target.ipv4 == 0 && !target.has_ipv6();
    if (fixed)
        target.ipv4 = probe_ipv4;

    fd_guard socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (socket.get() < 0) {
        log_probe_failure("\nFailed to create UDP socket.", target, errno);
        return kn::address();
    }
    // With IPV6_V6ONLY off, the IPv6 socket accepts IPv4-mapped destinations. The result is
    // ignored because a socket that stays IPv6-only shows itself as a failed connect below.
    const int off = 0;
    (void)::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);

    // IPv4 destinations go as IPv4-mapped addresses (from_ipv6 maps an IPv4-only address).
    kn::address attempt = target;
    // A destination with both forms is probed by its IPv6 form alone.
    if (attempt.has_ipv6() && attempt.ipv4 != 0)
        attempt.ipv4 = 0;
    sockaddr_storage remote = from_ipv6(attempt);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), storage_length(remote)) != 0) {
        const int error = errno;
        if (!fixed) {
            log_probe_failure("\nFailed to connect UDP socket.", target, error);
            return kn::address();
        }
        // The second try reuses the socket, which is allowed for UDP after a failed connect. It
        // helps on a host that has only an IPv6 route.
        kn::address second;
        second.ipv6 = probe_ipv6;
        second.port = target.port;
        remote = from_ipv6(second);
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), storage_length(remote)) != 0) {
            log_probe_failure("\nFailed to connect UDP socket.", second, errno);
            return kn::address();
        }
    }
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
        log_probe_failure("\nFailed to obtain UDP socket local address.", target, errno);
        return kn::address();
    }
    return to_address(local);
}

bool interface_detector::is_monitoring_network_parameters() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _monitor.get() != nullptr;
}

void interface_detector::do_enable_notify_network_parameters_changed(bool enable) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Dropped whichever way the switch goes: a new monitor counts its wakes from 0, so a number
    // stored under an earlier one could match by chance and revive an old list.
    _snapshot.reset();
    if (enable && _monitor.get() == nullptr) {
        const int socket_fd = monitor::open_socket();
        // Each errno is saved right after its call, since the later eventfd, close and log calls
        // may overwrite it. The eventfd is not created when there is no socket.
        const int socket_error = socket_fd < 0 ? errno : 0;
        const int wake_fd = socket_fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        const int wake_error = wake_fd < 0 ? errno : 0;
        // On a failure _monitor stays empty, so is_monitoring_network_parameters answers false and
        // a later enable tries again.
        if (socket_fd < 0 || wake_fd < 0) {
            if (socket_fd >= 0)
                ::close(socket_fd);
            if (auto s = incident::log_error(KREL_LOCATION)) {
                s.message("krel::network::interface_detector::do_enable_notify_network_parameters_changed");
                s.message(socket_fd < 0 ? "\nNETLINK_ROUTE socket failed." : "\neventfd() failed.");
                s.add_system_error_field("Error Code", socket_fd < 0 ? socket_error : wake_error);
            }
        } else {
            // Until the monitor is fully built the descriptors belong to this method, so the catch
            // block closes them. The exception ends here, and the caller learns the outcome from
            // is_monitoring_network_parameters.
            try {
                _monitor = auto_ptr<monitor>(new monitor(socket_fd, wake_fd, _settling.owner_context(), _self));
            } catch (...) {
                ::close(socket_fd);
                ::close(wake_fd);
                if (auto s = incident::log_error(KREL_LOCATION)) {
                    s.message("krel::network::interface_detector::do_enable_notify_network_parameters_changed");
                    s.message("\nThe monitor thread could not start.");
                }
            }
        }
    } else if (!enable && _monitor.get() != nullptr) {
        _monitor.reset();
    }
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::network::interface_detector::do_enable_notify_network_parameters_changed");
        // Taken from the monitor itself, so the log can show Enable as Yes beside monitoring as No
        // when the start failed. One socket carries all three kinds of notice, hence one value for
        // three fields.
        const char* monitoring = _monitor.get() != nullptr ? "Yes" : "No";
        s.add_field("Enable", enable ? "Yes" : "No");
        s.add_field("Monitoring Ip Interface Changes", monitoring);
        s.add_field("Monitoring Route Changes", monitoring);
        s.add_field("Monitoring Unicast Ip Address Changes", monitoring);
    }
}

// A null message is accepted: it skips the stamp and replaces the earlier message like any other.
void interface_detector::set_network_parameters_changed_message(auto_ptr<message> m) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (m.get() != nullptr)
        m->stamp_origin(KREL_LOCATION);
    _changed = std::move(m);
}

void interface_detector::reset_network_parameters_changed_message() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _changed.reset();
}

// The kept list goes at once, without waiting for the delay, so a caller that asks during the
// settling time is not given it.
void interface_detector::changed_on_owner_thread() {
    _snapshot.reset();
    // A burst of notices from one change yields one notice after the last of them.
    _settling.cancel_all();
    // Each call replaces the pending message, so the delay counts from the latest one: calls at 0,
    // 100 and 200 ms lead to a single settled() at about 450 ms. Changes that keep coming less
    // than 250 ms apart keep postponing it.
    _settling.post_delayed(make_message([this] { settled(); }), settling_delay_ms);
}

// Posts the message the owner supplied, with no details of what changed; the owner has to ask for
// the new list itself.
void interface_detector::settled() {
    _changed.post();
}

} // namespace krel::posix::network
