// ICE calls between the glue layer's account and baresip's ice module on 127.0.0.1, with coturn's
// turnserver (started by the test, stopped by its PID) as the STUN or TURN server of both sides and a
// kamailio proxy between them. Both directions; a tone each way: baresip's (a sox sine) as our device
// hears it, ours as baresip decoded it, measured with `sox stat` on its sndfile recording.
//
// baresip 1.0's ice module never offers a loopback address as a host candidate: it lists the
// machine's other interfaces instead (its media sockets listen on every address), which would draw
// traffic away from 127.0.0.1. kamailio therefore removes baresip's host candidates from the SDP it
// relays, and what is left are the candidates coturn gives baresip on 127.0.0.1 (its
// server-reflexive one, which on loopback is its socket's own address, and with TURN its relayed
// one):
//  - "Stun": ICE concludes on our host candidate against baresip's server-reflexive one, directly.
//  - "Turn": our media live on ::1 alone and reach coturn there; kamailio removes our host
//    candidates from what baresip gets too. Our only IPv4 candidate is the relayed one coturn gives
//    us, so ICE concludes on it and the media cross coturn both ways, which coturn's counters confirm.
//
// The sockets run on the real clock: our device is stepped in 20 ms steps of real time, every wait is
// bounded.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Rtp_Session_IceLink.h"
#include "baresip_peer_support.h"
#include "diriziv_call_media_test_support.h"
#include "peer_audio_test_support.h"
#include "rtp_coturn_test_support.h"

namespace {

using namespace Diriziv::test;
namespace kice = krel::ice;
using NatMode = Rtp::Settings::NatTraversal::Mode;
using Rtp::test::Coturn;
namespace coturn = Rtp::test::coturn;

constexpr double ourFrequency = 700;
constexpr double theirFrequency = 1000;
constexpr double theirAmplitude = 0.5;

struct PeerCase {
    const char* name;
    NatMode ours;            // our account's mode, coturn as its server
    const char* theirServer; // baresip's stunserver scheme
    // Our media on ::1 alone with coturn reached there, our host candidates hidden from baresip: the
    // media cross coturn.
    bool relayed;
};
const PeerCase peerCases[] = {
    {"Stun", NatMode::IceWithStun, "stun", false},
    {"Turn", NatMode::IceWithTurn, "turn", true},
};

using Rtp::test::loopback6;

// kamailio on 127.0.0.1 forwarding requests for alice to our account and the rest to baresip,
// record-routing, and removing the host and peer-reflexive candidate lines of baresip's SDP (in its
// requests and its replies; with `relayed` of ours too).
std::string proxyConfig(std::uint16_t port, std::uint16_t ours, std::uint16_t theirs, const PeerCase& c) {
    const std::string filtered = c.relayed ? "$sp > 0" : "$sp == " + std::to_string(theirs);
    const std::string us = "sip:alice@127.0.0.1:" + std::to_string(ours);
    const std::string them = "sip:bob@127.0.0.1:" + std::to_string(theirs);
    // clang-format off
    return "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\nlisten=udp:127.0.0.1:" +
           std::to_string(port) + "\nalias=\"example.com\"\n"
           "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
           "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"textops.so\"\n"
           "loadmodule \"siputils.so\"\nloadmodule \"pv.so\"\nloadmodule \"maxfwd.so\"\n"
           "request_route {\n"
           "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
           "    if (" + filtered + ") { route(STRIP); }\n"
           "    if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
           "    if (has_totag()) {\n"
           "        if (loose_route()) { t_relay(); exit; }\n"
           "        if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
           "        sl_send_reply(\"404\", \"Not Here\");\n        exit;\n    }\n"
           "    t_check_trans();\n"
           "    if (is_method(\"INVITE\")) { record_route(); }\n"
           "    if ($rU == \"alice\") { $ru = \"" + us + "\"; } else { $ru = \"" + them + "\"; }\n"
           "    t_relay();\n}\n"
           "route[STRIP] {\n    if (has_body(\"application/sdp\")) {\n"
           "        subst_body(\"/a=candidate:[^\\r\\n]* typ (host|prflx)[ \\r][^\\n]*\\n//g\");\n"
           "    }\n}\n"
           // A reply route whose last function failed (a body with nothing to remove) drops the reply.
           "onreply_route {\n    if (" + filtered + ") { route(STRIP); }\n    return 1;\n}\n";
    // clang-format on
}

class DirizivCallIceBaresipPeer : public CallLoopTest,
                                  public testing::WithParamInterface<std::tuple<std::size_t, bool>> {
protected:
    void SetUp() override {
        for (const char* program : {"baresip", "turnserver", "kamailio", "sox"})
            if (!Sip::test::have_program(program))
                GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh)";
        if (!std::filesystem::exists("/usr/lib/baresip/modules/ice.so"))
            GTEST_SKIP() << "baresip's ice module is not installed";
    }
    void TearDown() override {
        account.reset();
        settle();
    }
    std::vector<Account*> sides() override { return {account.get()}; }

    std::unique_ptr<Account> account;
};

