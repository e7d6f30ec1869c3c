/*
 * Runs two RTP paths against each other in one process, with no real network and no passing time.
 * A PathEnd builds a Network over a MemorySocketFactory; the sockets go to the caller of create()
 * as owner, while the factory keeps raw pointers so a test can reach them. Datagrams a path sends
 * wait in MemorySocket::sent until LinkedPaths::carry() pushes them through the other end's
 * receive() into the sink that socket was created with. Media packets the path delivers end up in
 * RecordingPacketSink. The sockets must exist before parametersFor() or carry() is called, because
 * both go through the factory's pointers.
 */
#pragma once

// What the network-path tests and the receive fuzz target share: memory sockets behind the path's
// socket seam (what a path sends is recorded and, when the sockets are linked, handed to the peer
// path's sockets as received), a fake clock, a recording packet sink, SDES key material for both ends,
// and a test peer that reads the path's private state.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Rtp_Network.h"
#include "srtp_test_peer.h"

namespace Rtp::Private {

// Access to the private members depends on Network naming this struct as a friend, so its name and
// namespace have to stay as Network declares them.
struct NetworkTestPeer {
    static NetworkReceiver& receiver(Network& n) { return n._receiver; }
    static NetworkShared& shared(Network& n) { return n._shared; }
    static void ctrlWrite(Network& n, std::uint32_t requests) { n.ctrlWrite(requests); }
};

} // namespace Rtp::Private

namespace Rtp::test {

using Rtp::Private::Network;
using Rtp::Private::NetworkShared;
using Rtp::Private::NetworkSocket;
using Rtp::Private::NetworkSocketFactory;
using Rtp::Private::NetworkSrtp;
using Rtp::Private::NetworkTestPeer;
using Bytes = std::vector<std::uint8_t>;

// The low bits are ORed into the loopback prefix, so host 1 gives 0x7F000001 and host 2 gives
// 0x7F000002. Ends with different host numbers therefore never share an address, even on the same
// port.
inline krel::network::address testAddress(std::uint32_t last, std::uint16_t port) {
    krel::network::address a;
    a.ipv4 = 0x7F000000u | last;
    a.port = port;
    return a;
}

class FakeNetworkClock final : public Rtp::Private::NetworkClock {
public:
    std::int64_t nowUs() override { return us; }
    // The high 32 bits hold NTP seconds and the low 32 bits the fraction. The shift counts each
    // microsecond as 4096 fraction units, where an exact conversion is about 4295, so one fake
    // second adds 4,096,000,000 units, or roughly 0.954 s. Compare times taken from this value
    // with a tolerance.
    std::uint64_t ntpNow() override { return (std::uint64_t{3900000000u} << 32) + (static_cast<std::uint64_t>(us) << 12); }
    // Time moves only when a test writes this field; both readings above derive from it and so
    // stay in step.
    std::int64_t us = 1'000'000;
};

// The socket keeps a reference to its sink, so the sink must outlive it.
class MemorySocket final : public NetworkSocket {
public:
    MemorySocket(Rtp::Bridge::IIncomingUdpDataSink& sink, krel::network::address local) : sink(sink), local(local) {}

