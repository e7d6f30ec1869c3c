// Two of our sessions calling each other through everything a call uses: the caller's offer made on
// real RTP UDP sockets on 127.0.0.1, the callee's answer, both streams started towards each other, and
// each side's audio hub capturing a tone that the other side must play. Per codec (PCMU, G.722, Opus),
// key exchange (none, SDES, DTLS-SRTP) and with or without ICE over host candidates; then how each key
// exchange's end (SDES, DTLS, ZRTP) reaches the owner through the status notice; then a hold by
// re-offer, during which the holding side's microphone no longer reaches the peer, and the resume.
//
// The sockets run on the real clock, so the devices are stepped in 20 ms steps of real time; every
// wait is bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_Network.h"
#include "Rtp_NetworkZrtp.h"
#include "Rtp_Session_IceLink.h"
#include "krel_net_low_latency_socket.h"
#include "krel_sdp_writer.h"
#include "rtp_network_socket_test_support.h"
#include "rtp_session_call_test_support.h"
#include "rtp_session_hub_test_support.h"
#include "rtp_session_test_support.h"
#include "sip_log_capture.h"

namespace Rtp {
namespace {

namespace ll = krel::network::low_latency;
using State = Session::State;

using test::Security;
using test::securityName;

struct CodecCase {
    const char* name;
    std::int32_t number; // the codec table's payload number
};
const CodecCase codecCases[] = {{"PCMU", 0}, {"G722", 9}, {"Opus", 103}};

using test::CallDevice;

Settings callSettings(const CodecCase& codec, Security security, bool ice, std::uint16_t firstPort,
                      Settings::SecurityMode zrtp = Settings::SecurityMode::Disabled) {
    test::MediaOptions options;
    options.security = security;
    options.zrtp = zrtp;
    options.codecs = {codec.number};
    if (ice)
        options.natTraversal.Mode_ = Settings::NatTraversal::Mode::IceWithStun;
    return test::mediaSettings(options, firstPort);
}

// One side of the call: its device, its hub and its session (destroyed first, since its hub session is
// registered with the hub).
struct Side {
    Side(double frequency, ll::communicator& communicator, Settings settings, Direction direction)
        : device(frequency), hub(device, Codec::createAudioCodecList(hubCodecs)) {
        session = test::makeSession(std::move(settings), direction, Session::DesiredAudio);
        Session::NetworkEnvironment env;
        env.Communicator = &communicator;
        session->setNetworkEnvironment(std::move(env));
        // Puts a "Signaling" interface on loopback, which is otherwise not feasible.
        session->interfaceHints().SignallingChannel_.Local = test::address("127.0.0.1", 5060);
        session->shared().context()->setAudioIo(&hub);
    }

    Private::Network* path() {
        NetworkHolder* h = test::inside(*session).audioStream().network();
        return h ? h->Network.get() : nullptr;
    }

    static constexpr std::int32_t hubCodecs[] = {0, 9, 103};
    CallDevice device;
    Private::AudioIo::AudioIo hub;
    std::unique_ptr<Session> session;
};

std::string sdpText(const krel::sdp::session_description& d) {
    return test::text(Private::maskedSdpText(d).view());
}

using test::errorsText;

struct Call {
    Call(const CodecCase& codec, Security security, bool ice,
         Settings::SecurityMode zrtp = Settings::SecurityMode::Disabled)
        : communicator(ll::make_communicator()),
          a(700, *communicator, callSettings(codec, security, ice, test::freePortBlock(8), zrtp), Direction::Outgoing),
          b(1100, *communicator, callSettings(codec, security, ice, test::freePortBlock(8), zrtp),
            Direction::Incoming) {}

    // Turns the loop, stepping both devices and ticking both sessions every 20 ms, until `done` or
    // `timeoutMs` of real time.
    bool runUntil(const std::function<bool()>& done, int timeoutMs) {
        return test::runInSteps(pump, done, timeoutMs, [this] { step(); });
    }
    void runFor(int ms) {
        test::runStepsFor(pump, ms, [this] { step(); });
    }
    void step() {
        a.device.step(20);
        b.device.step(20);
        test::inside(*a.session).onTick();
        test::inside(*b.session).onTick();
    }

