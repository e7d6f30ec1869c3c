// libFuzzer target: the receive demultiplexer of the RTP network path, with two paths joined by memory
// sockets under SDES keys or under the keys of a ZRTP exchange between their endpoints.
//
// Input: one byte (low three bits + 1: the SRTP profile; bit 3: RTCP multiplexing; bit 4: keys from a
// ZRTP exchange (EC25, required) in place of the SDES keys of the profile), then records of a
// kind byte, a 16-bit big-endian length and that many bytes:
//   0  Alice writes the bytes as a payload; what she sends is carried to Bob
//   1  the bytes arrive on Bob's data socket from a stranger
//   2  the bytes arrive on Bob's control socket from a stranger
//   3  Alice's last datagram arrives again, byte bytes[0] XORed with bytes[1] (0: a plain replay)
//   4  Alice's last datagram arrives cut to bytes[0] * 256 + bytes[1] bytes (when shorter)
//   5  Alice writes an RTCP report; it is carried to Bob
// Properties:
//  - what Bob delivers is exactly what Alice wrote, in order (the first payload once the second has
//    confirmed the source);
//  - a datagram of kinds 1 to 4 changes nothing of Bob's receiving state: SRTP receive state and
//    replay windows, the remote source and SSRC, learned addresses, RTCP results, delivered packets.
//    Under ZRTP such a datagram may be ZRTP and reach Bob's endpoint: it never changes the keys, and
//    only an Error message (which ZRTP does not authenticate) from Alice's address may end Bob's
//    exchange and with it the path, after which nothing more is checked.
#include "fuzz_string_cache.h"
#include "siplib_fuzz_seeds.h"
#include "tests/rtp_network_test_support.h"
#include "tests/rtp_network_zrtp_test_support.h"

#include <cstdint>
#include <vector>

#include "krel_message_pump.h"