    State state() const override { return current; }
    void setStateChangedMessage(krel::auto_ptr<krel::message> message) override { stateMessage = std::move(message); }
    void resetAndGatherCandidates(Rtp::Private::NatTraversalMode, std::unique_ptr<Rtp::Private::StunTurnServer>,
                                  krel::auto_ptr<krel::message> gathered) override {
        // With holdGathering set, the completion message is parked in heldGathering and gathering
        // stays unfinished until the test posts it. Otherwise completion is posted during this
        // call. The traversal mode and server are ignored.
        ++gatherings;
        if (holdGathering)
            heldGathering = std::move(gathered);
        else
            posts.post(std::move(gathered));
    }
    void start(const krel::network::address& l, const krel::network::address& remote) override {
        ++starts;
        local = l;
        peer = remote;
        // Both addresses are stored before the state change is announced, so a handler of the
        // message finds them in place.
        setState(State::Started);
    }
    // Swaps the addresses without touching the state or posting a message, unlike start().
    void update(const krel::network::address& l, const krel::network::address& remote) override {
        ++updates;
        local = l;
        peer = remote;
    }
    void send(krel::array_const_ref<unsigned char> datagram) override {
        // A datagram sent in any state but Started is dropped without a trace in sent, so a test
        // that expects output has to get the socket started first.
        if (current != State::Started)
            return;
        sent.emplace_back(datagram.begin(), datagram.end());
    }
    void setRecovery(bool enabled) override { recovery = enabled; }
    void errors(krel::error_stack& out) const override { out.append(ownErrors.entries()); }
    bool localAddressInfo(const krel::network::address& address, std::int32_t& out) override {
        // For an address other than its own the socket returns false and leaves out as the caller
        // had it.
        if (!(address == local))
            return false;
        out = cellular;
        return true;
    }
    void iceWritePacket(Rtp::Private::IcePacketPtr packet) override { iceWritten.push_back(std::move(packet)); }
    void iceCancelRequest(const krel::ice::check& key) override { iceCancelled.push_back(key); }
    void iceReset() override {
        ++iceResets;
        iceAttached = false;
        // Both the message and the queued packets go, so packets that arrived before the reset
        // can't reach an agent attached afterwards.
        iceMessage.reset();
        iceWaiting.clear();
    }
    void setIcePacketMessage(krel::auto_ptr<krel::message> message) override {
        iceMessage = std::move(message);
        iceAttached = true;
        // Packets may have been queued before the agent attached its message. Posting here
        // announces them; otherwise they would sit unnoticed until the next handToAgent().
        if (!iceWaiting.empty())
            iceMessage.post();
    }
    // Appends to whatever out already holds and empties the queue, so each packet is handed over
    // once.
    void takeIcePackets(std::deque<Rtp::Private::IcePacketPtr>& out) override {
        for (auto& p : iceWaiting)
            out.push_back(std::move(p));
        iceWaiting.clear();
    }
    void describeSelectedPath(Rtp::Private::UdpSocket::SelectedPath& out) override { out = selectedPath; }
    // One host candidate at the socket's address, as a socket on one interface gathers it.
    void collectCandidates(krel::ice::candidate_list& out) const override {
        auto c = krel::make_shared<krel::ice::candidate>();
        // The component and address are filled in first because the priority and foundation below
        // are computed from the candidate as it stands.
        c->component = component;
        c->address = local;
        c->priority = krel::ice::candidate_priority(*c, 65535);
        // A copy takes the peer reflexive type, so its priority can be computed while the gathered
        // candidate keeps its own type.
        krel::ice::candidate reflexive = *c;
        reflexive.type = krel::ice::candidate_type::peer_reflexive;
        c->peer_reflexive_priority = krel::ice::candidate_priority(reflexive, 65535);
        c->foundation = krel::ice::candidate_foundation(*c);
        out.push_back(c);
    }
    // A packet the socket keeps for the agent, announced as the real socket does.
    void handToAgent(Rtp::Private::IcePacketPtr packet) {
        iceWaiting.push_back(std::move(packet));
        iceMessage.post();
    }

    void setState(State next) {
        // The state is stored before the message is posted, so a handler that calls state() sees
        // the new value.
        current = next;
        stateMessage.post();
    }
    // Hands a datagram to the path as if it arrived from `from`.
    void receive(const Bytes& datagram, const krel::network::address& from) {
        // The datagram and the source address are passed as pointers to the caller's data, which
        // is only sure to be there for the length of this call.
        sink.incomingUdpDataSinkWrite(local, &from, datagram.data(), static_cast<std::int32_t>(datagram.size()));
    }

