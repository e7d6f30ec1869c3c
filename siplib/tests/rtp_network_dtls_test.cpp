// The DTLS-SRTP key exchange against itself over memory: both roles, with and without RTCP
// multiplexing, the fingerprint check, the rank rule, what a datagram may move, and the versions.

#include "Rtp_NetworkDtls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "krel_message_pump.h"
#include "krel_time.h"
#include "rtp_network_dtls_cases.h"
#include "rtp_network_dtls_test_support.h"

namespace {

using namespace Rtp::test;
using Rtp::Dtls::Error;
using State = NetworkDtls::State;
using Mode = NetworkDtls::Mode;
using Channel = NetworkDtls::Channel;

krel::array_const_ref<unsigned char> view(const std::string& s) {
    return krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                                static_cast<std::int32_t>(s.size()));
}

// Two exchanges joined by memory: what one side's network sends reaches the other's receiver, from
// that side's address.
struct Pair {
    explicit Pair(bool rtcpMux = true, NetworkDtls::Settings a = settingsWith(sharedIdentity(0)),
                  NetworkDtls::Settings b = settingsWith(sharedIdentity(1)))
        : alice(aliceNet, a, "Alice"), bob(bobNet, b, "Bob") {
        aliceNet.rtcpMux = rtcpMux;
        bobNet.rtcpMux = rtcpMux;
    }

    // Moves every datagram sent so far; true when any moved.
    bool carry() {
        bool moved = carry(aliceNet, bob, aliceAddress);
        moved |= carry(bobNet, alice, bobAddress);
        return moved;
    }
    bool carry(RecordingNetwork& from, NetworkDtls& to, const krel::network::address& address) {
        std::vector<RecordingNetwork::Datagram> sent;
        sent.swap(from.sent);
        for (const auto& d : sent) {
            rtcpDatagrams += d.channel == Channel::Rtcp;
            const bool taken = d.channel == Channel::Rtp ? to.incomingRtp(view(d.bytes), &address)
                                                         : to.incomingRtcp(view(d.bytes), &address);
            EXPECT_TRUE(taken);
        }
        return !sent.empty();
    }

    bool runUntil(const std::function<bool()>& done, int rounds = 4000) {
        for (int i = 0; i < rounds && !done(); ++i)
            pump.run_once(carry() ? 0 : 2);
        return done();
    }
    bool settled() {
        const auto over = [](State s) { return s == State::Finished || s == State::Error; };
        return over(alice.state()) && over(bob.state());
    }

    krel::message_pump pump;
    RecordingNetwork aliceNet;
    RecordingNetwork bobNet;
    NetworkDtls alice;
    NetworkDtls bob;
    krel::network::address aliceAddress = loopback(40000);
    krel::network::address bobAddress = loopback(40002);
    int rtcpDatagrams = 0;
};

