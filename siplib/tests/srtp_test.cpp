// SRTP transforms and session state: the published examples (RFC 3711 Appendix B, RFC 6188, RFC 7714),
// the rollover counter and replay window rules, the MKI, and forged packets that must move nothing.
#include "Rtp_NetworkSrtp.h"
#include "Rtp_NetworkSrtpTransform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/srtp_cases.h"
#include "tests/srtp_test_peer.h"

namespace {

using Rtp::Private::NetworkSrtp;
using Rtp::Private::NetworkSrtpTestPeer;
using Result = NetworkSrtp::Result;
using Bytes = std::vector<std::uint8_t>;
using Rtp::srtp_cases::hex;

krel::array<unsigned char> toArray(const Bytes& b) {
    return krel::array<unsigned char>(krel::array_const_ref<unsigned char>(b.data(), static_cast<std::int32_t>(b.size())));
}
Bytes toBytes(const krel::array<unsigned char>& a) { return Bytes(a.begin(), a.end()); }

// Master keys of the right lengths for a profile; `seed` makes the two directions differ.
NetworkSrtp::KeyMaterial keysFor(std::int32_t profile, std::uint8_t seed, bool swapped = false, Bytes mki = {}) {
    const auto parameters = krel::srtp::parameters_of(static_cast<krel::srtp::crypto_suite>(profile));
    NetworkSrtp::KeyMaterial k;
    k.profile = profile;
    Bytes a(static_cast<std::size_t>(parameters.master_key_length)), b(a.size());
    Bytes sa(static_cast<std::size_t>(parameters.master_salt_length)), sb(sa.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint8_t>(seed + i);
        b[i] = static_cast<std::uint8_t>(seed * 3 + 7 * i + 1);
    }
    for (std::size_t i = 0; i < sa.size(); ++i) {
        sa[i] = static_cast<std::uint8_t>(0xA0 + seed + i);
        sb[i] = static_cast<std::uint8_t>(0x50 + seed + 3 * i);
    }
    k.localMasterKey = toArray(swapped ? b : a);
    k.localMasterSalt = toArray(swapped ? sb : sa);
    k.remoteMasterKey = toArray(swapped ? a : b);
    k.remoteMasterSalt = toArray(swapped ? sa : sb);
    k.mki = toArray(mki);
    return k;
}

// A sender and a receiver whose keys mirror each other.
struct Pair {
    explicit Pair(std::int32_t profile, Bytes mki = {}, std::int64_t kdr = 0) {
        auto s = keysFor(profile, 1, false, mki);
        auto r = keysFor(profile, 1, true, mki);
        s.keyDerivationRate = r.keyDerivationRate = kdr;
        sender = std::make_unique<NetworkSrtp>(std::move(s), krel::optional<NetworkSrtp::KeyMaterial>(), false, "Test");
        receiver = std::make_unique<NetworkSrtp>(std::move(r), krel::optional<NetworkSrtp::KeyMaterial>(), false, "Test");
    }
    std::unique_ptr<NetworkSrtp> sender, receiver;
};

Bytes rtpPacket(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload = 20) {
    Bytes p = {0x80, 0x00, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 1,
               static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
               static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
    for (std::size_t i = 0; i < payload; ++i)
        p.push_back(static_cast<std::uint8_t>(seq + i));
    return p;
}

Bytes protect(NetworkSrtp& s, const Bytes& plain) {
    const int header = Rtp::srtp_cases::rtpHeaderLength(plain.data(), plain.size());
    auto a = toArray(plain);
    const std::uint16_t seq = static_cast<std::uint16_t>(plain[2] << 8 | plain[3]);
    const std::uint32_t ssrc = std::uint32_t(plain[8]) << 24 | std::uint32_t(plain[9]) << 16 | plain[10] << 8 | plain[11];
    EXPECT_EQ(s.protectRtp(a, seq, ssrc, static_cast<std::int32_t>(plain.size()) - header), s.hasTransform());
    return toBytes(a);
}

// Unprotects as the receiving path does: the payload is a copy of what follows the header.
Result unprotect(NetworkSrtp& s, const Bytes& datagram, Bytes* plain = nullptr) {
    const int header = Rtp::srtp_cases::rtpHeaderLength(datagram.data(), datagram.size());
    EXPECT_GE(header, 12);
    Bytes payloadBytes(datagram.begin() + header, datagram.end());
    auto payload = toArray(payloadBytes);
    const std::uint16_t seq = static_cast<std::uint16_t>(datagram[2] << 8 | datagram[3]);
    const std::uint32_t ssrc =
        std::uint32_t(datagram[8]) << 24 | std::uint32_t(datagram[9]) << 16 | datagram[10] << 8 | datagram[11];
    const Result r = s.unprotectRtp(
        payload, seq, ssrc,
        krel::array_const_ref<unsigned char>(datagram.data(), static_cast<std::int32_t>(datagram.size())));
    if (r != Result::Decrypted) {
        EXPECT_EQ(toBytes(payload), payloadBytes) << "a refused packet's payload was changed";
    }
    if (plain && r == Result::Decrypted) {
        *plain = Bytes(datagram.begin(), datagram.begin() + header);
        plain->insert(plain->end(), payload.begin(), payload.end());
    }
    return r;
}

Bytes protectRtcp(NetworkSrtp& s, const Bytes& plain) {
    auto a = toArray(plain);
    EXPECT_EQ(s.protectRtcp(a, std::uint32_t(plain[4]) << 24 | std::uint32_t(plain[5]) << 16 | plain[6] << 8 | plain[7]),
              s.hasTransform());
    return toBytes(a);
}

Result unprotectRtcp(NetworkSrtp& s, const Bytes& packet, Bytes* plain = nullptr) {
    auto a = toArray(packet);
    const Result r =
        s.unprotectRtcp(a, std::uint32_t(packet[4]) << 24 | std::uint32_t(packet[5]) << 16 | packet[6] << 8 | packet[7]);
    if (r != Result::Decrypted) {
        EXPECT_EQ(toBytes(a), packet) << "a refused packet was changed";
    }
    if (plain && r == Result::Decrypted)
        *plain = toBytes(a);
    return r;
}

const std::int32_t allProfiles[] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(SrtpKeyDerivation, PublishedExamples) {
    for (const auto& c : Rtp::srtp_cases::keyDerivations) {
        SCOPED_TRACE(c.name);
        const Bytes key = hex(c.masterKey), salt = hex(c.masterSalt), expected = hex(c.expected);
        Bytes out(expected.size());
        NetworkSrtp::Transform::deriveSessionKey(
            krel::array_const_ref<unsigned char>(key.data(), static_cast<std::int32_t>(key.size())),
            krel::array_const_ref<unsigned char>(salt.data(), static_cast<std::int32_t>(salt.size())), false, c.label, 0,
            out.data(), static_cast<std::int32_t>(out.size()));
        EXPECT_EQ(out, expected);
    }
}

TEST(SrtpKeyDerivation, TransformDerivesTheRfc3711SessionKeys) {
    // The B.3 master key as the peer's key of an AES_CM_128_HMAC_SHA1_80 session: the receive set
    // holds the appendix's cipher key, the first 20 octets of its auth key, and its cipher salt.
    auto k = keysFor(1, 1);
    k.remoteMasterKey = toArray(hex("E1F97A0D3E018BE0D64FA32C06DE4139"));
    k.remoteMasterSalt = toArray(hex("0EC675AD498AFEEBB6960B3AABE6"));
    NetworkSrtp srtp(std::move(k), {}, false, "Test");
    const Bytes expected = hex("C61E7A93744F39EE10734AFE3FF7A087 CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"
                               "30CBBC08863D8C85D49DB34A9AE1");
    EXPECT_EQ(NetworkSrtpTestPeer::aesCmSessionKeys(NetworkSrtpTestPeer::transform(srtp),
                                                    NetworkSrtp::Transform::RtpReceive),
              expected);
}

TEST(SrtpKeyDerivation, TwelveByteSaltPlacementFollowsTheErrataSetting) {
    // RFC 7714 errata 4938: the 96-bit salt is followed by two zero octets; the legacy placement
    // puts them in front. The two settings give different keys and so cannot talk to each other.
    const Bytes key = hex(Rtp::srtp_cases::rfc7714Key128), salt = hex(Rtp::srtp_cases::rfc7714Salt);
    Bytes padded = salt;
    padded.insert(padded.end(), {0, 0});
    Bytes prefixed = {0, 0};
    prefixed.insert(prefixed.end(), salt.begin(), salt.end());
    const auto derive = [&](const Bytes& s, bool ignore) {
        Bytes out(16);
        NetworkSrtp::Transform::deriveSessionKey(
            krel::array_const_ref<unsigned char>(key.data(), 16),
            krel::array_const_ref<unsigned char>(s.data(), static_cast<std::int32_t>(s.size())), ignore, 0, 0,
            out.data(), 16);
        return out;
    };
    EXPECT_EQ(derive(salt, false), derive(padded, false));
    EXPECT_EQ(derive(salt, true), derive(prefixed, false));
    EXPECT_NE(derive(salt, true), derive(salt, false));

    auto a = keysFor(7, 1), b = keysFor(7, 1, true);
    NetworkSrtp sender(std::move(a), {}, true, "Test"), receiver(std::move(b), {}, false, "Test");
    EXPECT_EQ(unprotect(receiver, protect(sender, rtpPacket(1, 5))), Result::AuthenticationFailure);
}

TEST(SrtpKeystream, PublishedExamples) {
    constexpr std::size_t blocks = 65282;
    for (const auto& c : Rtp::srtp_cases::keystreams) {
        SCOPED_TRACE(c.name);
        const Bytes key = hex(c.sessionKey);
        NetworkSrtp::Transform_AesCm_HmacSha1::CounterCipher cipher(key.data(), key.size());
        Bytes stream(16 * blocks, 0);
        Bytes counter = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
        // An odd split exercises the partial last block and the counter carried between calls.
        cipher.xorKeystream(counter.data(), stream.data(), 16 * 300);
        cipher.xorKeystream(counter.data(), stream.data() + 16 * 300, stream.size() - 16 * 300);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Bytes(stream.begin() + 16 * i, stream.begin() + 16 * i + 16), hex(c.first[i])) << "block " << i;
            const std::size_t at = 16 * (blocks - 3 + i);
            EXPECT_EQ(Bytes(stream.begin() + at, stream.begin() + at + 16), hex(c.last[i])) << "last block " << i;
        }
        Bytes tail(21, 0), tailCounter = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
        cipher.xorKeystream(tailCounter.data(), tail.data(), tail.size());
        EXPECT_EQ(tail, Bytes(stream.begin(), stream.begin() + 21));
    }
}