namespace {

using namespace Rtp::test;

struct ReceiveState {
    Rtp::Private::NetworkSrtpTestPeer::Snapshot srtp;
    bool hasSource = false;
    std::uint32_t sourceSsrc = 0, maxSequence = 0, received = 0, badSequence = 0, remoteSsrc = 0;
    std::uint32_t reportsAboutUs = 0;
    bool keyFrameRequested = false, remoteSenderReport = false;
    std::size_t delivered = 0;
    krel::network::address learnedRtp, learnedRtcp;
    std::uint64_t rtcpRead = 0;
    bool operator==(const ReceiveState&) const = default;
};

ReceiveState receiveState(PathEnd& end) {
    ReceiveState s;
    auto& shared = NetworkTestPeer::shared(*end.network);
    if (shared.srtp)
        s.srtp = Rtp::Private::NetworkSrtpTestPeer::snapshot(*shared.srtp);
    if (shared.remoteSource) {
        s.hasSource = true;
        s.sourceSsrc = shared.remoteSource->ssrc;
        s.maxSequence = shared.remoteSource->maxSequence;
        s.received = shared.remoteSource->received;
        s.badSequence = shared.remoteSource->badSequence;
    }
    s.remoteSsrc = shared.remoteSsrc;
    s.reportsAboutUs = shared.peer.reportsAboutUs;
    s.keyFrameRequested = shared.peer.keyFrameRequested;
    s.remoteSenderReport = shared.peer.remoteSenderReport;
    s.delivered = end.sink.got.size();
    end.network->learnedRemoteAddresses(s.learnedRtp, s.learnedRtcp);
    s.rtcpRead = end.network->counters().rtcpRead;
    return s;
}

void record(std::vector<std::uint8_t>& out, std::uint8_t kind, const std::vector<std::uint8_t>& bytes) {
    out.push_back(kind);
    out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The forged-datagram table of the tests, as scripts: a few good payloads, then each tampering.
std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> all;
    const std::vector<std::uint8_t> payload(20, 0x5A);
    const std::vector<std::vector<std::uint8_t>> tamperings[] = {
        {{3}, {0, 0}},        // replay
        {{3}, {31, 1}},       // tag flipped
        {{3}, {14, 1}},       // ciphertext flipped
        {{3}, {3, 1}},        // sequence changed
        {{3}, {11, 0x55}},    // wrong SSRC
        {{4}, {0, 11}},       // truncated to 11 bytes
        {{4}, {0, 12}},       // header only
        {{4}, {0, 28}},       // tag cut
        {{1}, {0x80, 0x00, 0x12, 0x34, 0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4}},
        {{1}, {0x90, 0x00, 0x00, 0x01, 0, 0, 0, 1, 0xA1, 0x1C, 0xE0, 0x01, 0xBE, 0xDE, 0x00, 0x40, 1}},
        {{1}, {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}},
        {{1}, {0x10, 0, 0, 1, 'Z', 'R', 'T', 'P', 0, 0, 0, 1, 0x50, 0x5A, 0, 3}},
        {{1}, {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {{2}, {0x81, 201, 0, 7, 0xDE, 0xAD, 0xBE, 0xEF, 0xB0, 0xB0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{1}, {0x81, 201, 0, 7, 0xDE, 0xAD, 0xBE, 0xEF, 0xB0, 0xB0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Profiles 1, 1 with mux, 7, 8 with mux; ZRTP, ZRTP with mux.
    for (const std::uint8_t head : {0x00, 0x08, 0x06, 0x0F, 0x10, 0x18})
        for (const auto& t : tamperings) {
            std::vector<std::uint8_t> input{head};
            for (int i = 0; i < 3; ++i)
                record(input, 0, payload);
            record(input, 5, {});
            record(input, t[0][0], t[1]);
            record(input, 0, payload);
            all.push_back(std::move(input));
        }
    // The last datagram of the ZRTP exchange replayed, plain and changed, before any media.
    for (const std::vector<std::uint8_t>& t : {std::vector<std::uint8_t>{0, 0}, std::vector<std::uint8_t>{20, 4}}) {
        std::vector<std::uint8_t> input{0x18};
        record(input, 3, t);
        for (int i = 0; i < 3; ++i)
            record(input, 0, payload);
        all.push_back(std::move(input));
    }
    return all;
}

// Made once: the default message loop, on a clock that moves only when a ZRTP exchange steps it.
Rtp::test::FakeClockLoop& loop() {
    static Rtp::test::FakeClockLoop l;
    return l;
}
krel::message_pump& pump() { return loop().pump; }

// ZrtpPair::runUntilSecure, with the datagrams carried on this thread rather than on a thread started
// for every step: the records of an input hand theirs to the paths on this thread too.
bool runUntilSecure(ZrtpPair& pair) {
    const auto step = [&pair] {
        pair.clock.advance_ms(Rtp::Private::NetworkZrtpEndpoint::TickMs);
        pair.pump.run_until_idle();
        pair.carry(pair.link->alice, pair.link->bob, true);
        pair.carry(pair.link->bob, pair.link->alice, false);
        pair.pump.run_until_idle();
    };
    for (int i = 0; i < 600 && !pair.secure(); ++i)
        step();
    step();
    return pair.secure();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("rtp_network_receive_fuzz", seeds());
    fuzz::fillStringCache();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::int32_t profile = (data[0] & 7) + 1;
    const bool mux = (data[0] & 8) != 0;
    const bool zrtp = (data[0] & 16) != 0;
    // The loop first: the paths post to it.
    loop();
    std::unique_ptr<LinkedPaths> sdesLink;
    std::unique_ptr<ZrtpPair> zrtpPair;
    std::vector<Bytes> wire;
    if (zrtp) {
        zrtpPair = std::make_unique<ZrtpPair>(ZrtpPairOptions{}, loop());
        if (!zrtpPair->bringUp(mux) || !runUntilSecure(*zrtpPair))
            __builtin_trap();
        wire = zrtpPair->aliceWire;
    } else {
        sdesLink = std::make_unique<LinkedPaths>();
        LinkedPaths& link = *sdesLink;
        pump().run_until_idle();
        if (link.alice.network->state() != Network::State::Ready || link.bob.network->state() != Network::State::Ready)
            __builtin_trap();
        auto a = link.parametersFor(link.alice, link.bob, mux);
        auto b = link.parametersFor(link.bob, link.alice, mux);
        a.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(sdesKeys(profile, true));
        b.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(sdesKeys(profile, false));
        link.alice.network->start(std::move(a));
        link.bob.network->start(std::move(b));
        LinkedPaths::carry(link.alice, link.bob, &wire);
        LinkedPaths::carry(link.bob, link.alice, nullptr);
        pump().run_until_idle();
    }
    LinkedPaths& link = zrtp ? *zrtpPair->link : *sdesLink;
    // Delivery counts from here: the ZRTP exchange may have carried RTCP, never media.
    const std::size_t deliveredBefore = link.bob.sink.got.size();

    std::vector<Bytes> written;
    std::size_t at = 1;
    std::uint32_t timestamp = 0;
    while (at + 3 <= size) {
        const std::uint8_t kind = data[at];
        const std::size_t length = std::size_t{data[at + 1]} << 8 | data[at + 2];
        at += 3;
        if (at + length > size)
            break;
        const Bytes bytes(data + at, data + at + length);
        at += length;
        const ReceiveState before = receiveState(link.bob);
        const Bytes last = wire.empty() ? Bytes{} : wire.back();
        bool forged = true;
        switch (kind % 6) {
        case 0:
            forged = false;
            if (bytes.empty() || bytes.size() > 1200)
                continue;
            timestamp += 160;
            link.alice.network->payloadSink().payloadSinkWrite(false, timestamp, bytes.data(),
                                                               static_cast<std::int32_t>(bytes.size()));
            written.push_back(bytes);
            LinkedPaths::carry(link.alice, link.bob, &wire);
            LinkedPaths::carry(link.bob, link.alice, nullptr);
            break;
        case 1:
            link.bob.data().receive(bytes, testAddress(66, 6666));
            break;
        case 2:
            link.bob.control().receive(bytes, testAddress(66, 6667));
            break;
        case 3: {
            if (last.empty() || bytes.size() < 2)
                continue;
            Bytes d = last;
            d[bytes[0] % d.size()] ^= bytes[1];
            // Alice's last datagram went to whichever socket carries its kind.
            const bool onControl = !mux && Rtp::Private::Rtcp::isRtcpPacket(
                                               krel::array_const_ref<unsigned char>(last.data(), static_cast<std::int32_t>(last.size())));
            (onControl ? link.bob.control() : link.bob.data()).receive(d, link.alice.data().local);
            break;
        }
        case 4: {
            if (last.empty() || bytes.size() < 2)
                continue;
            const std::size_t cut = std::size_t{bytes[0]} << 8 | bytes[1];
            if (cut >= last.size())
                continue;
            const Bytes d(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(cut));
            const bool onControl = !mux && Rtp::Private::Rtcp::isRtcpPacket(
                                               krel::array_const_ref<unsigned char>(last.data(), static_cast<std::int32_t>(last.size())));
            (onControl ? link.bob.control() : link.bob.data()).receive(d, link.alice.data().local);
            break;
        }
        case 5:
            forged = false;
            NetworkTestPeer::ctrlWrite(*link.alice.network, Rtp::Private::NetworkRtcp::Request::Periodic);
            LinkedPaths::carry(link.alice, link.bob, &wire);
            LinkedPaths::carry(link.bob, link.alice, nullptr);
            break;
        }
        pump().run_until_idle();
        if (forged && zrtp && zrtpPair->exchanges[1]->state() == NetworkZrtpExchange::State::Error) {
            SIPLIB_FUZZ_CHECK(receiveState(link.bob).srtp == before.srtp);
            return 0;
        }
        if (forged) {
            SIPLIB_FUZZ_CHECK(receiveState(link.bob) == before);
        }
        // Everything Alice wrote has arrived as she wrote it, but for a first packet still on probation.
        const auto& got = link.bob.sink.got;
        SIPLIB_FUZZ_CHECK(got.size() - deliveredBefore == (written.size() >= 2 ? written.size() : 0));
        for (std::size_t i = deliveredBefore; i < got.size(); ++i)
            SIPLIB_FUZZ_CHECK(got[i].payload == written[i - deliveredBefore]);
    }
    return 0;
}
