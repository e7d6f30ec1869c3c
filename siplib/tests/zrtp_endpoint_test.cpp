// The ZRTP endpoint between two of ours over an in-memory pipe: whole exchanges for each key
// agreement, the cached second call, and what a peer or an attacker in the path can send (Error
// messages, SASrelays, a broken hash chain, Commits outside our offer), with the retransmission and
// time-out schedules on the hand-fired timer.
#include "tests/zrtp_endpoint_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "krel_random_fortuna.h"

namespace {

using namespace Rtp::test::zrtp;
using Rtp::Private::NetworkSrtp;
using E = Rtp::Bridge::Zrtp::CacheEntry;

Bytes rtpPacket(std::uint16_t seq, std::uint32_t ssrc) {
    Bytes p = {0x80, 0x00, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq), 0, 0, 0, 1,
               static_cast<unsigned char>(ssrc >> 24), static_cast<unsigned char>(ssrc >> 16),
               static_cast<unsigned char>(ssrc >> 8), static_cast<unsigned char>(ssrc)};
    for (int i = 0; i < 40; ++i)
        p.push_back(static_cast<unsigned char>(i * 7 + seq));
    return p;
}

// Whether an RTP packet that `sender` protects is taken and decrypted by `receiver`: the two hold
// each other's keys.
bool carriesMedia(NetworkSrtp& sender, NetworkSrtp& receiver, std::uint32_t ssrc, std::uint16_t seq) {
    const Bytes plain = rtpPacket(seq, ssrc);
    krel::array<unsigned char> packet;
    packet.append(view(plain));
    if (!sender.protectRtp(packet, seq, ssrc, static_cast<std::int32_t>(plain.size()) - 12))
        return false;
    krel::array<unsigned char> payload;
    payload.append(Ref(packet.data() + 12, packet.size() - 12));
    if (receiver.unprotectRtp(payload, seq, ssrc, Ref(packet.data(), packet.size())) != NetworkSrtp::Result::Decrypted)
        return false;
    return payload.size() == static_cast<std::int32_t>(plain.size()) - 12 &&
           std::memcmp(payload.data(), plain.data() + 12, plain.size() - 12) == 0;
}

void expectSecure(Call& call) {
    auto& a = call.a;
    auto& b = call.b;
    const State sa = a.endpoint->state(), sb = b.endpoint->state();
    EXPECT_TRUE((sa == State::Confirmed1 && sb == State::Confirmed2) || (sa == State::Confirmed2 && sb == State::Confirmed1))
        << Z::stateName(sa) << " / " << Z::stateName(sb);
    for (Side* s : {&a, &b}) {
        EXPECT_EQ(s->owner.status.securityState, Rtp::Private::NetworkDtls::SecurityStatus::SecurityState::Encrypted);
        EXPECT_EQ(s->owner.status.keyExchange, Rtp::Private::NetworkDtls::KeyExchange::Zrtp);
        ASSERT_TRUE(s->owner.srtp && s->owner.srtp->hasTransform());
        EXPECT_TRUE(s->owner.status.sas[0].valid);
        EXPECT_EQ(s->owner.status.sas[0].text.size(), 4u);
        EXPECT_FALSE(s->owner.notices.empty());
        if (!s->owner.notices.empty()) {
            EXPECT_EQ(s->owner.notices.back(), s->endpoint->state());
        }
    }
    EXPECT_EQ(a.owner.status.sas[0].text, b.owner.status.sas[0].text);
    EXPECT_EQ(a.endpoint->sas(), b.endpoint->sas());
    EXPECT_EQ(a.owner.status.peerZid, b.endpoint->ourHello().zid);
    EXPECT_EQ(b.owner.status.peerZid, a.endpoint->ourHello().zid);
    ASSERT_TRUE(a.owner.srtp && b.owner.srtp);
    EXPECT_TRUE(carriesMedia(*a.owner.srtp, *b.owner.srtp, a.owner.ssrc, 1));
    EXPECT_TRUE(carriesMedia(*b.owner.srtp, *a.owner.srtp, b.owner.ssrc, 7));
    EXPECT_TRUE(TestPeer::initiator(*a.endpoint) != TestPeer::initiator(*b.endpoint));
    // Every packet sent, resends included, takes the next sequence number.
    for (Side* s : {&a, &b}) {
        for (std::size_t i = 1; i < s->log.size(); ++i) {
            const std::uint16_t before = static_cast<std::uint16_t>(s->log[i - 1][2] << 8 | s->log[i - 1][3]);
            const std::uint16_t now = static_cast<std::uint16_t>(s->log[i][2] << 8 | s->log[i][3]);
            EXPECT_EQ(now, static_cast<std::uint16_t>(before + 1)) << i;
        }
    }
}

void expectNotSecure(Side& s) {
    EXPECT_NE(s.owner.status.securityState, Rtp::Private::NetworkDtls::SecurityStatus::SecurityState::Encrypted);
    EXPECT_FALSE(s.owner.srtp);
    EXPECT_FALSE(s.owner.status.sas[0].valid);
    EXPECT_TRUE(s.endpoint->sas().empty());
}

std::int32_t firstErrorCode(const Endpoint& e) {
    const auto errors = e.errors();
    return errors.entries().empty() ? -1 : errors.entries()[0].error.code();
}