TEST(SrtpAead, Rfc7714RtpExamples) {
    for (const auto& c : Rtp::srtp_cases::aeadRtp) {
        SCOPED_TRACE(c.name);
        NetworkSrtp srtp(keysFor(c.profile, 1), {}, false, "Test");
        auto& transform = NetworkSrtpTestPeer::transform(srtp);
        for (auto set : {NetworkSrtp::Transform::RtpSend, NetworkSrtp::Transform::RtpReceive})
            NetworkSrtpTestPeer::setAeadSessionKey(transform, set, hex(c.key), hex(Rtp::srtp_cases::rfc7714Salt));
        const Bytes plain = hex(c.plain), expected = hex(c.protectedPacket);
        EXPECT_EQ(protect(srtp, plain), expected);
        Bytes decrypted;
        EXPECT_EQ(unprotect(srtp, expected, &decrypted), Result::Decrypted);
        EXPECT_EQ(decrypted, plain);
        Bytes forged = expected;
        forged[20] ^= 1;
        NetworkSrtp fresh(keysFor(c.profile, 1), {}, false, "Test");
        NetworkSrtpTestPeer::setAeadSessionKey(NetworkSrtpTestPeer::transform(fresh), NetworkSrtp::Transform::RtpReceive,
                                               hex(c.key), hex(Rtp::srtp_cases::rfc7714Salt));
        EXPECT_EQ(unprotect(fresh, forged), Result::AuthenticationFailure);
        EXPECT_EQ(unprotect(fresh, expected), Result::Decrypted);
    }
}

