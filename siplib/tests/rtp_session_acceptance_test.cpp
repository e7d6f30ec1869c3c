// The acceptance of their description: which media lines the session takes against its settings and
// why it refuses the others, the stream information of an accepted line (codec, payload map,
// addresses, rtcp-mux, SDES and DTLS), our line for each of theirs, and the directions of an answer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel_sdp_parser.h"
#include "rtp_session_acceptance_cases.h"
#include "rtp_session_test_support.h"
#include "sip_log_capture.h"

namespace Rtp {
namespace {

using test::text;
using Mode = Settings::SecurityMode;

// A key and salt of 30 bytes for the AES_CM_128 suites, in Base64.
#define ACCEPT_KEY30 "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"

std::string sdp(const std::string& media, bool sessionConnection = true) {
    std::string out = "v=0\r\no=- 1 1 IN IP4 198.51.100.1\r\ns=-\r\n";
    if (sessionConnection)
        out += "c=IN IP4 198.51.100.7\r\n";
    out += "t=5 6\r\n";
    return out + media;
}

krel::sdp::session_description parse(const std::string& text) {
    krel::sdp::session_description d;
    EXPECT_TRUE(krel::sdp::parse(d, std::string_view(text))) << text;
    return d;
}

void setModes(Settings& s, Mode sdes, Mode dtls) {
    for (Settings::Srtp* srtp : {&s.Srtp_.Incoming, &s.Srtp_.Outgoing}) {
        srtp->Sdes_.Mode = sdes;
        srtp->Dtls_.Mode = dtls;
    }
}

// One run of the acceptance on a session whose audio and video streams have networks.
struct Acceptance {
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    std::unique_ptr<Session> session;
    krel::sdp::session_description theirs;
    krel::sdp::session_description ours;
    std::unique_ptr<StreamInfo> audio, video;
    bool accepted = false;

    Acceptance(Settings settings, std::uint32_t desired, const std::string& text, bool networks = true) {
        session = test::makeSession(std::move(settings), Direction::Incoming, desired);
        if (networks) {
            test::inside(*session).audioStream().setNetwork(test::network());
            test::inside(*session).videoStream().setNetwork(test::network("192.0.2.10", 40002));
        }
        theirs = parse(text);
        ours = session->ourDescription();
        accepted = test::inside(*session).processTheirSessionDescription(ours, theirs, audio, video);
    }