struct AgreementCase {
    const char* setting;
    Z::KeyAgreementType agreement;
    Z::HashType hash;
};

class ZrtpEndpointAgreement : public testing::TestWithParam<AgreementCase> {};

TEST_P(ZrtpEndpointAgreement, BothSidesReachSecureWithEqualSasAndKeysThenReuseTheRetainedSecret) {
    const auto& c = GetParam();
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({c.setting});
    for (int callNumber = 0; callNumber < 2; ++callNumber) {
        SCOPED_TRACE(callNumber == 0 ? "first call" : "second call");
        Call call(cacheA, cacheB, settings, settings);
        call.a.endpoint->start(false);
        call.b.endpoint->start(callNumber == 1); // the second call has a passive side
        call.run();
        expectSecure(call);
        EXPECT_EQ(TestPeer::keyAgreement(*call.a.endpoint), c.agreement);
        EXPECT_EQ(TestPeer::hash(*call.a.endpoint), c.hash);
        EXPECT_NE(call.a.owner.status.sendDescription.find(std::string(", ZRTP ") +
                                                           std::string(Z::keyAgreementShortName(c.agreement))),
                  std::string::npos);
        for (Side* s : {&call.a, &call.b}) {
            // The first call has no retained secret; the second must use the one the first left.
            EXPECT_EQ(s->owner.status.retainedSecretUsed, callNumber == 1);
            EXPECT_EQ(s->owner.status.matches.rs1, callNumber == 1 ? 0 : 2);
            EXPECT_FALSE(s->owner.status.matches.cacheMismatch);
            EXPECT_TRUE(s->owner.status.cacheFlags & E::Rs1Valid);
            EXPECT_EQ((s->owner.status.cacheFlags & E::Rs2Valid) != 0, callNumber == 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, ZrtpEndpointAgreement,
                         testing::Values(AgreementCase{"DH_P3072", Z::KeyAgreementType::Dh3k, Z::HashType::S256},
                                         AgreementCase{"ECDH_P256", Z::KeyAgreementType::Ec25, Z::HashType::S256},
                                         AgreementCase{"ECDH_P384", Z::KeyAgreementType::Ec38, Z::HashType::S384}),
                         [](const auto& info) { return std::string(Z::keyAgreementShortName(info.param.agreement)); });

TEST(ZrtpEndpoint, ANewPeerIdentityStartsWithoutRetainedSecrets) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB, freshB;
    const auto settings = settingsFor({"ECDH_P256"});
    {
        Call call(cacheA, cacheB, settings, settings);
        call.a.endpoint->start(false);
        call.b.endpoint->start(false);
        call.run();
        expectSecure(call);
    }
    // A new cache is a new identity: A has no secret for it and agrees afresh.
    Call call(cacheA, freshB, settings, settings);
    call.a.endpoint->start(false);
    call.b.endpoint->start(false);
    call.run();
    expectSecure(call);
    EXPECT_FALSE(call.a.owner.status.retainedSecretUsed);
}

TEST(ZrtpEndpoint, ExpiredCacheEntryIsNotUsedAndThePeerSeesAMismatch) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({"ECDH_P256"});
    Z::Zid zidB{};
    {
        Call call(cacheA, cacheB, settings, settings);
        call.a.endpoint->start(false);
        call.b.endpoint->start(false);
        call.run();
        expectSecure(call);
        zidB = call.b.endpoint->ourHello().zid;
    }
    // A's entry for B runs out: its Rs1 and Rs2 count as absent, so A offers random IDs.
    E entry;
    ASSERT_TRUE(cacheA.loadEntry(entry, zidB));
    entry.expires = 1'800'000'000 - 1;
    cacheA.saveEntry(entry, zidB, false);
    Call call(cacheA, cacheB, settings, settings);
    call.a.endpoint->start(false);
    call.b.endpoint->start(false);
    call.run();
    expectSecure(call);
    EXPECT_FALSE(call.a.owner.status.retainedSecretUsed);
    EXPECT_EQ(call.a.owner.status.matches.rs1, 2);
    EXPECT_FALSE(call.a.owner.status.matches.cacheMismatch);
    // B still holds a secret A did not prove: a cache mismatch for the user to hear of.
    EXPECT_FALSE(call.b.owner.status.retainedSecretUsed);
    EXPECT_EQ(call.b.owner.status.matches.rs1, 1);
    EXPECT_TRUE(call.b.owner.status.matches.cacheMismatch);
}

TEST(ZrtpEndpoint, RetainedSecretsOutliveTheYear2038) {
    // Calls after January 2038 (Unix time past 2^31 seconds): an expiry kept in 32 bits would have been
    // clamped to the past, and the second call would find no retained secret.
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({"ECDH_P256"});
    for (const std::int64_t when : {std::int64_t{2'147'483'647} - 60, std::int64_t{2'200'000'000}}) {
        SCOPED_TRACE(when);
        for (int callNumber = 0; callNumber < 2; ++callNumber) {
            Call call(cacheA, cacheB, settings, settings);
            call.a.owner.now = call.b.owner.now = when + callNumber * 3600;
            call.a.endpoint->start(false);
            call.b.endpoint->start(false);
            call.run();
            expectSecure(call);
            if (callNumber == 1 || when != std::int64_t{2'147'483'647} - 60) {
                EXPECT_TRUE(call.a.owner.status.retainedSecretUsed);
                EXPECT_TRUE(call.b.owner.status.retainedSecretUsed);
            }
        }
    }
}

TEST(ZrtpEndpoint, SdpHelloHashIsCheckedAgainstThePeersHello) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({"ECDH_P256"});
    {
        Call call(cacheA, cacheB, settings, settings);
        ASSERT_TRUE(call.b.endpoint->setPeerHelloHash(call.a.endpoint->zrtpHashAttribute()));
        call.a.endpoint->start(false);
        call.b.endpoint->start(false);
        call.run();
        expectSecure(call);
    }
    Call call(cacheA, cacheB, settings, settings);
    std::string wrong = call.a.endpoint->zrtpHashAttribute();
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    ASSERT_TRUE(call.b.endpoint->setPeerHelloHash(wrong));
    EXPECT_FALSE(call.b.endpoint->setPeerHelloHash("1.10 XYZ"));
    call.a.endpoint->start(false);
    call.b.endpoint->start(false);
    call.run();
    EXPECT_EQ(call.b.endpoint->state(), State::Error);
    EXPECT_EQ(firstErrorCode(*call.b.endpoint), 0x20);
    expectNotSecure(call.a);
    expectNotSecure(call.b);
}

// ---- multistream (RFC 6189 section 4.4.3): the video stream of each side takes its keys from the
// audio stream's exchange

TEST(ZrtpEndpoint, MultistreamStreamsWaitForTheAudioExchangeAndThenAgreeWithoutDh) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    auto sessionA = std::make_shared<Endpoint::SessionShared>();
    auto sessionB = std::make_shared<Endpoint::SessionShared>();
    const auto audio = settingsFor({"ECDH_P256"});
    auto video = audio;
    video.firstStream = false;
    Call audioCall(cacheA, cacheB, audio, audio, sessionA, sessionB);
    Call videoCall(cacheA, cacheB, video, video, sessionA, sessionB, 0x33333333, 0x44444444);
    EXPECT_EQ(videoCall.a.endpoint->ourHello().lists[static_cast<int>(Z::Family::KeyAgreement)].count, 1u);
    // The video streams start first and must wait, silent, for the audio exchange.
    videoCall.a.endpoint->start(false);
    videoCall.b.endpoint->start(false);
    for (int t = 0; t < 30; ++t)
        videoCall.step();
    EXPECT_EQ(videoCall.a.endpoint->state(), State::WaitingForSessionSharedInfo);
    EXPECT_EQ(videoCall.b.endpoint->state(), State::WaitingForSessionSharedInfo);
    EXPECT_TRUE(videoCall.a.log.empty() && videoCall.b.log.empty());
    audioCall.a.endpoint->start(false);
    audioCall.b.endpoint->start(false);
    for (int t = 0; t < 400; ++t) {
        audioCall.step();
        videoCall.step();
    }
    expectSecure(audioCall);
    for (Side* s : {&videoCall.a, &videoCall.b}) {
        const State st = s->endpoint->state();
        EXPECT_TRUE(st == State::Confirmed1 || st == State::Confirmed2) << Z::stateName(st);
        EXPECT_EQ(TestPeer::keyAgreement(*s->endpoint), Z::KeyAgreementType::Mult);
        EXPECT_EQ(s->owner.status.securityState, Rtp::Private::NetworkDtls::SecurityStatus::SecurityState::Encrypted);
        EXPECT_NE(s->owner.status.sendDescription.find(", ZRTP Multi-Stream"), std::string::npos);
        EXPECT_FALSE(s->owner.status.sas[0].valid) << "the audio stream's SAS is the one to compare";
        // No DHPart travels in multistream mode.
        const auto types = typesOf(s->log);
        EXPECT_EQ(std::count(types.begin(), types.end(), Z::MessageType::DhPart1) +
                      std::count(types.begin(), types.end(), Z::MessageType::DhPart2),
                  0);
    }
    ASSERT_TRUE(videoCall.a.owner.srtp && videoCall.b.owner.srtp);
    EXPECT_TRUE(carriesMedia(*videoCall.a.owner.srtp, *videoCall.b.owner.srtp, videoCall.a.owner.ssrc, 3));
    EXPECT_TRUE(carriesMedia(*videoCall.b.owner.srtp, *videoCall.a.owner.srtp, videoCall.b.owner.ssrc, 4));
    // The streams' keys differ: the audio keys do not open video packets.
    EXPECT_FALSE(carriesMedia(*videoCall.a.owner.srtp, *audioCall.b.owner.srtp, videoCall.a.owner.ssrc, 5));
}