    // One offer/answer exchange, `offerer` having been asked for its offer.
    void exchange(Side& offerer, Side& answerer) {
        ASSERT_TRUE(runUntil([&] { return offerer.session->state() == State::OurOfferChanged; }, 5000))
            << Session::stateName(offerer.session->state());
        const krel::sdp::session_description offer = offerer.session->ourDescription();
        answerer.session->processTheirOffer(offer, true);
        ASSERT_TRUE(runUntil([&] { return answerer.session->state() == State::OurAnswerReady; }, 5000))
            << Session::stateName(answerer.session->state()) << " candidates "
            << test::inside(*answerer.session)
                   .localCandidates(test::inside(*answerer.session).audioStream())
                   .size()
            << " path " << (answerer.path() ? static_cast<int>(answerer.path()->state()) : -1) << " "
            << errorsText(answerer.session->errors()) << "\n"
            << sdpText(offer);
        std::unique_ptr<krel::sdp::session_description> answer = answerer.session->takeOurAnswer();
        ASSERT_NE(answer, nullptr) << sdpText(offer);
        lastOffer = offer;
        lastAnswer = *answer;
        offerer.session->processTheirAnswer(offer, *answer);
        EXPECT_EQ(offerer.session->state(), State::NotInTransaction);
        EXPECT_EQ(answerer.session->state(), State::NotInTransaction);
    }

