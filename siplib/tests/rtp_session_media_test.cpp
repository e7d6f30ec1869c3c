// Our audio and video media descriptions as the streams write them: formats with rtpmap, fmtp,
// telephone events and packet time; the plain and secure lines by key-exchange mode with crypto,
// fingerprint, setup and zrtp-hash; directions by hold state and desired media; connection, rtcp,
// rtcp-mux, ICE and ssrc attributes; disabled lines. Every description is written by the SDP writer
// and read back by the parser, and the checks run on what was read, as a peer would see it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"
#include "Rtp_Session_IceLink.h"
#include "rtp_session_test_support.h"

namespace Rtp {
namespace {

using test::text;
using Mode = Settings::SecurityMode;

// The entries are copied into standard strings in list order, so a whole list can be compared with
// one EXPECT_EQ and a failure prints both sides.
std::vector<std::string> texts(const krel::array<krel::string>& list) {
    std::vector<std::string> out;
    for (const auto& t : list)
        out.push_back(text(t.view()));
    return out;
}

// A missing key gives "(none)", which keeps it apart from a key that is present with an empty
// value. The tables of expected rtpmaps use the same marker.
std::string value(const krel::sdp::string_table& table, const char* key) {
    const krel::string* v = table.find(krel::string_ref(key));
    return v ? text(v->view()) : std::string("(none)");
}

// Writes, reads back, and checks that the text holds what the model held.
krel::sdp::session_description roundTrip(const krel::sdp::session_description& written, std::string* sdp = nullptr) {
    // The checks in this function are EXPECTs because gtest's ASSERT macros need a function that
    // returns void. After a failed parse the caller therefore still gets a description, perhaps an
    // incomplete one, and needs its own ASSERT on the sizes before it indexes.
    const krel::string textForm = krel::sdp::to_string(written);
    krel::sdp::session_description read;
    EXPECT_TRUE(krel::sdp::parse(read, textForm.view())) << text(textForm.view());
    // Comparing whole models catches a field that the writer drops or the parser reads
    // differently, even when the calling test doesn't look at that field. A new field in the model
    // has to survive both directions or the tests that use this helper fail here.
    EXPECT_TRUE(read == written) << text(textForm.view());
    if (sdp)
        *sdp = text(textForm.view());
    return read;
}

// Only the outgoing SRTP settings are touched. The two defaults are written as well, so a call
// that names just SDES and DTLS also turns ZRTP and opportunistic SRTP off, whatever the settings
// held before.
void setSecurity(Settings& settings, Mode sdes, Mode dtls, Mode zrtp = Mode::Disabled, bool opportunistic = false) {
    auto& srtp = settings.Srtp_.Outgoing;
    srtp.Sdes_.Mode = sdes;
    srtp.Dtls_.Mode = dtls;
    srtp.Zrtp_.Mode = zrtp;
    srtp.EnableOpportunisticSrtp = opportunistic;
}

// The session is kept next to the description it wrote because several tests go back to it for the
// crypto contexts or the certificate fingerprint, or to update the same description again as a
// re-offer.
struct Offer {
    std::unique_ptr<Session> session;
    krel::sdp::session_description description;
};

// The network is set before the update, because an audio stream without one gets its lines
// disabled instead of offered. The two transports name the profiles for new lines; whether a plain
// line, a secure line or both are written follows from the security modes in the settings.
Offer audioOffer(Settings settings, std::uint32_t plain = TransportRtpAvp, std::uint32_t secure = TransportRtpSavp,
                 std::uint32_t desired = Session::DesiredAudio, Session::HoldPair hold = {}) {
    Offer o{test::makeSession(std::move(settings), Direction::Outgoing, desired, hold), {}};
    test::inside(*o.session).audioStream().setNetwork(test::network());
    o.description = o.session->ourDescription();
    test::inside(*o.session).updateAudioMediaDescription(o.description, plain, secure);
    return o;
}

// The lines (protocol, port, crypto count, has fingerprint, setup, zrtp) of a first offer by the modes.
TEST(RtpSessionMedia, LinesByKeyExchangeMode) {
    // Locals are destroyed in reverse order, so the pump declared first outlives the session and
    // its streams. Keep it above them.
    krel::message_pump pump;
    // Best effort gives a secure line followed by a plain one to fall back on, while required
    // leaves the secure line alone. The opportunistic row turns that order round. With the other
    // two mechanisms disabled, ZRTP adds no secure line: its hash goes on the plain one.
    const struct {
        const char* name;
        Mode sdes, dtls, zrtp;
        bool opportunistic;
        std::uint32_t secure;
        // These four vectors run in parallel, with one element for each expected media line. The
        // length of this one is the expected line count and the others are indexed by the same
        // number without a bounds check, so a new row needs the same length in each.
        std::vector<std::string> protocols;
        std::vector<int> cryptoCounts;
        std::vector<bool> fingerprints;
        std::vector<bool> zrtpHashes;
    } cases[] = {
        {"sdes best effort", Mode::BestEffort, Mode::Disabled, Mode::Disabled, false, TransportRtpSavp,
         {"RTP/SAVP", "RTP/AVP"}, {2, 0}, {false, false}, {false, false}},
        {"sdes required", Mode::Required, Mode::Disabled, Mode::Disabled, false, TransportRtpSavp,
         {"RTP/SAVP"}, {2}, {false}, {false}},
        {"plain only", Mode::Disabled, Mode::Disabled, Mode::Disabled, false, TransportRtpSavp,
         {"RTP/AVP"}, {0}, {false}, {false}},
        {"plain with zrtp", Mode::Disabled, Mode::Disabled, Mode::BestEffort, false, TransportRtpSavp,
         {"RTP/AVP"}, {0}, {false}, {true}},
        {"dtls required", Mode::Disabled, Mode::Required, Mode::Disabled, false, TransportUdpTlsRtpSavp,
         {"UDP/TLS/RTP/SAVP"}, {0}, {true}, {false}},
        // SDES on a DTLS profile: no crypto there.
        {"sdes and dtls on a dtls profile", Mode::BestEffort, Mode::BestEffort, Mode::Disabled, false,
         TransportUdpTlsRtpSavp, {"UDP/TLS/RTP/SAVP", "RTP/AVP"}, {0, 0}, {true, false}, {false, false}},
        // Opportunistic: the plain line first, and every line carries the key-exchange attributes.
        {"opportunistic sdes", Mode::BestEffort, Mode::Disabled, Mode::BestEffort, true, TransportRtpSavp,
         {"RTP/AVP", "RTP/SAVP"}, {2, 2}, {false, false}, {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = test::plainSettings();
        setSecurity(settings, c.sdes, c.dtls, c.zrtp, c.opportunistic);
        Offer o = audioOffer(std::move(settings), TransportRtpAvp, c.secure);
        const auto read = roundTrip(o.description);
        // The loop below indexes the expected vectors by the lines that were read, so a wrong
        // count has to end the test here.
        ASSERT_EQ(read.media.size(), static_cast<std::int32_t>(c.protocols.size()));
        for (std::int32_t i = 0; i < read.media.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& m = read.media[i];
            EXPECT_EQ(text(m.protocol.view()), c.protocols[i]);
            // The secure and plain lines are alternatives for one stream, so both carry the same
            // local port.
            EXPECT_EQ(text(m.port.view()), "40000");
            EXPECT_EQ(m.attributes.crypto.size(), c.cryptoCounts[i]);
            EXPECT_EQ(!m.attributes.fingerprint.empty(), c.fingerprints[i]);
            // A first offer leaves the DTLS role open with actpass, and the role belongs to the
            // fingerprint: a line without one must not carry a setup attribute either.
            EXPECT_EQ(m.attributes.setup,
                      c.fingerprints[i] ? krel::sdp::setup_role::actpass : krel::sdp::setup_role::none);
            bool hash = false;
            // The hash has no field of its own in the model and is found among the other
            // attributes. Searching backwards from position 0 is a prefix test, so just the
            // version and the first eight digits of the hash are compared.
            for (const auto& other : m.attributes.other)
                hash = hash || text(other.view()).rfind("zrtp-hash:1.10 00112233", 0) == 0;
            EXPECT_EQ(hash, c.zrtpHashes[i]);
            // Every line carries the same formats.
            EXPECT_EQ(texts(m.formats), (std::vector<std::string>{"0", "9", "103", "101"}));
        }
        if (c.fingerprints[0]) {
            EXPECT_TRUE(read.media[0].attributes.fingerprint == o.session->shared().certificateFingerprint());
        }
    }
}

// The crypto lines carry each context's suite, tag and key followed by salt, read back whole.
TEST(RtpSessionMedia, CryptoAttributesCarryTheStreamKeys) {
    krel::message_pump pump;
    Settings settings = test::plainSettings();
    setSecurity(settings, Mode::Required, Mode::Disabled);
    // Two of the four entries must drop out: the name that is no known suite and the one whose
    // flag is false. The two that remain keep their list order, which gives the two contexts
    // expected below.
    settings.Srtp_.Outgoing.Sdes_.CipherSuites = {{krel::string("AES_256_CM_HMAC_SHA1_32"), true},
                                                  {krel::string("NOT_A_SUITE"), true},
                                                  {krel::string("AES_CM_128_HMAC_SHA1_80"), false},
                                                  {krel::string("AEAD_AES_128_GCM"), true}};
    Offer o = audioOffer(std::move(settings));
    // This is a reference into the stream, so it is valid only while the session in the offer
    // lives and its contexts are not replaced.
    const auto& contexts = test::inside(*o.session).audioStream().cryptoContexts();
    ASSERT_EQ(contexts.size(), 2u);
    const auto read = roundTrip(o.description);
    const auto& crypto = read.media[0].attributes.crypto;
    ASSERT_EQ(crypto.size(), 2);
    const char* suites[] = {"AES_256_CM_HMAC_SHA1_32", "AEAD_AES_128_GCM"};
    // Key and salt lengths in bytes: 32 + 14 = 46 for the AES-256 suite and 16 + 12 = 28 for the
    // GCM suite, whose salt is two bytes shorter.
    const std::int32_t lengths[] = {32 + 14, 16 + 12};
    for (std::int32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Tags count from 1 over the contexts, not over the configured suites, so the GCM suite
        // gets 2 although it is fourth in the settings.
        EXPECT_EQ(text(crypto[i].tag.view()), std::to_string(i + 1));
        EXPECT_EQ(text(crypto[i].suite.view()), suites[i]);
        ASSERT_EQ(crypto[i].key_parameters.size(), 1);
        const auto& kp = crypto[i].key_parameters[0];
        // The parser hands back raw bytes, not the base64 text of the line: the first suite gives
        // 46 here, where its encoded form would be 64 characters long.
        ASSERT_EQ(kp.key_and_salt.size(), lengths[i]);
        // Keys are random bytes and may contain zeros, so the strings are built from pointer and
        // size. Taken as a C string, a key would end at its first zero byte.
        std::string expected(reinterpret_cast<const char*>(contexts[i].OurMasterKey.data()),
                             static_cast<std::size_t>(contexts[i].OurMasterKey.size()));
        expected.append(reinterpret_cast<const char*>(contexts[i].OurMasterSalt.data()),
                        static_cast<std::size_t>(contexts[i].OurMasterSalt.size()));
        EXPECT_EQ(text(kp.key_and_salt.view()), expected);
        EXPECT_TRUE(kp.lifetime.empty()); // defaults are not written
        EXPECT_TRUE(crypto[i].parameters.kdr.empty());
    }
}

// Lifetimes and the key-derivation rate only when they differ from the defaults.
TEST(RtpSessionMedia, CryptoLifetimeAndKdr) {
    krel::message_pump pump;
    auto session = test::makeSession(test::plainSettings());
    Private::SessionFormats::CryptoRecord a;
    a.Tag = krel::string("1");
    a.Suite = krel::srtp::crypto_suite::aes_cm_128_hmac_sha1_80;
    // Only the sizes matter here: a 16-byte key and a 14-byte salt fit this suite, and the content
    // is not checked.
    a.OurMasterKey.resize(16);
    a.OurMasterSalt.resize(14);
    // The copies are taken before any lifetime or rate is changed, so each record differs from the
    // defaults only in what is set on it below.
    auto b = a, c = a, none = a;
    a.SrtpLifetime = std::uint64_t{1} << 20;
    // The rate is written as its exponent of two: 1 << 16 is 65536 and becomes "16" in the line. A
    // rate of 3 has no whole exponent, so the second record writes no rate at all.
    a.KeyDerivationRate = 1 << 16;
    b.Tag = krel::string("2");
    b.SrtcpLifetime = 1000; // the SRTCP lifetime differs: the SRTP one is written
    b.KeyDerivationRate = 3; // not a power of two
    c.Tag = krel::string("3");
    c.SrtpLifetime = 1000;
    // A record without a suite writes no line, which is why four records give three lines below.
    none.Suite = krel::srtp::crypto_suite::none;
    test::inside(*session).audioStream().setCryptoContexts({a, b, c, none});
    // The attributes are written straight into an empty media description, without a whole offer
    // around them, so the stream needs no network here.
    krel::sdp::media_description m;
    addCryptoAttributes(m, test::inside(*session).audioStream());
    ASSERT_EQ(m.attributes.crypto.size(), 3);
    // A lifetime that is a power of two is written in the short form, while the 1000 of the third
    // record stays a plain decimal number.
    EXPECT_EQ(text(m.attributes.crypto[0].key_parameters[0].lifetime.view()), "2^20");
    EXPECT_EQ(text(m.attributes.crypto[0].parameters.kdr.view()), "16");
    // The second record left its SRTP lifetime alone, so 2^48 is the default. It would normally be
    // left out and appears here because the SRTCP lifetime was changed to 1000.
    EXPECT_EQ(text(m.attributes.crypto[1].key_parameters[0].lifetime.view()), "2^48");
    EXPECT_TRUE(m.attributes.crypto[1].parameters.kdr.empty());
    EXPECT_EQ(text(m.attributes.crypto[2].key_parameters[0].lifetime.view()), "1000");
    for (const auto& line : m.attributes.crypto)
        EXPECT_TRUE(line.key_parameters[0].mki_value.empty() && line.key_parameters[0].mki_length.empty());
}

// After an SDES choice only the chosen record keeps a tag (the peer's) and an MKI of the negotiated
// length: a re-offer writes that tag and MKI, and numbers the other lines around it, never twice.
TEST(RtpSessionMedia, CryptoReOfferAfterAChoice) {
    krel::message_pump pump;
    auto session = test::makeSession(test::plainSettings());
    Private::SessionFormats::CryptoRecord a;
    a.Suite = krel::srtp::crypto_suite::aes_cm_128_hmac_sha1_80;
    a.OurMasterKey.resize(16);
    a.OurMasterSalt.resize(14);
    // The first and third records stay without a tag, so the writer has to find numbers for them
    // that don't clash with the tag of the second.
    auto b = a, c = a;
    b.Suite = krel::srtp::crypto_suite::aes_cm_128_hmac_sha1_32;
    b.Tag = krel::string("1"); // the peer's tag of the chosen line
    // The MKI is written as a decimal number with its length in bytes. These three bytes are read
    // with the highest first, so they give 0x010203 = 66051 with length 3; the length keeps
    // leading zero bytes that the number alone would lose.
    b.Mki = {0x01, 0x02, 0x03};
    c.Suite = krel::srtp::crypto_suite::aead_aes_128_gcm;
    // The copy still has the 14-byte salt of the first suite, and GCM takes 12.
    c.OurMasterKey.resize(16);
    c.OurMasterSalt.resize(12);
    test::inside(*session).audioStream().setCryptoContexts({a, b, c});
    krel::sdp::media_description m;
    addCryptoAttributes(m, test::inside(*session).audioStream());
    ASSERT_EQ(m.attributes.crypto.size(), 3);
    std::vector<std::string> tags;
    for (const auto& line : m.attributes.crypto)
        tags.push_back(text(line.tag.view()));
    // The order of the lines stays that of the contexts. The first can't take 1, which the second
    // holds, and gets 2; the second keeps its 1; the third gets the next free number, 3. Numbering
    // by position would have given 1 twice or changed the tag the peer knows.
    EXPECT_EQ(tags, (std::vector<std::string>{"2", "1", "3"}));
    const auto& kp = m.attributes.crypto[1].key_parameters[0];
    EXPECT_EQ(text(kp.mki_value.view()), std::to_string(0x010203));
    EXPECT_EQ(text(kp.mki_length.view()), "3");
    // The MKI belongs to the chosen record alone, so the line before it must not pick it up.
    EXPECT_TRUE(m.attributes.crypto[0].key_parameters[0].mki_value.empty());
}

// The setup role of a re-offer follows our role in the last exchange.
TEST(RtpSessionMedia, SetupRoleOfAReOffer) {
    krel::message_pump pump;
    // Without an earlier role the re-offer is like a first one and leaves the choice open. A
    // settled role, active or passive, is repeated. A recorded actpass is no settled role, and it
    // is offered as passive.
    const struct {
        krel::sdp::setup_role negotiated, offered;
    } cases[] = {
        {krel::sdp::setup_role::none, krel::sdp::setup_role::actpass},
        {krel::sdp::setup_role::active, krel::sdp::setup_role::active},
        {krel::sdp::setup_role::passive, krel::sdp::setup_role::passive},
        {krel::sdp::setup_role::actpass, krel::sdp::setup_role::passive},
    };
    Settings settings = test::plainSettings();
    setSecurity(settings, Mode::Disabled, Mode::Required);
    Offer o = audioOffer(std::move(settings), TransportRtpAvp, TransportUdpTlsRtpSavp);
    for (const auto& c : cases) {
        // The first argument is the index of the media line the stream runs on, here the single
        // DTLS line. Our hold state comes next, followed by the peer's.
        auto info = std::make_unique<StreamInfo>(0, HoldState::Active, HoldState::Active);
        info->SetupRole = c.negotiated;
        test::inside(*o.session).audioStream().setStreamInfo(std::move(info));
        // The same description is updated in each round, so each round is a re-offer over the line
        // left by the one before.
        test::inside(*o.session)
            .updateAudioMediaDescription(o.description, TransportRtpAvp, TransportUdpTlsRtpSavp);
        const auto read = roundTrip(o.description);
        // A count of one also shows that the repeated updates rewrote the line and didn't append
        // another.
        ASSERT_EQ(read.media.size(), 1);
        EXPECT_EQ(read.media[0].attributes.setup, c.offered);
    }
}

// A re-offer rewrites the lines in place and keeps their protocol texts, even when the defaults
// given now differ.
TEST(RtpSessionMedia, ReOfferKeepsTheProtocolOfExistingLines) {
    krel::message_pump pump;
    Settings settings = test::plainSettings();
    setSecurity(settings, Mode::BestEffort, Mode::Disabled);
    Offer o = audioOffer(std::move(settings), TransportRtpAvpf, TransportRtpSavpf);
    // The transports now differ from those the lines were written with. If the lines were looked
    // up by the exact new protocol, neither would match and two more would be added, making four.
    test::inside(*o.session).updateAudioMediaDescription(o.description, TransportRtpAvp, TransportRtpSavp);
    const auto read = roundTrip(o.description);
    ASSERT_EQ(read.media.size(), 2);
    EXPECT_EQ(text(read.media[0].protocol.view()), "RTP/SAVPF");
    EXPECT_EQ(text(read.media[1].protocol.view()), "RTP/AVPF");
    // Four formats, not eight: the list is built anew on each update instead of being added to.
    EXPECT_EQ(read.media[0].formats.size(), 4);
}

// Formats, rtpmap and fmtp: static numbers without rtpmap unless asked, Opus with "/2", telephone
// events per clock rate of the codecs, the packet time.
TEST(RtpSessionMedia, OfferFormats) {
    krel::message_pump pump;
    const struct {
        const char* name;
        // The first flag limits telephone events to 8 kHz. The second writes an rtpmap for static
        // payload numbers too, which a peer can do without because their meaning is fixed.
        bool only8k, includeRtpmap;
        // G722 has a clock rate of 8000 in its rtpmap, so it shares event format 101 with PCMU.
        // Opus runs at 48000 and is the reason for the second event format, 121, in the first row.
        std::vector<std::string> formats;
        std::vector<std::string> rtpmaps; // in the order of the formats, "(none)" where absent
    } cases[] = {
        {"all clock rates", false, false, {"0", "9", "103", "101", "121"},
         {"(none)", "(none)", "opus/48000/2", "telephone-event/8000", "telephone-event/48000"}},
        {"8 kHz events only", true, false, {"0", "9", "103", "101"},
         {"(none)", "(none)", "opus/48000/2", "telephone-event/8000"}},
        {"rtpmap for static numbers", true, true, {"0", "9", "103", "101"},
         {"PCMU/8000", "G722/8000", "opus/48000/2", "telephone-event/8000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = test::plainSettings();
        settings.DtmfRfc2833_.NegotiateOnly8kHzClockRate = c.only8k;
        settings.Sdp_.IncludeRtpmapForWellKnownCodecs = c.includeRtpmap;
        // Codec options are kept per network type. The 30 set for Wifi is what comes back in the
        // packet time below, so a change of the network type used by the test session would break
        // that check.
        settings.perNetworkType(NetworkType::Wifi).CodecOptions_.AudioPacketTimeInMilliSeconds = 30;
        Offer o = audioOffer(std::move(settings));
        const auto read = roundTrip(o.description);
        ASSERT_EQ(read.media.size(), 1);
        const auto& m = read.media[0];
        EXPECT_EQ(texts(m.formats), c.formats);
        std::vector<std::string> rtpmaps;
        for (const auto& f : c.formats)
            rtpmaps.push_back(value(m.attributes.rtpmap, f.c_str()));
        EXPECT_EQ(rtpmaps, c.rtpmaps);
        // The range covers the sixteen DTMF events: the ten digits, star, hash and A to D.
        EXPECT_EQ(value(m.attributes.fmtp, "101"), "0-15");
        EXPECT_EQ(text(m.attributes.ptime.view()), "30");
        EXPECT_EQ(text(m.media.view()), "audio");
    }
}

// With the numbers of the last exchange: a codec moves to its negotiated number, and one whose
// number an earlier codec already took is left out; so is a list entry the registry lacks.
TEST(RtpSessionMedia, NegotiatedNumbersAndCollisions) {
    krel::message_pump pump;
    Settings settings = test::plainSettings();
    // This codec is in the settings' list but not in the registry, so 18 must not turn up in the
    // formats below.
    settings.perNetworkType(NetworkType::Wifi).AudioCodecs.push_back(Codec::createAudioCodecInfo(18)); // not offered
    Offer o = audioOffer(std::move(settings));
    auto info = std::make_unique<StreamInfo>(0, HoldState::Active, HoldState::Active);
    // PCMU comes first and holds its static number 0. G722 is then mapped to 0 as well and has to
    // go, since one number can't stand for two codecs on a line. Opus moves from 103 to 111 and
    // the events from 101 to 100, which leaves 0, 111, 100.
    info->PayloadMap.set(krel::string_ref("G722/8000"), 0); // collides with PCMU
    // The key is in capitals and has no channel count, yet it must find the codec that is written
    // as opus/48000/2.
    info->PayloadMap.set(krel::string_ref("OPUS/48000"), 111);
    info->PayloadMap.set(krel::string_ref("telephone-event/8000"), 100);
    test::inside(*o.session).audioStream().setStreamInfo(std::move(info));
    // A new description has no media lines yet, so the numbers can come only from the stream
    // information and not from the lines of the first offer.
    krel::sdp::session_description again = o.session->ourDescription();
    test::inside(*o.session).updateAudioMediaDescription(again, TransportRtpAvp, TransportRtpSavp);
    auto read = roundTrip(again);
    ASSERT_EQ(read.media.size(), 1);
    EXPECT_EQ(texts(read.media[0].formats), (std::vector<std::string>{"0", "111", "100"}));
    EXPECT_EQ(value(read.media[0].attributes.rtpmap, "111"), "opus/48000/2");

    // While an offer is being redone from scratch the defaults come back.
    test::inside(*o.session).setOfferCompleted(false);
    // The stream information with its number map is still set on the stream. The flag alone makes
    // the writer ignore it, so G722 is back and Opus has its 103 again.
    krel::sdp::session_description fresh = o.session->ourDescription();
    test::inside(*o.session).updateAudioMediaDescription(fresh, TransportRtpAvp, TransportRtpSavp);
    read = roundTrip(fresh);
    EXPECT_EQ(texts(read.media[0].formats), (std::vector<std::string>{"0", "9", "103", "101"}));
}

// Directions by our hold state and the desired media, and the stream information's own hold state
// for the line it runs on.
TEST(RtpSessionMedia, DirectionsByHoldAndDesiredMedia) {
    krel::message_pump pump;
    using D = krel::sdp::direction;
    const std::uint32_t in = Session::DesiredIncomingVideo, out = Session::DesiredOutgoingVideo;
    // Holding takes away the receiving half of a direction: sendrecv becomes sendonly, and
    // recvonly, as in the last row, becomes inactive. Audio is desired in every row, so its
    // direction changes with the hold state alone.
    const struct {
        HoldState hold;
        // The last row asks for a video line explicitly. Without that flag a session that only
        // receives video adds no line, and there would be no second line to check.
        std::uint32_t video;
        D audio, videoDirection;
    } cases[] = {
        {HoldState::Active, in | out, D::sendrecv, D::sendrecv},
        {HoldState::Active, out, D::sendrecv, D::sendonly},
        {HoldState::Held, out, D::sendonly, D::sendonly},
        {HoldState::Held, in | Session::DesiredVideoLine, D::sendonly, D::inactive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.video));
        auto session = test::makeSession(test::plainSettings(), Direction::Outgoing, Session::DesiredAudio | c.video,
                                         {c.hold, HoldState::Active});
        test::inside(*session).audioStream().setNetwork(test::network());
        test::inside(*session).videoStream().setNetwork(test::network("192.0.2.10", 40002));
        auto d = session->ourDescription();
        test::inside(*session).updateAudioMediaDescription(d, TransportRtpAvp, TransportRtpSavp);
        test::inside(*session).updateVideoMediaDescription(d, TransportRtpAvp, TransportRtpSavp);
        const auto read = roundTrip(d);
        ASSERT_EQ(read.media.size(), 2);
        EXPECT_EQ(read.media[0].attributes.direction, c.audio);
        EXPECT_EQ(text(read.media[1].media.view()), "video");
        EXPECT_EQ(read.media[1].attributes.direction, c.videoDirection);
        EXPECT_EQ(texts(read.media[1].formats), std::vector<std::string>{"96"});
        EXPECT_EQ(value(read.media[1].attributes.rtpmap, "96"), "H264/90000");
        EXPECT_EQ(value(read.media[1].attributes.fmtp, "96"), "profile-level-id=42e01f");
        // The packet time is an audio attribute and must not appear on the video line.
        EXPECT_TRUE(read.media[1].attributes.ptime.empty());
    }
    // The stream information's hold state wins for its own line.
    auto session = test::makeSession(test::plainSettings());
    test::inside(*session).audioStream().setNetwork(test::network());
    test::inside(*session).audioStream().setStreamInfo(
        std::make_unique<StreamInfo>(0, HoldState::Held, HoldState::Active));
    auto d = session->ourDescription();
    test::inside(*session).updateAudioMediaDescription(d, TransportRtpAvp, TransportRtpSavp);
    EXPECT_EQ(roundTrip(d).media[0].attributes.direction, D::sendonly);
}

// A session that only receives video adds no video line of its own, but still rewrites one that is
// there.
TEST(RtpSessionMedia, ReceiveOnlyVideoAddsNoLine) {
    krel::message_pump pump;
    auto session = test::makeSession(test::plainSettings(), Direction::Outgoing,
                                     Session::DesiredAudio | Session::DesiredIncomingVideo);
    test::inside(*session).videoStream().setNetwork(test::network());
    auto d = session->ourDescription();
    test::inside(*session).updateVideoMediaDescription(d, TransportRtpAvp, TransportRtpSavp);
    EXPECT_TRUE(d.media.empty());
    // This stands for a video line that is already in the description. Its protocol has to be one
    // of the plain profiles for the update to find it, and its port of 0 shows that a disabled
    // line is taken into use again.
    d.media.emplace_back();
    d.media[0].media = krel::string("video");
    d.media[0].protocol = krel::string("RTP/AVP");
    d.media[0].port = krel::string("0");
    test::inside(*session).updateVideoMediaDescription(d, TransportRtpAvp, TransportRtpSavp);
    const auto read = roundTrip(d);
    ASSERT_EQ(read.media.size(), 1);
    EXPECT_EQ(text(read.media[0].port.view()), "40000");
    // The update fills in the stream's port and a direction that follows from wanting incoming
    // video only.
    EXPECT_EQ(read.media[0].attributes.direction, krel::sdp::direction::recvonly);
}

// Without "Audio", without a network or without codecs, every RTP audio line is disabled and keeps
// its formats.
TEST(RtpSessionMedia, UnwantedAudioIsDisabled) {
    krel::message_pump pump;
    Settings settings = test::plainSettings();
    // Best effort gives both a secure and a plain line, so the update has to disable lines of both
    // kinds.
    setSecurity(settings, Mode::BestEffort, Mode::Disabled);
    Offer o = audioOffer(std::move(settings));
    ASSERT_EQ(o.description.media.size(), 2);
    // An RTCP port is planted on the first line so that the check below proves it gets cleared; an
    // offer with the default RTCP port has none to clear.
    o.description.media[0].attributes.rtcp_port = krel::string("5000");
    auto& stream = test::inside(*o.session).audioStream();
    stream.setNetwork(nullptr);
    test::inside(*o.session).updateAudioMediaDescription(o.description, TransportRtpAvp, TransportRtpSavp);
    const auto read = roundTrip(o.description);
    ASSERT_EQ(read.media.size(), 2);
    for (const auto& m : read.media) {
        EXPECT_EQ(text(m.port.view()), "0");
        // The unspecified address replaces the old connection. A second one next to it would make
        // the count two.
        ASSERT_EQ(m.connections.size(), 1);
        EXPECT_EQ(text(m.connections[0].address.view()), "0.0.0.0");
        EXPECT_EQ(text(m.connections[0].address_type.view()), "IP4");
        EXPECT_TRUE(m.attributes.rtcp_port.empty());
        // The formats stay because an SDP media line needs at least one, even when its port is 0.
        EXPECT_EQ(m.formats.size(), 4);
    }
}

// The connection, RTCP and multiplexing attributes from the stream's addresses.
TEST(RtpSessionMedia, TransportAttributes) {
    krel::message_pump pump;
    const struct {
        const char* name;
        const char* rtcpIp;
        std::uint16_t rtcpPort;
        bool mux;
        const char* rtcpAttribute; // "(none)" when left out
        const char* rtcpAddress;
    } cases[] = {
        {"next odd port", "192.0.2.10", 40001, false, "(none)", ""},
        {"other port", "192.0.2.10", 40011, false, "40011", ""},
        {"other host", "192.0.2.99", 40001, true, "40001", "192.0.2.99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = test::plainSettings();
        settings.EnableRtcpMux = c.mux;
        auto session = test::makeSession(std::move(settings));
        auto holder = test::network();
        // The RTCP address is changed while the test still owns the network holder, since it is
        // moved into the stream right after.
        holder->LocalRtcp = test::address(c.rtcpIp, c.rtcpPort);
        test::inside(*session).audioStream().setNetwork(std::move(holder));
        auto d = session->ourDescription();
        test::inside(*session).updateAudioMediaDescription(d, TransportRtpAvp, TransportRtpSavp);
        std::string sdp;
        const auto read = roundTrip(d, &sdp);
        const auto& a = read.media[0].attributes;
        EXPECT_EQ(a.rtcp_port.empty() ? std::string("(none)") : text(a.rtcp_port.view()), c.rtcpAttribute);
        EXPECT_EQ(a.rtcp_connection ? text(a.rtcp_connection->address.view()) : std::string(), c.rtcpAddress);
        EXPECT_EQ(a.rtcp_mux, c.mux);
        // The raw text is checked besides the model. The search includes the line end, so a longer
        // attribute that merely starts with the same name doesn't count.
        EXPECT_EQ(sdp.find("a=rtcp-mux\r\n") != std::string::npos, c.mux) << sdp;
        ASSERT_EQ(read.media[0].connections.size(), 1);
        // The connection line follows the RTP address, also in the row where RTCP is on another
        // host.
        EXPECT_EQ(text(read.media[0].connections[0].address.view()), "192.0.2.10");
    }
}

// The address transformation: DS-Lite and IPv6 local addresses by what is known of the peer.
TEST(RtpSessionMedia, ConnectionAddressTransformation) {
    krel::message_pump pump;
    using Sdp = Settings::Sdp;
    Settings settings = test::plainSettings();
    settings.Sdp_.PrivateIpv4Address = 0x0A010203; // 10.1.2.3
    // The table is indexed by the kind of our local address and by what is known of the peer. Only
    // the cell for DS-Lite with an unknown peer is changed; the IPv6 row below relies on the
    // default entries.
    settings.Sdp_.AddressTransformation[static_cast<int>(Sdp::LocalAddressKind::LocalDsLite)]
                                       [static_cast<int>(Sdp::RemoteAddressKind::RemoteUnknown)] =
        Sdp::Transformation::PrivateIpv4;
    auto session = test::makeSession(std::move(settings));
    const struct {
        const char* local;
        bool peerKnown, peerIpv6;
        const char* type;
        const char* address;
    } cases[] = {
        {"192.0.0.2", false, false, "IP4", "10.1.2.3"},      // DS-Lite, fresh offer
        {"192.0.0.2", true, false, "IP4", "192.0.0.2"},      // DS-Lite to a known IPv4 peer: as it is
        {"192.0.0.8", false, false, "IP4", "192.0.0.8"},     // just outside 192.0.0.0/29
        {"2001:db8::5", false, false, "IP4", "10.1.2.3"},    // IPv6 to an unknown peer (the default table)
        {"2001:db8::5", true, true, "IP6", "2001:DB8:0:0:0:0:0:5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.local) + (c.peerKnown ? " known" : " unknown"));
        StreamInfo info(0, HoldState::Active, HoldState::Active);
        info.PeerAddress = test::address(c.peerIpv6 ? "2001:db8::9" : "198.51.100.1", 0);
        krel::sdp::connection connection;
        // A null stream information means that nothing is known of the peer. With one given, the
        // family of its peer address decides. The address set above is therefore ignored in the
        // unknown rows.
        test::inside(*session).setConnectionFromAddress(c.peerKnown ? &info : nullptr, connection,
                                                        test::address(c.local, 4000));
        EXPECT_EQ(text(connection.network_type.view()), "IN");
        EXPECT_EQ(text(connection.address_type.view()), c.type);
        EXPECT_EQ(text(connection.address.view()), c.address);
    }
}

// With ICE the port is the default candidate's and the credentials and candidates are written.
TEST(RtpSessionMedia, IceCandidatesAndDefaultPort) {
    krel::message_pump pump;
    Settings settings = test::plainSettings();
    settings.NatTraversal_.Mode_ = Settings::NatTraversal::Mode::IceWithStun;
    auto session = test::makeSession(std::move(settings));
    const krel::ice::credentials credentials = krel::ice::generate_credentials();
    krel::ice::candidate_list candidates;
    const auto candidate = [](krel::ice::candidate_type type, const char* ip, std::uint16_t port) {
        auto c = krel::make_shared<krel::ice::candidate>();
        c->type = type;
        c->address = test::address(ip, port);
        // Both candidates get the same priority, so the choice of the default one can't come from
        // it.
        c->priority = 100;
        c->foundation = krel::string("AAAAAAAAAAAAAAAAAAAA");
        // A candidate that is not a host candidate also names the local address it was obtained
        // from.
        if (type != krel::ice::candidate_type::host)
            c->related_address = test::address("192.0.2.10", 40000);
        return c;
    };
    candidates.push_back(candidate(krel::ice::candidate_type::host, "192.0.2.10", 40000));
    candidates.push_back(candidate(krel::ice::candidate_type::server_reflexive, "203.0.113.7", 51000));
    // The candidates and credentials live in the session's ICE coordinator, as the network gave them.
    test::inside(*session).ice()->setLocal(
        Private::SessionTestAccess::iceSlot(test::inside(*session).audioStream()), std::move(candidates), 2,
        {}, {});
    test::inside(*session).ice()->setLocalCredentials(
        Private::SessionTestAccess::iceSlot(test::inside(*session).audioStream()), credentials);
    // The network says port 40000, so the 51000 and the public address expected below can come
    // only from the server-reflexive candidate.
    test::inside(*session).audioStream().setNetwork(test::network());
    auto d = session->ourDescription();
    test::inside(*session).updateAudioMediaDescription(d, TransportRtpAvp, TransportRtpSavp);
    const auto read = roundTrip(d);
    const auto& m = read.media[0];
    EXPECT_EQ(text(m.port.view()), "51000");
    EXPECT_EQ(text(m.connections[0].address.view()), "203.0.113.7");
    EXPECT_EQ(text(m.attributes.ice_ufrag.view()), text(credentials.ufrag.view()));
    EXPECT_EQ(text(m.attributes.ice_pwd.view()), text(credentials.password.view()));
    // The candidates keep the order in which they were given, so the server-reflexive one is
    // second.
    ASSERT_EQ(m.attributes.candidates.size(), 2);
    EXPECT_EQ(text(m.attributes.candidates[1].type.view()), "srflx");
}

// SSRC labels only with the WMS semantic, while active, for the media we send.
TEST(RtpSessionMedia, SsrcAttributes) {
    krel::message_pump pump;
    for (const HoldState hold : {HoldState::Active, HoldState::Held}) {
        SCOPED_TRACE(holdStateName(hold));
        Settings settings = test::plainSettings();
        settings.EnableWmsSemantic = true;
        auto session = test::makeSession(std::move(settings), Direction::Outgoing,
                                         Session::DesiredAudio | Session::DesiredIncomingVideo, {hold, HoldState::Active});
        test::inside(*session).audioStream().setNetwork(test::network());
        test::inside(*session).videoStream().setNetwork(test::network("192.0.2.10", 40002));
        auto d = session->ourDescription();
        test::inside(*session).updateAudioMediaDescription(d, TransportRtpAvp, TransportRtpSavp);
        // Video is only received here, so the update would add no line. One is put in by hand to
        // have something that could wrongly be labelled.
        d.media.emplace_back();
        d.media[1].media = krel::string("video");
        d.media[1].protocol = krel::string("RTP/AVP");
        test::inside(*session).updateVideoMediaDescription(d, TransportRtpAvp, TransportRtpSavp);
        std::string sdp;
        const auto read = roundTrip(d, &sdp);
        // Video is only received: no source of ours to label.
        EXPECT_TRUE(read.media[1].attributes.ssrcs.empty());
        const auto& ssrcs = read.media[0].attributes.ssrcs;
        if (hold == HoldState::Held) {
            EXPECT_TRUE(ssrcs.empty());
            continue;
        }
        const Session& s = *session;
        // The session chooses its source number and the stream and track names itself, so the
        // expected lines are built from what it holds.
        const std::string id = std::to_string(test::inside(s).audioSource().Ssrc);
        const std::string streamId = text(test::inside(s).audioSource().StreamId.view());
        const std::string track = text(test::inside(s).audioSource().TrackId.view());
        // The four lines share one source number, so the parser gathers them into a single entry;
        // the text is searched to see each line.
        ASSERT_EQ(ssrcs.size(), 1);
        const std::string prefix = "a=ssrc:" + id + " ";
        // The msid carries stream and track together, and the two older labels repeat them one by
        // one: mslabel is the stream, label is the track.
        for (const std::string& line : {prefix + "cname:user@example.test\r\n", prefix + "msid:" + streamId + " " + track + "\r\n",
                                        prefix + "mslabel:" + streamId + "\r\n", prefix + "label:" + track + "\r\n"})
            EXPECT_NE(sdp.find(line), std::string::npos) << line << sdp;
    }
}

// The lookups work on the bare description, so neither a session nor a message pump is needed.
TEST(RtpSessionMedia, DescriptionLookups) {
    krel::sdp::session_description d;
    const auto add = [&](const char* media, const char* protocol, const char* port) {
        d.media.emplace_back();
        d.media.back().media = krel::string(media);
        d.media.back().protocol = krel::string(protocol);
        d.media.back().port = krel::string(port);
    };
    add("audio", "RTP/SAVP", "0");
    add("video", "RTP/AVP", "5000");
    add("audio", "rtp/avp", "0");
    add("audio", "RTP/AVP", "6000");
    EXPECT_EQ(findMediaDescriptionForUpdate(d, "audio", plainProfiles), 3); // the active one first
    EXPECT_EQ(findMediaDescriptionForUpdate(d, "audio", secureProfiles), 0); // else any port
    // No line uses a DTLS profile, and 4 is the size of the list, one past the last index. A
    // caller has to compare the result with the size before using it as an index.
    EXPECT_EQ(findMediaDescriptionForUpdate(d, "audio", dtlsProfiles), 4);   // else the count
    EXPECT_TRUE(hasMediaWithTransport(d, TransportRtpAvp));
    EXPECT_FALSE(hasMediaWithTransport(d, dtlsProfiles));
    disableMediaDescriptions(d, "audio", plainProfiles);
    EXPECT_EQ(text(d.media[3].port.view()), "0");
    EXPECT_EQ(text(d.media[1].port.view()), "5000");
}

} // namespace
} // namespace Rtp