    Rtp::Bridge::IIncomingUdpDataSink& sink;
    krel::network::address local;
    krel::network::address peer;
    State current = State::Ready;
    krel::message::holder stateMessage;
    krel::message::source posts;
    bool holdGathering = false;
    krel::auto_ptr<krel::message> heldGathering;
    std::vector<Bytes> sent;
    krel::error_stack ownErrors;
    bool recovery = false;
    std::int32_t cellular = 0;
    int gatherings = 0, starts = 0, updates = 0;
    // The ICE side.
    std::vector<Rtp::Private::IcePacketPtr> iceWritten;
    std::vector<krel::ice::check> iceCancelled;
    std::deque<Rtp::Private::IcePacketPtr> iceWaiting;
    krel::message::holder iceMessage;
    bool iceAttached = false;
    int iceResets = 0;
    Rtp::Private::UdpSocket::SelectedPath selectedPath;
    std::int32_t component = 1; // of the candidate it gathers
};

class MemorySocketFactory final : public NetworkSocketFactory {
public:
    explicit MemorySocketFactory(std::uint32_t host) : host(host) {}
    std::unique_ptr<NetworkSocket> create(Rtp::Private::SocketKind kind, std::uint16_t port,
                                          Rtp::Bridge::IIncomingUdpDataSink& s, Result& result) override {
        // Recorded before the script is consulted, so refused attempts appear in ports and kinds
        // as well.
        ports.push_back(port);
        kinds.push_back(kind);
        // Each call uses up one scripted result. A scripted Bound goes on to make a socket, any
        // other result returns null, and once the script is empty every call succeeds.
        if (!script.empty()) {
            result = script.front();
            script.pop_front();
            if (result != Result::Bound)
                return nullptr;
        }
        result = Result::Bound;
        auto socket = std::make_unique<MemorySocket>(s, testAddress(host, port));
        // Set directly rather than through setState(), so no state message is posted for the
        // initial state.
        socket->current = initialState;
        socket->holdGathering = holdGathering;
        // Odd calls make the data socket (component 1), even calls the control socket (component
        // 2), and refused calls count too. With a script of Bound and then a refusal, call 1 is
        // data, call 2 fails, call 3 is data again and call 4 is control.
        socket->component = ports.size() % 2 == 1 ? 1 : 2;
        (ports.size() % 2 == 1 ? data : control) = socket.get();
        return socket;
    }
    std::uint32_t host;
    std::deque<Result> script; // results before Bound
    NetworkSocket::State initialState = NetworkSocket::State::Ready;
    bool holdGathering = false; // given to every socket made
    std::vector<std::uint16_t> ports;
    std::vector<Rtp::Private::SocketKind> kinds;
    // Not owned. Each points to the latest socket of its role, is null until one is made, and
    // dangles once the owner destroys that socket.
    MemorySocket* data = nullptr;
    MemorySocket* control = nullptr;
};

struct DeliveredPacket {
    bool marker = false;
    std::uint8_t payloadType = 0;
    std::uint32_t extendedSequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::int32_t paddingLength = 0;
    std::int32_t extensionLength = 0;
    Bytes payload;
};

// Records what the path delivers, or, with `forward` set, hands it on instead (to a media session).
struct RecordingPacketSink final : Rtp::Private::IPacketSink {
    void packetSinkWrite(const Rtp::Private::ReceivedRtpPacket& p) override {
        // Forwarded packets are not recorded, so got doesn't grow while forward is set.
        if (forward) {
            forward->packetSinkWrite(p);
            return;
        }
        DeliveredPacket d;
        d.marker = p.marker;
        d.payloadType = p.payloadType;
        d.extendedSequence = p.extendedSequence;
        d.timestamp = p.timestamp;
        d.ssrc = p.ssrc;
        d.paddingLength = p.paddingLength;
        d.extensionLength = p.headerExtensionLength;
        // The payload arrives as a pointer and a length; copying the bytes lets the record be
        // examined after the call.
        d.payload.assign(p.payload, p.payload + p.payloadLength);
        got.push_back(std::move(d));
    }
    std::vector<DeliveredPacket> got;
    Rtp::Private::IPacketSink* forward = nullptr;
};

// SDES keys of one profile; `forAlice` swaps local and remote so that the two ends match.
inline NetworkSrtp::KeyMaterial sdesKeys(std::int32_t profile, bool forAlice) {
    const auto p = krel::srtp::parameters_of(static_cast<krel::srtp::crypto_suite>(profile));
    Bytes a(static_cast<std::size_t>(p.master_key_length)), b(a.size());
    Bytes sa(static_cast<std::size_t>(p.master_salt_length)), sb(sa.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint8_t>(0x21 + i);
        // The cast wraps modulo 256: at i = 14 the sum is 160 + 98 = 258, which is stored as 2.
        b[i] = static_cast<std::uint8_t>(0xA0 + 7 * i);
    }
    for (std::size_t i = 0; i < sa.size(); ++i) {
        sa[i] = static_cast<std::uint8_t>(0x50 + i);
        sb[i] = static_cast<std::uint8_t>(0xD0 + 3 * i);
    }
    const auto arr = [](const Bytes& v) {
        return krel::array<unsigned char>(
            krel::array_const_ref<unsigned char>(v.data(), static_cast<std::int32_t>(v.size())));
    };
    NetworkSrtp::KeyMaterial k;
    k.profile = profile;
    k.localMasterKey = arr(forAlice ? a : b);
    k.localMasterSalt = arr(forAlice ? sa : sb);
    k.remoteMasterKey = arr(forAlice ? b : a);
    k.remoteMasterSalt = arr(forAlice ? sb : sa);
    return k;
}

// One end: its settings, shared record, sockets, sink and path.
struct PathEnd {
    using ZrtpFactory = std::function<std::unique_ptr<Rtp::Private::NetworkKeyExchange>(Rtp::Private::NetworkKeyExchange::Host&)>;
    PathEnd(std::uint32_t host, std::uint32_t ssrc, krel::shared_ptr<Rtp::Settings> s,
            const Rtp::Private::NetworkDtls::Settings& dtls = {}, bool logPacketBytes = false, ZrtpFactory zrtp = {})
        : settings(std::move(s)), factory(host) {
        shared.ssrc = ssrc;
        // Host 1 starts at 1001 and host 2 at 1002, with the counter and the recorded initial
        // value equal at the start.
        shared.sequenceCounter = shared.initialSequence = 1000 + host;
        shared.payloadType = 0;
        shared.telephoneEventPayloadType = 101;
        // Points into this object, so a PathEnd must stay where it was constructed.
        shared.clock = &clock;
        Network::Options o;
        o.settings = settings;
        o.dtls = dtls;
        o.logPacketBytes = logPacketBytes;
        o.zrtp = std::move(zrtp);
        o.label = krel::string(host == 1 ? "Alice" : "Bob");
        // Built last, when the shared record is filled in.
        network = std::make_unique<Network>(std::move(o), shared, sink, factory);
    }
    // Valid only after the path has created its sockets; before that the factory's pointer is
    // null.
    MemorySocket& data() { return *factory.data; }
    MemorySocket& control() { return *factory.control; }

