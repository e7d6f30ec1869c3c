// libFuzzer target: the SRTP and SRTCP receive path on datagrams from the network.
//
// Input: one byte choosing the profile (low three bits: 1 to 8) and an MKI (top bit), then records of
// a control byte, a 16-bit big-endian length and that many bytes. Control bit 0: RTCP instead of RTP;
// bit 1: the bytes are a plain packet that our sender protects first (so the stream runs on and the
// rollover counter, windows and key periods move), otherwise they arrive as they are.
//  - a refused packet changes neither its bytes nor any per-SSRC state of the receiver;
//  - an accepted datagram is what the sender's transform writes for that plaintext at the same index
//    (a protect of the result gives the datagram back), and the same datagram again is a replay;
//  - a packet our sender protected comes back as it was whenever sender and receiver agree on its
//    index and the receiver has not seen that index.
#include "Rtp_NetworkSrtp.h"
#include "Rtp_NetworkSrtpTransform.h"

#include "siplib_fuzz_seeds.h"
#include "tests/srtp_cases.h"
#include "tests/srtp_test_peer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Rtp::Private::NetworkSrtp;
using Rtp::Private::NetworkSrtpTestPeer;
using Result = NetworkSrtp::Result;
using Bytes = std::vector<std::uint8_t>;

krel::array<unsigned char> toArray(const std::uint8_t* p, std::size_t n) {
    return krel::array<unsigned char>(krel::array_const_ref<unsigned char>(p, static_cast<std::int32_t>(n)));
}
krel::array<unsigned char> toArray(const Bytes& b) { return toArray(b.data(), b.size()); }
Bytes toBytes(const krel::array<unsigned char>& a) { return Bytes(a.begin(), a.end()); }

NetworkSrtp::KeyMaterial keys(std::int32_t profile, bool mki, bool sender) {
    const auto p = krel::srtp::parameters_of(static_cast<krel::srtp::crypto_suite>(profile));
    Bytes a(static_cast<std::size_t>(p.master_key_length)), b(a.size());
    Bytes sa(static_cast<std::size_t>(p.master_salt_length)), sb(sa.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint8_t>(0x10 + i);
        b[i] = static_cast<std::uint8_t>(0x90 + 3 * i);
    }
    for (std::size_t i = 0; i < sa.size(); ++i) {
        sa[i] = static_cast<std::uint8_t>(0x40 + i);
        sb[i] = static_cast<std::uint8_t>(0xC0 + 5 * i);
    }
    NetworkSrtp::KeyMaterial k;
    k.profile = profile;
    k.localMasterKey = toArray(sender ? a : b);
    k.localMasterSalt = toArray(sender ? sa : sb);
    k.remoteMasterKey = toArray(sender ? b : a);
    k.remoteMasterSalt = toArray(sender ? sb : sa);
    if (mki)
        k.mki = toArray(Bytes{0x5E, 0xED, 0x00, 0x01});
    k.keyDerivationRate = profile % 3 == 0 ? 256 : 0; // some profiles with new keys every 256 packets
    return k;
}