TEST(ZrtpEndpoint, MultistreamCommitAgainstADhStreamIsRefused) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    auto sessionA = std::make_shared<Endpoint::SessionShared>();
    auto sessionB = std::make_shared<Endpoint::SessionShared>();
    const auto audio = settingsFor({"ECDH_P256"});
    auto video = audio;
    video.firstStream = false;
    Call masters(cacheA, cacheB, audio, audio, sessionA, sessionB);
    masters.a.endpoint->start(false);
    masters.b.endpoint->start(false);
    masters.run();
    expectSecure(masters);
    for (int t = 0; t < 3; ++t)
        masters.step();
    // A's video stream meets a stream that offers DH only: B finds no common key agreement in A's
    // Hello (0x53), or, had it committed first, A would refuse a DH Commit on a multistream stream
    // (0x20).
    Call mixed(cacheA, cacheB, video, audio, sessionA, nullptr, 0x33333333, 0x44444444);
    mixed.a.endpoint->start(false);
    mixed.b.endpoint->start(false);
    mixed.run();
    EXPECT_EQ(mixed.a.endpoint->state(), State::Error);
    EXPECT_EQ(mixed.b.endpoint->state(), State::Error);
    for (const Side* s : {&mixed.a, &mixed.b}) {
        const std::int32_t code = firstErrorCode(*s->endpoint);
        EXPECT_TRUE(code == 0x53 || code == 0x20) << code;
    }
    expectNotSecure(mixed.a);
    expectNotSecure(mixed.b);
}

