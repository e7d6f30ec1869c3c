#pragma once

// What the RTP socket tests share: a plain loopback UDP peer, a sink that keeps what a socket
// delivered (and on which thread), a session environment with settable values, the lookup of a
// bound socket's descriptor for reading its options, and a scripted backend that records what the
// socket writes (installed through the socket's test seam).

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Rtp_UdpSocket.h"
#include "Rtp_UdpSocketBridge.h"
#include "krel_net_stun.h"
#include "krel_network_address.h"
#include "krel_xml_tree.h"

namespace Rtp::test {

// A backend on no socket: the interfaces it reports are whatever the test gives, every write is kept,
// and the result of the next writes can be scripted. Writes may come from any thread.
class FakeBackend final : public Bridge::IUdpSocket {
public:
    struct Write {
        krel::network::address local;
        krel::network::address remote;
        std::vector<std::uint8_t> data;
    };

    Bridge::OutgoingUdpDataSinkWriteResult outgoingUdpDataSinkWrite(const krel::network::address& local,
                                                                   const krel::network::address& remote,
                                                                   const std::uint8_t* data,
                                                                   std::int32_t size) override {
        std::lock_guard guard(lock);
        writes.push_back({local, remote, std::vector<std::uint8_t>(data, data + size)});
        if (onWrite)
            onWrite(writes.back());
        Bridge::OutgoingUdpDataSinkWriteResult r;
        r.code = result;
        return r;
    }
    State udpSocketGetState() override { return state; }
    void udpSocketSetStateChangedMessage(krel::auto_ptr<krel::message> message) override {
        stateMessage = std::move(message);
    }
    void udpSocketResetStateChangedMessage() override { stateMessage.reset(); }
    void udpSocketGetLocalInterfaces(krel::array<Bridge::LocalInterface>& out) override {
        for (const auto& i : interfaces)
            out.push_back(i);
    }
    void udpSocketStart() override { state = State::Started; }
    void udpSocketSetSuddenLossDetection(bool) override {}

    // The writes since the last call (the fake keeps none of them after).
    std::vector<Write> take() {
        std::lock_guard guard(lock);
        std::vector<Write> out;
        out.swap(writes);
        return out;
    }

    std::mutex lock;
    std::vector<Write> writes;
    std::int32_t result = Bridge::OutgoingUdpDataSinkWriteResult::Written;
    std::function<void(const Write&)> onWrite; // also told of every write (under the lock)
    State state = State::Ready;
    std::vector<Bridge::LocalInterface> interfaces;
    krel::message::holder stateMessage;
};

inline Bridge::LocalInterface localInterface(const krel::network::address& a, const char* name = "eth0") {
    Bridge::LocalInterface i;
    i.localAddress = a;
    i.interfaceName = name;
    i.label = name;
    return i;
}

inline krel::network::address loopback4(std::uint16_t port = 0) {
    krel::network::address a;
    a.ipv4 = 0x7F000001;
    a.port = port;
    return a;
}

inline krel::network::address loopback6(std::uint16_t port = 0) {
    krel::network::address a;
    a.ipv6 = {0, 0, 0, 0, 0, 0, 0, 1};
    a.port = port;
    return a;
}

// A plain UDP socket bound to 127.0.0.1 or ::1 on a port the system picks.
class UdpPeer {
public:
    explicit UdpPeer(bool v6) : UdpPeer(v6 ? loopback6() : loopback4()) {}
    // Bound to the given loopback address and port (0: the system picks).
    explicit UdpPeer(const krel::network::address& at) : _v6(at.ipv4 == 0) {
        _fd = ::socket(_v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage s = sockaddrOf(at);
        _bound = at;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&s), length()) != 0)
            std::abort();
        socklen_t len = sizeof s;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&s), &len);
        _port = ntohs(_v6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
        _bound.port = _port;
    }
    ~UdpPeer() { close(); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    void close() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

    std::uint16_t port() const { return _port; }
    krel::network::address address() const { return _bound; }

    bool sendTo(const krel::network::address& to, const std::vector<std::uint8_t>& data) const {
        const sockaddr_storage s = sockaddrOf(to);
        return ::sendto(_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&s), length()) ==
               static_cast<ssize_t>(data.size());
    }

    // One datagram within the bounded wait; false when none came. `fromPort` gets the sender's port.
    bool receive(std::vector<std::uint8_t>& out, std::uint16_t* fromPort = nullptr, int waitMs = 10'000) const {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1)
            return false;
        std::uint8_t buffer[65536];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return false;
        out.assign(buffer, buffer + n);
        if (fromPort != nullptr)
            *fromPort = ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&from)->sin6_port
                                                        : reinterpret_cast<sockaddr_in*>(&from)->sin_port);
        return true;
    }

    static sockaddr_storage sockaddrOf(const krel::network::address& a) {
        sockaddr_storage s{};
        if (a.ipv4 != 0 || !a.has_ipv6()) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(a.port);
            v4->sin_addr.s_addr = htonl(a.ipv4);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(a.port);
            for (int i = 0; i < 8; ++i) {
                v6->sin6_addr.s6_addr[2 * i] = static_cast<std::uint8_t>(a.ipv6[i] >> 8);
                v6->sin6_addr.s6_addr[2 * i + 1] = static_cast<std::uint8_t>(a.ipv6[i]);
            }
        }
        return s;
    }