TEST(SrtpAead, Rfc7714RtcpExamples) {
    for (const auto& c : Rtp::srtp_cases::aeadRtcp) {
        SCOPED_TRACE(c.name);
        NetworkSrtp srtp(keysFor(c.profile, 1), {}, false, "Test");
        auto& transform = NetworkSrtpTestPeer::transform(srtp);
        for (auto set : {NetworkSrtp::Transform::RtcpSend, NetworkSrtp::Transform::RtcpReceive})
            NetworkSrtpTestPeer::setAeadSessionKey(transform, set, hex(c.key), hex(Rtp::srtp_cases::rfc7714Salt));
        const Bytes plain = hex(c.plain), expected = hex(c.protectedPacket);
        if (c.encrypted) {
            // This side always sets the E flag, so only the encrypted examples can be written.
            auto a = toArray(plain);
            transform.protectRtcp(a, 0x5d4, 0x4d617273);
            EXPECT_EQ(toBytes(a), expected);
        }
        Bytes forged = expected;
        forged[forged.size() - 5] ^= 0x80;
        EXPECT_EQ(unprotectRtcp(srtp, forged), Result::AuthenticationFailure);
        Bytes decrypted;
        EXPECT_EQ(unprotectRtcp(srtp, expected, &decrypted), Result::Decrypted);
        EXPECT_EQ(decrypted, plain);
        EXPECT_EQ(unprotectRtcp(srtp, expected), Result::Replay);
    }
}

TEST(SrtpRoundTrip, EveryProfileRtpAndRtcp) {
    for (const std::int32_t profile : allProfiles) {
        for (const Bytes& mki : {Bytes{}, Bytes{0x01, 0x02, 0x03, 0x04}}) {
            SCOPED_TRACE("profile " + std::to_string(profile) + " MKI " + std::to_string(mki.size()));
            Pair pair(profile, mki);
            const auto parameters = krel::srtp::parameters_of(static_cast<krel::srtp::crypto_suite>(profile));
            const std::size_t tag =
                static_cast<std::size_t>(krel::srtp::authentication_tag_length(parameters.authentication));
            for (const char* text : Rtp::srtp_cases::plainRtp) {
                const Bytes plain = hex(text);
                const Bytes wire = protect(*pair.sender, plain);
                EXPECT_EQ(wire.size(), plain.size() + tag + mki.size());
                Bytes decrypted;
                EXPECT_EQ(unprotect(*pair.receiver, wire, &decrypted), Result::Decrypted);
                EXPECT_EQ(decrypted, plain);
            }
            for (const char* text : Rtp::srtp_cases::plainRtcp) {
                const Bytes plain = hex(text);
                const Bytes wire = protectRtcp(*pair.sender, plain);
                // SRTCP carries an 80-bit tag also with the "_32" profiles (RFC 4568 section 6.2).
                EXPECT_EQ(wire.size(), plain.size() + 4 + std::max<std::size_t>(tag, 10) + mki.size());
                Bytes decrypted;
                EXPECT_EQ(unprotectRtcp(*pair.receiver, wire, &decrypted), Result::Decrypted);
                EXPECT_EQ(decrypted, plain);
            }
        }
    }
}