    krel::shared_ptr<Rtp::Settings> settings;
    FakeNetworkClock clock;
    NetworkShared shared;
    RecordingPacketSink sink;
    MemorySocketFactory factory;
    // Declared last so that it is destroyed first, while the clock, shared record, sink and
    // factory it was given still exist.
    std::unique_ptr<Network> network;
};

// Makes a new object per call, so the two ends of a default LinkedPaths can have their settings
// changed independently.
inline krel::shared_ptr<Rtp::Settings> defaultNetworkSettings() {
    auto s = krel::make_shared<Rtp::Settings>();
    s->CName = krel::string("cname@test");
    s->RtpPortRange.Start = 4000;
    s->RtpPortRange.End = 4999;
    return s;
}

// Alice (host 1) and Bob (host 2), their sockets joined: carry() hands every datagram either side sent
// to the other's matching socket.
struct LinkedPaths {
    explicit LinkedPaths(krel::shared_ptr<Rtp::Settings> aliceSettings = defaultNetworkSettings(),
                         krel::shared_ptr<Rtp::Settings> bobSettings = defaultNetworkSettings(),
                         const Rtp::Private::NetworkDtls::Settings& aliceDtls = {},
                         const Rtp::Private::NetworkDtls::Settings& bobDtls = {}, bool logPacketBytes = false,
                         PathEnd::ZrtpFactory aliceZrtp = {}, PathEnd::ZrtpFactory bobZrtp = {})
        : alice(1, 0xA11CE001u, std::move(aliceSettings), aliceDtls, logPacketBytes, std::move(aliceZrtp)),
          bob(2, 0xB0B00002u, std::move(bobSettings), bobDtls, logPacketBytes, std::move(bobZrtp)) {}

    // Reads the addresses the sockets hold now, so both ends need their sockets first. With mux
    // set, the RTCP addresses equal the RTP ones and the control sockets' addresses go unused.
    // Swap self and other to get the opposite end's parameters.
    Network::StartParameters parametersFor(PathEnd& self, PathEnd& other, bool mux) {
        Network::StartParameters p;
        p.localRtp = self.data().local;
        p.localRtcp = mux ? self.data().local : self.control().local;
        p.remoteRtp = other.data().local;
        p.remoteRtcp = mux ? other.data().local : other.control().local;
        p.rtcpMultiplexed = mux;
        return p;
    }

    // Moves what was sent; true when anything moved. `wire` (when given) receives copies.
    bool carry(std::vector<Bytes>* wire = nullptr) {
        // Alice's datagrams go first, so anything Bob sends while receiving them is carried back
        // in the same call. What Alice sends in answer to that waits for the next call; repeat
        // until the result is false to run an exchange to its end.
        bool moved = carry(alice, bob, wire);
        moved |= carry(bob, alice, wire);
        return moved;
    }
    static bool carry(PathEnd& from, PathEnd& to, std::vector<Bytes>* wire) {
        bool moved = false;
        // Data is paired with data and control with control, whatever destination the sender was
        // started with. Both sockets of both ends are dereferenced, even when RTCP is multiplexed.
        for (auto [out, in] : {std::pair{&from.data(), &to.data()}, std::pair{&from.control(), &to.control()}}) {
            std::vector<Bytes> sent;
            // Emptying the outbox before delivery means each datagram is carried once, and a send
            // triggered during delivery can't disturb the loop over this batch.
            sent.swap(out->sent);
            for (const Bytes& d : sent) {
                if (wire)
                    wire->push_back(d);
                // Multiplexed RTCP leaves on the data socket and arrives there.
                in->receive(d, out->local);
                moved = true;
            }
        }
        return moved;
    }

    PathEnd alice;
    PathEnd bob;
};

} // namespace Rtp::test
