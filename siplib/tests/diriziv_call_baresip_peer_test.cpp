// Our glue account (diriziv_call_media_test_support.h: its user agent on a real UDP SIP engine, its hub
// on a tone device) and baresip (baresip_peer_support.h) calling each other on 127.0.0.1, with a tone
// each way measured on the far side: our device must hear baresip's sox-made 1000 Hz tone, and what
// baresip decoded (its sndfile recording, read with `sox ... stat`) must carry our 700 Hz at a real
// level. Per codec, key exchange (plain RTP, SDES, DTLS-SRTP) and direction, directly; then a few of
// them through kamailio as registrar and record-routing proxy. Whoever answered hangs up.
//
// The sockets run on the real clock, so the device is stepped in 20 ms steps of real time; every wait
// is bounded.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "baresip_peer_support.h"
#include "diriziv_call_media_test_support.h"

namespace {

using namespace Diriziv::test;
using ::Sip::test::baresip_options;
using ::Sip::test::baresip_process;
using ::Sip::test::kamailio_proxy;

constexpr double ourTone = 700;
constexpr double theirTone = 1000;
constexpr double theirAmplitude = 0.25;

struct CodecCase {
    const char* name;
    std::int32_t payload;    // ours (Rtp::Codec::createAudioCodecInfo)
    const char* baresip;     // its account's audio_codecs entry: name, clock rate, channels
    const char* baresipName; // the name it logs
    const char* module;      // the module that brings it
    std::uint32_t rate;      // baresip's device rate: the codec's own, so that it resamples nothing
    // The level that crosses, as a share of what was sent: from us to baresip, from baresip to us.
    double sentGain = 1;
    double heardGain = 1;
};

constexpr CodecCase pcmu{"PCMU", 0, "PCMU/8000/1", "PCMU", "g711.so", 8000};
constexpr CodecCase pcma{"PCMA", 8, "PCMA/8000/1", "PCMA", "g711.so", 8000};
// Our G.722 coder in its default (ITU) setting codes the samples at half scale and plays them at
// double, while spandsp, baresip's coder, takes them as they come: between the two, a tone arrives
// 6 dB low one way and 6 dB high the other. (The other implementation setting with a shift of 0
// scales nothing, as spandsp does.)
constexpr CodecCase g722{"G722", 9, "G722/16000/1", "G722", "g722.so", 16000, 0.5, 2.0};
constexpr CodecCase opus{"Opus", 103, "opus/48000/2", "opus", "opus.so", 48000};
constexpr CodecCase gsm{"GSM", 3, "GSM/8000/1", "GSM", "gsm.so", 8000};
// baresip's amr module sends and reads AMR-WB octet-aligned only, which is our default.
constexpr CodecCase amrwb{"AmrWb", 107, "AMR-WB/16000/1", "AMR-WB", "amr.so", 16000};

enum class Direction { WeCall, TheyCall };

struct CallCase {
    CodecCase codec;
    Security security;
    Direction direction;
};

using Rtp::test::securityName;

void PrintTo(const CallCase& c, std::ostream* out) {
    *out << c.codec.name << " " << securityName(c.security)
         << (c.direction == Direction::WeCall ? " we call" : " they call");
}

std::string caseName(const testing::TestParamInfo<CallCase>& info) {
    return std::string(info.param.codec.name) + "_" + securityName(info.param.security) + "_" +
           (info.param.direction == Direction::WeCall ? "WeCall" : "TheyCall");
}

std::vector<CallCase> table(const std::vector<CodecCase>& codecs, const std::vector<Security>& securities) {
    std::vector<CallCase> out;
    for (const CodecCase& c : codecs)
        for (const Security s : securities)
            for (const Direction d : {Direction::WeCall, Direction::TheyCall})
                out.push_back({c, s, d});
    return out;
}

class DirizivCallBaresip : public CallLoopTest, public testing::WithParamInterface<CallCase> {
protected:
    ~DirizivCallBaresip() override {
        ours.reset();
        settle();
        peer.reset();
    }
    std::vector<Account*> sides() override { return {ours.get()}; }

    // baresip, and sox for its tone and the measurement of what it heard.
    static bool peersInstalled() {
        return ::Sip::test::have_program("baresip") && ::Sip::test::have_program("sox");
    }