// Our client against our server, each role on each side, RTCP multiplexed or on its own channel: both
// finish, install byte-equal keys (one side's local keys are the other's remote keys), and each
// side's SRTP opens what the other protects.
TEST(NetworkDtls, OursAgainstOursBothRoles) {
    ASSERT_TRUE(sharedIdentity(0).ok && sharedIdentity(1).ok);
    for (const bool aliceActive : {true, false})
        for (const bool rtcpMux : {true, false}) {
            SCOPED_TRACE(std::string(aliceActive ? "alice active" : "alice passive") +
                         (rtcpMux ? ", rtcp-mux" : ", separate RTCP"));
            Pair p(rtcpMux);
            p.alice.start(aliceActive ? Mode::Active : Mode::Passive, sharedIdentity(1).fingerprint);
            p.bob.start(aliceActive ? Mode::Unspecified : Mode::Active, sharedIdentity(0).fingerprint);
            EXPECT_EQ(p.alice.role(), aliceActive ? Mode::Active : Mode::Passive);
            EXPECT_EQ(p.bob.role(), aliceActive ? Mode::Passive : Mode::Active);
            ASSERT_TRUE(p.runUntil([&] { return p.settled(); }));
            ASSERT_EQ(p.alice.state(), State::Finished) << errorsOf(p.alice);
            ASSERT_EQ(p.bob.state(), State::Finished) << errorsOf(p.bob);
            ASSERT_TRUE(p.aliceNet.srtp && p.bobNet.srtp);

            const InstalledKeys a = installedKeys(*p.aliceNet.srtp);
            const InstalledKeys b = installedKeys(*p.bobNet.srtp);
            // The default profile list prefers AEAD_AES_256_GCM: 32-byte keys, 12-byte salts, 88 bytes
            // exported per association.
            EXPECT_EQ(a.profile, 8);
            EXPECT_EQ(b.profile, 8);
            EXPECT_EQ(a.localKey.size(), 32u);
            EXPECT_EQ(a.localSalt.size(), 12u);
            EXPECT_EQ(a.localKey, b.remoteKey);
            EXPECT_EQ(a.localSalt, b.remoteSalt);
            EXPECT_EQ(a.remoteKey, b.localKey);
            EXPECT_EQ(a.remoteSalt, b.localSalt);
            EXPECT_NE(a.localKey, a.remoteKey);
            EXPECT_EQ(a.rtcpLocalKey, b.rtcpRemoteKey);
            EXPECT_EQ(a.rtcpRemoteSalt, b.rtcpLocalSalt);
            EXPECT_EQ(p.rtcpDatagrams > 0, !rtcpMux);
            if (rtcpMux) {
                EXPECT_EQ(a.rtcpLocalKey, a.localKey);
            } else {
                // Two associations, two sets of keys.
                EXPECT_NE(a.rtcpLocalKey, a.localKey);
                EXPECT_NE(a.rtcpRemoteKey, a.remoteKey);
            }
            EXPECT_EQ(p.aliceNet.status.keyExchange, NetworkDtls::KeyExchange::Dtls);
            EXPECT_EQ(p.aliceNet.status.securityState, NetworkDtls::SecurityStatus::SecurityState::Encrypted);
            EXPECT_EQ(std::string(p.aliceNet.status.incomingDescription.view()), "AEAD_AES_256_GCM, DTLS");
            EXPECT_EQ(std::string(p.bobNet.status.outgoingDescription.view()), "AEAD_AES_256_GCM, DTLS");

            // Alice protects, Bob opens.
            krel::array<unsigned char> packet;
            const unsigned char header[] = {0x80, 0x00, 0x12, 0x34, 0, 0, 0, 1, 0xCA, 0xFE, 0xBA, 0xBE};
            for (unsigned char c : header)
                packet.push_back(c);
            for (unsigned char c : {'h', 'e', 'l', 'l', 'o'})
                packet.push_back(c);
            ASSERT_TRUE(p.aliceNet.srtp->protectRtp(packet, 0x1234, 0xCAFEBABE, 5));
            krel::array<unsigned char> payload;
            for (std::int32_t i = 12; i < packet.size(); ++i)
                payload.push_back(packet[i]);
            EXPECT_EQ(p.bobNet.srtp->unprotectRtp(payload, 0x1234, 0xCAFEBABE, packet.view()),
                      NetworkSrtp::Result::Decrypted);
            EXPECT_EQ(payload.size(), 5);

            // Finished is final: a second start changes nothing.
            p.alice.start(Mode::Active, sharedIdentity(1).fingerprint);
            EXPECT_EQ(p.alice.state(), State::Finished);
        }
}

