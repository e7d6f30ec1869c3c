// Our ZRTP endpoint against bzrtp over an in-memory pipe (bzrtp as Debian builds it has no NIST
// curves, so EC25 and EC38 are checked between two of ours only): whole DH3k exchanges with us as initiator
// and as responder (the Commit contention decides, so calls are made until each role has been
// played), each side checking the other's Hello against the SDP hash; both must reach secure with
// the same SAS and the SRTP keys must carry media both ways.
#include "tests/zrtp_bzrtp/bzrtp_peer.h"
#include "tests/zrtp_endpoint_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace Rtp::test::zrtp;
using Rtp::Private::NetworkSrtp;

constexpr std::uint32_t bzrtpSsrc = 0x0B2B2B2B;

std::int32_t profileOf(const BzrtpPeer::Secrets& s) {
    const int cipher = s.cipher == ZRTP_CIPHER_AES1 ? 1 : s.cipher == ZRTP_CIPHER_AES2 ? 2 : s.cipher == ZRTP_CIPHER_AES3 ? 3 : 0;
    if (cipher == 0)
        return 0;
    return s.authTag == ZRTP_AUTHTAG_HS80 ? 2 * cipher - 1 : s.authTag == ZRTP_AUTHTAG_HS32 ? 2 * cipher : 0;
}

std::unique_ptr<NetworkSrtp> srtpOf(const BzrtpPeer::Secrets& s) {
    NetworkSrtp::KeyMaterial k;
    k.profile = profileOf(s);
    k.localMasterKey.append(view(s.selfKey));
    k.localMasterSalt.append(view(s.selfSalt));
    k.remoteMasterKey.append(view(s.peerKey));
    k.remoteMasterSalt.append(view(s.peerSalt));
    return std::make_unique<NetworkSrtp>(std::move(k), krel::optional<NetworkSrtp::KeyMaterial>(), false, "bzrtp");
}

bool carriesMedia(NetworkSrtp& sender, NetworkSrtp& receiver, std::uint32_t ssrc, std::uint16_t seq) {
    Bytes plain = {0x80, 0x00, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq), 0, 0, 0, 1,
                   static_cast<unsigned char>(ssrc >> 24), static_cast<unsigned char>(ssrc >> 16),
                   static_cast<unsigned char>(ssrc >> 8), static_cast<unsigned char>(ssrc)};
    for (int i = 0; i < 40; ++i)
        plain.push_back(static_cast<unsigned char>(3 * i));
    krel::array<unsigned char> packet;
    packet.append(view(plain));
    if (!sender.protectRtp(packet, seq, ssrc, static_cast<std::int32_t>(plain.size()) - 12))
        return false;
    krel::array<unsigned char> payload;
    payload.append(Ref(packet.data() + 12, packet.size() - 12));
    return receiver.unprotectRtp(payload, seq, ssrc, Ref(packet.data(), packet.size())) == NetworkSrtp::Result::Decrypted &&
           std::memcmp(payload.data(), plain.data() + 12, plain.size() - 12) == 0;
}

struct Outcome {
    bool weInitiated = false;
};

// One call; returns whether we were the initiator.
struct SasChoice {
    std::uint8_t bzrtp = ZRTP_SAS_B32;
    const char* ours = "Base32";
};