    krel::message_pump pump;
    krel::shared_ptr<ll::communicator> communicator;
    Side a;
    Side b;
    krel::sdp::session_description lastOffer;
    krel::sdp::session_description lastAnswer;
};

const krel::sdp::media_description* audioLine(const krel::sdp::session_description& d) {
    for (const auto& m : d.media)
        if (m.media.view() == krel::string_ref("audio") && m.port.view() != krel::string_ref("0"))
            return &m;
    return nullptr;
}

// Both hear the other's tone clearly and neither its own.
void expectBothHear(Call& call, const char* when) {
    SCOPED_TRACE(when);
    test::expectHearEachOther(call.a.device, call.b.device);
}

using CallCase = std::tuple<std::size_t, Security, bool>;

class RtpSessionCall : public testing::TestWithParam<CallCase> {};

TEST_P(RtpSessionCall, TonesBothWays) {
    const auto [codecIndex, security, ice] = GetParam();
    const CodecCase& codec = codecCases[codecIndex];
    Call call(codec, security, ice);
    call.a.session->prepareOurOffer();
    ASSERT_NO_FATAL_FAILURE(call.exchange(call.a, call.b));

    const krel::sdp::media_description* offered = audioLine(call.lastOffer);
    const krel::sdp::media_description* answered = audioLine(call.lastAnswer);
    ASSERT_NE(offered, nullptr);
    ASSERT_NE(answered, nullptr) << sdpText(call.lastAnswer);
    const char* profile = security == Security::Plain  ? "RTP/AVP"
                          : security == Security::Sdes ? "RTP/SAVP"
                                                       : "UDP/TLS/RTP/SAVP";
    EXPECT_EQ(test::text(offered->protocol.view()), profile);
    EXPECT_EQ(test::text(answered->protocol.view()), profile);
    EXPECT_EQ(offered->attributes.candidates.empty(), !ice) << sdpText(call.lastOffer);

    // With ICE the checks run on the ticks; the streams are started either way.
    ASSERT_TRUE(call.runUntil(
        [&] {
            for (Side* s : {&call.a, &call.b})
                if (!s->path() || s->path()->state() != Private::Network::State::Started ||
                    (ice &&
                     test::inside(*s->session).ice()->state() != krel::ice::check_list_state::completed))
                    return false;
            return true;
        },
        5000));
    // A concluded ICE on another pair than the default one asks the caller for an updated offer.
    if (call.a.session->state() == State::OurOfferChanged) {
        ASSERT_NO_FATAL_FAILURE(call.exchange(call.a, call.b));
    }

    if (security != Security::Plain) {
        ASSERT_TRUE(call.runUntil(
            [&] {
                return call.a.session->securityStatus().Audio.State == Private::SecurityState::Encrypted &&
                       call.b.session->securityStatus().Audio.State == Private::SecurityState::Encrypted;
            },
            5000));
    }
    call.runFor(1200);
    expectBothHear(call, "in the call");

    const Private::KeyExchange expected = security == Security::Plain  ? Private::KeyExchange::None
                                          : security == Security::Sdes ? Private::KeyExchange::Sdes
                                                                       : Private::KeyExchange::Dtls;
    for (Side* s : {&call.a, &call.b}) {
        const auto status = s->session->securityStatus();
        EXPECT_EQ(status.Audio.KeyExchange_, expected);
        const auto counters = s->path()->counters();
        EXPECT_GT(counters.receiver.delivered, 40u);
        EXPECT_EQ(counters.receiver.srtpRejected, 0u);
        // The side whose DTLS finishes first protects at once; the few packets that overtake the
        // other side's keys are refused there, never played.
        EXPECT_LE(counters.receiver.plainRefused, 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, RtpSessionCall,
                         testing::Combine(testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{2}),
                                          testing::Values(Security::Plain, Security::Sdes, Security::Dtls),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<CallCase>& info) {
                             return std::string(codecCases[std::get<0>(info.param)].name) +
                                    securityName(std::get<1>(info.param)) +
                                    (std::get<2>(info.param) ? "Ice" : "NoIce");
                         });

// The owner's side of the security record, as a call keeps it: it reads the record only when the
// status notice comes, and installs the notice again each time.
struct SecurityWatch {
    explicit SecurityWatch(Session& watched) : session(watched) { arm(); }
    ~SecurityWatch() { session.cancelStatusChanged(); }
    void arm() {
        session.notifyStatusChanged(krel::make_message([this] {
            ++notices;
            last = session.securityStatus().Audio;
            arm();
        }));
    }
    bool shows(Private::KeyExchange kind) const {
        return last.State == Private::SecurityState::Encrypted && last.KeyExchange_ == kind;
    }
    Session& session;
    int notices = 0;
    Private::StreamSecurityStatus last;
};

// Each key exchange's result reaches the owner through the status notice. SDES keys go in with the
// answer; the DTLS handshake and the ZRTP exchange end after both streams started, when no offer or
// answer is left to carry the news, and the ZRTP SAS comes with them.
TEST(RtpSessionCallSecurityNotice, OwnerHearsEveryKeyExchangeEnd) {
    using Mode = Settings::SecurityMode;
    const struct {
        const char* name;
        Security security;
        Mode zrtp;
        Private::KeyExchange expected;
    } cases[] = {
        {"SDES", Security::Sdes, Mode::Disabled, Private::KeyExchange::Sdes},
        {"DTLS", Security::Dtls, Mode::Disabled, Private::KeyExchange::Dtls},
        {"ZRTP", Security::Plain, Mode::Required, Private::KeyExchange::Zrtp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Call call(codecCases[0], c.security, false, c.zrtp);
        // Two ZRTP identities, as two devices are.
        for (Side* s : {&call.a, &call.b})
            s->session->shared().context()->setZrtpCache(std::make_shared<Bridge::Zrtp::MemoryCache>());
        SecurityWatch a(*call.a.session), b(*call.b.session);
        call.a.session->prepareOurOffer();
        ASSERT_NO_FATAL_FAILURE(call.exchange(call.a, call.b));
        EXPECT_TRUE(call.runUntil([&] { return a.shows(c.expected) && b.shows(c.expected); }, 5000))
            << "caller " << Private::securityStateName(a.last.State) << " after " << a.notices << " notices, callee "
            << Private::securityStateName(b.last.State) << " after " << b.notices;
        if (c.expected == Private::KeyExchange::Zrtp) {
            EXPECT_TRUE(a.last.Sases[0].Valid);
            EXPECT_FALSE(a.last.Sases[0].Text.empty());
            EXPECT_EQ(test::text(a.last.Sases[0].Text.view()), test::text(b.last.Sases[0].Text.view()));
        }
    }
}

// The caller holds by a re-offer: its offer says sendonly, the answer recvonly, and its microphone
// no longer reaches the callee; the resume brings both directions back.
TEST(RtpSessionCallHold, HoldAndResumeByReOffer) {
    Call call(codecCases[0], Security::Sdes, false);
    call.a.session->prepareOurOffer();
    ASSERT_NO_FATAL_FAILURE(call.exchange(call.a, call.b));
    call.runFor(1000);
    expectBothHear(call, "before the hold");

    call.a.session->setHoldState(HoldState::Held);
    ASSERT_NO_FATAL_FAILURE(call.exchange(call.a, call.b));
    ASSERT_NE(audioLine(call.lastOffer), nullptr);
    ASSERT_NE(audioLine(call.lastAnswer), nullptr);
    EXPECT_EQ(audioLine(call.lastOffer)->attributes.direction, krel::sdp::direction::sendonly);
    EXPECT_EQ(audioLine(call.lastAnswer)->attributes.direction, krel::sdp::direction::recvonly);
    EXPECT_EQ(call.a.session->holdState().Ours, HoldState::Held);
    EXPECT_EQ(call.b.session->holdState().Theirs, HoldState::Held);
    call.runFor(800);
    EXPECT_LT(call.b.device.heard(call.a.device.frequency(), 400), call.a.device.level() * 0.05)
        << "the held side's microphone still reaches the peer";

    call.a.session->setHoldState(HoldState::Active);
    ASSERT_NO_FATAL_FAILURE(call.exchange(call.a, call.b));
    EXPECT_EQ(audioLine(call.lastOffer)->attributes.direction, krel::sdp::direction::sendrecv);
    EXPECT_EQ(call.b.session->holdState().Theirs, HoldState::Active);
    call.runFor(1000);
    expectBothHear(call, "after the resume");
}

// A plain PCMU call between the two sides, set up and heard both ways.
void startPlainCall(Call& call) {
    call.a.session->prepareOurOffer();
    ASSERT_NO_FATAL_FAILURE(call.exchange(call.a, call.b));
    ASSERT_TRUE(call.runUntil(
        [&] {
            return call.a.path() && call.a.path()->state() == Private::Network::State::Started && call.b.path() &&
                   call.b.path()->state() == Private::Network::State::Started;
        },
        5000));
    call.runFor(1000);
    expectBothHear(call, "before");
}

// Where the callee receives its RTP: the answer's audio port on loopback.
krel::network::address calleeRtp(const Call& call) {
    const krel::sdp::media_description* answered = audioLine(call.lastAnswer);
    EXPECT_NE(answered, nullptr);
    return test::address("127.0.0.1", answered ? static_cast<std::uint16_t>(std::stoi(test::text(answered->port.view()))) : 0);
}

// An RTP packet of PCMU that would be heard as loud noise: every sample at full scale.
std::vector<std::uint8_t> strangerPacket(std::uint32_t ssrc, std::uint16_t sequence, std::uint8_t fill) {
    std::vector<std::uint8_t> p = {0x80, 0x00, static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence),
                                   0, 0, static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence),
                                   static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                                   static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
    p.resize(12 + 160, fill);
    return p;
}

// Regression: each RTP-looking datagram with a new SSRC became the stream's source at once, so a
// stranger sending 10,000 a second from another port silenced the peer for as long as it went on.
TEST(RtpSessionCallStranger, FloodFromAnotherPortLeavesThePeerHeard) {
    Call call(codecCases[0], Security::Plain, false);
    ASSERT_NO_FATAL_FAILURE(startPlainCall(call));
    const double before = call.b.device.heard(call.a.device.frequency(), 400);

    const test::UdpPeer stranger(false);
    const krel::network::address target = calleeRtp(call);
    std::uint32_t ssrc = 0x51000000;
    std::uint16_t sequence = 0;
    std::size_t sent = 0;
    // 200 datagrams every 20 ms, each from a new SSRC, until 12,000 went out: as many on a loaded
    // machine, where the steps come later.
    ASSERT_TRUE(test::runInSteps(
        call.pump, [&] { return sent >= 12'000u; }, 20'000,
        [&] {
            call.step();
            for (int i = 0; i < 200; ++i)
                sent += stranger.sendTo(target, strangerPacket(++ssrc, sequence += 7, 0x00)) ? 1 : 0;
        }))
        << sent << " sent";
    const double during = call.b.device.heard(call.a.device.frequency(), 400);
    EXPECT_GT(during, before * 0.8) << "the peer's tone fell from " << before << " to " << during;
    expectBothHear(call, "during the flood");
    EXPECT_GT(call.b.path()->counters().receiver.otherSource, 1000u);
    krel::network::address rtp, rtcp;
    call.b.path()->learnedRemoteAddresses(rtp, rtcp);
    EXPECT_NE(rtp, stranger.address());
}

// The sockets' packet log carries sizes and header fields, never a payload's bytes: of a plain call
// those are the conversation.
TEST(RtpSessionCallLog, NoPayloadBytesInTheLog) {
    Sip::test::kept_entries kept;
    Call call(codecCases[0], Security::Plain, false);
    ASSERT_NO_FATAL_FAILURE(startPlainCall(call));
    // A payload of its own pattern, sent often enough that the sampled log takes some of them.
    const test::UdpPeer peer(false);
    const krel::network::address target = calleeRtp(call);
    for (std::uint16_t i = 0; i < 250; ++i)
        peer.sendTo(target, strangerPacket(0x600D, static_cast<std::uint16_t>(1000 + i), 0x5A));
    call.runFor(200);
    ASSERT_TRUE(kept.flush_through(call.pump));

    std::size_t packetEntries = 0;
    const auto longestHexRun = [](const std::string& text) {
        std::size_t longest = 0, run = 0;
        for (const char c : text) {
            run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    };
    for (const auto& e : kept.got) {
        std::vector<std::string> texts = {std::string(e->message.data(), static_cast<std::size_t>(e->message.size())),
                                          std::string(e->details.data(), static_cast<std::size_t>(e->details.size()))};
        for (const auto* node : e->data)
            texts.emplace_back(node->value.data(), static_cast<std::size_t>(node->value.size()));
        if (texts[0].find(" packet #") != std::string::npos && e->find("Packet Size") != nullptr) {
            ++packetEntries;
            EXPECT_NE(e->find("Packet Kind"), nullptr) << texts[0];
        }
        for (const std::string& t : texts) {
            EXPECT_EQ(t.find("5A5A5A5A5A5A5A5A"), std::string::npos) << t;
            EXPECT_LT(longestHexRun(t), 64u) << t;
        }
    }
    EXPECT_GT(packetEntries, 20u);
}

} // namespace
} // namespace Rtp