    // baresip with one account (`account`: its address and parameters) offering the case's codec alone and
    // its media security; its source is the 1000 Hz tone, its calls are recorded.
    void startPeer(const std::string& account) {
        const CallCase& c = GetParam();
        baresip_options o;
        o.account = account + ";audio_codecs=" + c.codec.baresip +
                    (c.security == Security::Sdes   ? ";mediaenc=srtp-mand"
                     : c.security == Security::Dtls ? ";mediaenc=dtls_srtp"
                                                    : "");
        o.modules = {c.codec.module};
        if (c.security == Security::Sdes)
            o.modules.push_back("srtp.so");
        if (c.security == Security::Dtls)
            o.modules.push_back("dtls_srtp.so");
        o.toneFrequency = theirTone;
        o.toneAmplitude = theirAmplitude;
        o.deviceRate = c.codec.rate;
        o.recordCalls = true;
        peer = std::make_unique<baresip_process>(o);
    }
    void startAccount(std::uint16_t ourPort, std::uint16_t proxyPort) {
        ours = std::make_unique<Account>("alice", ourTone, ourPort, proxyPort, GetParam().security,
                                         std::vector<std::int32_t>{GetParam().codec.payload});
    }

    // Both sides' state for a failure's message: our call's and its errors, baresip's events and log.
    std::string states() const {
        std::string out = Diriziv::Private::BasicCall::stateName(ours->state());
        if (ours->call())
            out += std::string(" errors: ") + errorsText(ours->call()->errors());
        return out + "\n" + peer->control().messages() + peer->log();
    }

    // The whole call: set up in the case's direction (`theirTarget` is what we dial, `ourTarget` what
    // baresip dials), the tones measured both ways, then hung up by whoever answered.
    void callAndMeasure(const std::string& theirTarget, const std::string& ourTarget) {
        const CallCase& c = GetParam();
        baresip_process& b = *peer;
        b.control().forget();
        if (c.direction == Direction::WeCall) {
            std::unique_ptr<::Sip::Uri> target = ours->agent->parseUri(krel::string(theirTarget.c_str()));
            ASSERT_NE(target, nullptr);
            ours->calls.push_back(
                ours->agent->createCall(*target, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {}));
            ASSERT_TRUE(runUntil([&] { return b.control().saw("CALL_INCOMING"); })) << states();
            b.control().command("accept");
        } else {
            b.control().command("dial", ourTarget);
            ASSERT_TRUE(runUntil([&] { return ours->call() != nullptr; })) << states();
            ASSERT_EQ(ours->state(), State::IncomingActive);
            ours->call()->accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
        }
        const auto established = [&] {
            return ours->state() == State::Established && b.control().saw("CALL_ESTABLISHED");
        };
        ASSERT_TRUE(runUntil(established)) << states();

        if (c.security != Security::Plain) {
            const auto encrypted = [&] {
                return ours->session() && ours->session()->securityStatus().Audio.State ==
                                              Rtp::Private::SecurityState::Encrypted;
            };
            ASSERT_TRUE(runUntil(encrypted)) << states();
            EXPECT_EQ(ours->session()->securityStatus().Audio.KeyExchange_,
                      c.security == Security::Sdes ? Rtp::Private::KeyExchange::Sdes
                                                   : Rtp::Private::KeyExchange::Dtls);
        }
        runFor(1500);

        // The level within 30% of what should arrive: a tone lost, or one made louder or softer by a
        // coder, shows.
        const double heard = ours->device.heard(theirTone, 400);
        EXPECT_NEAR(heard, theirAmplitude * c.codec.heardGain, theirAmplitude * c.codec.heardGain * 0.3)
            << "baresip's tone\n"
            << states();
        EXPECT_LT(ours->device.heard(ourTone, 400), heard * 0.1);
        const std::string log = b.log();
        EXPECT_NE(log.find(std::string("Set audio decoder: ") + c.codec.baresipName), std::string::npos)
            << log;

        if (c.direction == Direction::WeCall) {
            b.control().command("hangup");
            EXPECT_TRUE(runUntil([&] { return ours->state() == State::Terminated; })) << states();
            EXPECT_EQ(ours->session(), nullptr);
            // The call's owner lets it go once it is over.
            ours->calls.clear();
        } else {
            ours->hangUp(*ours->call());
        }
        // The recording is complete once baresip has closed the call.
        ASSERT_TRUE(runUntil([&] { return b.control().saw("CALL_CLOSED"); })) << states();
        EXPECT_TRUE(runUntil([&] { return ours->shared->activeCallCount() == 0; }));

        const std::vector<std::filesystem::path> recordings = b.recordings("dec");
        ASSERT_EQ(recordings.size(), 1u) << b.log();
        const std::optional<::Sip::test::sox_stats> stats =
            ::Sip::test::sox_stat(recordings.front(), {-1.2, 1.0});
        ASSERT_TRUE(stats) << recordings.front();
        SCOPED_TRACE(stats->text);
        EXPECT_GE(stats->seconds, 0.99) << "baresip heard less than a second";
        EXPECT_NEAR(stats->frequency, ourTone, ourTone * 0.1);
        // A sine's RMS is its peak over the square root of two.
        const double sentRms = ours->device.level() / std::sqrt(2.0) * c.codec.sentGain;
        EXPECT_NEAR(stats->rms, sentRms, sentRms * 0.3);
    }