// Regression: the negotiated MKI was written on outgoing packets but incoming ones were parsed as
// carrying none, so every packet failed authentication while the call showed as encrypted.
TEST(SrtpMki, IncomingPacketsAreParsedWithTheNegotiatedMkiAndItsValueIsChecked) {
    for (const std::int32_t profile : allProfiles) {
        SCOPED_TRACE("profile " + std::to_string(profile));
        Pair pair(profile, {0xAB, 0xCD});
        const Bytes wire = protect(*pair.sender, rtpPacket(7, 0x1234));
        EXPECT_EQ(unprotect(*pair.receiver, wire), Result::Decrypted);
        const Bytes rtcp = protectRtcp(*pair.sender, hex(Rtp::srtp_cases::plainRtcp[1]));
        EXPECT_EQ(unprotectRtcp(*pair.receiver, rtcp), Result::Decrypted);

        // The MKI's place differs by suite (before the tag in AES-CM, after it in AEAD).
        const bool aead = profile >= 7;
        Bytes otherMki = protect(*pair.sender, rtpPacket(8, 0x1234));
        const std::size_t tag = aead ? 16 : (profile % 2 == 1 ? 10 : 4);
        otherMki[aead ? otherMki.size() - 1 : otherMki.size() - tag - 1] ^= 0xFF;
        const auto before = NetworkSrtpTestPeer::snapshot(*pair.receiver);
        EXPECT_EQ(unprotect(*pair.receiver, otherMki), Result::AuthenticationFailure);
        Bytes otherRtcpMki = protectRtcp(*pair.sender, hex(Rtp::srtp_cases::plainRtcp[1]));
        otherRtcpMki[aead ? otherRtcpMki.size() - 2 : otherRtcpMki.size() - 10 - 2] ^= 0xFF;
        EXPECT_EQ(unprotectRtcp(*pair.receiver, otherRtcpMki), Result::AuthenticationFailure);
        EXPECT_EQ(NetworkSrtpTestPeer::snapshot(*pair.receiver), before);

        // Without the MKI the packet is one MKI short: its tag is read from the wrong place.
        Pair plainPair(profile);
        EXPECT_NE(unprotect(*plainPair.receiver, protect(*pair.sender, rtpPacket(9, 0x1234))), Result::Decrypted);
    }
}

// Regression: the per-SSRC state was stored before the tag was checked. A forged datagram must
// move no rollover counter, highest sequence number, window, key period, and create no entry.
TEST(SrtpForgery, RefusedPacketsChangeNoState) {
    struct Forgery {
        const char* name;
        void (*change)(Bytes&);
        Result expected;
    };
    const Forgery forgeries[] = {
        {"tag flipped", [](Bytes& p) { p.back() ^= 0x01; }, Result::AuthenticationFailure},
        {"payload flipped", [](Bytes& p) { p[13] ^= 0x40; }, Result::AuthenticationFailure},
        {"header flipped", [](Bytes& p) { p[1] ^= 0x01; }, Result::AuthenticationFailure},
        {"truncated by one", [](Bytes& p) { p.pop_back(); }, Result::AuthenticationFailure},
        // What is left reads as a shorter packet (6 ciphertext bytes, or none with AEAD) whose tag fails.
        {"truncated to the tag", [](Bytes& p) { p.erase(p.begin() + 28, p.end()); }, Result::AuthenticationFailure},
        {"shorter than a tag", [](Bytes& p) { p.erase(p.begin() + 15, p.end()); }, Result::NotSrtpPacket},
        {"far ahead, bad tag", [](Bytes& p) { p[2] ^= 0x80; }, Result::AuthenticationFailure},
    };
    for (const std::int32_t profile : allProfiles) {
        Pair pair(profile, {}, 0);
        EXPECT_EQ(unprotect(*pair.receiver, protect(*pair.sender, rtpPacket(100, 9))), Result::Decrypted);
        for (const auto& f : forgeries) {
            SCOPED_TRACE(std::string("profile ") + std::to_string(profile) + ": " + f.name);
            for (const std::uint32_t ssrc : {9u, 10u}) { // a known SSRC and one seen for the first time
                Bytes p = protect(*pair.sender, rtpPacket(101, ssrc, profile >= 7 ? 30 : 20));
                f.change(p);
                const auto before = NetworkSrtpTestPeer::snapshot(*pair.receiver);
                EXPECT_EQ(unprotect(*pair.receiver, p), f.expected);
                EXPECT_EQ(NetworkSrtpTestPeer::snapshot(*pair.receiver), before);
            }
        }
        // After all of it the stream goes on.
        EXPECT_EQ(unprotect(*pair.receiver, protect(*pair.sender, rtpPacket(102, 9))), Result::Decrypted);
        EXPECT_EQ(NetworkSrtpTestPeer::rtpReceiveCount(*pair.receiver), 1);
    }
}

TEST(SrtpForgery, ForgedSrtcpChangesNoState) {
    for (const std::int32_t profile : allProfiles) {
        SCOPED_TRACE("profile " + std::to_string(profile));
        Pair pair(profile);
        const Bytes rtcp = hex(Rtp::srtp_cases::plainRtcp[1]);
        for (int i = 0; i < 3; ++i) {
            Bytes p = protectRtcp(*pair.sender, rtcp);
            if (i == 0) p.back() ^= 1;
            if (i == 1) p.pop_back();
            if (i == 2) p[9] ^= 1;
            const auto before = NetworkSrtpTestPeer::snapshot(*pair.receiver);
            EXPECT_NE(unprotectRtcp(*pair.receiver, p), Result::Decrypted);
            EXPECT_EQ(NetworkSrtpTestPeer::snapshot(*pair.receiver), before);
        }
        EXPECT_EQ(NetworkSrtpTestPeer::rtcpReceiveCount(*pair.receiver), 0);
    }
}