// ---- a broken hash chain: an attacker in the path replaces a message by one of its own making,
// correctly MACed under a key of its own, so that only the chain can tell

TEST(ZrtpEndpoint, BrokenHashChainIsRefused) {
    struct {
        const char* name;
        Z::MessageType type;
        std::function<void(Z::Message&)> edit;
        std::uint32_t expect;
    } cases[] = {
        {"Hello with another H3", Z::MessageType::Hello, [](Z::Message& m) { std::get<Z::HelloMessage>(m).info.h3 = randomImage(); }, 0x20},
        {"Hello MAC under another H2", Z::MessageType::Hello, [](Z::Message&) {}, 0x20},
        {"Commit with another H2", Z::MessageType::Commit, [](Z::Message& m) { std::get<Z::CommitMessage>(m).h2 = randomImage(); }, 0x20},
        {"DHPart1 with another H1", Z::MessageType::DhPart1, [](Z::Message& m) { std::get<Z::DhPartMessage>(m).h1 = randomImage(); }, 0x20},
        {"DHPart2 with another H1", Z::MessageType::DhPart2, [](Z::Message& m) { std::get<Z::DhPartMessage>(m).h1 = randomImage(); }, 0x20},
        // A DHPart changed in any byte enters the total hash, so the keys part and the Confirm MAC
        // fails first; a DHPart2 so changed no longer matches the Commit's hvi, checked earlier still.
        {"DHPart1 MAC under another H0", Z::MessageType::DhPart1, [](Z::Message&) {}, 0x70},
        {"DHPart2 MAC under another H0", Z::MessageType::DhPart2, [](Z::Message&) {}, 0x62},
    };
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({"ECDH_P256"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A DHPart of a given number comes from one role only: try until A plays it (at most a few
        // calls, the contention being a coin toss).
        bool seen = false;
        for (int attempt = 0; attempt < 40 && !seen; ++attempt) {
            Call call(cacheA, cacheB, settings, settings);
            call.a.endpoint->start(false);
            call.b.endpoint->start(false);
            call.run(2000, [&](bool fromA, Bytes& d) {
                if (fromA && typeOf(d) == c.type) {
                    seen = true;
                    EXPECT_TRUE(rewrite(d, c.edit));
                }
                return true;
            });
            if (!seen)
                continue;
            EXPECT_EQ(call.b.endpoint->state(), State::Error);
            EXPECT_EQ(firstErrorCode(*call.b.endpoint), static_cast<std::int32_t>(c.expect));
            expectNotSecure(call.b);
            expectNotSecure(call.a);
            // B told A why.
            const auto told = errorCodesIn(call.b.log);
            ASSERT_FALSE(told.empty());
            EXPECT_EQ(told, std::vector<std::uint32_t>(told.size(), c.expect));
        }
        EXPECT_TRUE(seen);
    }
}

// ---- Commits naming what our Hello does not offer (RFC 6189 sections 4.1.2 and 5.9)

TEST(ZrtpEndpoint, CommitOutsideOurOfferIsRefusedWithTheFamilysCode) {
    struct {
        const char* name;
        int family; // offset of the code in the Commit message: 56 + 4 * family
        const char* code;
        std::uint32_t expect;
    } cases[] = {
        {"SHA-3 hash", 0, "N256", 0x51},
        {"cipher not offered", 1, "AES2", 0x52},
        {"Twofish", 1, "2FS1", 0x52},
        {"tag not offered", 2, "HS32", 0x54},
        {"Skein tag", 2, "SK32", 0x54},
        {"key agreement not offered", 3, "DH2k", 0x53},
        {"curve not offered", 3, "EC52", 0x53},
        {"SAS rendering not offered", 4, "B256", 0x55},
        {"P-384 with a 256-bit hash", 3, "EC38", 0x51},
    };
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    // B offers less than A, and the Commits are rewritten in flight to name what B lacks.
    const auto a = settingsFor({"ECDH_P256"}, {"AES_128_CM"}, {"HMAC_SHA1_80"});
    const auto b = settingsFor({"ECDH_P256", "ECDH_P384"}, {"AES_128_CM"}, {"HMAC_SHA1_80"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Call call(cacheA, cacheB, a, b);
        call.a.endpoint->start(false);
        call.b.endpoint->start(false);
        call.run(2000, [&](bool fromA, Bytes& d) {
            if (fromA && typeOf(d) == Z::MessageType::Commit) {
                auto packet = Z::openPacket(view(d));
                std::memcpy(packet->message.data() + 56 + 4 * c.family, c.code, 4);
                d = Z::framePacket(packet->sequence, packet->ssrc, view(packet->message));
            }
            return true;
        });
        EXPECT_EQ(call.b.endpoint->state(), State::Error);
        EXPECT_EQ(firstErrorCode(*call.b.endpoint), static_cast<std::int32_t>(c.expect));
        const auto sent = errorCodesIn(call.b.log);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], c.expect);
        // The peer learns the code from B's Error and stops too.
        EXPECT_EQ(call.a.endpoint->state(), State::Error);
        EXPECT_EQ(firstErrorCode(*call.a.endpoint), static_cast<std::int32_t>(c.expect));
        expectNotSecure(call.a);
        expectNotSecure(call.b);
    }
}

// ---- preshared mode

Endpoint::Settings presharedSettings(bool zfone = false) {
    auto s = settingsFor({"DH_P3072"});
    s.offer.enablePreShared = true;
    s.zfoneCompatibility = zfone;
    return s;
}

// What the user does on comparing the SAS: the peer's cache entry is marked verified.
void markSasVerified(Rtp::Bridge::Zrtp::MemoryCache& cache, const Z::Zid& peer) {
    E entry;
    ASSERT_TRUE(cache.loadEntry(entry, peer));
    entry.flags |= E::SasVerified;
    cache.saveEntry(entry, peer, false);
}

// The key agreements of the Commits a side sent.
std::vector<Z::KeyAgreementType> commitAgreements(const std::vector<Bytes>& datagrams) {
    std::vector<Z::KeyAgreementType> out;
    for (const auto& d : datagrams) {
        if (typeOf(d) != Z::MessageType::Commit)
            continue;
        auto packet = Z::openPacket(view(d));
        auto parsed = packet ? Z::parseMessage(view(packet->message)) : decltype(Z::parseMessage(view(d))){};
        if (packet && parsed.ok())
            out.push_back(std::get<Z::CommitMessage>(parsed.value).keyAgreement);
    }
    return out;
}

void dhCallThenVerify(Rtp::Bridge::Zrtp::MemoryCache& cacheA, Rtp::Bridge::Zrtp::MemoryCache& cacheB) {
    Call call(cacheA, cacheB, presharedSettings(), presharedSettings());
    call.a.endpoint->start(false);
    call.b.endpoint->start(false);
    call.run();
    expectSecure(call);
    // No verified secret yet: the offered preshared mode is passed over.
    EXPECT_EQ(TestPeer::keyAgreement(*call.a.endpoint), Z::KeyAgreementType::Dh3k);
    EXPECT_EQ(TestPeer::keyAgreement(*call.b.endpoint), Z::KeyAgreementType::Dh3k);
    markSasVerified(cacheA, cacheB.ourZid());
    markSasVerified(cacheB, cacheA.ourZid());
}

// After a DH call whose SAS the users compared, the next calls agree in preshared mode: no DHPart
// goes either way, both sides hold the same keys and SAS, and the retained secrets are left as the
// DH call made them. The responder takes a key ID in either form, whatever its own setting.
TEST(ZrtpEndpoint, PresharedCallAfterAVerifiedDhCall) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    dhCallThenVerify(cacheA, cacheB);
    E before;
    ASSERT_TRUE(cacheA.loadEntry(before, cacheB.ourZid()));
    struct {
        const char* name;
        bool zfoneA, zfoneB;
    } cases[] = {{"standard key ID", false, false}, {"one side builds it the Zfone way", true, false}, {"both the Zfone way", true, true}};
    std::string firstSas;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Call call(cacheA, cacheB, presharedSettings(c.zfoneA), presharedSettings(c.zfoneB));
        call.a.endpoint->start(false);
        call.b.endpoint->start(false);
        call.run();
        expectSecure(call);
        for (Side* s : {&call.a, &call.b}) {
            EXPECT_EQ(TestPeer::keyAgreement(*s->endpoint), Z::KeyAgreementType::Prsh);
            const auto types = typesOf(s->log);
            EXPECT_EQ(std::count(types.begin(), types.end(), Z::MessageType::DhPart1), 0);
            EXPECT_EQ(std::count(types.begin(), types.end(), Z::MessageType::DhPart2), 0);
            for (auto ka : commitAgreements(s->log)) {
                EXPECT_EQ(ka, Z::KeyAgreementType::Prsh);
            }
            EXPECT_NE(s->owner.status.sendDescription.find(", ZRTP Pre-Shared"), std::string::npos) << s->owner.status.sendDescription;
        }
        // Fresh nonces: every preshared call has keys and a SAS of its own.
        EXPECT_NE(call.a.endpoint->sas(), firstSas);
        if (firstSas.empty())
            firstSas = call.a.endpoint->sas();
        E after;
        ASSERT_TRUE(cacheA.loadEntry(after, cacheB.ourZid()));
        EXPECT_EQ(after.rs1, before.rs1);
        EXPECT_EQ(after.flags & (E::Rs1Valid | E::Rs2Valid | E::SasVerified), before.flags & (E::Rs1Valid | E::Rs2Valid | E::SasVerified));
    }
}