Outcome runCall(Rtp::Bridge::Zrtp::MemoryCache& cache, std::uint8_t bzrtpAgreement, const char* ourAgreement,
                Z::KeyAgreementType expected, std::uint8_t bzrtpExpected = 0, SasChoice sas = {}) {
    Outcome out;
    Side ours(cache, 0x0A1A1A1A, settingsFor({ourAgreement}, {"AES_128_CM"}, {"HMAC_SHA1_80", "HMAC_SHA1_32"}, {sas.ours}));
    BzrtpPeer peer(bzrtpSsrc, bzrtpAgreement, sas.bzrtp);
    EXPECT_EQ(peer.initResult(), 0);
    // The SDP exchange: each side learns the other's Hello hash.
    EXPECT_TRUE(ours.endpoint->setPeerHelloHash(peer.helloHash())) << peer.helloHash();
    const std::string ourHash = ours.endpoint->zrtpHashAttribute().substr(std::strlen("zrtp-hash:"));
    EXPECT_EQ(peer.setPeerHelloHash(ourHash), 0);
    ours.endpoint->start(false);
    EXPECT_EQ(peer.start(), 0);
    std::uint64_t now = 1000;
    for (int tick = 0; tick < 3000; ++tick) {
        now += Endpoint::TickMs;
        if (ours.owner.timerRunning)
            ours.endpoint->tick();
        peer.iterate(now);
        auto fromUs = std::move(ours.owner.sent);
        ours.owner.sent.clear();
        for (const auto& d : fromUs)
            peer.receive(d);
        auto fromPeer = std::move(peer.sent);
        peer.sent.clear();
        for (const auto& d : fromPeer)
            EXPECT_TRUE(ours.endpoint->processIncomingPacket(view(d)));
        const State s = ours.endpoint->state();
        if (s == State::Error || ((s == State::Confirmed1 || s == State::Confirmed2) && peer.secure))
            break;
    }
    const State s = ours.endpoint->state();
    EXPECT_TRUE(s == State::Confirmed1 || s == State::Confirmed2) << Z::stateName(s);
    EXPECT_TRUE(ours.endpoint->errors().entries().empty());
    EXPECT_TRUE(peer.secure);
    EXPECT_EQ(peer.status(), BZRTP_CHANNEL_SECURE);
    EXPECT_EQ(TestPeer::keyAgreement(*ours.endpoint), expected);
    EXPECT_EQ(peer.secrets.keyAgreement, bzrtpExpected ? bzrtpExpected : bzrtpAgreement);
    // bzrtp joins the two Base256 words with a colon where we put a space; the words must be the same.
    std::string theirSas = peer.sas;
    if (sas.bzrtp == ZRTP_SAS_B256)
        std::replace(theirSas.begin(), theirSas.end(), ':', ' ');
    EXPECT_EQ(ours.owner.status.sas[0].text, theirSas);
    EXPECT_EQ(peer.secrets.sasAlgo, sas.bzrtp);
    if (sas.bzrtp == ZRTP_SAS_B32) {
        EXPECT_EQ(peer.sas.size(), 4u);
    }
    EXPECT_EQ(ours.owner.status.securityState, Rtp::Private::NetworkDtls::SecurityStatus::SecurityState::Encrypted);
    if (!ours.owner.srtp || peer.secrets.selfKey.empty() || peer.secrets.peerKey.empty()) {
        ADD_FAILURE() << "no keys";
        return out;
    }
    auto theirs = srtpOf(peer.secrets);
    EXPECT_TRUE(theirs->hasTransform());
    EXPECT_TRUE(carriesMedia(*ours.owner.srtp, *theirs, ours.owner.ssrc, 5));
    EXPECT_TRUE(carriesMedia(*theirs, *ours.owner.srtp, bzrtpSsrc, 9));
    out.weInitiated = s == State::Confirmed1;
    return out;
}

TEST(ZrtpBzrtpPeer, Dh3kInBothRoles) {
    Rtp::Bridge::Zrtp::MemoryCache cache;
    bool asInitiator = false, asResponder = false;
    for (int call = 0; call < 32 && !(asInitiator && asResponder) && !testing::Test::HasFailure(); ++call) {
        SCOPED_TRACE(call);
        const Outcome o = runCall(cache, ZRTP_KEYAGREEMENT_DH3k, "DH_P3072", Z::KeyAgreementType::Dh3k);
        (o.weInitiated ? asInitiator : asResponder) = true;
    }
    EXPECT_TRUE(asInitiator);
    EXPECT_TRUE(asResponder);
}

// bzrtp's own offer leads with curves we do not implement (X25519, X448): its Hello is read with
// them passed over, and the two agree on DH3k.
TEST(ZrtpBzrtpPeer, ItsDefaultOfferWithUnknownAgreementsSettlesOnDh3k) {
    Rtp::Bridge::Zrtp::MemoryCache cache;
    const std::uint8_t dh3k = ZRTP_KEYAGREEMENT_DH3k;
    runCall(cache, 0, "DH_P3072", Z::KeyAgreementType::Dh3k, dh3k);
}