// The peer's certificate must carry the SDP fingerprint: hash names and hexadecimal digits compare
// without regard to case; any other digest, a hash the certificate was not hashed with, or an unknown
// hash name fails the side that checks it, which installs no keys (its peer sees the alert and fails
// too).
TEST(NetworkDtls, FingerprintCheck) {
    const krel::sdp::fingerprint right = sharedIdentity(1).fingerprint;
    const auto lower = [](krel::string s) {
        for (std::int32_t i = 0; i < s.size(); ++i)
            if (s[i] >= 'A' && s[i] <= 'Z')
                s[i] = static_cast<char>(s[i] - 'A' + 'a');
        return s;
    };
    krel::sdp::fingerprint lowerDigits = right;
    lowerDigits.digest = lower(right.digest);
    krel::sdp::fingerprint upperName = right;
    upperName.hash_name = krel::string("SHA-256");
    krel::sdp::fingerprint oneDigit = right;
    oneDigit.digest[5] = oneDigit.digest[5] == '0' ? '1' : '0';
    krel::sdp::fingerprint shorter = right;
    shorter.digest.resize(shorter.digest.size() - 2);
    krel::sdp::fingerprint otherHash = right;
    otherHash.hash_name = krel::string("sha-1");
    krel::sdp::fingerprint unknownHash = right;
    unknownHash.hash_name = krel::string("sha-257");
    const struct {
        const char* name;
        krel::sdp::fingerprint given;
        bool matches;
    } cases[] = {
        {"as written", right, true},       {"lower-case digits", lowerDigits, true},
        {"upper-case hash name", upperName, true}, {"one digit differs", oneDigit, false},
        {"one byte short", shorter, false}, {"other hash", otherHash, false},
        {"unknown hash", unknownHash, false},
    };
    for (const auto& c : cases)
        for (const bool aliceActive : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (aliceActive ? ", alice checks as client" : ", alice checks as server"));
            Pair p;
            p.alice.start(aliceActive ? Mode::Active : Mode::Passive, c.given);
            p.bob.start(aliceActive ? Mode::Passive : Mode::Active, sharedIdentity(0).fingerprint);
            ASSERT_TRUE(p.runUntil([&] { return p.settled(); }));
            if (c.matches) {
                EXPECT_EQ(p.alice.state(), State::Finished) << errorsOf(p.alice);
                EXPECT_TRUE(p.aliceNet.srtp);
                continue;
            }
            EXPECT_EQ(p.alice.state(), State::Error);
            EXPECT_TRUE(hasError(p.alice, Error::certificateFingerprintMismatch)) << errorsOf(p.alice);
            EXPECT_FALSE(p.aliceNet.srtp);
            EXPECT_EQ(p.aliceNet.sharedStateUses, 0);
            EXPECT_EQ(p.bob.state(), State::Error);
            EXPECT_FALSE(p.bobNet.srtp);
        }
}

// Keys of higher rank stay: with ZRTP keys in use the exchange still finishes but leaves the SRTP
// session and the status alone; SDES keys and earlier DTLS keys are replaced.
TEST(NetworkDtls, RankRule) {
    const struct {
        NetworkDtls::KeyExchange inUse;
        bool replaced;
    } cases[] = {
        {NetworkDtls::KeyExchange::Zrtp, false},
        {NetworkDtls::KeyExchange::Sdes, true},
        {NetworkDtls::KeyExchange::None, true},
        {NetworkDtls::KeyExchange::Dtls, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(NetworkDtls::keyExchangeName(c.inUse));
        Pair p;
        NetworkSrtp::KeyMaterial k;
        k.profile = 1;
        k.localMasterKey.resize(16);
        k.remoteMasterKey.resize(16);
        k.localMasterSalt.resize(14);
        k.remoteMasterSalt.resize(14);
        p.aliceNet.srtp = std::make_unique<NetworkSrtp>(std::move(k), krel::optional<NetworkSrtp::KeyMaterial>(), false, "old");
        const NetworkSrtp* old = p.aliceNet.srtp.get();
        p.aliceNet.status.keyExchange = c.inUse;
        p.aliceNet.status.incomingDescription = krel::string("old");
        p.alice.start(Mode::Active, sharedIdentity(1).fingerprint);
        p.bob.start(Mode::Passive, sharedIdentity(0).fingerprint);
        ASSERT_TRUE(p.runUntil([&] { return p.settled(); }));
        EXPECT_EQ(p.alice.state(), State::Finished);
        EXPECT_EQ(p.aliceNet.sharedStateUses, 1);
        EXPECT_EQ(p.aliceNet.srtp.get() != old, c.replaced);
        EXPECT_EQ(p.aliceNet.status.keyExchange, c.replaced ? NetworkDtls::KeyExchange::Dtls : c.inUse);
        EXPECT_EQ(std::string(p.aliceNet.status.incomingDescription.view()),
                  c.replaced ? "AEAD_AES_256_GCM, DTLS" : "old");
    }
}

// The receiver's test: DTLS 1.0 and 1.2 record headers with a length that fits, and the DTLS 1.3
// unified header; anything else goes on to ZRTP or RTP.
TEST(NetworkDtls, DatagramClassification) {
    for (const auto& c : dtlsClassificationCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NetworkDtls::isDtlsDatagram(view(c.datagram)), c.dtls);
    }
}