// Preshared mode falls back to a DH exchange: when one side's retained secret is not the other's
// (its key ID matches nothing, so the responder commits with DH, which wins the contention), and
// when only one side has the SAS verified (it commits preshared, the other DH, and DH wins).
TEST(ZrtpEndpoint, PresharedModeFallsBackToDh) {
    struct {
        const char* name;
        std::function<void(Rtp::Bridge::Zrtp::MemoryCache& a, Rtp::Bridge::Zrtp::MemoryCache& b)> tweak;
        bool bothCommitPreshared;
    } cases[] = {
        {"B's retained secret differs",
         [](auto& a, auto& b) {
             E entry;
             ASSERT_TRUE(b.loadEntry(entry, a.ourZid()));
             entry.rs1[0] ^= 1;
             b.saveEntry(entry, a.ourZid(), false);
         },
         true},
        {"only A has verified the SAS",
         [](auto& a, auto& b) {
             E entry;
             ASSERT_TRUE(b.loadEntry(entry, a.ourZid()));
             entry.flags &= ~E::SasVerified;
             b.saveEntry(entry, a.ourZid(), false);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
        dhCallThenVerify(cacheA, cacheB);
        c.tweak(cacheA, cacheB);
        Call call(cacheA, cacheB, presharedSettings(), presharedSettings());
        call.a.endpoint->start(false);
        call.b.endpoint->start(false);
        call.run();
        expectSecure(call);
        for (Side* s : {&call.a, &call.b}) {
            EXPECT_EQ(TestPeer::keyAgreement(*s->endpoint), Z::KeyAgreementType::Dh3k);
        }
        const auto fromA = commitAgreements(call.a.log), fromB = commitAgreements(call.b.log);
        ASSERT_FALSE(fromA.empty());
        ASSERT_FALSE(fromB.empty());
        EXPECT_EQ(fromA.front(), Z::KeyAgreementType::Prsh);
        EXPECT_EQ(fromB.front(), c.bothCommitPreshared ? Z::KeyAgreementType::Prsh : Z::KeyAgreementType::Dh3k);
        // Somebody's DH Commit carried the exchange.
        const bool dhCommit = std::count(fromA.begin(), fromA.end(), Z::KeyAgreementType::Dh3k) +
                                  std::count(fromB.begin(), fromB.end(), Z::KeyAgreementType::Dh3k) >
                              0;
        EXPECT_TRUE(dhCommit);
        if (c.bothCommitPreshared) {
            // The side that found no matching key dropped the retained secret: the mismatch is seen.
            EXPECT_TRUE(call.a.owner.status.matches.cacheMismatch || call.b.owner.status.matches.cacheMismatch);
        }
    }
}

// A preshared Commit skips the DH that would expose a forged one, so it is taken only from a peer
// whose own Hello offers preshared mode: here A offers DH only and its Commit is rewritten in flight
// into a preshared one.
TEST(ZrtpEndpoint, PresharedCommitFromAPeerThatDidNotOfferItIsRefused) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    Call call(cacheA, cacheB, settingsFor({"DH_P3072"}), presharedSettings());
    call.a.endpoint->start(false);
    call.b.endpoint->start(false);
    call.run(2000, [&](bool fromA, Bytes& d) {
        if (fromA && typeOf(d) == Z::MessageType::Commit) {
            EXPECT_TRUE(rewrite(d, [](Z::Message& m) {
                auto& commit = std::get<Z::CommitMessage>(m);
                commit.keyAgreement = Z::KeyAgreementType::Prsh;
                commit.nonce.fill(0x5A);
                commit.keyId.fill(0xA5);
            }));
        }
        return true;
    });
    EXPECT_EQ(call.b.endpoint->state(), State::Error);
    EXPECT_EQ(firstErrorCode(*call.b.endpoint), 0x53);
    const auto sent = errorCodesIn(call.b.log);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], 0x53u);
    EXPECT_EQ(call.a.endpoint->state(), State::Error);
    expectNotSecure(call.a);
    expectNotSecure(call.b);
}