// Both offer only the Base256 rendering: bzrtp reads out the same two PGP words as we do, whoever
// initiates.
TEST(ZrtpBzrtpPeer, Base256SasAgreesWithBzrtp) {
    Rtp::Bridge::Zrtp::MemoryCache cache;
    for (int call = 0; call < 4 && !testing::Test::HasFailure(); ++call) {
        SCOPED_TRACE(call);
        runCall(cache, ZRTP_KEYAGREEMENT_DH3k, "DH_P3072", Z::KeyAgreementType::Dh3k, 0, {ZRTP_SAS_B256, "Base256"});
    }
}

// A second stream in multistream mode on each side, after the DH3k exchange of the first: bzrtp's
// second channel against our video endpoint, which takes ZRTPSess from our audio endpoint. Our
// video stream starts first and resends its Hello past bzrtp's newer replies, which bzrtp takes
// only because every resend carries a new sequence number.
TEST(ZrtpBzrtpPeer, MultistreamSecondStream) {
    Rtp::Bridge::Zrtp::MemoryCache cache;
    auto session = std::make_shared<Endpoint::SessionShared>();
    auto audio = settingsFor({"DH_P3072"}, {"AES_128_CM"}, {"HMAC_SHA1_80", "HMAC_SHA1_32"});
    auto video = audio;
    video.firstStream = false;
    Side ourAudio(cache, 0x0A1A1A1A, audio, session);
    Side ourVideo(cache, 0x0A2A2A2A, video, session);
    BzrtpPeer peer(bzrtpSsrc, ZRTP_KEYAGREEMENT_DH3k);
    constexpr std::uint32_t secondSsrc = 0x0B3B3B3B;
    ASSERT_EQ(peer.addSecondChannel(secondSsrc), 0);
    ourAudio.endpoint->start(false);
    ourVideo.endpoint->start(false);
    ASSERT_EQ(peer.start(), 0);
    bool secondStarted = false;
    std::uint64_t now = 1000;
    auto carry = [&](Side& ours, BzrtpPeer::Channel& theirs) {
        auto fromUs = std::move(ours.owner.sent);
        ours.owner.sent.clear();
        for (const auto& d : fromUs)
            peer.receiveOn(theirs.ssrc, d);
        auto fromPeer = std::move(theirs.sent);
        theirs.sent.clear();
        for (const auto& d : fromPeer)
            (void)ours.endpoint->processIncomingPacket(view(d));
    };
    auto done = [&] {
        const State v = ourVideo.endpoint->state();
        return peer.second.secure && (v == State::Confirmed1 || v == State::Confirmed2 || v == State::Error);
    };
    for (int tick = 0; tick < 3000 && !done(); ++tick) {
        now += Endpoint::TickMs;
        for (Side* s : {&ourAudio, &ourVideo})
            if (s->owner.timerRunning)
                s->endpoint->tick();
        peer.iterate(now);
        carry(ourAudio, peer.main);
        carry(ourVideo, peer.second);
        if (peer.main.secure && !secondStarted) {
            ASSERT_EQ(peer.startSecond(), 0);
            secondStarted = true;
        }
    }
    EXPECT_TRUE(peer.main.secure);
    EXPECT_EQ(ourAudio.owner.status.sas[0].text, peer.main.sas);
    const State v = ourVideo.endpoint->state();
    krel::string errors;
    ourVideo.endpoint->errors().to_string(errors);
    ASSERT_TRUE(v == State::Confirmed1 || v == State::Confirmed2)
        << Z::stateName(v) << ": " << std::string(errors.data(), static_cast<std::size_t>(errors.size()));
    EXPECT_TRUE(peer.second.secure);
    EXPECT_EQ(peer.statusOf(secondSsrc), BZRTP_CHANNEL_SECURE);
    EXPECT_EQ(peer.second.secrets.keyAgreement, ZRTP_KEYAGREEMENT_Mult);
    ASSERT_TRUE(ourVideo.owner.srtp);
    auto theirs = srtpOf(peer.second.secrets);
    EXPECT_TRUE(carriesMedia(*ourVideo.owner.srtp, *theirs, ourVideo.owner.ssrc, 5));
    EXPECT_TRUE(carriesMedia(*theirs, *ourVideo.owner.srtp, secondSsrc, 9));
}

} // namespace
