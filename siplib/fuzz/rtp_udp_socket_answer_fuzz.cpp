// libFuzzer target: what a STUN/TURN server, a stranger or an ICE peer answers an RTP socket that is
// gathering, keeping its allocation alive and carrying the ICE agent's checks (on a scripted backend,
// one tick per answer).
//
// Input: a mode byte (NAT traversal mode 0-6; bit 3 attaches the ICE agent, bit 4 queues a check from
// the relayed address once there is one), then chunks of a kind byte, a big-endian 16-bit length and
// that many bytes. Kind bits 0-1 name the sender (0 the server, 1 its changed address, 2 a stranger,
// 3 the ICE peer). With bit 2 the bytes are an attribute block that the harness wraps as a response
// (class from bits 4-5) to the socket's last request, signed with the long-term key when bit 3 is set;
// otherwise they are the datagram as it is.
//
// Properties:
//  - a datagram from a stranger or the ICE peer never changes the row's changed, mapped or relayed
//    address;
//  - every STUN message the socket writes decodes, goes to the server, the changed address it named or
//    the ICE peer, never carries the password in its bytes, and a request with REALM verifies with the
//    long-term key (our encoder cross-checked by our checker);
//  - the queued checks and the packets waiting for the agent stay within their bounds.
#include "Rtp_UdpSocket.h"
#include "krel_message_pump.h"
#include "krel_net_low_latency_socket.h"
#include "krel_net_stun.h"
#include "tests/rtp_udp_socket_test_support.h"

#include "siplib_fuzz_seeds.h"
#include "siplib_fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace stun = krel::network::stun;
using krel::network::address;
using Rtp::Private::NatTraversalMode;
using Rtp::Private::UdpSocket;
using Rtp::Private::UdpSocketTestAccess;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "fuzz-password-XYZ";
constexpr char kRealm[] = "example.org";

address at(std::uint32_t ipv4, std::uint16_t port) {
    address a;
    a.ipv4 = ipv4;
    a.port = port;
    return a;
}

const address kInterface = at(0xC000020A, 5000);
const address kServer = at(0xC6336401, 3478);
const address kChanged = at(0xC6336402, 3479);
const address kStranger = at(0xC0000263, 3478);
const address kPeer = at(0xCB007101, 7078);

const address& source(std::uint8_t kind) {
    static const address* const sources[] = {&kServer, &kChanged, &kStranger, &kPeer};
    return *sources[kind & 3];
}

// One socket for the process: binding and threads per input would make the run crawl.
struct Harness {
    krel::message_pump pump;
    krel::shared_ptr<krel::network::low_latency::communicator> communicator =
        krel::network::low_latency::make_communicator();
    Rtp::test::FakeEnvironment environment;
    Rtp::test::RecordingSink sink;
    std::int32_t error = 0;
    std::unique_ptr<UdpSocket> socket;
    Rtp::test::FakeBackend* fake = nullptr;

    Harness() {
        krel::network::network_interface lo;
        lo.name = "lo";
        lo.address = Rtp::test::loopback4();
        lo.kind = krel::network::interface_kind::loopback;
        const address pair[2] = {address(), address()};
        socket = std::make_unique<UdpSocket>(&environment, *communicator, Rtp::Private::SocketKind::AudioRtp, pair,
                                             krel::array_const_ref<krel::network::network_interface>(&lo, 1), 0, &sink,
                                             &error, "fuzz ");
        fake = UdpSocketTestAccess::useFakeBackend(*socket, {Rtp::test::localInterface(kInterface)});
    }
};

Harness& harness() {
    static Harness* h = new Harness;
    return *h;
}

std::vector<std::uint8_t> chunk(std::uint8_t kind, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> v{kind, static_cast<std::uint8_t>(bytes.size() >> 8), static_cast<std::uint8_t>(bytes.size())};
    v.insert(v.end(), bytes.begin(), bytes.end());
    return v;
}