// ---- Error messages from the peer

TEST(ZrtpEndpoint, ReceivedErrorEndsTheExchangeInEveryStateAndIsAcknowledged) {
    struct {
        std::uint32_t code;
        std::int32_t recorded;
    } cases[] = {{0x10, 0x10}, {0x53, 0x53}, {0x63, 0x63}, {0xB0, 0xB0}, {0x57, 0x20}, {0xDEAD, 0x20}};
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({"ECDH_P256"});
    for (const auto& c : cases)
        for (const State at : {State::WaitingForHelloOrHelloAck, State::WaitingForCommitOrDhPart1, State::WaitingForConfirm2,
                               State::WaitingForConf2Ack}) {
            SCOPED_TRACE(std::string(Z::stateName(at)) + " code " + std::to_string(c.code));
            // Run until B reaches the state; some states belong to one role, so a call in which B
            // plays the other is tried again.
            std::unique_ptr<Call> made;
            for (int attempt = 0; attempt < 40; ++attempt) {
                made = std::make_unique<Call>(cacheA, cacheB, settings, settings);
                made->a.endpoint->start(false);
                made->b.endpoint->start(false);
                for (int t = 0; t < 2000 && made->b.endpoint->state() != at && !settled(made->b.endpoint->state()); ++t)
                    made->step();
                if (made->b.endpoint->state() == at)
                    break;
            }
            Call& call = *made;
            ASSERT_EQ(call.b.endpoint->state(), at);
            const Bytes error = Z::framePacket(9, 0x11111111, view(Z::writeMessage(Z::ErrorMessage{c.code})));
            EXPECT_TRUE(call.b.endpoint->processIncomingPacket(view(error)));
            EXPECT_EQ(call.b.endpoint->state(), State::Error);
            EXPECT_EQ(firstErrorCode(*call.b.endpoint), c.recorded);
            call.b.owner.sent.clear();
            call.b.endpoint->tick();
            const auto types = typesOf(call.b.owner.sent);
            EXPECT_NE(std::find(types.begin(), types.end(), Z::MessageType::ErrorAck), types.end());
            EXPECT_TRUE(errorCodesIn(call.b.owner.sent).empty()) << "an Error is not answered with an Error";
            expectNotSecure(call.b);
        }
}