TEST(SrtpForgery, FailedPacketAfterTentativeRederivationKeepsTheKeys) {
    for (const std::int32_t profile : {1, 7}) {
        SCOPED_TRACE("profile " + std::to_string(profile));
        Pair pair(profile, {}, 4); // new session keys every 4 packets
        for (std::uint16_t seq = 1; seq <= 3; ++seq)
            EXPECT_EQ(unprotect(*pair.receiver, protect(*pair.sender, rtpPacket(seq, 3))), Result::Decrypted);
        Bytes next = protect(*pair.sender, rtpPacket(4, 3));
        Bytes forged = next;
        forged.back() ^= 1;
        const auto before = NetworkSrtpTestPeer::snapshot(*pair.receiver);
        EXPECT_EQ(unprotect(*pair.receiver, forged), Result::AuthenticationFailure);
        EXPECT_EQ(NetworkSrtpTestPeer::snapshot(*pair.receiver), before);
        EXPECT_EQ(before.sessionKeyPeriods[NetworkSrtp::Transform::RtpReceive], 0u);
        EXPECT_EQ(unprotect(*pair.receiver, next), Result::Decrypted);
        EXPECT_EQ(NetworkSrtpTestPeer::snapshot(*pair.receiver).sessionKeyPeriods[NetworkSrtp::Transform::RtpReceive], 1u);
        // The boundary packet of the next period (seq 8) comes late: seq 9 derives the new keys
        // without it, and the late packets of both periods still decrypt, since the keys follow
        // each packet's index.
        Bytes seq7, seq8;
        for (std::uint16_t seq = 5; seq <= 8; ++seq) {
            Bytes wire = protect(*pair.sender, rtpPacket(seq, 3));
            if (seq == 7) seq7 = wire;
            if (seq == 8) seq8 = wire;
        }
        EXPECT_EQ(unprotect(*pair.receiver, protect(*pair.sender, rtpPacket(9, 3))), Result::Decrypted);
        EXPECT_EQ(NetworkSrtpTestPeer::snapshot(*pair.receiver).sessionKeyPeriods[NetworkSrtp::Transform::RtpReceive], 2u);
        EXPECT_EQ(unprotect(*pair.receiver, seq7), Result::Decrypted);
        EXPECT_EQ(unprotect(*pair.receiver, seq8), Result::Decrypted);
    }
}

TEST(SrtpKeyDerivationRate, ZeroKeepsTheConstructionKeys) {
    Pair pair(1);
    for (std::uint32_t seq = 0; seq < 70000; seq += 997) {
        (void)unprotect(*pair.receiver, protect(*pair.sender, rtpPacket(static_cast<std::uint16_t>(seq), 3)));
    }
    for (const auto period : NetworkSrtpTestPeer::snapshot(*pair.receiver).sessionKeyPeriods)
        EXPECT_EQ(period, 0u);
}