private:
    socklen_t length() const { return _v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

    bool _v6;
    krel::network::address _bound;
    int _fd = -1;
    std::uint16_t _port = 0;
};

// The wire form of a STUN message, with FINGERPRINT.
inline std::vector<std::uint8_t> encodeStunMessage(const krel::network::stun::message& m) {
    krel::array<char> out;
    krel::network::stun::encode(m, out, true);
    return std::vector<std::uint8_t>(out.data(), out.data() + out.size());
}

// A Data indication from a TURN server about `peer`, carrying `payload`.
inline std::vector<std::uint8_t> dataIndication(const std::vector<std::uint8_t>& payload, krel::network::address peer) {
    namespace stun = krel::network::stun;
    stun::message m;
    m.message_class = stun::message_class::indication;
    m.method = stun::method::data;
    stun::new_transaction_id(m);
    stun::attribute_ref ref = stun::add_attribute(m.attributes, stun::attribute::xor_peer_address);
    std::int32_t before = m.attributes.size();
    stun::xor_address(peer, m);
    stun::set_address(m.attributes, ref, peer);
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    ref = stun::add_attribute(m.attributes, stun::attribute::data);
    before = m.attributes.size();
    stun::set_bytes(m.attributes, ref,
                    krel::array_const_ref<char>(reinterpret_cast<const char*>(payload.data()),
                                                static_cast<std::int32_t>(payload.size())));
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    return encodeStunMessage(m);
}

// Whether a STUN server started by a test answers a plain Binding request on the IPv4 loopback `port`
// within about five seconds: servers take a moment to bind after their process starts.
inline bool answersStunBinding(std::uint16_t port) {
    UdpPeer probe(false);
    krel::network::stun::message m;
    krel::network::stun::new_transaction_id(m);
    const std::vector<std::uint8_t> request = encodeStunMessage(m);
    for (int i = 0; i < 50; ++i) {
        probe.sendTo(loopback4(port), request);
        std::vector<std::uint8_t> got;
        if (probe.receive(got, nullptr, 100))
            return true;
    }
    return false;
}

// A loopback port on which nothing listens (bound once and released).
inline std::uint16_t closedPort(bool v6) {
    UdpPeer p(v6);
    return p.port();
}