    // Stopped after baresip and our account: kamailio is slow to stop while a peer still talks to it.
    std::unique_ptr<kamailio_proxy> proxy;
    std::unique_ptr<baresip_process> peer;
    std::unique_ptr<Account> ours;
};

class DirizivCallBaresipDirect : public DirizivCallBaresip {};

TEST_P(DirizivCallBaresipDirect, ToneCrossesBothWaysAndTheAnswererHangsUp) {
    if (!peersInstalled())
        GTEST_SKIP() << "baresip or sox is not installed (scripts/install-deps.sh)";
    startPeer("<sip:bob@127.0.0.1>;regint=0");
    ASSERT_TRUE(peer->running()) << peer->log();
    const std::uint16_t ourPort = ::Sip::test::free_udp_port();
    startAccount(ourPort, peer->sipPort());
    if (GetParam().direction == Direction::TheyCall) {
        // The engine opens its socket on its first request.
        krel::auto_ptr<::Sip::Shared::ClientRequestId> probe =
            ::Sip::test::send_to_bob(ours->agent->core().engine(), "OPTIONS");
        runFor(200);
    }
    callAndMeasure("sip:bob@127.0.0.1:" + std::to_string(peer->sipPort()),
                   "sip:alice@127.0.0.1:" + std::to_string(ourPort));
}

INSTANTIATE_TEST_SUITE_P(Baresip, DirizivCallBaresipDirect,
                         testing::ValuesIn(table({pcmu, pcma, g722, opus, gsm, amrwb},
                                                 {Security::Plain, Security::Sdes, Security::Dtls})),
                         caseName);

class DirizivCallBaresipProxied : public DirizivCallBaresip {};

TEST_P(DirizivCallBaresipProxied, BothRegisterAndTheToneCrossesThroughTheProxy) {
    if (!peersInstalled())
        GTEST_SKIP() << "baresip or sox is not installed (scripts/install-deps.sh)";
    proxy = std::make_unique<kamailio_proxy>();
    ASSERT_TRUE(proxy->running());
    startPeer("<sip:bob@example.com>;auth_pass=secret;outbound=\"sip:127.0.0.1:" +
              std::to_string(proxy->port()) + "\";regint=600");
    ASSERT_TRUE(peer->running()) << peer->log();
    startAccount(::Sip::test::free_udp_port(), proxy->port());
    ours->agent->registration().registerWithServer();
    ASSERT_TRUE(runUntil([&] {
        return ours->agent->registration().realState() == ::Sip::IRegistration::State::Registered;
    })) << static_cast<int>(ours->agent->registration().realState());
    ASSERT_TRUE(runUntil([&] { return peer->registered(); })) << peer->log();
    callAndMeasure("sip:bob@example.com", "sip:alice@example.com");
    ours->agent->registration().unregisterFromServer();
    runFor(200);
}

INSTANTIATE_TEST_SUITE_P(Kamailio, DirizivCallBaresipProxied,
                         testing::ValuesIn(table({pcmu}, {Security::Plain, Security::Sdes, Security::Dtls})),
                         caseName);

} // namespace