TEST(SrtpSession, RolloverCounterEstimation) {
    struct Step {
        std::uint16_t seq;
        std::uint64_t index;
        Result result;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t finalRoc;
    };
    const Case cases[] = {
        {"wrap 65534 65535 0 1", {{65534, 65534, Result::Decrypted}, {65535, 65535, Result::Decrypted},
                                  {0, 65536, Result::Decrypted}, {1, 65537, Result::Decrypted}}, 1},
        {"late packet from before the wrap", {{65530, 65530, Result::Decrypted}, {2, 65538, Result::Decrypted},
                                              {65533, 65533, Result::Decrypted}}, 1},
        // Under the first rollover counter no packet can come from before it: a sequence number far
        // above the first one is a packet ahead (index 40000), not one of ROC 2^32-1.
        {"far ahead under ROC 0", {{100, 100, Result::Decrypted}, {40000, 40000, Result::Decrypted}}, 0},
        {"first packet at 30000", {{30000, 30000, Result::Decrypted}, {30000, 30000, Result::Replay}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(1);
        for (const auto& step : c.steps) {
            const auto index = NetworkSrtpTestPeer::receiveIndex(*pair.receiver, 5, step.seq);
            EXPECT_EQ(index.index, step.index) << "seq " << step.seq;
            const auto sendIndex = NetworkSrtpTestPeer::rtpSend(*pair.sender, 5)
                                       ? NetworkSrtpTestPeer::estimate(*NetworkSrtpTestPeer::rtpSend(*pair.sender, 5), step.seq)
                                       : NetworkSrtpTestPeer::estimate(NetworkSrtp::RtpSendState{}, step.seq);
            EXPECT_EQ(sendIndex.index, step.index) << "seq " << step.seq << " (sender)";
            EXPECT_EQ(unprotect(*pair.receiver, protect(*pair.sender, rtpPacket(step.seq, 5))), step.result);
        }
        EXPECT_EQ(NetworkSrtpTestPeer::rtpReceive(*pair.receiver, 5)->rolloverCounter, c.finalRoc);
        EXPECT_EQ(NetworkSrtpTestPeer::rtpSend(*pair.sender, 5)->rolloverCounter, c.finalRoc);
    }
    // With a rollover counter above 0, a sequence number far above s_l is from the previous one.
    NetworkSrtp::RtpReceiveState state;
    state.initialised = true;
    state.rolloverCounter = 3;
    state.highestSequence = 100;
    const auto behind = NetworkSrtpTestPeer::estimate(state, 40000);
    EXPECT_EQ(behind.rocGuess, 0);
    EXPECT_EQ(behind.index, 2u * 65536 + 40000);
}

TEST(SrtpSession, ReplayIsRefusedBeforeAnyCryptography) {
    Pair pair(1);
    const Bytes wire = protect(*pair.sender, rtpPacket(30000, 5));
    EXPECT_EQ(unprotect(*pair.receiver, wire), Result::Decrypted);
    const auto* state = NetworkSrtpTestPeer::rtpReceive(*pair.receiver, 5);
    EXPECT_EQ(state->window.base, 29873);
    EXPECT_EQ(state->window.flags[127], 1);
    // A copy with a broken tag is still called a replay: the transform was never asked.
    Bytes broken = wire;
    broken.back() ^= 1;
    EXPECT_EQ(unprotect(*pair.receiver, broken), Result::Replay);
    EXPECT_EQ(unprotect(*pair.receiver, wire), Result::Replay);
}

TEST(SrtpReplayWindow, Edges) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> accepted;
        std::int64_t probe;
        bool replay;
        std::int64_t baseAfterProbe; // after marking the probe seen, when it is not a replay
    };
    const Case cases[] = {
        {"127 above base is taken without moving", {0}, 127, false, 0},
        {"128 above base with flag 0 clear moves base by 1", {1}, 128, false, 1},
        {"128 above base with the front run set drops the run", {0, 1, 2}, 128, false, 3},
        {"far ahead clears the window", {0, 5}, 1000, false, 873},
        {"late packet at or above base is taken", {0, 2, 3, 100}, 1, false, 0},
        {"below base is a replay", {0, 1, 300}, 172, true, 0},
        {"seen is a replay", {0, 7}, 7, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkSrtp::ReplayWindow w;
        for (auto i : c.accepted)
            w.markSeen(i);
        EXPECT_EQ(w.isReplay(c.probe), c.replay);
        if (!c.replay) {
            w.markSeen(c.probe);
            EXPECT_EQ(w.base, c.baseAfterProbe);
            EXPECT_TRUE(w.isReplay(c.probe));
        }
    }
}

TEST(SrtpSession, SrtcpIndexCountsAndWraps) {
    Pair pair(1);
    const Bytes plain = hex(Rtp::srtp_cases::plainRtcp[1]);
    const auto indexOf = [](const Bytes& wire) {
        const std::size_t at = wire.size() - 10 - 4;
        return (std::uint32_t(wire[at]) << 24 | std::uint32_t(wire[at + 1]) << 16 | wire[at + 2] << 8 | wire[at + 3]);
    };
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(indexOf(protectRtcp(*pair.sender, plain)), 0x80000000u | i);
    NetworkSrtpTestPeer::rtcpSend(*pair.sender, 1)->nextIndex = 0x7FFFFFFF;
    EXPECT_EQ(indexOf(protectRtcp(*pair.sender, plain)), 0xFFFFFFFFu);
    EXPECT_EQ(indexOf(protectRtcp(*pair.sender, plain)), 0x80000000u);
}

TEST(SrtpSession, KeyLifetimes) {
    auto s = keysFor(1, 1);
    s.srtpLifetime = 3;
    s.srtcpLifetime = 2;
    NetworkSrtp srtp(std::move(s), {}, false, "Test");
    EXPECT_FALSE(srtp.isKeyExpired(5));
    for (std::uint16_t seq = 0; seq < 3; ++seq) {
        EXPECT_FALSE(srtp.isKeyExpired(5));
        (void)protect(srtp, rtpPacket(seq, 5));
    }
    EXPECT_TRUE(srtp.isKeyExpired(5));
    EXPECT_FALSE(srtp.isKeyExpired(6));
    (void)protectRtcp(srtp, hex("81c90001 00000006"));
    EXPECT_FALSE(srtp.isKeyExpired(6));
    (void)protectRtcp(srtp, hex("81c90001 00000006"));
    EXPECT_TRUE(srtp.isKeyExpired(6));
}

TEST(SrtpSession, ReceiveMapsAreCappedDroppingTheLeastRecentlyUsed) {
    Pair pair(7);
    const std::uint32_t count = NetworkSrtp::maxReceiveSsrcs;
    for (std::uint32_t ssrc = 1; ssrc <= count; ++ssrc) {
        EXPECT_EQ(unprotect(*pair.receiver, protect(*pair.sender, rtpPacket(10, ssrc))), Result::Decrypted);
        EXPECT_EQ(unprotectRtcp(*pair.receiver, protectRtcp(*pair.sender, hex("81c90001 00000000 aabbccdd"))),
                  Result::Decrypted);
    }
    // SSRC 1 is used again, so SSRC 2 is now the least recently used.
    EXPECT_EQ(unprotect(*pair.receiver, protect(*pair.sender, rtpPacket(11, 1))), Result::Decrypted);
    EXPECT_EQ(unprotect(*pair.receiver, protect(*pair.sender, rtpPacket(10, count + 1))), Result::Decrypted);
    EXPECT_EQ(NetworkSrtpTestPeer::rtpReceiveCount(*pair.receiver), NetworkSrtp::maxReceiveSsrcs);
    EXPECT_NE(NetworkSrtpTestPeer::rtpReceive(*pair.receiver, 1), nullptr);
    EXPECT_EQ(NetworkSrtpTestPeer::rtpReceive(*pair.receiver, 2), nullptr);
    EXPECT_NE(NetworkSrtpTestPeer::rtpReceive(*pair.receiver, count + 1), nullptr);
    EXPECT_EQ(NetworkSrtpTestPeer::rtcpReceiveCount(*pair.receiver), 1); // one sender SSRC for all of them
    for (std::uint32_t ssrc = 100; ssrc < 100 + 2 * count; ++ssrc) {
        Bytes rr = hex("81c90001 00000000 aabbccdd");
        rr[7] = static_cast<std::uint8_t>(ssrc);
        rr[6] = static_cast<std::uint8_t>(ssrc >> 8);
        EXPECT_EQ(unprotectRtcp(*pair.receiver, protectRtcp(*pair.sender, rr)), Result::Decrypted);
    }
    EXPECT_EQ(NetworkSrtpTestPeer::rtcpReceiveCount(*pair.receiver), NetworkSrtp::maxReceiveSsrcs);
}

TEST(SrtpTransform, LengthEdges) {
    for (const std::int32_t profile : {1, 2, 7}) {
        SCOPED_TRACE("profile " + std::to_string(profile));
        Pair pair(profile);
        const std::size_t tag = profile == 7 ? 16 : profile == 1 ? 10 : 4;
        // A payload shorter than the tag cannot be SRTP; one of the tag's length is a packet with an
        // empty encrypted portion, taken when its tag is right.
        Bytes shortOfTag = rtpPacket(1, 4, 0);
        shortOfTag.insert(shortOfTag.end(), tag - 1, 0x55);
        EXPECT_EQ(unprotect(*pair.receiver, shortOfTag), Result::NotSrtpPacket);
        Bytes forgedTag = rtpPacket(1, 4, 0);
        forgedTag.insert(forgedTag.end(), tag, 0x55);
        EXPECT_EQ(unprotect(*pair.receiver, forgedTag), Result::AuthenticationFailure);
        const Bytes headerOnly = rtpPacket(2, 4, 0);
        const Bytes empty = protect(*pair.sender, headerOnly);
        ASSERT_EQ(empty.size(), 12 + tag);
        Bytes emptyRead;
        EXPECT_EQ(unprotect(*pair.receiver, empty, &emptyRead), Result::Decrypted);
        EXPECT_EQ(emptyRead, headerOnly);

        // An outgoing RTCP packet of 8 bytes: nothing to encrypt, the E flag set, the tag appended.
        const Bytes header8 = hex("81c90000 00000004");
        const Bytes eight = protectRtcp(*pair.sender, header8);
        const std::size_t rtcpTag = profile == 7 ? 16 : 10;
        ASSERT_EQ(eight.size(), 8 + 4 + rtcpTag);
        EXPECT_EQ(Bytes(eight.begin(), eight.begin() + 8), header8);
        EXPECT_EQ(eight[profile == 7 ? 8 + 16 : 8] & 0x80, 0x80);
        // ... which comes back as it was: a receiver report without report blocks.
        Bytes eightRead;
        EXPECT_EQ(unprotectRtcp(*pair.receiver, eight, &eightRead), Result::Decrypted);
        EXPECT_EQ(eightRead, header8);
        // One byte short of the header and index cannot be SRTCP.
        // (The "_32" profile's second reading, with a 4-byte tag, finds room and fails the tag.)
        const Bytes seven(eight.begin() + 1, eight.end());
        EXPECT_EQ(unprotectRtcp(*pair.receiver, seven),
                  profile == 2 ? Result::AuthenticationFailure : Result::NotSrtpPacket);
        const Bytes nine = protectRtcp(*pair.sender, hex("81c90000 00000004 ee"));
        Bytes decrypted;
        EXPECT_EQ(unprotectRtcp(*pair.receiver, nine, &decrypted), Result::Decrypted);
        EXPECT_EQ(decrypted, hex("81c90000 00000004 ee"));
    }
}

// Builds an SRTCP packet by hand with the receive keys of `srtp`, so that the E flag and the tag
// length can be chosen.
Bytes handMadeSrtcp(NetworkSrtp& sender, const Bytes& plain, std::uint32_t index, bool encrypt, std::size_t tag) {
    auto& t = NetworkSrtpTestPeer::transform(sender);
    const Bytes keys = NetworkSrtpTestPeer::aesCmSessionKeys(t, NetworkSrtp::Transform::RtcpSend);
    Bytes p = plain;
    if (encrypt) {
        auto a = toArray(plain);
        t.protectRtcp(a, index, std::uint32_t(plain[4]) << 24 | std::uint32_t(plain[5]) << 16 | plain[6] << 8 | plain[7]);
        p.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(plain.size()));
    }
    const std::uint32_t word = (encrypt ? 0x80000000u : 0) | index;
    for (int i = 3; i >= 0; --i)
        p.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    NetworkSrtp::Transform_AesCm_HmacSha1::Hmac hmac(keys.data() + 16, 20);
    unsigned char mac[20];
    hmac.update(p.data(), p.size());
    hmac.finish(mac);
    p.insert(p.end(), mac, mac + tag);
    return p;
}