TEST_P(DirizivCallIceBaresipPeer, IceThroughCoturnCarriesTonesBothWays) {
    const auto [index, weCall] = GetParam();
    const PeerCase& c = peerCases[index];
    Coturn server(0, "listening-ip=::1\nverbose\n");
    ASSERT_TRUE(server.ready()) << server.log();

    Sip::test::baresip_options options;
    options.account = "<sip:bob@127.0.0.1>;regint=0;medianat=ice;stunserver=" + std::string(c.theirServer) +
                      ":127.0.0.1:" + std::to_string(server.port()) + ";stunuser=" + coturn::kUser +
                      ";stunpass=" + coturn::kPassword;
    options.modules = {"g711.so", "ice.so", "stun.so", "turn.so"};
    options.toneFrequency = theirFrequency;
    options.toneAmplitude = theirAmplitude;
    options.deviceRate = 8000;
    options.recordCalls = true;
    Sip::test::baresip_process peer(options);
    ASSERT_TRUE(peer.running()) << peer.log();

    const std::uint16_t ourPort = Sip::test::free_udp_port();
    std::uint16_t proxyPort = Sip::test::free_udp_port();
    while (proxyPort == ourPort || proxyPort == peer.sipPort())
        proxyPort = Sip::test::free_udp_port();
    Sip::test::kamailio_process proxy("ice_" + std::to_string(proxyPort));
    proxy.start(proxyConfig(proxyPort, ourPort, peer.sipPort(), c));
    ASSERT_TRUE(proxy.wait_for({{SOCK_DGRAM, proxyPort}}));

    AccountOptions ours;
    ours.media.natTraversal.Mode_ = c.ours;
    Rtp::Settings::NatTraversal::TurnServer turn;
    turn.Address = c.relayed ? loopback6(server.port()) : Rtp::test::loopback4(server.port());
    turn.UserName = coturn::kUser;
    turn.Password = coturn::kPassword;
    ours.media.natTraversal.TurnServers.push_back(std::move(turn));
    if (c.relayed)
        ours.mediaAddress = loopback6(0);
    account = std::make_unique<Account>("alice", ourFrequency, ourPort, proxyPort, std::move(ours));

    // The engine opens its socket on its first request: an OPTIONS through kamailio puts it up.
    krel::auto_ptr<::Sip::Shared::ClientRequestId> probe =
        ::Sip::test::send_to_bob(account->agent->core().engine(), "OPTIONS");
    runFor(300);
    if (weCall) {
        std::unique_ptr<::Sip::Uri> bob = account->agent->parseUri(krel::string("sip:bob@example.com"));
        ASSERT_NE(bob, nullptr);
        account->calls.push_back(
            account->agent->createCall(*bob, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {}));
        ASSERT_TRUE(runUntil([&] { return peer.control().saw("CALL_INCOMING"); }, 8000))
            << peer.control().messages() << peer.log();
        peer.control().command("accept");
    } else {
        peer.control().command("dial", "sip:alice@127.0.0.1:" + std::to_string(proxyPort));
        ASSERT_TRUE(runUntil([&] { return account->call() != nullptr; }, 8000)) << peer.log();
        account->call()->accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    }
    ASSERT_TRUE(runUntil(
        [&] { return account->state() == State::Established && peer.control().saw("CALL_ESTABLISHED"); },
        8000))
        << Diriziv::Private::BasicCall::stateName(account->state()) << " "
        << errorsText(account->call()->errors()) << "\n"
        << peer.control().messages() << peer.log();

    Rtp::Session& session = *account->session();
    const auto inside = Rtp::test::inside(session);
    ASSERT_TRUE(runUntil(
        [&] {
            return inside.ice() && inside.ice()->state() == kice::check_list_state::completed &&
                   inside.selectedRtpPair(inside.audioStream());
        },
        10000))
        << peer.log();
    EXPECT_EQ(inside.ice()->role(), weCall ? kice::role::controlling : kice::role::controlled);
    const kice::pair_ref pair = inside.selectedRtpPair(inside.audioStream());
    EXPECT_EQ(pair->remote->address.ipv4, 0x7F000001u);
    EXPECT_EQ(pair->local->address.ipv4, 0x7F000001u);
    EXPECT_EQ(pair->local->type, c.relayed ? kice::candidate_type::relayed : kice::candidate_type::host);
    EXPECT_NE(pair->remote->type, kice::candidate_type::host);
    EXPECT_EQ(session.natTraversalStatus().UsingRelayServer, c.relayed);
    // Nothing of baresip's reached us but what kamailio kept.
    for (const kice::candidate_ref& remote :
         Rtp::Private::SessionIce::parametersFrom(inside.theirDescription(), 0).ice.candidates)
        EXPECT_EQ(remote->address.ipv4, 0x7F000001u);

    runFor(2000);
    EXPECT_GT(account->device.heard(theirFrequency, 400), theirAmplitude * 0.3)
        << "baresip's tone is missing";
    EXPECT_LT(account->device.heard(ourFrequency, 400), theirAmplitude * 0.05);

    account->hangUp(*account->call());
    EXPECT_TRUE(runUntil([&] { return peer.control().saw("CALL_CLOSED"); }, 5000))
        << peer.control().messages();

    const std::vector<std::filesystem::path> recordings = peer.recordings();
    ASSERT_FALSE(recordings.empty()) << peer.log();
    // The second that ends 0.2 s before the recording's end.
    const std::optional<Sip::test::sox_stats> stat = Sip::test::sox_stat(recordings.front(), {-1.2, 1.0});
    ASSERT_TRUE(stat);
    EXPECT_NEAR(stat->frequency, ourFrequency, ourFrequency * 0.1) << stat->text;
    EXPECT_GT(stat->rms, account->device.level() * 0.5) << stat->text;

    if (c.relayed) {
        // The allocations' closing lines come as each one ends.
        EXPECT_TRUE(runUntil([&] { return coturn::relayedPackets(server.log()) > 100; }, 5000))
            << server.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, DirizivCallIceBaresipPeer,
                         testing::Combine(testing::Values(std::size_t{0}, std::size_t{1}), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                             return std::string(peerCases[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "WeCall" : "TheyCall");
                         });

} // namespace
