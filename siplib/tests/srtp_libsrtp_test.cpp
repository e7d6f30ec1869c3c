// SRTP against libsrtp2 in both directions for all eight profiles: byte-equal protection, each side
// reading what the other wrote, rollover counter wrap-around, the SRTCP index, replay-window edges,
// the MKI, and forged packets that both refuse and that change none of our state.
#include "Rtp_NetworkSrtp.h"
#include "krel_srtp_crypto_suites.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/srtp_cases.h"
#include "tests/srtp_libsrtp_peer.h"
#include "tests/srtp_test_peer.h"

namespace {

using Rtp::Private::NetworkSrtp;
using Rtp::Private::NetworkSrtpTestPeer;
using Rtp::srtp_peer::Session;
using Result = NetworkSrtp::Result;
using Bytes = std::vector<std::uint8_t>;

krel::array<unsigned char> toArray(const Bytes& b) {
    return krel::array<unsigned char>(krel::array_const_ref<unsigned char>(b.data(), static_cast<std::int32_t>(b.size())));
}
Bytes toBytes(const krel::array<unsigned char>& a) { return Bytes(a.begin(), a.end()); }

struct Keys {
    Bytes key, salt;
    Bytes keyAndSalt() const {
        Bytes out = key;
        out.insert(out.end(), salt.begin(), salt.end());
        return out;
    }
};

Keys makeKeys(std::int32_t profile, std::uint8_t seed) {
    const auto p = krel::srtp::parameters_of(static_cast<krel::srtp::crypto_suite>(profile));
    Keys k{Bytes(static_cast<std::size_t>(p.master_key_length)), Bytes(static_cast<std::size_t>(p.master_salt_length))};
    for (std::size_t i = 0; i < k.key.size(); ++i)
        k.key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    for (std::size_t i = 0; i < k.salt.size(); ++i)
        k.salt[i] = static_cast<std::uint8_t>(seed * 17 + i * 11 + 3);
    return k;
}

// Our side of a call: what we send is under `ours`, what the peer sends under `theirs`.
std::unique_ptr<NetworkSrtp> makeOurs(std::int32_t profile, const Keys& ours, const Keys& theirs, const Bytes& mki) {
    NetworkSrtp::KeyMaterial k;
    k.profile = profile;
    k.localMasterKey = toArray(ours.key);
    k.localMasterSalt = toArray(ours.salt);
    k.remoteMasterKey = toArray(theirs.key);
    k.remoteMasterSalt = toArray(theirs.salt);
    k.mki = toArray(mki);
    return std::make_unique<NetworkSrtp>(std::move(k), krel::optional<NetworkSrtp::KeyMaterial>(), false, "Differential");
}

Bytes rtpPacket(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload) {
    Bytes p = {0x80, 0x08, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
               static_cast<std::uint8_t>(seq * 160 >> 24), static_cast<std::uint8_t>(seq * 160 >> 16),
               static_cast<std::uint8_t>(seq * 160 >> 8), static_cast<std::uint8_t>(seq * 160),
               static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
               static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
    for (std::size_t i = 0; i < payload; ++i)
        p.push_back(static_cast<std::uint8_t>(seq * 7 + i));
    return p;
}

Bytes rtcpPacket(std::uint32_t ssrc, std::uint32_t n) {
    Bytes p = {0x81, 0xc9, 0x00, 0x07, static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
               static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
    for (std::uint32_t i = 0; i < 24; ++i)
        p.push_back(static_cast<std::uint8_t>(n + i));
    return p;
}

Bytes ourProtect(NetworkSrtp& s, const Bytes& plain) {
    auto a = toArray(plain);
    EXPECT_TRUE(s.protectRtp(a, static_cast<std::uint16_t>(plain[2] << 8 | plain[3]),
                 std::uint32_t(plain[8]) << 24 | std::uint32_t(plain[9]) << 16 | plain[10] << 8 | plain[11],
                 static_cast<std::int32_t>(plain.size()) - 12));
    return toBytes(a);
}

Result ourUnprotect(NetworkSrtp& s, const Bytes& datagram, Bytes* plain = nullptr) {
    if (datagram.size() < 12)
        return Result::NotSrtpPacket;
    auto payload = toArray(Bytes(datagram.begin() + 12, datagram.end()));
    const Result r = s.unprotectRtp(
        payload, static_cast<std::uint16_t>(datagram[2] << 8 | datagram[3]),
        std::uint32_t(datagram[8]) << 24 | std::uint32_t(datagram[9]) << 16 | datagram[10] << 8 | datagram[11],
        krel::array_const_ref<unsigned char>(datagram.data(), static_cast<std::int32_t>(datagram.size())));
    if (plain && r == Result::Decrypted) {
        *plain = Bytes(datagram.begin(), datagram.begin() + 12);
        plain->insert(plain->end(), payload.begin(), payload.end());
    }
    return r;
}

Bytes ourProtectRtcp(NetworkSrtp& s, const Bytes& plain) {
    auto a = toArray(plain);
    EXPECT_TRUE(s.protectRtcp(a, std::uint32_t(plain[4]) << 24 | std::uint32_t(plain[5]) << 16 | plain[6] << 8 | plain[7]));
    return toBytes(a);
}

Result ourUnprotectRtcp(NetworkSrtp& s, const Bytes& packet, Bytes* plain = nullptr) {
    auto a = toArray(packet);
    const Result r =
        s.unprotectRtcp(a, std::uint32_t(packet[4]) << 24 | std::uint32_t(packet[5]) << 16 | packet[6] << 8 | packet[7]);
    if (plain && r == Result::Decrypted)
        *plain = toBytes(a);
    return r;
}

struct ProfileCase {
    std::int32_t profile;
    Bytes mki;
    std::string name() const { return "profile " + std::to_string(profile) + " MKI " + std::to_string(mki.size()); }
};

std::vector<ProfileCase> profileCases() {
    std::vector<ProfileCase> out;
    for (std::int32_t profile = 1; profile <= 8; ++profile) {
        out.push_back({profile, {}});
        out.push_back({profile, {0xC0, 0xFF, 0xEE, 0x01}});
    }
    return out;
}

// libsrtp 2.5 derives the session keys of the AES-192 profiles with the AES-256 PRF, keyed with the
// 24-byte master key followed by the first 8 salt bytes, over the last 6 salt bytes padded with zeros
// (its issue #763, fixed after 2.5): not RFC 6188, whose examples our derivation follows. To compare
// the rest of the transform, these give our key sets the keys libsrtp uses.
void useLibsrtpAes192Keys(NetworkSrtp& srtp, const Keys& local, const Keys& remote) {
    using T = NetworkSrtp::Transform;
    auto& transform = NetworkSrtpTestPeer::transform(srtp);
    for (const T::KeySet set : {T::RtpSend, T::RtpReceive, T::RtcpSend, T::RtcpReceive}) {
        const Keys& k = set == T::RtpSend || set == T::RtcpSend ? local : remote;
        Bytes prfKey = k.key;
        prfKey.insert(prfKey.end(), k.salt.begin(), k.salt.begin() + 8);
        Bytes prfSalt(k.salt.begin() + 8, k.salt.end());
        prfSalt.resize(14, 0);
        const std::uint8_t label = set == T::RtpSend || set == T::RtpReceive ? 0 : 3;
        Bytes key(24), auth(20), salt(14);
        const auto prf = [&](std::uint8_t l, Bytes& out) {
            T::deriveSessionKey(krel::array_const_ref<unsigned char>(prfKey.data(), 32),
                                krel::array_const_ref<unsigned char>(prfSalt.data(), 14), false, l, 0, out.data(),
                                static_cast<std::int32_t>(out.size()));
        };
        prf(label, key);
        prf(static_cast<std::uint8_t>(label + 1), auth);
        prf(static_cast<std::uint8_t>(label + 2), salt);
        NetworkSrtpTestPeer::setAesCmSessionKeys(transform, set, key, auth, salt);
    }
}

// Both directions at once: our sender beside libsrtp's sender on the same keys, each receiver fed by
// the other side's sender.
struct Call {
    explicit Call(const ProfileCase& c)
        : a(makeKeys(c.profile, 1)), b(makeKeys(c.profile, 2)), ours(makeOurs(c.profile, a, b, c.mki)),
          peerSender(c.profile, true, a.keyAndSalt(), c.mki), peerReceiver(c.profile, false, a.keyAndSalt(), c.mki),
          theirSender(c.profile, true, b.keyAndSalt(), c.mki) {
        if (c.profile == 3 || c.profile == 4)
            useLibsrtpAes192Keys(*ours, a, b);
    }
    Keys a, b;
    std::unique_ptr<NetworkSrtp> ours; // sends under a, receives under b
    Session peerSender;                // libsrtp sending under a, to compare bytes with ours
    Session peerReceiver;              // libsrtp receiving what we send
    Session theirSender;               // libsrtp sending to us under b
};

TEST(SrtpLibsrtp, RtpBothWaysAcrossRolloverCounterWraps) {
    for (const auto& c : profileCases()) {
        SCOPED_TRACE(c.name());
        Call call(c);
        // From 65000 by steps of 1500 through three wraps, then single steps across a wrap, with
        // a 1200-byte packet in the mix.
        std::vector<std::uint32_t> indexes;
        for (std::uint32_t i = 65000; i < 65000 + 3 * 65536; i += 1500)
            indexes.push_back(i);
        for (std::uint32_t i = 4 * 65536 - 5; i < 4 * 65536 + 5; ++i)
            indexes.push_back(i);
        int n = 0;
        for (const std::uint32_t index : indexes) {
            const auto seq = static_cast<std::uint16_t>(index);
            const Bytes plain = rtpPacket(seq, 0x11223344, n++ % 7 == 3 ? 1200 : 160);
            const Bytes wire = ourProtect(*call.ours, plain);
            Bytes peerWire = plain;
            ASSERT_EQ(call.peerSender.protect(peerWire), srtp_err_status_ok) << "index " << index;
            ASSERT_EQ(wire, peerWire) << "index " << index;
            Bytes peerRead = wire;
            ASSERT_EQ(call.peerReceiver.unprotect(peerRead), srtp_err_status_ok) << "index " << index;
            EXPECT_EQ(peerRead, plain);

            const Bytes incomingPlain = rtpPacket(seq, 0x55667788, 160);
            Bytes incoming = incomingPlain;
            ASSERT_EQ(call.theirSender.protect(incoming), srtp_err_status_ok);
            Bytes read;
            ASSERT_EQ(ourUnprotect(*call.ours, incoming, &read), Result::Decrypted) << "index " << index;
            EXPECT_EQ(read, incomingPlain);
        }
        EXPECT_EQ(NetworkSrtpTestPeer::rtpReceive(*call.ours, 0x55667788)->rolloverCounter, 4u);
        EXPECT_EQ(NetworkSrtpTestPeer::rtpSend(*call.ours, 0x11223344)->rolloverCounter, 4u);
    }
}

TEST(SrtpLibsrtp, RtcpBothWaysWithTheSrtcpIndex) {
    for (const auto& c : profileCases()) {
        SCOPED_TRACE(c.name());
        Call call(c);
        // libsrtp's first SRTCP index is 1, ours 0: one packet of ours first puts them in step.
        (void)ourProtectRtcp(*call.ours, rtcpPacket(0xAABBCCDD, 0));
        Session peerOfB(c.profile, false, call.b.keyAndSalt(), c.mki);
        // libsrtp 2.5 looks for an SRTCP MKI in front of the SRTP tag length, so with the "_32"
        // profiles it cannot read SRTCP with an MKI, not even its own; ours is byte-equal to its.
        const bool peerReadsItsRtcp = c.mki.empty() || c.profile % 2 == 1;
        std::vector<Bytes> received;
        for (std::uint32_t n = 1; n <= 300; ++n) {
            const Bytes plain = rtcpPacket(0xAABBCCDD, n);
            const Bytes wire = ourProtectRtcp(*call.ours, plain);
            Bytes peerWire = plain;
            ASSERT_EQ(call.peerSender.protectRtcp(peerWire), srtp_err_status_ok);
            ASSERT_EQ(wire, peerWire) << "packet " << n;
            if (peerReadsItsRtcp) {
                Bytes peerRead = wire;
                ASSERT_EQ(call.peerReceiver.unprotectRtcp(peerRead), srtp_err_status_ok);
                EXPECT_EQ(peerRead, plain);
            }

            const Bytes incomingPlain = rtcpPacket(0x01020304, n);
            Bytes incoming = incomingPlain;
            ASSERT_EQ(call.theirSender.protectRtcp(incoming), srtp_err_status_ok);
            received.push_back(incoming);
            Bytes peerCopy = incoming;
            if (peerReadsItsRtcp) {
                ASSERT_EQ(peerOfB.unprotectRtcp(peerCopy), srtp_err_status_ok);
            }
            Bytes read;
            ASSERT_EQ(ourUnprotectRtcp(*call.ours, incoming, &read), Result::Decrypted) << "packet " << n;
            EXPECT_EQ(read, incomingPlain);
        }
        // Replays of SRTCP: the newest, one inside the window, one that fell below it.
        for (const std::size_t i : {std::size_t{299}, std::size_t{250}, std::size_t{10}}) {
            SCOPED_TRACE("replay of packet " + std::to_string(i + 1));
            Bytes peerCopy = received[i];
            if (peerReadsItsRtcp) {
                EXPECT_NE(peerOfB.unprotectRtcp(peerCopy), srtp_err_status_ok);
            }
            const auto before = NetworkSrtpTestPeer::snapshot(*call.ours);
            EXPECT_EQ(ourUnprotectRtcp(*call.ours, received[i]), Result::Replay);
            EXPECT_EQ(NetworkSrtpTestPeer::snapshot(*call.ours), before);
        }
    }
}

// RFC 3711 allows an empty encrypted portion: an RTP packet of its header alone, and an RTCP receiver
// report without report blocks (its 8-byte header). Each side reads what the other protects.
TEST(SrtpLibsrtp, EmptyPayloadAndBareReceiverReportBothWays) {
    for (const auto& c : profileCases()) {
        SCOPED_TRACE(c.name());
        Call call(c);
        Session peerOfB(c.profile, false, call.b.keyAndSalt(), c.mki);
        const bool peerReadsItsRtcp = c.mki.empty() || c.profile % 2 == 1; // as in the SRTCP test above
        (void)ourProtectRtcp(*call.ours, rtcpPacket(0xAABBCCDD, 0)); // libsrtp's SRTCP index starts at 1
        for (std::uint16_t seq = 40; seq < 43; ++seq) {
            SCOPED_TRACE("sequence " + std::to_string(seq));
            const Bytes plain = rtpPacket(seq, 0x11223344, 0);
            const Bytes wire = ourProtect(*call.ours, plain);
            Bytes peerWire = plain;
            ASSERT_EQ(call.peerSender.protect(peerWire), srtp_err_status_ok);
            EXPECT_EQ(wire, peerWire);
            Bytes peerRead = wire;
            ASSERT_EQ(call.peerReceiver.unprotect(peerRead), srtp_err_status_ok);
            EXPECT_EQ(peerRead, plain);

            const Bytes incomingPlain = rtpPacket(seq, 0x55667788, 0);
            Bytes incoming = incomingPlain;
            ASSERT_EQ(call.theirSender.protect(incoming), srtp_err_status_ok);
            Bytes read;
            EXPECT_EQ(ourUnprotect(*call.ours, incoming, &read), Result::Decrypted);
            EXPECT_EQ(read, incomingPlain);
            EXPECT_EQ(ourUnprotect(*call.ours, incoming), Result::Replay);

            const Bytes rr = {0x80, 0xc9, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
            const Bytes rtcpWire = ourProtectRtcp(*call.ours, rr);
            Bytes peerRtcpWire = rr;
            ASSERT_EQ(call.peerSender.protectRtcp(peerRtcpWire), srtp_err_status_ok);
            EXPECT_EQ(rtcpWire, peerRtcpWire);
            if (peerReadsItsRtcp) {
                Bytes peerRtcpRead = rtcpWire;
                ASSERT_EQ(call.peerReceiver.unprotectRtcp(peerRtcpRead), srtp_err_status_ok);
                EXPECT_EQ(peerRtcpRead, rr);
            }

            const Bytes theirRr = {0x80, 0xc9, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04};
            Bytes incomingRtcp = theirRr;
            ASSERT_EQ(call.theirSender.protectRtcp(incomingRtcp), srtp_err_status_ok);
            if (peerReadsItsRtcp) {
                Bytes peerCopy = incomingRtcp;
                ASSERT_EQ(peerOfB.unprotectRtcp(peerCopy), srtp_err_status_ok);
            }
            Bytes rtcpRead;
            EXPECT_EQ(ourUnprotectRtcp(*call.ours, incomingRtcp, &rtcpRead), Result::Decrypted);
            EXPECT_EQ(rtcpRead, theirRr);
            EXPECT_EQ(ourUnprotectRtcp(*call.ours, incomingRtcp), Result::Replay);
        }
    }
}

TEST(SrtpLibsrtp, ReplayWindowEdgesAgree) {
    // Packet indexes in the order they arrive, duplicates and late ones among them; both receivers
    // must take and refuse the same ones.
    const std::vector<std::uint32_t> order = {
        1000, 1001, 1001, 1128, 1000, 1002, 1129, 1002, 1001, 1256, 1129, 1130, 1384, 1257, 1256,
        1255, 1300, 5000, 4873, 4872, 4999, 5000, 65535, 65536, 65535, 65408, 65409, 70000, 69873, 69872};
    for (const auto& c : profileCases()) {
        SCOPED_TRACE(c.name());
        Call call(c);
        Session peer(c.profile, false, call.b.keyAndSalt(), c.mki);
        // libsrtp refuses to protect a sequence number twice, so every packet is made once.
        std::vector<std::pair<std::uint32_t, Bytes>> made;
        auto ourSenderOfB = makeOurs(c.profile, call.b, call.a, c.mki);
        if (c.profile == 3 || c.profile == 4)
            useLibsrtpAes192Keys(*ourSenderOfB, call.b, call.a);
        std::vector<std::uint32_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        for (const std::uint32_t index : sorted)
            made.emplace_back(index, ourProtect(*ourSenderOfB, rtpPacket(static_cast<std::uint16_t>(index), 77, 40)));
        const auto packetOf = [&](std::uint32_t index) {
            for (const auto& m : made)
                if (m.first == index)
                    return m.second;
            return Bytes{};
        };
        for (const std::uint32_t index : order) {
            SCOPED_TRACE("index " + std::to_string(index));
            Bytes peerCopy = packetOf(index);
            const srtp_err_status_t peerResult = peer.unprotect(peerCopy);
            const Result ourResult = ourUnprotect(*call.ours, packetOf(index));
            EXPECT_EQ(ourResult == Result::Decrypted, peerResult == srtp_err_status_ok)
                << "libsrtp says " << peerResult;
            if (ourResult != Result::Decrypted) {
                EXPECT_EQ(ourResult, Result::Replay);
            }
        }
    }
}

TEST(SrtpLibsrtp, ForgedPacketsAreRefusedByBothAndChangeNothing) {
    struct Forgery {
        const char* name;
        void (*change)(Bytes&);
    };
    const Forgery forgeries[] = {
        {"tag flipped", [](Bytes& p) { p.back() ^= 0x20; }},
        {"first tag byte flipped", [](Bytes& p) { p[p.size() - 4] ^= 0x01; }},
        {"truncated", [](Bytes& p) { p.pop_back(); }},
        {"cut to the header", [](Bytes& p) { p.erase(p.begin() + 14, p.end()); }},
        {"ciphertext flipped", [](Bytes& p) { p[12] ^= 0x80; }},
        {"sequence number changed", [](Bytes& p) { p[3] ^= 0x01; }},
        {"SSRC changed", [](Bytes& p) { p[11] ^= 0x01; }},
    };
    for (const auto& c : profileCases()) {
        Call call(c);
        Session peer(c.profile, false, call.b.keyAndSalt(), c.mki);
        std::uint16_t seq = 500;
        const auto deliver = [&](const Bytes& wire) {
            Bytes peerCopy = wire;
            const srtp_err_status_t p = peer.unprotect(peerCopy);
            return std::pair{ourUnprotect(*call.ours, wire), p};
        };
        Bytes first = rtpPacket(seq, 9, 60);
        ASSERT_EQ(call.theirSender.protect(first), srtp_err_status_ok);
        const auto firstResult = deliver(first);
        ASSERT_EQ(firstResult.first, Result::Decrypted);
        ASSERT_EQ(firstResult.second, srtp_err_status_ok);
        for (const auto& f : forgeries) {
            SCOPED_TRACE(c.name() + ": " + f.name);
            Bytes wire = rtpPacket(++seq, 9, 60);
            ASSERT_EQ(call.theirSender.protect(wire), srtp_err_status_ok);
            Bytes forged = wire;
            f.change(forged);
            const auto before = NetworkSrtpTestPeer::snapshot(*call.ours);
            const auto [ours, theirs] = deliver(forged);
            EXPECT_NE(ours, Result::Decrypted);
            EXPECT_NE(theirs, srtp_err_status_ok);
            EXPECT_EQ(NetworkSrtpTestPeer::snapshot(*call.ours), before);
            // The genuine packet is still taken by both, once.
            const auto genuine = deliver(wire);
            EXPECT_EQ(genuine.first, Result::Decrypted);
            EXPECT_EQ(genuine.second, srtp_err_status_ok);
            const auto replayed = deliver(wire);
            EXPECT_EQ(replayed.first, Result::Replay);
            EXPECT_EQ(replayed.second, srtp_err_status_replay_fail);
        }
        // Forged SRTCP: flipped tag and truncated, refused by both, our window untouched.
        for (int i = 0; i < 2; ++i) {
            Bytes wire = rtcpPacket(9, static_cast<std::uint32_t>(i));
            ASSERT_EQ(call.theirSender.protectRtcp(wire), srtp_err_status_ok);
            Bytes forged = wire;
            if (i == 0)
                forged.back() ^= 1;
            else
                forged.pop_back();
            const auto before = NetworkSrtpTestPeer::snapshot(*call.ours);
            Bytes peerCopy = forged;
            EXPECT_NE(peer.unprotectRtcp(peerCopy), srtp_err_status_ok);
            EXPECT_NE(ourUnprotectRtcp(*call.ours, forged), Result::Decrypted);
            EXPECT_EQ(NetworkSrtpTestPeer::snapshot(*call.ours), before);
            EXPECT_EQ(ourUnprotectRtcp(*call.ours, wire), Result::Decrypted);
        }
    }
}

TEST(SrtpLibsrtp, WrongMkiIsRefusedByBoth) {
    for (std::int32_t profile = 1; profile <= 8; ++profile) {
        SCOPED_TRACE("profile " + std::to_string(profile));
        const Keys a = makeKeys(profile, 1), b = makeKeys(profile, 2);
        auto ours = makeOurs(profile, a, b, {0x00, 0x01});
        if (profile == 3 || profile == 4)
            useLibsrtpAes192Keys(*ours, a, b);
        Session peerWithOtherMki(profile, true, b.keyAndSalt(), {0x00, 0x02});
        Bytes wire = rtpPacket(1, 4, 50);
        ASSERT_EQ(peerWithOtherMki.protect(wire), srtp_err_status_ok);
        const auto before = NetworkSrtpTestPeer::snapshot(*ours);
        EXPECT_EQ(ourUnprotect(*ours, wire), Result::AuthenticationFailure);
        EXPECT_EQ(NetworkSrtpTestPeer::snapshot(*ours), before);
        Session peerReceiver(profile, false, a.keyAndSalt(), {0x00, 0x02});
        Bytes ourWire = ourProtect(*ours, rtpPacket(1, 4, 50));
        EXPECT_NE(peerReceiver.unprotect(ourWire), srtp_err_status_ok);
    }
}

TEST(SrtpLibsrtp, Aes192DiffersFromLibsrtpOnlyInItsKeyDerivation) {
    for (const std::int32_t profile : {3, 4}) {
        SCOPED_TRACE("profile " + std::to_string(profile));
        const Keys a = makeKeys(profile, 1), b = makeKeys(profile, 2);
        Session peer(profile, true, a.keyAndSalt());
        const Bytes plain = rtpPacket(1, 4, 50);
        Bytes peerWire = plain;
        ASSERT_EQ(peer.protect(peerWire), srtp_err_status_ok);
        auto rfc = makeOurs(profile, a, b, {});
        EXPECT_NE(ourProtect(*rfc, plain), peerWire);
        auto quirk = makeOurs(profile, a, b, {});
        useLibsrtpAes192Keys(*quirk, a, b);
        EXPECT_EQ(ourProtect(*quirk, plain), peerWire);
    }
}

} // namespace