TEST(SrtpTransform, SrtcpTagLengthsAndTheEncryptionFlag) {
    Pair pair(2); // AES_CM_128_HMAC_SHA1_32
    const Bytes plain = hex(Rtp::srtp_cases::plainRtcp[0]);
    // Outgoing: SRTP with a 4-byte tag, SRTCP with 10.
    EXPECT_EQ(protect(*pair.sender, rtpPacket(1, 1, 10)).size(), 12u + 10 + 4);
    EXPECT_EQ(protectRtcp(*pair.sender, plain).size(), plain.size() + 4 + 10);
    struct Case {
        const char* name;
        std::uint32_t index;
        bool encrypt;
        std::size_t tag;
        bool breakTag;
        Result expected;
    };
    const Case cases[] = {
        {"10-byte tag", 10, true, 10, false, Result::Decrypted},
        {"4-byte tag", 11, true, 4, false, Result::Decrypted},
        {"E flag clear, taken as it is", 12, false, 10, false, Result::Decrypted},
        {"E flag clear, replayed", 12, false, 10, false, Result::Replay},
        {"both readings fail: the 4-byte result", 13, true, 4, true, Result::AuthenticationFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = handMadeSrtcp(*pair.sender, plain, c.index, c.encrypt, c.tag);
        if (c.breakTag)
            p.back() ^= 1;
        Bytes decrypted;
        EXPECT_EQ(unprotectRtcp(*pair.receiver, p, &decrypted), c.expected);
        if (c.expected == Result::Decrypted) {
            EXPECT_EQ(decrypted, plain);
        }
    }
}

TEST(SrtpSession, NamesAndDigest) {
    const std::pair<std::int32_t, const char*> names[] = {
        {0, "Decrypted"}, {1, "Not SRTP Packet"}, {2, "Authentication Failure"}, {3, "Replay"}, {7, "!!!"}, {-1, "!!!"}};
    for (const auto& [code, name] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(std::string_view(NetworkSrtp::resultName(static_cast<Result>(code))), name);
    }
    const auto base = NetworkSrtp::keyMaterialDigest(keysFor(1, 1));
    EXPECT_EQ(NetworkSrtp::keyMaterialDigest(keysFor(1, 1)), base);
    const std::vector<std::pair<const char*, void (*)(NetworkSrtp::KeyMaterial&)>> changes = {
        {"profile", [](NetworkSrtp::KeyMaterial& k) { k.profile = 2; }},
        {"local key", [](NetworkSrtp::KeyMaterial& k) { k.localMasterKey[0] ^= 1; }},
        {"local salt", [](NetworkSrtp::KeyMaterial& k) { k.localMasterSalt[0] ^= 1; }},
        {"remote key", [](NetworkSrtp::KeyMaterial& k) { k.remoteMasterKey[0] ^= 1; }},
        {"remote salt", [](NetworkSrtp::KeyMaterial& k) { k.remoteMasterSalt[0] ^= 1; }},
        {"mki", [](NetworkSrtp::KeyMaterial& k) { k.mki = toArray({1}); }},
        {"srtp lifetime", [](NetworkSrtp::KeyMaterial& k) { k.srtpLifetime = 5; }},
        {"srtcp lifetime", [](NetworkSrtp::KeyMaterial& k) { k.srtcpLifetime = 5; }},
        {"key derivation rate", [](NetworkSrtp::KeyMaterial& k) { k.keyDerivationRate = 5; }},
        // Bytes moving from the key to the salt change the digest: each array carries its length.
        {"boundary", [](NetworkSrtp::KeyMaterial& k) {
             Bytes key = toBytes(k.localMasterKey), salt = toBytes(k.localMasterSalt);
             salt.insert(salt.begin(), key.back());
             key.pop_back();
             k.localMasterKey = toArray(key);
             k.localMasterSalt = toArray(salt);
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        auto k = keysFor(1, 1);
        change(k);
        EXPECT_NE(NetworkSrtp::keyMaterialDigest(k), base);
    }
}

TEST(SrtpSession, ProfileOutsideTheTableBuildsNoTransform) {
    auto k = keysFor(1, 1);
    k.profile = 9;
    NetworkSrtp srtp(std::move(k), {}, false, "Test");
    EXPECT_FALSE(srtp.hasTransform());
    Bytes packet = rtpPacket(1, 1);
    EXPECT_EQ(protect(srtp, packet), packet);
    EXPECT_EQ(unprotect(srtp, packet), Result::NotSrtpPacket);
    EXPECT_FALSE(srtp.isKeyExpired(1));
}

TEST(SrtpSession, SeparateRtcpKeysAreUsedForRtcpOnly) {
    auto rtpS = keysFor(1, 1), rtpR = keysFor(1, 1, true);
    auto rtcpS = keysFor(1, 9), rtcpR = keysFor(1, 9, true);
    NetworkSrtp sender(std::move(rtpS), krel::optional<NetworkSrtp::KeyMaterial>(std::move(rtcpS)), false, "Test");
    NetworkSrtp receiver(std::move(rtpR), krel::optional<NetworkSrtp::KeyMaterial>(std::move(rtcpR)), false, "Test");
    NetworkSrtp rtpOnly(keysFor(1, 1, true), {}, false, "Test");
    const Bytes rtcp = protectRtcp(sender, hex(Rtp::srtp_cases::plainRtcp[1]));
    EXPECT_EQ(unprotectRtcp(receiver, rtcp), Result::Decrypted);
    EXPECT_EQ(unprotectRtcp(rtpOnly, rtcp), Result::AuthenticationFailure);
    const Bytes rtp = protect(sender, rtpPacket(3, 3));
    EXPECT_EQ(unprotect(receiver, rtp), Result::Decrypted);
    EXPECT_EQ(unprotect(rtpOnly, rtp), Result::Decrypted);
}

} // namespace