// What a datagram may move: one that is not DTLS is left to the receiver; a DTLS one is taken but
// dropped while Inactive; after the exchange finished, one from another address (or an unknown one)
// moves nothing, while the peer's own retransmission is still answered.
TEST(NetworkDtls, DatagramsThatMoveNothing) {
    Pair p;
    const std::string hello = [] {
        std::string d = {22, static_cast<char>(0xFE), static_cast<char>(0xFD)};
        d.append(8, '\0');
        d.append({0, 0});
        return d;
    }();
    EXPECT_FALSE(p.alice.incomingRtp(view(std::string("\x80\x00\x00\x01", 4)), &p.bobAddress));
    EXPECT_TRUE(p.alice.incomingRtp(view(hello), &p.bobAddress)); // Inactive: consumed and dropped
    p.pump.run_until_idle();
    EXPECT_EQ(p.alice.state(), State::Inactive);
    EXPECT_TRUE(p.aliceNet.sent.empty());

    // Bob, the client, keeps its last flight; Alice the server answers it again when it comes back.
    p.alice.start(Mode::Passive, sharedIdentity(1).fingerprint);
    p.bob.start(Mode::Active, sharedIdentity(0).fingerprint);
    std::vector<std::string> bobSent;
    for (int i = 0; i < 4000 && !p.settled(); ++i) {
        for (const auto& d : p.bobNet.sent)
            bobSent.push_back(d.bytes);
        p.pump.run_once(p.carry() ? 0 : 2);
    }
    ASSERT_EQ(p.alice.state(), State::Finished) << errorsOf(p.alice);
    ASSERT_EQ(p.bob.state(), State::Finished) << errorsOf(p.bob);
    ASSERT_FALSE(bobSent.empty());
    const std::string lastFlight = bobSent.back();
    const NetworkSrtp* installed = p.aliceNet.srtp.get();

    const krel::network::address stranger = loopback(40004);
    for (const krel::network::address* from : {&stranger, static_cast<const krel::network::address*>(nullptr)}) {
        EXPECT_TRUE(p.alice.incomingRtp(view(lastFlight), from));
        EXPECT_TRUE(p.alice.incomingRtp(view(hello), from));
        p.pump.run_until_idle();
        EXPECT_TRUE(p.aliceNet.sent.empty());
        EXPECT_EQ(p.alice.state(), State::Finished);
        EXPECT_EQ(p.aliceNet.srtp.get(), installed);
    }
    // Not DTLS after completion either.
    EXPECT_FALSE(p.alice.incomingRtp(view(std::string("\x80\x00\x00\x02", 4)), &p.bobAddress));
    EXPECT_EQ(p.alice.state(), State::Finished);

    // Stop goes back to Inactive and forgets the association.
    p.alice.stop();
    EXPECT_EQ(p.alice.state(), State::Inactive);
    EXPECT_EQ(p.alice.role(), Mode::Unspecified);
    EXPECT_TRUE(p.alice.incomingRtp(view(lastFlight), &p.bobAddress));
    p.pump.run_until_idle();
    EXPECT_TRUE(p.aliceNet.sent.empty());
}