// The descriptor of this process's UDP socket bound to `local` (address and port); -1 when none.
inline int findBoundSocket(const krel::network::address& local) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int found = -1;
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2)
            continue;
        int type = 0;
        socklen_t tl = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM)
            continue;
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0)
            continue;
        const sockaddr_storage want = UdpPeer::sockaddrOf(local);
        if (s.ss_family != want.ss_family)
            continue;
        const bool same = s.ss_family == AF_INET
                              ? std::memcmp(&reinterpret_cast<sockaddr_in*>(&s)->sin_addr,
                                            &reinterpret_cast<const sockaddr_in*>(&want)->sin_addr, 4) == 0 &&
                                    reinterpret_cast<sockaddr_in*>(&s)->sin_port ==
                                        reinterpret_cast<const sockaddr_in*>(&want)->sin_port
                              : std::memcmp(&reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr,
                                            &reinterpret_cast<const sockaddr_in6*>(&want)->sin6_addr, 16) == 0 &&
                                    reinterpret_cast<sockaddr_in6*>(&s)->sin6_port ==
                                        reinterpret_cast<const sockaddr_in6*>(&want)->sin6_port;
        if (same) {
            found = fd;
            break;
        }
    }
    ::closedir(d);
    return found;
}

inline std::string currentThreadName() {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

struct Delivered {
    krel::network::address local;
    bool hasRemote = false;
    krel::network::address remote;
    std::vector<std::uint8_t> data;
    std::string thread;
};

// Keeps every delivery; `closed` set by the test marks deliveries that come too late.
class RecordingSink final : public Bridge::IIncomingUdpDataSink {
public:
    void incomingUdpDataSinkWrite(const krel::network::address& local, const krel::network::address* remote,
                                  const std::uint8_t* data, std::int32_t size) override {
        if (closed.load())
            lateDeliveries.fetch_add(1);
        Delivered d;
        d.local = local;
        d.hasRemote = remote != nullptr;
        if (remote != nullptr)
            d.remote = *remote;
        d.data.assign(data, data + size);
        d.thread = currentThreadName();
        std::lock_guard guard(lock);
        got.push_back(std::move(d));
    }

    std::size_t count() {
        std::lock_guard guard(lock);
        return got.size();
    }
    std::vector<Delivered> snapshot() {
        std::lock_guard guard(lock);
        return got;
    }

    std::mutex lock;
    std::vector<Delivered> got;
    std::atomic<bool> closed{false};
    std::atomic<int> lateDeliveries{0};
};

class FakeEnvironment final : public Private::SocketEnvironment {
public:
    std::int32_t loggedPacketsCount() override { return logged.load(); }
    bool sendJustInCasePrimingPackets() override { return priming.load(); }
    void writeBus(krel::shared_ptr<const krel::xml::tree> node) override {
        std::lock_guard guard(lock);
        bus.emplace_back(node->name.data(), static_cast<std::size_t>(node->name.size()));
    }
    std::uint32_t drawUniform(std::uint32_t max) override { return draw > max ? max : draw; }
    krel::network::nat64_detector* nat64Detector() override { return detector; }

    std::vector<std::string> busNodes() {
        std::lock_guard guard(lock);
        return bus;
    }

    std::atomic<std::int32_t> logged{0};
    std::atomic<bool> priming{false};
    std::uint32_t draw = 0;
    krel::network::nat64_detector* detector = nullptr;
    std::mutex lock;
    std::vector<std::string> bus;
};

inline std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + i);
    return v;
}

} // namespace Rtp::test

namespace Rtp::Private {

// The socket's test seam: what gathering would have learnt for a row, and a scripted backend in
// place of the bound one.
class UdpSocketTestAccess {
public:
    static void setRelayed(UdpSocket& s, std::size_t row, const krel::network::address& relayed) {
        s._rows.at(row).relayedAddress = relayed;
    }
    // Replaces the socket's backend (the socket keeps its state); returns the fake it now owns.
    static test::FakeBackend* useFakeBackend(UdpSocket& s, std::vector<Bridge::LocalInterface> interfaces) {
        s.destroyBackend();
        auto fake = std::make_unique<test::FakeBackend>();
        fake->interfaces = std::move(interfaces);
        test::FakeBackend* raw = fake.get();
        std::unique_lock use(s._backendUse);
        std::lock_guard guard(s._lock);
        s._backend = std::move(fake);
        return raw;
    }
    static std::size_t pendingIcePackets(const UdpSocket& s, std::size_t row) { return s._rows.at(row).pending.size(); }
};

} // namespace Rtp::Private