// ---- SASrelay

Bytes sasRelayFrom(const Endpoint& sender, const Z::SasRelayBody& body, bool goodMac) {
    const auto& k = TestPeer::keys(sender);
    const bool initiator = TestPeer::initiator(sender);
    std::array<unsigned char, 16> iv{};
    iv[3] = 9;
    auto macKey = (initiator ? k.initiatorMacKey : k.responderMacKey).view();
    Z::Secret wrongKey(macKey);
    if (!goodMac)
        wrongKey.mutable_view()[0] ^= 1;
    auto m = Z::sealSasRelay(body, TestPeer::hash(sender), goodMac ? macKey : wrongKey.view(),
                             (initiator ? k.initiatorZrtpKey : k.responderZrtpKey).view(), iv);
    return Z::framePacket(77, 0x11111111, view(Z::writeMessage(m)));
}

TEST(ZrtpEndpoint, SasRelayFromAnUntrustedPeerChangesNothingAndIsRefused) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({"ECDH_P256"});
    struct {
        const char* name;
        bool trusted, goodMac;
        bool changes;
        std::vector<std::uint32_t> errors;
    } cases[] = {
        {"untrusted peer", false, true, false, {0x63}},
        {"wrong MAC", false, false, false, {}},
        {"wrong MAC from a trusted PBX", true, false, false, {}},
        {"trusted PBX", true, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Call call(cacheA, cacheB, settings, settings);
        call.a.endpoint->start(false);
        call.b.endpoint->start(false);
        call.run();
        expectSecure(call);
        if (c.trusted)
            TestPeer::trustPeerAsPbx(*call.b.endpoint);
        const auto before = call.b.owner.status.sas[0];
        const State state = call.b.endpoint->state();
        Z::SasRelayBody body;
        body.rendering = Z::SasType::B32;
        body.sasVerified = true;
        body.trustedSasHash[0] = 0x12;
        body.trustedSasHash[1] = 0x34;
        body.trustedSasHash[2] = 0x56;
        body.trustedSasHash[3] = 0x78;
        EXPECT_TRUE(call.b.endpoint->processIncomingPacket(view(sasRelayFrom(*call.a.endpoint, body, c.goodMac))));
        call.b.owner.sent.clear();
        call.b.endpoint->tick();
        const auto types = typesOf(call.b.owner.sent);
        EXPECT_NE(std::find(types.begin(), types.end(), Z::MessageType::SasRelayAck), types.end());
        EXPECT_EQ(errorCodesIn(call.b.owner.sent), c.errors);
        EXPECT_EQ(call.b.endpoint->state(), state);
        EXPECT_EQ(call.b.owner.status.securityState, Rtp::Private::NetworkDtls::SecurityStatus::SecurityState::Encrypted);
        if (c.changes) {
            EXPECT_EQ(call.b.owner.status.sas[0].text, "ne4f");
            EXPECT_TRUE(call.b.owner.status.sas[0].verified);
        } else {
            EXPECT_EQ(call.b.owner.status.sas[0].text, before.text);
            EXPECT_EQ(call.b.owner.status.sas[0].verified, before.verified);
            EXPECT_EQ(call.b.endpoint->sas(), call.a.endpoint->sas());
        }
    }
}

// ---- keys that make no transform never count as secure

TEST(ZrtpEndpoint, KeysWithoutAnSrtpTransformAreNotReportedSecure) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({"ECDH_P256"});
    // Stop B, the responder, before it finishes: hold back everything once B waits for the Confirm2.
    std::unique_ptr<Call> call;
    for (int attempt = 0; attempt < 40; ++attempt) {
        call = std::make_unique<Call>(cacheA, cacheB, settings, settings);
        call->a.endpoint->start(false);
        call->b.endpoint->start(false);
        Call& c = *call;
        c.run(60, [&](bool fromA, Bytes&) { return !(fromA && c.b.endpoint->state() == State::WaitingForConfirm2); });
        if (c.b.endpoint->state() == State::WaitingForConfirm2)
            break;
    }
    ASSERT_EQ(call->b.endpoint->state(), State::WaitingForConfirm2);
    NetworkSrtp::KeyMaterial none; // profile 0
    EXPECT_FALSE(TestPeer::finishWith(*call->b.endpoint, std::move(none)));
    EXPECT_EQ(call->b.endpoint->state(), State::Error);
    EXPECT_EQ(firstErrorCode(*call->b.endpoint), 0x20);
    expectNotSecure(call->b);
}

// ---- timers (RFC 6189 section 6) on the hand-fired timer