// As the server, once our last flight (ChangeCipherSpec, Finished) is out: a client that did not get it
// sends its own last flight again, and we answer with ours at once (RFC 6347 section 4.2.4). That lasts
// until the exchange is confirmed, by the client's first SRTP (and, on a separate RTCP association,
// SRTCP) packet or by ten seconds of silence; from then on neither a retransmitted client flight nor a
// timer of ours sends it again. Our last flight is lost on its way every time, so the client keeps
// retransmitting on its own timer, each time under new record numbers as a real client does.
TEST(NetworkDtls, ServerLastFlightUntilConfirmed) {
    const struct {
        const char* name;
        bool rtcpMux;
        bool bySrtp; // else by the ten seconds
    } cases[] = {
        {"confirmed by SRTP", true, true},
        {"confirmed by the time-out", true, false},
        {"separate RTCP, confirmed by SRTP and SRTCP", false, true},
        {"separate RTCP, confirmed by the time-out", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::time::fake_clock clock;
        Pair p(c.rtcpMux);
        p.alice.start(Mode::Passive, sharedIdentity(1).fingerprint);
        p.bob.start(Mode::Active, sharedIdentity(0).fingerprint);
        // runUntil checks before it carries, so what Alice sent in the turn she finished stays with her.
        ASSERT_TRUE(p.runUntil([&] {
            return p.alice.state() != State::Passive && p.alice.state() != State::KeyExchangeInProgress;
        }));
        ASSERT_EQ(p.alice.state(), State::Finished) << errorsOf(p.alice);
        ASSERT_EQ(p.bob.state(), State::KeyExchangeInProgress);
        // That is her last flight; it never reaches Bob.
        std::vector<RecordingNetwork::Datagram> lastFlight;
        lastFlight.swap(p.aliceNet.sent);
        ASSERT_FALSE(lastFlight.empty());

        std::int64_t elapsedMs = 0;
        std::vector<RecordingNetwork::Datagram> bobFlight; // Bob's newest retransmission
        std::size_t aliceTimerSends = 0;
        const auto advanceTo = [&](std::int64_t ms) {
            for (; elapsedMs < ms; elapsedMs += 50) {
                clock.advance_ms(50);
                p.pump.run_until_idle();
                if (!p.bobNet.sent.empty()) {
                    bobFlight.clear();
                    bobFlight.swap(p.bobNet.sent);
                }
                aliceTimerSends += p.aliceNet.sent.size();
                p.aliceNet.sent.clear();
            }
        };
        // Alice's answer to Bob's newest flight, without the clock moving: no timer of hers sends it.
        const auto answer = [&] {
            EXPECT_FALSE(bobFlight.empty());
            for (const auto& d : bobFlight) {
                EXPECT_TRUE(d.channel == Channel::Rtp ? p.alice.incomingRtp(view(d.bytes), &p.bobAddress)
                                                      : p.alice.incomingRtcp(view(d.bytes), &p.bobAddress));
            }
            bobFlight.clear();
            p.pump.run_until_idle();
            std::vector<RecordingNetwork::Datagram> sent;
            sent.swap(p.aliceNet.sent);
            return sent;
        };

        // Before confirmation Bob's first retransmission gets the whole last flight again.
        advanceTo(600);
        ASSERT_FALSE(bobFlight.empty());
        const std::vector<RecordingNetwork::Datagram> again = answer();
        const auto onRtcp = [](const std::vector<RecordingNetwork::Datagram>& flight) {
            return std::count_if(flight.begin(), flight.end(), [](const auto& d) { return d.channel == Channel::Rtcp; });
        };
        EXPECT_EQ(again.size(), lastFlight.size());
        EXPECT_EQ(onRtcp(again), onRtcp(lastFlight));

        if (c.bySrtp) {
            p.alice.confirmRtp();
            if (!c.rtcpMux)
                p.alice.confirmRtcp();
            p.pump.run_until_idle();
        } else {
            // Up to the ten seconds the flight is still answered.
            advanceTo(NetworkDtls::confirmationDelayMs - 400);
            EXPECT_EQ(answer().size(), lastFlight.size());
            advanceTo(NetworkDtls::confirmationDelayMs + 50);
        }
        // Bob gives up 15 s into his handshake; until then he keeps sending his flight.
        aliceTimerSends = 0;
        p.aliceNet.sent.clear();
        advanceTo(14000);
        EXPECT_EQ(aliceTimerSends, 0u);
        EXPECT_TRUE(answer().empty());
        EXPECT_EQ(p.alice.state(), State::Finished);

        // The flight Alice sent before confirmation still completes Bob's side.
        for (const auto& d : again)
            EXPECT_TRUE(d.channel == Channel::Rtp ? p.bob.incomingRtp(view(d.bytes), &p.aliceAddress)
                                                  : p.bob.incomingRtcp(view(d.bytes), &p.aliceAddress));
        p.pump.run_until_idle();
        EXPECT_EQ(p.bob.state(), State::Finished) << errorsOf(p.bob);
        advanceTo(60000);
        EXPECT_EQ(aliceTimerSends, 0u);
        EXPECT_TRUE(p.bobNet.sent.empty() && bobFlight.empty());
    }
}

// Without a certificate the exchange fails at start with "Missing Private Certificate"; one without
// a usable key is no certificate either.
TEST(NetworkDtls, MissingCertificate) {
    RecordingNetwork net;
    NetworkDtls::Settings noKey = settingsWith(sharedIdentity(0));
    auto certificateOnly = krel::make_shared<pem::binary_data>();
    certificateOnly->entries.push_back(sharedIdentity(0).sections->entries[0]);
    noKey.Certificate = certificateOnly;
    for (const NetworkDtls::Settings& s : {NetworkDtls::Settings{}, noKey}) {
        NetworkDtls dtls(net, s, "Lone");
        EXPECT_TRUE(dtls.ourFingerprint().empty());
        dtls.start(Mode::Active, sharedIdentity(1).fingerprint);
        EXPECT_EQ(dtls.state(), State::Error);
        EXPECT_TRUE(hasError(dtls, Error::missingPrivateCertificate)) << errorsOf(dtls);
        krel::string text;
        Error::domain().code_text(text, Error::missingPrivateCertificate);
        EXPECT_EQ(std::string(text.view()), "Missing Private Certificate");
    }
    NetworkDtls dtls(net, settingsWith(sharedIdentity(0)), "Alice");
    EXPECT_EQ(std::string(dtls.ourFingerprint().hash_name.view()), "sha-256");
    EXPECT_EQ(std::string(dtls.ourFingerprint().digest.view()), std::string(sharedIdentity(0).fingerprint.digest.view()));
}

NetworkDtls::Settings dtls10Only() {
    NetworkDtls::Settings old = settingsWith(sharedIdentity(1));
    old.TlsOptions.min_version = krel::protocol::tls::dtls_1_0;
    old.TlsOptions.max_version = krel::protocol::tls::dtls_1_0;
    return old;
}

// DTLS 1.2 is the least version by default: a peer limited to DTLS 1.0 is refused with
// protocol_version.
TEST(NetworkDtls, VersionFloor) {
    EXPECT_EQ(NetworkDtls::Settings::defaultTlsOptions().min_version, krel::protocol::tls::dtls_1_2);
    Pair p(true, settingsWith(sharedIdentity(0)), dtls10Only());
    p.alice.start(Mode::Passive, sharedIdentity(1).fingerprint);
    p.bob.start(Mode::Active, sharedIdentity(0).fingerprint);
    // Our server refuses the ClientHello with protocol_version; the old client may keep retrying until
    // its own time-out, but it never gets keys.
    ASSERT_TRUE(p.runUntil([&] { return p.alice.state() == State::Error; })) << errorsOf(p.alice);
    EXPECT_TRUE(hasError(p.alice, Error::dtlsError));
    EXPECT_NE(errorsOf(p.alice).find("Protocol Version"), std::string::npos) << errorsOf(p.alice);
    EXPECT_FALSE(p.aliceNet.srtp);
    EXPECT_NE(p.bob.state(), State::Finished);
    EXPECT_FALSE(p.bobNet.srtp);
}

// With the minimum lowered on purpose, a peer limited to DTLS 1.0 completes the exchange in either
// role: our server up to DTLS 1.2 answers it at DTLS 1.0, and our client up to DTLS 1.2 takes its
// DTLS 1.0 answer. The default suite list leads with GCM suites, which DTLS 1.0 cannot carry; before,
// the server chose one and the client ended the handshake with illegal_parameter.
TEST(NetworkDtls, MinimumLoweredToDtls10CompletesInBothRoles) {
    NetworkDtls::Settings ours = settingsWith(sharedIdentity(0));
    ours.TlsOptions.min_version = krel::protocol::tls::dtls_1_0;
    for (const bool oursPassive : {true, false}) {
        SCOPED_TRACE(oursPassive ? "ours passive" : "ours active");
        Pair p(true, ours, dtls10Only());
        p.alice.start(oursPassive ? Mode::Passive : Mode::Active, sharedIdentity(1).fingerprint);
        p.bob.start(oursPassive ? Mode::Active : Mode::Passive, sharedIdentity(0).fingerprint);
        ASSERT_TRUE(p.runUntil([&] { return p.settled(); }));
        ASSERT_EQ(p.alice.state(), State::Finished) << errorsOf(p.alice);
        ASSERT_EQ(p.bob.state(), State::Finished) << errorsOf(p.bob);
        ASSERT_TRUE(p.aliceNet.srtp && p.bobNet.srtp);
        const InstalledKeys a = installedKeys(*p.aliceNet.srtp);
        const InstalledKeys b = installedKeys(*p.bobNet.srtp);
        EXPECT_EQ(a.profile, b.profile);
        EXPECT_FALSE(a.localKey.empty());
        EXPECT_EQ(a.localKey, b.remoteKey);
        EXPECT_EQ(a.localSalt, b.remoteSalt);
        EXPECT_EQ(a.remoteKey, b.localKey);
        EXPECT_EQ(a.remoteSalt, b.localSalt);
        EXPECT_EQ(a.rtcpLocalKey, b.rtcpRemoteKey);
        EXPECT_NE(a.localKey, a.remoteKey);
    }
}

// No common SRTP profile: the server refuses the handshake (RFC 5764 section 4.1.1 leaves it that
// choice) and neither side gets keys.
TEST(NetworkDtls, NoCommonProfile) {
    NetworkDtls::Settings a = settingsWith(sharedIdentity(0));
    a.CipherSuites = {NetworkDtls::ProfileChoice{krel::string("AES_CM_128_HMAC_SHA1_80"), true}};
    NetworkDtls::Settings b = settingsWith(sharedIdentity(1));
    b.CipherSuites = {NetworkDtls::ProfileChoice{krel::string("AEAD_AES_128_GCM"), true},
                      NetworkDtls::ProfileChoice{krel::string("AES_CM_128_HMAC_SHA1_80"), false},
                      NetworkDtls::ProfileChoice{krel::string("AES_256_CM_HMAC_SHA1_80"), true}};
    Pair p(true, a, b);
    p.alice.start(Mode::Passive, sharedIdentity(1).fingerprint);
    p.bob.start(Mode::Active, sharedIdentity(0).fingerprint);
    ASSERT_TRUE(p.runUntil([&] { return p.settled(); }));
    EXPECT_FALSE(p.aliceNet.srtp);
    EXPECT_FALSE(p.bobNet.srtp);
    EXPECT_TRUE(p.alice.state() == State::Error && p.bob.state() == State::Error)
        << errorsOf(p.alice) << " / " << errorsOf(p.bob);
}

// The network path hears of a state change through the message it prepared, once per change; stop
// drops the prepared message, so the path is not told of a change it made itself. Start while Passive
// restarts the servers, start while in progress changes nothing.
TEST(NetworkDtls, StateNotificationAndRestart) {
    Pair p;
    int notices = 0;
    const auto prepare = [&] { p.alice.setStateChangedMessage(krel::make_message([&] { ++notices; })); };
    prepare();
    p.alice.start(Mode::Passive, sharedIdentity(1).fingerprint);
    p.pump.run_until_idle();
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(p.alice.state(), State::Passive);
    prepare();
    p.alice.start(Mode::Active, sharedIdentity(1).fingerprint); // Passive: restarts, now as client
    p.pump.run_until_idle();
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(p.alice.role(), Mode::Active);
    EXPECT_EQ(p.alice.state(), State::KeyExchangeInProgress);
    p.alice.start(Mode::Passive, sharedIdentity(1).fingerprint); // in progress: ignored
    EXPECT_EQ(p.alice.role(), Mode::Active);
    prepare();
    p.alice.stop();
    p.pump.run_until_idle();
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(p.alice.state(), State::Inactive);
}

} // namespace
