#pragma once

// Network paths over real RTP UDP sockets on 127.0.0.1 (the low-latency backend): one end of a call
// with its settings, shared record, socket factory and a packet sink that the socket thread fills,
// and a probe for a block of free loopback ports.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include "Rtp_NetworkUdpSocket.h"
#include "krel_net_low_latency_socket.h"
#include "rtp_network_test_support.h"
#include "rtp_udp_socket_test_support.h"

namespace Rtp::test {

// The first of `count` consecutive loopback UDP ports, the first even, that were all free a moment
// ago (each bound once and released).
inline std::uint16_t freePortBlock(int count) {
    const auto blockFree = [count](std::uint16_t base) {
        bool free = true;
        for (int i = 0; i < count && free; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_storage s = UdpPeer::sockaddrOf(loopback4(static_cast<std::uint16_t>(base + i)));
            free = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof(sockaddr_in)) == 0;
            if (fd >= 0)
                ::close(fd);
        }
        return free;
    };
    // Below the kernel's ephemeral range: a block from that range can be handed to any other test's
    // socket bound to port 0 between this choice and the bind it is chosen for, while a port below it
    // is only taken by a program that asks for it by number.
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range)
        range >> low;
    if (low > 11000 + count) {
        thread_local std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<int> below(10000 / 2, (low - count) / 2 - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto base = static_cast<std::uint16_t>(2 * below(pick));
            if (blockFree(base))
                return base;
        }
    }
    for (std::uint16_t base = 0;;) {
        {
            UdpPeer probe(false);
            base = static_cast<std::uint16_t>(probe.port() & ~1u);
        }
        if (base >= 1024 && base <= 65535 - count && blockFree(base))
            return base;
    }
}

// Accepted packets as the socket thread delivers them.
struct LockedPacketSink final : Rtp::Private::IPacketSink {
    void packetSinkWrite(const Rtp::Private::ReceivedRtpPacket& p) override {
        std::lock_guard<std::mutex> guard(lock);
        inner.packetSinkWrite(p);
    }
    std::size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return inner.got.size();
    }
    std::vector<DeliveredPacket> snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return inner.got;
    }
    std::mutex lock;
    RecordingPacketSink inner;
};

// The real factory, keeping what it was asked and what it made.
class RecordingUdpSocketFactory final : public NetworkSocketFactory {
public:
    template <class... A> explicit RecordingUdpSocketFactory(A&&... a) : real(std::forward<A>(a)...) {}
    std::unique_ptr<NetworkSocket> create(Rtp::Private::SocketKind kind, std::uint16_t port,
                                          Rtp::Bridge::IIncomingUdpDataSink& sink, Result& result) override {
        auto made = real.create(kind, port, sink, result);
        attempts.push_back({port, result});
        if (made)
            (kind == Rtp::Private::SocketKind::AudioRtp || kind == Rtp::Private::SocketKind::VideoRtp ? data
                                                                                                      : control) =
                static_cast<Rtp::Private::NetworkUdpSocket*>(made.get());
        return made;
    }
    struct Attempt {
        std::uint16_t port;
        Result result;
    };
    Rtp::Private::NetworkUdpSocketFactory real;
    std::vector<Attempt> attempts;
    Rtp::Private::NetworkUdpSocket* data = nullptr;
    Rtp::Private::NetworkUdpSocket* control = nullptr;
};

// One end over the loopback interface. Ports come from [minimum, minimum + 5]; `draws` are the port
// draws in order (0: the pair at minimum, 2: the pair at minimum + 2), and after them always 0.
struct SocketPathEnd {
    SocketPathEnd(const char* label, std::uint32_t ssrc, krel::shared_ptr<Rtp::Settings> s,
                  krel::network::low_latency::communicator& communicator, std::deque<std::uint32_t> draws = {},
                  krel::network::address interfaceAddress = loopback4())
        : settings(std::move(s)), interfaces{loopbackInterface(interfaceAddress)},
          factory(environment, communicator, noPriming, krel::array_const_ref<krel::network::network_interface>(
                                                            interfaces.data(), static_cast<std::int32_t>(interfaces.size())),
                  krel::string_ref(label)),
          draws(std::move(draws)) {
        shared.ssrc = ssrc;
        shared.sequenceCounter = shared.initialSequence = ssrc & 0x7FFF;
        shared.payloadType = 0;
        Network::Options o;
        o.settings = settings;
        o.label = krel::string(label);
        o.drawUniform = krel::callback<std::uint32_t(std::uint32_t)>([this](std::uint32_t) {
            if (this->draws.empty())
                return std::uint32_t{0};
            const std::uint32_t r = this->draws.front();
            this->draws.pop_front();
            return r;
        });
        network = std::make_unique<Network>(std::move(o), shared, sink, factory);
    }

    static krel::network::network_interface loopbackInterface(const krel::network::address& at) {
        krel::network::network_interface lo;
        lo.name = "lo";
        lo.address = at;
        lo.kind = krel::network::interface_kind::loopback;
        return lo;
    }

    // The addresses the two sockets are bound to.
    krel::network::address rtp() const { return loopback4(factory.data->socket().rowAddresses(0).local.port); }
    krel::network::address rtcp() const { return loopback4(factory.control->socket().rowAddresses(0).local.port); }

    krel::shared_ptr<Rtp::Settings> settings;
    const krel::network::address noPriming[2] = {};
    std::vector<krel::network::network_interface> interfaces;
    FakeEnvironment environment;
    RecordingUdpSocketFactory factory;
    std::deque<std::uint32_t> draws;
    NetworkShared shared;
    LockedPacketSink sink;
    std::unique_ptr<Network> network;
};

// Settings whose port range starts at `minimum` and holds two pairs.
inline krel::shared_ptr<Rtp::Settings> socketPathSettings(std::uint16_t minimum) {
    auto s = defaultNetworkSettings();
    s->RtpPortRange.Start = minimum;
    s->RtpPortRange.End = static_cast<std::uint16_t>(minimum + 5);
    return s;
}

} // namespace Rtp::test