    // The reasons of the rejections, in order.
    std::vector<std::string> reasons() {
        EXPECT_TRUE(kept.flush_through(pump));
        std::vector<std::string> out;
        for (const auto& e : kept.got)
            if (text(e->message.view()) == "Session::processTheirSessionDescription")
                if (const auto* v = e->find(krel::string_ref("Reason")))
                    out.push_back(text(v->view()));
        return out;
    }
};

const char* const pcmu = "m=audio 30000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n";

TEST(RtpSessionAcceptance, RejectedMediaAndTheirReasons) {
    const std::string crypto80 = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" ACCEPT_KEY30 "\r\n";
    const std::string unknownCrypto = "a=crypto:1 F8_128_HMAC_SHA1_80 inline:" ACCEPT_KEY30 "\r\n";
    const std::string dtlsAttrs = "a=fingerprint:sha-256 AB:CD\r\na=setup:actpass\r\n";
    const auto none = [](Settings&) {};
    struct Case {
        const char* name;
        std::function<void(Settings&)> tweak;
        std::uint32_t desired;
        std::string media;
        bool sessionConnection;
        const char* reason;
    } cases[] = {
        {"port 0", none, Session::DesiredAudio, "m=audio 0 RTP/AVP 0\r\n", true, "Media stream is disabled."},
        {"unknown profile", none, Session::DesiredAudio, "m=audio 30000 RTP/XYZ 0\r\n", true,
         "Unsupported media transport."},
        {"telephone-event alone", none, Session::DesiredAudio,
         "m=audio 30000 RTP/AVP 101\r\na=rtpmap:101 telephone-event/8000\r\n", true,
         "No common audio format."},
        {"no codec of ours", none, Session::DesiredAudio, "m=audio 30000 RTP/AVP 8\r\n", true,
         "No common audio format."},
        {"audio not desired", none, Session::DesiredIncomingVideo, pcmu, true,
         "Audio is not desired on local side right now."},
        {"message over RTP/AVP", none, Session::DesiredTextMessage, "m=message 30000 RTP/AVP *\r\n", true,
         "The specified media type is not supported over RTP/AVP[F] transport."},
        {"audio over MSRP", none, Session::DesiredAudio, "m=audio 30000 TCP/MSRP *\r\n", true,
         "The specified media type is not supported over MSRP transport."},
        {"capital media name", none, Session::DesiredAudio, "m=Audio 30000 RTP/AVP 0\r\n", true,
         "The specified media type is not supported over RTP/AVP[F] transport."},
        {"text message not built", none, Session::DesiredAudio | Session::DesiredTextMessage,
         "m=message 30000 TCP/MSRP *\r\na=path:msrp://198.51.100.7:30000/abc;tcp\r\n", true,
         "Problem with text message media local network transport."},
        {"text message not desired", none, Session::DesiredAudio,
         "m=message 30000 TCP/MSRP *\r\na=path:msrp://198.51.100.7:30000/abc;tcp\r\n", true,
         "Text messages are not desired on local side right now."},
        {"file transfer", none, Session::DesiredAudio | Session::DesiredTextMessage,
         "m=message 30000 TCP/MSRP *\r\na=file-transfer-id:xyz\r\n", true, "Media type not supported."},
        {"video without codecs", [](Settings& s) { s.perNetworkType(NetworkType::Wifi).VideoCodecs.clear(); },
         Session::DesiredIncomingVideo, "m=video 30002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", true,
         "No video codec is enabled on local side for current network type."},
        {"video not desired", none, Session::DesiredAudio,
         "m=video 30002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", true,
         "Video is not desired on local side right now."},
        {"no common video", none, Session::DesiredIncomingVideo,
         "m=video 30002 RTP/AVP 97\r\na=rtpmap:97 VP8/90000\r\n", true, "No common video format."},
        // Connection and ports.
        {"no connection", none, Session::DesiredAudio, pcmu, false, "Missing connection information."},
        {"network type", none, Session::DesiredAudio, std::string(pcmu) + "c=XX IP4 198.51.100.7\r\n", false,
         "Unsupported network type."},
        {"address type", none, Session::DesiredAudio, std::string(pcmu) + "c=IN IP5 198.51.100.7\r\n", false,
         "Unsupported network address."},
        {"address", none, Session::DesiredAudio, std::string(pcmu) + "c=IN IP4 198.51.100.300\r\n", false,
         "Ill-formed network address."},
        {"huge port", none, Session::DesiredAudio, "m=audio 70000 RTP/AVP 0\r\n", true,
         "Ill-formed media port."},
        {"port 00", none, Session::DesiredAudio, "m=audio 00 RTP/AVP 0\r\n", true, "Media disabled."},
        {"rtcp port 0", none, Session::DesiredAudio, "m=audio 30000 RTP/AVP 0\r\na=rtcp:0\r\n", true,
         "Media port out of range (RTCP)."},
        {"rtcp address", none, Session::DesiredAudio,
         "m=audio 30000 RTP/AVP 0\r\na=rtcp:30001 IN IP4 300.1.1.1\r\n", true,
         "Ill-formed network address (RTCP)."},
        // Security by mode and profile.
        {"SAVP without key exchange", [](Settings& s) { setModes(s, Mode::BestEffort, Mode::BestEffort); },
         Session::DesiredAudio, "m=audio 30000 RTP/SAVP 0\r\n", true,
         "Peer requires secure session via RTP/SAVP[F] but doesn't offer a supported key exchange "
         "mechanism."},
        {"SAVP SDES disabled", [](Settings& s) { setModes(s, Mode::Disabled, Mode::BestEffort); },
         Session::DesiredAudio, "m=audio 30000 RTP/SAVP 0\r\n" + crypto80, true,
         "Peer requires secure session via RTP/SAVP[F]+SDES which is disabled on local side."},
        {"SAVP DTLS disabled", [](Settings& s) { setModes(s, Mode::BestEffort, Mode::Disabled); },
         Session::DesiredAudio, "m=audio 30000 RTP/SAVP 0\r\n" + dtlsAttrs, true,
         "Peer requires secure session via RTP/SAVP[F]+DTLS which is disabled on local side."},
        {"SAVP both disabled", [](Settings& s) { setModes(s, Mode::Disabled, Mode::Disabled); },
         Session::DesiredAudio, "m=audio 30000 RTP/SAVP 0\r\n" + crypto80 + dtlsAttrs, true,
         "Peer requires secure session via RTP/SAVP[F]+SDES or +DTLS which are both disabled on local side."},
        {"SDES required, no common suite", [](Settings& s) { setModes(s, Mode::Required, Mode::Disabled); },
         Session::DesiredAudio, "m=audio 30000 RTP/SAVP 0\r\n" + unknownCrypto, true,
         "No common cipher suites via SDES."},
        {"plain while SDES required", [](Settings& s) { setModes(s, Mode::Required, Mode::Disabled); },
         Session::DesiredAudio, pcmu, true,
         "Not a secure session; RTP/SAVP[F]+SDES or +DTLS is required on local side."},
        {"opportunistic plain while DTLS required",
         [](Settings& s) {
             setModes(s, Mode::Disabled, Mode::Required);
             s.Srtp_.Incoming.EnableOpportunisticSrtp = true;
         },
         Session::DesiredAudio, pcmu, true,
         "Not a secure session; RTP/AVP[F]+SDES or +DTLS is required on local side."},
        {"DTLS profile without attributes",
         [](Settings& s) { setModes(s, Mode::Disabled, Mode::BestEffort); }, Session::DesiredAudio,
         "m=audio 30000 UDP/TLS/RTP/SAVP 0\r\na=setup:actpass\r\n", true,
         "Peer requires secure session via RTP/SAVP[F]+DTLS but doesn't provide all required attributes."},
        {"DTLS profile, DTLS disabled", [](Settings& s) { setModes(s, Mode::BestEffort, Mode::Disabled); },
         Session::DesiredAudio, "m=audio 30000 UDP/TLS/RTP/SAVPF 0\r\n" + dtlsAttrs, true,
         "Peer requires secure session via RTP/SAVP[F]+DTLS which is disabled on local side."},
        {"message over SAVP", none, Session::DesiredTextMessage, "m=message 30000 RTP/SAVP *\r\n", true,
         "The specified media type is not supported over RTP/SAVP[F] transport."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = test::plainSettings();
        c.tweak(settings);
        Acceptance run(std::move(settings), c.desired, sdp(c.media, c.sessionConnection));
        ASSERT_EQ(run.theirs.media.size(), 1);
        EXPECT_FALSE(run.accepted);
        EXPECT_EQ(run.audio, nullptr);
        EXPECT_EQ(run.video, nullptr);
        EXPECT_EQ(run.reasons(), std::vector<std::string>{c.reason});
        // Their line comes back disabled, with nothing of theirs but name, protocol and formats.
        ASSERT_EQ(run.ours.media.size(), 1);
        const auto& line = run.ours.media[0];
        EXPECT_EQ(text(line.port.view()), "0");
        EXPECT_EQ(line.media, run.theirs.media[0].media);
        EXPECT_EQ(line.protocol, run.theirs.media[0].protocol);
        EXPECT_TRUE(line.attributes.crypto.empty());
        EXPECT_TRUE(line.attributes.path.empty());
        ASSERT_EQ(line.connections.size(), 1);
        EXPECT_EQ(text(line.connections[0].address.view()), "0.0.0.0");
    }
}

TEST(RtpSessionAcceptance, AcceptedAudioStreamInformation) {
    struct Case {
        const char* name;
        std::function<void(Settings&)> tweak;
        std::string media;
        std::string chosen;
        std::int32_t payload;
        std::vector<std::string> map;
        std::string rtp, rtcp;
        bool mux;
    } cases[] = {
        {"our order, telephone event",
         [](Settings&) {},
         "m=audio 30000 RTP/AVP 9 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
         "PCMU/8000",
         0,
         {"G722/8000=9", "PCMU/8000=0", "telephone-event/8000=101"},
         "198.51.100.7:30000",
         "198.51.100.7:30001",
         false},
        {"their order",
         [](Settings& s) { s.perNetworkType(NetworkType::Wifi).HonorTheirCodecList = true; },
         "m=audio 30000 RTP/AVP 9 0\r\n",
         "G722/8000",
         9,
         {"G722/8000=9", "PCMU/8000=0"},
         "198.51.100.7:30000",
         "198.51.100.7:30001",
         false},
        {"lower-case profile, hostile payload numbers",
         [](Settings&) {},
         "m=audio 30000 rtp/avp 999 -1 0000 0 0\r\n",
         "PCMU/8000",
         0,
         {"PCMU/8000=0"},
         "198.51.100.7:30000",
         "198.51.100.7:30001",
         false},
        {"port 65535 without rtcp",
         [](Settings&) {},
         "m=audio 65535 RTP/AVP 0\r\n",
         "PCMU/8000",
         0,
         {"PCMU/8000=0"},
         "198.51.100.7:65535",
         "198.51.100.7:65534",
         false},
        {"rtcp with address",
         [](Settings&) {},
         "m=audio 30000 RTP/AVP 0\r\na=rtcp:40009 IN IP4 198.51.100.9\r\n",
         "PCMU/8000",
         0,
         {"PCMU/8000=0"},
         "198.51.100.7:30000",
         "198.51.100.9:40009",
         false},
        {"NAT64 address",
         [](Settings&) {},
         "m=audio 30000 RTP/AVP 0\r\nc=IN IP6 64:ff9b::c633:6407\r\n",
         "PCMU/8000",
         0,
         {"PCMU/8000=0"},
         "198.51.100.7:30000",
         "198.51.100.7:30001",
         false},
        {"rtcp-mux",
         [](Settings& s) { s.EnableRtcpMux = true; },
         "m=audio 30000 RTP/AVP 0\r\na=rtcp-mux\r\n",
         "PCMU/8000",
         0,
         {"PCMU/8000=0"},
         "198.51.100.7:30000",
         "198.51.100.7:30001",
         true},
        {"rtcp-mux not enabled",
         [](Settings&) {},
         "m=audio 30000 RTP/AVP 0\r\na=rtcp-mux\r\n",
         "PCMU/8000",
         0,
         {"PCMU/8000=0"},
         "198.51.100.7:30000",
         "198.51.100.7:30001",
         false},
        {"opus",
         [](Settings&) {},
         "m=audio 30000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n",
         "opus/48000",
         111,
         {"opus/48000=111"},
         "198.51.100.7:30000",
         "198.51.100.7:30001",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = test::plainSettings();
        c.tweak(settings);
        Acceptance run(std::move(settings), Session::DesiredAudio, sdp(c.media));
        ASSERT_TRUE(run.accepted) << testing::PrintToString(run.reasons());
        ASSERT_NE(run.audio, nullptr);
        const StreamInfo& info = *run.audio;
        EXPECT_EQ(info.MediaIndex, 0);
        EXPECT_EQ(text(info.ChosenName.view()), c.chosen);
        EXPECT_EQ(info.ChosenPayload, c.payload);
        std::vector<std::string> map;
        for (const auto& e : info.PayloadMap)
            map.push_back(text(e.first.view()) + "=" + std::to_string(e.second));
        EXPECT_EQ(map, c.map);
        const auto where = [](const krel::network::address& a) {
            return text(krel::network::address::ip_to_string(a, "-").view()) + ":" + std::to_string(a.port);
        };
        EXPECT_EQ(where(info.RemoteRtp), c.rtp);
        EXPECT_EQ(where(info.RemoteRtcp), c.rtcp);
        EXPECT_EQ(info.RtcpMux, c.mux);
        EXPECT_EQ(info.NegotiatedCrypto, nullptr);
        // Our line: their name and protocol text, our port, our formats, rtcp-mux only as negotiated.
        ASSERT_EQ(run.ours.media.size(), 1);
        const auto& line = run.ours.media[0];
        EXPECT_EQ(line.protocol, run.theirs.media[0].protocol);
        EXPECT_EQ(text(line.port.view()), "40000");
        ASSERT_FALSE(line.formats.empty());
        EXPECT_EQ(text(line.formats[0].view()), std::to_string(c.payload));
        EXPECT_EQ(line.attributes.rtcp_mux, c.mux);
        EXPECT_EQ(line.attributes.direction, krel::sdp::direction::sendrecv);
        // Their time description becomes ours.
        ASSERT_EQ(run.ours.times.size(), 1);
        EXPECT_EQ(text(run.ours.times[0].start.view()), "5");
    }
}

TEST(RtpSessionAcceptance, SdesChoiceByModeAndProfile) {
    const std::string crypto = "a=crypto:7 AES_CM_128_HMAC_SHA1_80 inline:" ACCEPT_KEY30 "|2^20|3:2\r\n";
    struct Case {
        const char* name;
        Mode sdes;
        bool opportunistic;
        std::string media;
        bool chosen;
    } cases[] = {
        {"best effort on SAVP", Mode::BestEffort, false, "m=audio 30000 RTP/SAVP 0\r\n" + crypto, true},
        {"required on SAVP", Mode::Required, false, "m=audio 30000 RTP/SAVP 0\r\n" + crypto, true},
        {"plain AVP, not opportunistic", Mode::BestEffort, false, "m=audio 30000 RTP/AVP 0\r\n" + crypto,
         false},
        {"plain AVP, opportunistic", Mode::BestEffort, true, "m=audio 30000 RTP/AVP 0\r\n" + crypto, true},
        {"best effort, unusable line", Mode::BestEffort, false,
         "m=audio 30000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" ACCEPT_KEY30 "|2^48\r\n"
         "a=fingerprint:sha-256 AB:CD\r\na=setup:active\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = test::plainSettings();
        setModes(settings, c.sdes, Mode::BestEffort);
        settings.Srtp_.Incoming.EnableOpportunisticSrtp = c.opportunistic;
        Acceptance run(std::move(settings), Session::DesiredAudio, sdp(c.media));
        ASSERT_NE(run.audio, nullptr) << testing::PrintToString(run.reasons());
        // Neither their key nor ours reaches the log, though both descriptions are logged.
        ASSERT_TRUE(run.kept.flush_through(run.pump));
        for (const auto& e : run.kept.got)
            for (const auto* node : e->data) {
                EXPECT_EQ(text(node->value.view()).find(std::string(ACCEPT_KEY30).substr(0, 12)),
                          std::string::npos);
                EXPECT_EQ(text(node->value.view()).find("inline:***"),
                          text(node->value.view()).find("inline:"));
            }
        const auto& line = run.ours.media[0];
        ASSERT_EQ(run.audio->NegotiatedCrypto != nullptr, c.chosen);
        ASSERT_EQ(line.attributes.crypto.size(), c.chosen ? 1 : 0);
        if (!c.chosen)
            continue;
        const auto& record = *run.audio->NegotiatedCrypto;
        EXPECT_EQ(text(record.Tag.view()), "7");
        EXPECT_EQ(record.Mki.size(), 2);
        EXPECT_EQ(record.SrtpLifetime, std::uint64_t{1} << 20);
        EXPECT_EQ(record.TheirMasterKey.size(), 16);
        // Our line answers with their tag, suite, lifetime and MKI, and our own key.
        const auto& answer = line.attributes.crypto[0];
        EXPECT_EQ(text(answer.tag.view()), "7");
        EXPECT_EQ(text(answer.key_parameters[0].mki_length.view()), "2");
        std::string ourKey(reinterpret_cast<const char*>(record.OurMasterKey.data()), 16);
        EXPECT_EQ(text(answer.key_parameters[0].key_and_salt.view()).substr(0, 16), ourKey);
        // The choice is written back into the stream's list, so a re-offer keeps tag and MKI.
        bool written = false;
        for (const auto& r : test::inside(*run.session).audioStream().cryptoContexts())
            written = written || (r.Suite == record.Suite && text(r.Tag.view()) == "7" && r.Mki.size() == 2);
        EXPECT_TRUE(written);
    }
}

TEST(RtpSessionAcceptance, DtlsRolesFromTheirSetup) {
    const struct {
        const char* setup;
        krel::sdp::setup_role ours;
    } cases[] = {
        {"actpass", krel::sdp::setup_role::active},
        {"active", krel::sdp::setup_role::passive},
        {"passive", krel::sdp::setup_role::active},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        Settings settings = test::plainSettings();
        setModes(settings, Mode::Disabled, Mode::BestEffort);
        Acceptance run(
            std::move(settings), Session::DesiredAudio,
            sdp(std::string("m=audio 30000 UDP/TLS/RTP/SAVPF 0\r\na=fingerprint:sha-256 AB:CD\r\na=setup:") +
                c.setup + "\r\n"));
        ASSERT_NE(run.audio, nullptr) << testing::PrintToString(run.reasons());
        EXPECT_EQ(run.audio->TheirSetupRole, run.theirs.media[0].attributes.setup);
        EXPECT_EQ(text(run.audio->TheirFingerprint.hash_name.view()), "sha-256");
        EXPECT_EQ(run.audio->SetupRole, c.ours);
        const auto& line = run.ours.media[0];
        EXPECT_EQ(line.attributes.setup, c.ours);
        EXPECT_TRUE(line.attributes.fingerprint == run.session->shared().certificateFingerprint());
        EXPECT_FALSE(line.attributes.fingerprint.digest.empty());
    }
}

TEST(RtpSessionAcceptance, ChoiceAmongSeveralMediaOfOneKind) {
    const std::string crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" ACCEPT_KEY30 "\r\n";
    {
        SCOPED_TRACE("a more secure later medium replaces the first");
        Settings settings = test::plainSettings();
        setModes(settings, Mode::BestEffort, Mode::Disabled);
        Acceptance run(std::move(settings), Session::DesiredAudio,
                       sdp("m=audio 30000 RTP/AVP 0\r\nm=audio 30010 RTP/SAVP 0\r\n" + crypto));
        ASSERT_NE(run.audio, nullptr);
        EXPECT_EQ(run.audio->MediaIndex, 1);
        ASSERT_EQ(run.ours.media.size(), 2);
        EXPECT_EQ(text(run.ours.media[0].port.view()), "0");
        EXPECT_EQ(text(run.ours.media[1].port.view()), "40000");
        EXPECT_EQ(run.ours.media[1].attributes.crypto.size(), 1);
    }
    {
        SCOPED_TRACE("an equally secure one does not");
        Acceptance run(test::plainSettings(), Session::DesiredAudio,
                       sdp("m=audio 30000 RTP/AVP 0\r\nm=audio 30010 RTP/AVP 0\r\n"));
        ASSERT_NE(run.audio, nullptr);
        EXPECT_EQ(run.audio->MediaIndex, 0);
        EXPECT_EQ(run.reasons(), std::vector<std::string>{"Not better than a previously selected media."});
        EXPECT_EQ(text(run.ours.media[1].port.view()), "0");
    }
    {
        SCOPED_TRACE("a rejected later medium leaves the accepted one's SDES record");
        Settings settings = test::plainSettings();
        setModes(settings, Mode::BestEffort, Mode::Disabled);
        Acceptance run(
            std::move(settings), Session::DesiredAudio,
            sdp("m=audio 30000 RTP/SAVP 0\r\na=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:" ACCEPT_KEY30
                "\r\nm=audio 30010 RTP/SAVP 0\r\na=crypto:9 AES_CM_128_HMAC_SHA1_80 inline:" ACCEPT_KEY30
                "|1:1\r\n"));
        ASSERT_NE(run.audio, nullptr);
        EXPECT_EQ(run.audio->MediaIndex, 0);
        EXPECT_EQ(text(run.audio->NegotiatedCrypto->Tag.view()), "5");
        for (const auto& r : test::inside(*run.session).audioStream().cryptoContexts())
            if (r.Suite == run.audio->NegotiatedCrypto->Suite) {
                EXPECT_EQ(text(r.Tag.view()), "5");
                EXPECT_TRUE(r.Mki.empty());
            }
    }
    {
        SCOPED_TRACE("audio, video and a message line side by side");
        Acceptance run(
            test::plainSettings(), Session::DesiredAudio | Session::DesiredIncomingVideo,
            sdp(std::string("m=message 30020 TCP/MSRP *\r\na=path:msrp://198.51.100.7:30020/a;tcp\r\n") +
                pcmu + "m=video 30002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"));
        ASSERT_NE(run.audio, nullptr);
        ASSERT_NE(run.video, nullptr);
        EXPECT_EQ(run.audio->MediaIndex, 1);
        EXPECT_EQ(run.video->MediaIndex, 2);
        EXPECT_EQ(text(run.video->ChosenName.view()), "H264/90000");
        EXPECT_EQ(run.video->ChosenPayload, 96);
        ASSERT_EQ(run.ours.media.size(), 3);
        EXPECT_EQ(text(run.ours.media[0].port.view()), "0");
        EXPECT_EQ(text(run.ours.media[2].port.view()), "40002");
        EXPECT_EQ(text(run.ours.media[2].formats[0].view()), "96");
    }
    {
        SCOPED_TRACE("many duplicate media: one accepted, every line answered");
        std::string media;
        for (int i = 0; i < 40; ++i)
            media += "m=audio " + std::to_string(30000 + 2 * i) + " RTP/AVP 0\r\n";
        Acceptance run(test::plainSettings(), Session::DesiredAudio, sdp(media));
        ASSERT_NE(run.audio, nullptr);
        EXPECT_EQ(run.audio->MediaIndex, 0);
        ASSERT_EQ(run.ours.media.size(), run.theirs.media.size());
        for (int i = 1; i < 40; ++i)
            EXPECT_EQ(text(run.ours.media[i].port.view()), "0");
    }
    {
        SCOPED_TRACE("no networks: nothing is accepted");
        Acceptance run(test::plainSettings(), Session::DesiredAudio, sdp(pcmu), false);
        EXPECT_FALSE(run.accepted);
        EXPECT_EQ(run.reasons(),
                  std::vector<std::string>{"Problem with audio media local network transport."});
    }
}

// Their offer's direction against our hold: their direction, the two hold flags and our answer's.
TEST(RtpSessionAcceptance, AnswerAndTheirAnswerDirections) {
    using D = krel::sdp::direction;
    struct Case {
        const char* attribute; // "" for none
        const char* connection;
        bool held;
        D peer;
        bool theirHold;
        D answer;
    } cases[] = {
        {"sendrecv", "198.51.100.7", false, D::sendrecv, false, D::sendrecv},
        {"sendrecv", "198.51.100.7", true, D::sendrecv, false, D::sendonly},
        {"sendonly", "198.51.100.7", false, D::sendonly, true, D::recvonly},
        {"sendonly", "198.51.100.7", true, D::sendonly, true, D::inactive},
        {"recvonly", "198.51.100.7", false, D::recvonly, false, D::sendonly},
        {"recvonly", "198.51.100.7", true, D::recvonly, false, D::inactive},
        {"inactive", "198.51.100.7", false, D::inactive, true, D::inactive},
        {"", "0.0.0.0", false, D::sendonly, true, D::recvonly},
        {"", "0.0.0.0", true, D::sendonly, true, D::inactive},
        {"", "198.51.100.7", false, D::sendrecv, false, D::sendrecv},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attribute) + " " + c.connection + (c.held ? " held" : ""));
        krel::message_pump pump;
        auto session = test::makeSession(test::plainSettings());
        std::string media = std::string("m=audio 30000 RTP/AVP 0\r\nc=IN IP4 ") + c.connection + "\r\n";
        if (*c.attribute)
            media += std::string("a=") + c.attribute + "\r\n";
        const auto theirs = parse(sdp(media, false));
        krel::sdp::session_description answer;
        answer.media.emplace_back();
        answer.media[0].media = krel::string("audio");
        StreamInfo info(0, c.held ? HoldState::Held : HoldState::Active, HoldState::Active);
        test::inside(*session).answerDirection(info, theirs, answer);
        EXPECT_EQ(info.Direction, c.peer);
        EXPECT_EQ(info.TheirHold, c.theirHold ? HoldState::Held : HoldState::Active);
        EXPECT_EQ(answer.media[0].attributes.direction, c.answer);

        StreamInfo fromAnswer(0, HoldState::Active, c.theirHold ? HoldState::Active : HoldState::Held);
        test::inside(*session).theirAnswerDirection(fromAnswer, theirs);
        EXPECT_EQ(fromAnswer.Direction, c.peer);
        EXPECT_EQ(fromAnswer.TheirHold, c.theirHold ? HoldState::Held : HoldState::Active);
    }
    // A record whose index names no line changes nothing.
    krel::message_pump pump;
    auto session = test::makeSession(test::plainSettings());
    krel::sdp::session_description empty;
    StreamInfo info(3, HoldState::Active, HoldState::Held);
    test::inside(*session).answerDirection(info, empty, empty);
    test::inside(*session).theirAnswerDirection(info, empty);
    EXPECT_EQ(info.TheirHold, HoldState::Held);
}

// The shared table (the fuzz target's seeds) keeps every property of a run.
TEST(RtpSessionAcceptance, EveryRunKeepsItsProperties) {
    for (const auto& c : test::acceptanceCases) {
        SCOPED_TRACE(c.media);
        Acceptance run(test::acceptanceSettings(c.flags), test::acceptanceDesiredMedia(c.flags),
                       test::acceptanceText(c.media));
        EXPECT_EQ(test::acceptanceFault(run.theirs, run.ours, run.audio.get(), run.video.get(), run.accepted),
                  "");
    }
}

} // namespace
} // namespace Rtp