template <class Writer> std::vector<std::uint8_t> block(std::uint16_t type, Writer writer) {
    krel::array<char> b;
    const stun::attribute_ref ref = stun::add_attribute(b, type);
    const std::int32_t before = b.size();
    writer(b, ref);
    stun::finish_attribute(b, ref, before, stun::attribute_fill(ref.length));
    return std::vector<std::uint8_t>(b.data(), b.data() + b.size());
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// The test tables' answers: a mapped address with CHANGED-ADDRESS, the 401 challenge, an Allocate
// success, a 438, and a Data indication carrying a Binding request.
std::vector<std::vector<std::uint8_t>> seeds() {
    const auto mapped = block(stun::attribute::xor_mapped_address,
                              [](krel::array<char>& b, stun::attribute_ref r) { stun::set_address(b, r, at(0xCB007107, 40000)); });
    const auto changed = block(stun::attribute::changed_address,
                               [](krel::array<char>& b, stun::attribute_ref r) { stun::set_address(b, r, kChanged); });
    const auto relayed = block(stun::attribute::xor_relayed_address,
                               [](krel::array<char>& b, stun::attribute_ref r) { stun::set_address(b, r, at(0xC6336401, 50000)); });
    auto error = [](int code) {
        return block(stun::attribute::error_info, [code](krel::array<char>& b, stun::attribute_ref r) {
            stun::set_error_info(b, r, code / 100, code % 100, "x");
        });
    };
    auto text = [](std::uint16_t type, const char* value) {
        return block(type, [value](krel::array<char>& b, stun::attribute_ref r) { stun::set_bytes(b, r, value); });
    };
    const std::uint8_t success = 0x04 | (2 << 4), failure = 0x04 | (3 << 4), signedSuccess = success | 0x08;
    const auto challenge = chunk(failure, join({error(401), text(stun::attribute::realm, kRealm),
                                                text(stun::attribute::nonce, "n1")}));
    // A Data indication from the server about the peer with a Binding request inside.
    stun::message inner;
    stun::new_transaction_id(inner);
    krel::array<char> innerBytes;
    stun::encode(inner, innerBytes, true);
    stun::message data;
    data.message_class = stun::message_class::indication;
    data.method = stun::method::data;
    stun::new_transaction_id(data);
    address peer = kPeer;
    stun::xor_address(peer, data);
    for (const auto& part : {block(stun::attribute::xor_peer_address,
                                   [&](krel::array<char>& b, stun::attribute_ref r) { stun::set_address(b, r, peer); }),
                             block(stun::attribute::data, [&](krel::array<char>& b, stun::attribute_ref r) {
                                 stun::set_bytes(b, r, innerBytes);
                             })})
        data.attributes.append(krel::array_const_ref<char>(reinterpret_cast<const char*>(part.data()),
                                                           static_cast<std::int32_t>(part.size())));
    krel::array<char> dataBytes;
    stun::encode(data, dataBytes, true);
    const std::vector<std::uint8_t> dataIndication(dataBytes.data(), dataBytes.data() + dataBytes.size());
    return {
        join({{1}, chunk(success, join({mapped, changed})), chunk(success | 1, mapped)}),
        join({{3}, chunk(success, join({mapped, changed})), chunk(success | 1, mapped),
              chunk(signedSuccess, join({relayed, mapped}))}),
        join({{4 | 0x18}, challenge, chunk(signedSuccess, join({relayed, mapped})), chunk(0, dataIndication),
              chunk(success | 3, {})}),
        join({{6 | 0x08}, challenge, chunk(signedSuccess, join({relayed, mapped})),
              chunk(failure | 0x08, join({error(438), text(stun::attribute::nonce, "n2")})), chunk(success | 2, mapped)}),
        join({{5}, chunk(2, dataIndication), chunk(success | 2, join({mapped, changed}))}),
    };
}

struct Snapshot {
    address changed, mapped0, mapped1, relayed;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const UdpSocket& s) {
    const UdpSocket::RowAddresses r = s.rowAddresses(0);
    return {r.changed, r.mapped[0], r.mapped[1], r.relayed};
}

bool containsPassword(const std::vector<std::uint8_t>& bytes) {
    const std::size_t n = std::strlen(kPassword);
    return std::search(bytes.begin(), bytes.end(), kPassword, kPassword + n) != bytes.end();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("rtp_udp_socket_answer_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 0x4000)
        return 0;
    Harness& h = harness();
    UdpSocket& socket = *h.socket;
    const std::uint8_t control = data[0];
    auto server = std::make_unique<Rtp::Private::StunTurnServer>();
    server->address = kServer;
    server->userName = kUser;
    server->password = kPassword;
    socket.iceReset();
    socket.resetAndGatherCandidates(static_cast<NatTraversalMode>(control % 7), std::move(server), {});
    if (control & 0x08)
        socket.setIcePacketMessage(krel::make_message([] {}));
    h.fake->take();

    stun::message lastRequest;
    bool haveRequest = false;
    bool checkQueued = false;
    std::size_t offset = 1;
    for (int round = 0; round < 64 && offset + 3 <= size; ++round) {
        const std::uint8_t kind = data[offset];
        const std::size_t length = std::min<std::size_t>((data[offset + 1] << 8) | data[offset + 2], size - offset - 3);
        const std::uint8_t* bytes = data + offset + 3;
        offset += 3 + length;

        socket.tick(1);
        for (const Rtp::test::FakeBackend::Write& w : h.fake->take()) {
            // The changed address is whatever the server named in CHANGED-ADDRESS.
            SIPLIB_FUZZ_CHECK(w.remote == kServer || w.remote == socket.rowAddresses(0).changed || w.remote == kPeer);
            SIPLIB_FUZZ_CHECK(!containsPassword(w.data));
            stun::message m;
            krel::array<char> integrity;
            SIPLIB_FUZZ_CHECK(stun::decode(m, integrity, reinterpret_cast<const char*>(w.data.data()), w.data.size()));
            if (m.message_class != stun::message_class::request)
                continue;
            if (stun::find_attribute(m.attributes, stun::attribute::realm).offset < m.attributes.size()) {
                krel::string realm;
                SIPLIB_FUZZ_CHECK(stun::get_bytes(realm, m.attributes, stun::find_attribute(m.attributes, stun::attribute::realm)));
                SIPLIB_FUZZ_CHECK(stun::check_integrity_with_credentials(m, integrity, realm, kUser, kPassword) == 1);
            }
            if (m.method != stun::method::binding || w.remote != kPeer) {
                lastRequest = m;
                haveRequest = true;
            }
        }
        if ((control & 0x10) && !checkQueued && !(socket.rowAddresses(0).relayed == address())) {
            auto p = std::make_unique<Rtp::Private::IcePacket>();
            p->localAddress = socket.rowAddresses(0).relayed;
            p->remoteAddress = kPeer;
            stun::new_transaction_id(p->message);
            stun::encode(p->message, p->bytes, true);
            socket.iceWritePacket(std::move(p));
            checkQueued = true;
        }

        std::vector<std::uint8_t> datagram(bytes, bytes + length);
        if ((kind & 0x04) && haveRequest) {
            stun::message answer;
            answer.message_class = (kind >> 4) & 3;
            answer.method = lastRequest.method;
            std::copy(lastRequest.magic_cookie, lastRequest.magic_cookie + 4, answer.magic_cookie);
            std::copy(lastRequest.transaction_id, lastRequest.transaction_id + 12, answer.transaction_id);
            answer.attributes.append(krel::array_const_ref<char>(reinterpret_cast<const char*>(bytes),
                                                                 static_cast<std::int32_t>(length)));
            krel::array<char> out;
            try {
                if (kind & 0x08)
                    stun::encode_with_credentials(answer, out, kRealm, kUser, kPassword, true);
                else
                    stun::encode(answer, out, true);
            } catch (...) {
                continue; // a block too large for the length field
            }
            datagram.assign(out.data(), out.data() + out.size());
        }
        if (datagram.empty())
            continue;
        const Snapshot before = snapshot(socket);
        const address& from = source(kind);
        socket.incomingUdpDataSinkWrite(kInterface, &from, datagram.data(), static_cast<std::int32_t>(datagram.size()));
        socket.tick(1);
        if ((kind & 3) >= 2)
            SIPLIB_FUZZ_CHECK(snapshot(socket) == before);
        SIPLIB_FUZZ_CHECK(UdpSocketTestAccess::pendingIcePackets(socket, 0) <= UdpSocket::MaxPendingIcePackets);
    }
    h.pump.run_until_idle();
    std::deque<Rtp::Private::IcePacketPtr> taken;
    socket.takeIcePackets(taken);
    SIPLIB_FUZZ_CHECK(taken.size() <= UdpSocket::MaxFinishedIcePackets);
    return 0;
}