std::unique_ptr<NetworkSrtp> make(std::int32_t profile, bool mki, bool sender) {
    return std::make_unique<NetworkSrtp>(keys(profile, mki, sender), krel::optional<NetworkSrtp::KeyMaterial>(), false,
                                         "Fuzz");
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct Run {
    Run(std::int32_t profile, bool mki)
        : sender(make(profile, mki, true)), writer(make(profile, mki, true)), receiver(make(profile, mki, false)) {}
    std::unique_ptr<NetworkSrtp> sender;   // protects the plain records
    std::unique_ptr<NetworkSrtp> writer;   // its transform re-protects what the receiver accepted
    std::unique_ptr<NetworkSrtp> receiver;

    void rtp(const Bytes& datagram, const Bytes* sentPlain, bool indexesAgree) {
        const int header = Rtp::srtp_cases::rtpHeaderLength(datagram.data(), datagram.size());
        if (header < 0)
            return;
        const auto seq = static_cast<std::uint16_t>(datagram[2] << 8 | datagram[3]);
        const std::uint32_t ssrc = be32(datagram.data() + 8);
        const Bytes payloadBytes(datagram.begin() + header, datagram.end());
        auto payload = toArray(payloadBytes);
        const auto index = NetworkSrtpTestPeer::receiveIndex(*receiver, ssrc, seq);
        const auto* state = NetworkSrtpTestPeer::rtpReceive(*receiver, ssrc);
        const bool seen = state && state->window.isReplay(static_cast<std::int64_t>(index.index));
        const auto before = NetworkSrtpTestPeer::snapshot(*receiver);
        const krel::array_const_ref<unsigned char> view(datagram.data(), static_cast<std::int32_t>(datagram.size()));
        const Result r = receiver->unprotectRtp(payload, seq, ssrc, view);
        if (r != Result::Decrypted) {
            SIPLIB_FUZZ_CHECK(toBytes(payload) == payloadBytes);
            SIPLIB_FUZZ_CHECK(NetworkSrtpTestPeer::snapshot(*receiver) == before);
            SIPLIB_FUZZ_CHECK(!seen || r == Result::Replay);
            SIPLIB_FUZZ_CHECK(!(sentPlain && indexesAgree && !seen));
            return;
        }
        SIPLIB_FUZZ_CHECK(!seen);
        Bytes plain(datagram.begin(), datagram.begin() + header);
        plain.insert(plain.end(), payload.begin(), payload.end());
        if (sentPlain)
            SIPLIB_FUZZ_CHECK(plain == *sentPlain);
        auto again = toArray(plain);
        NetworkSrtpTestPeer::transform(*writer).protectRtp(again, index, ssrc,
                                                           static_cast<std::int32_t>(plain.size()) - header);
        SIPLIB_FUZZ_CHECK(toBytes(again) == datagram);
        const auto after = NetworkSrtpTestPeer::snapshot(*receiver);
        auto replay = toArray(payloadBytes);
        SIPLIB_FUZZ_CHECK(receiver->unprotectRtp(replay, seq, ssrc, view) == Result::Replay);
        SIPLIB_FUZZ_CHECK(NetworkSrtpTestPeer::snapshot(*receiver) == after);
    }

    void rtcp(const Bytes& datagram, const Bytes* sentPlain) {
        if (datagram.size() < 8)
            return;
        const std::uint32_t ssrc = be32(datagram.data() + 4);
        auto packet = toArray(datagram);
        const auto before = NetworkSrtpTestPeer::snapshot(*receiver);
        const Result r = receiver->unprotectRtcp(packet, ssrc);
        if (r != Result::Decrypted) {
            SIPLIB_FUZZ_CHECK(toBytes(packet) == datagram);
            SIPLIB_FUZZ_CHECK(NetworkSrtpTestPeer::snapshot(*receiver) == before);
            return;
        }
        const Bytes plain = toBytes(packet);
        if (sentPlain)
            SIPLIB_FUZZ_CHECK(plain == *sentPlain);
        SIPLIB_FUZZ_CHECK(plain.size() >= 8 && plain.size() < datagram.size());
        SIPLIB_FUZZ_CHECK(std::equal(plain.begin(), plain.begin() + 8, datagram.begin()));
        // Where the index word stands depends on the suite and on which tag length was taken; a
        // re-protect under each possible index must give the datagram back for an encrypted one.
        auto& transform = NetworkSrtpTestPeer::transform(*writer);
        const std::size_t word = transform.profile() >= 7 ? plain.size() + 16 : plain.size();
        const std::uint32_t e = be32(datagram.data() + word);
        if ((e & 0x80000000u) != 0 && datagram.size() == word + 4 + transform.rtcpKeys().mki.size() +
                                                               (transform.profile() >= 7 ? 0 : 10)) {
            auto again = toArray(plain);
            transform.protectRtcp(again, e & 0x7FFFFFFF, ssrc);
            SIPLIB_FUZZ_CHECK(toBytes(again) == datagram);
        }
        const auto after = NetworkSrtpTestPeer::snapshot(*receiver);
        auto replay = toArray(datagram);
        SIPLIB_FUZZ_CHECK(receiver->unprotectRtcp(replay, ssrc) == Result::Replay);
        SIPLIB_FUZZ_CHECK(NetworkSrtpTestPeer::snapshot(*receiver) == after);
    }

    void record(std::uint8_t control, const Bytes& bytes) {
        const bool isRtcp = (control & 1) != 0;
        if ((control & 2) == 0) {
            if (isRtcp)
                rtcp(bytes, nullptr);
            else
                rtp(bytes, nullptr, false);
            return;
        }
        if (isRtcp) {
            if (bytes.size() < 8)
                return;
            auto packet = toArray(bytes);
            SIPLIB_FUZZ_CHECK(sender->protectRtcp(packet, be32(bytes.data() + 4)));
            rtcp(toBytes(packet), &bytes);
            return;
        }
        const int header = Rtp::srtp_cases::rtpHeaderLength(bytes.data(), bytes.size());
        if (header < 0)
            return;
        const auto seq = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
        const std::uint32_t ssrc = be32(bytes.data() + 8);
        const auto* sendState = NetworkSrtpTestPeer::rtpSend(*sender, ssrc);
        const auto sendIndex = NetworkSrtpTestPeer::estimate(sendState ? *sendState : NetworkSrtp::RtpSendState{}, seq);
        const auto receiveIndex = NetworkSrtpTestPeer::receiveIndex(*receiver, ssrc, seq);
        auto packet = toArray(bytes);
        SIPLIB_FUZZ_CHECK(sender->protectRtp(packet, seq, ssrc, static_cast<std::int32_t>(bytes.size()) - header));
        const bool agree = sendIndex.index == receiveIndex.index;
        rtp(toBytes(packet), &bytes, agree);
    }
};

void appendRecord(Bytes& input, std::uint8_t control, const Bytes& bytes) {
    input.push_back(control);
    input.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
    input.push_back(static_cast<std::uint8_t>(bytes.size()));
    input.insert(input.end(), bytes.begin(), bytes.end());
}

// The SRTP tests' plain packets, both as plain records and already protected, for a few profiles, and
// the RFC 7714 examples as they stand (keyed differently, so they exercise the refusals).
std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (const std::uint8_t selector : {1, 2, 3, 7, 8, 0x81, 0x87}) {
        Bytes input{selector};
        const std::int32_t profile = 1 + ((selector - 1) & 7);
        auto sender = make(profile, (selector & 0x80) != 0, true);
        for (const char* text : Rtp::srtp_cases::plainRtp) {
            const Bytes plain = Rtp::srtp_cases::hex(text);
            appendRecord(input, 2, plain);
            Bytes moved = plain;
            moved[3] ^= 0x40; // another sequence number, so it is no replay of the record before
            auto packet = toArray(moved);
            const int header = Rtp::srtp_cases::rtpHeaderLength(moved.data(), moved.size());
            (void)sender->protectRtp(packet, static_cast<std::uint16_t>(moved[2] << 8 | moved[3]),
                                     be32(moved.data() + 8), static_cast<std::int32_t>(moved.size()) - header);
            appendRecord(input, 0, toBytes(packet));
            appendRecord(input, 0, toBytes(packet));
        }
        for (const char* text : Rtp::srtp_cases::plainRtcp) {
            const Bytes plain = Rtp::srtp_cases::hex(text);
            appendRecord(input, 3, plain);
            auto packet = toArray(plain);
            (void)sender->protectRtcp(packet, be32(plain.data() + 4));
            appendRecord(input, 1, toBytes(packet));
        }
        out.push_back(input);
    }
    Bytes rfc{7};
    for (const auto& c : Rtp::srtp_cases::aeadRtp)
        appendRecord(rfc, 0, Rtp::srtp_cases::hex(c.protectedPacket));
    for (const auto& c : Rtp::srtp_cases::aeadRtcp)
        appendRecord(rfc, 1, Rtp::srtp_cases::hex(c.protectedPacket));
    out.push_back(rfc);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("srtp_unprotect_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    Run run(1 + ((data[0] - 1) & 7), (data[0] & 0x80) != 0);
    std::size_t at = 1;
    while (at + 3 <= size) {
        const std::uint8_t control = data[at];
        const std::size_t length = std::min<std::size_t>(size - at - 3, (std::size_t{data[at + 1]} << 8) | data[at + 2]);
        run.record(control, Bytes(data + at + 3, data + at + 3 + length));
        at += 3 + length;
    }
    return 0;
}