TEST(ZrtpEndpoint, UnansweredHelloFollowsItsScheduleThenFails) {
    struct {
        std::int32_t maxRetransmissions;
        std::vector<int> sendTicks;
        int errorTick;
    } cases[] = {
        {10, {0, 2, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90}, 95},
        {2, {0, 2, 5, 10}, 15},
        {0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxRetransmissions);
        Rtp::Bridge::Zrtp::MemoryCache cache;
        auto settings = settingsFor({"ECDH_P256"});
        settings.maxPacketRetransmissionCount = c.maxRetransmissions;
        Side side(cache, 1, settings);
        side.endpoint->start(false);
        ASSERT_TRUE(side.owner.timerRunning);
        std::vector<int> sends;
        int errorAt = -1;
        for (int t = 0; t < 200 && errorAt < 0; ++t) {
            side.endpoint->tick();
            for (const auto& d : side.owner.sent) {
                EXPECT_EQ(typeOf(d), Z::MessageType::Hello);
                sends.push_back(t);
            }
            side.owner.sent.clear();
            if (side.endpoint->state() == State::Error)
                errorAt = t;
        }
        EXPECT_EQ(sends, c.sendTicks);
        EXPECT_EQ(errorAt, c.errorTick);
        EXPECT_EQ(firstErrorCode(*side.endpoint), 0xB0);
        // Nothing answered, so nothing is told: no Error message goes out.
        for (int t = 0; t < 50; ++t)
            side.endpoint->tick();
        EXPECT_TRUE(side.owner.sent.empty());
    }
}

TEST(ZrtpEndpoint, CommitRetransmissionsDoubleToTheirCap) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({"ECDH_P256"});
    Call call(cacheA, cacheB, settings, settings);
    call.a.endpoint->start(false);
    call.b.endpoint->start(false);
    // Only Hello and HelloACK get through: A, committed, resends its Commit unanswered.
    std::vector<int> commitTicks;
    for (int tick = 0; tick < 1000 && call.a.endpoint->state() != State::Error; ++tick) {
        call.step([&](bool fromA, Bytes& d) {
            const auto t = typeOf(d);
            if (fromA && t == Z::MessageType::Commit)
                commitTicks.push_back(tick);
            return t == Z::MessageType::Hello || t == Z::MessageType::HelloAck;
        });
    }
    ASSERT_EQ(commitTicks.size(), 10u);
    std::vector<int> gaps;
    for (std::size_t i = 1; i < commitTicks.size(); ++i)
        gaps.push_back(commitTicks[i] - commitTicks[i - 1]);
    // Waits of 3, 6, 12 and then 24 ticks (150 ms doubling to the 1200 ms cap).
    EXPECT_EQ(gaps, (std::vector<int>{4, 7, 13, 25, 25, 25, 25, 25, 25}));
    EXPECT_EQ(call.a.endpoint->state(), State::Error);
    EXPECT_EQ(firstErrorCode(*call.a.endpoint), 0xB0);
}

TEST(ZrtpEndpoint, ProtocolTimeoutAfterThePeerFallsSilent) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    auto settings = settingsFor({"ECDH_P256"});
    settings.protocolTimeoutInSeconds = 20;
    Call call(cacheA, cacheB, settings, settings);
    call.a.endpoint->start(false);
    call.b.endpoint->start(false);
    // The responder sends its Confirm1, then hears nothing more.
    Side* responder = nullptr;
    int enteredAt = -1, errorAt = -1;
    for (int tick = 0; tick < 2000 && errorAt < 0; ++tick) {
        call.step([&](bool fromA, Bytes&) {
            Side& to = fromA ? call.b : call.a;
            return to.endpoint->state() != State::WaitingForConfirm2;
        });
        for (Side* s : {&call.a, &call.b})
            if (enteredAt < 0 && s->endpoint->state() == State::WaitingForConfirm2) {
                responder = s;
                enteredAt = tick;
            }
        if (responder && responder->endpoint->state() == State::Error)
            errorAt = tick;
    }
    ASSERT_NE(responder, nullptr);
    for (int t = 0; t < 3; ++t)
        call.step();
    EXPECT_EQ(errorAt - enteredAt, 400);
    EXPECT_EQ(firstErrorCode(*responder->endpoint), 0xB0);
    EXPECT_EQ(errorCodesIn(responder->log).empty(), false);
    expectNotSecure(*responder);
}

TEST(ZrtpEndpoint, RestartStopsEverything) {
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    const auto settings = settingsFor({"ECDH_P256"});
    Call call(cacheA, cacheB, settings, settings);
    call.a.endpoint->start(false);
    call.b.endpoint->start(false);
    for (int t = 0; t < 3; ++t)
        call.step();
    call.a.endpoint->restart();
    EXPECT_EQ(call.a.endpoint->state(), State::Inactive);
    EXPECT_FALSE(call.a.owner.timerRunning);
    const std::size_t sentBefore = call.a.log.size();
    for (int t = 0; t < 100; ++t)
        call.step();
    EXPECT_EQ(call.a.log.size(), sentBefore);
    EXPECT_EQ(call.a.endpoint->state(), State::Inactive);
    // And it can run again (a restart draws a new first sequence number).
    call.a.log.clear();
    call.b.log.clear();
    call.a.endpoint->start(false);
    call.b.endpoint->restart();
    call.b.endpoint->start(false);
    call.run();
    expectSecure(call);
}

} // namespace
