// Two accounts' user agents of the glue layer calling each other on 127.0.0.1 with ICE, coturn's
// turnserver started by the test on 127.0.0.1 as their STUN and TURN server and stopped by its PID.
// Per NAT-traversal setting and key exchange (none, SDES, DTLS-SRTP): the local candidates are
// gathered and typed as the mode asks (host only; a STUN query to coturn whose mapped address is the
// host's own, so no server-reflexive candidate; a relayed candidate from a coturn allocation), ICE
// concludes with a nominated pair on both sides and the tones cross both ways. With "Turn Always" the
// media go through the relay itself, which coturn's own counters confirm; with one side on ::1 alone,
// ICE itself concludes on the relayed candidate and the media cross coturn.
//
// The sockets run on the real clock, so the devices are stepped in 20 ms steps of real time; every
// wait is bounded.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Rtp_Session_IceLink.h"
#include "diriziv_call_ice_test_support.h"
#include "diriziv_call_media_test_support.h"
#include "rtp_coturn_test_support.h"

namespace {

using namespace Diriziv::test;

using IceCase = std::tuple<std::size_t, Security>;

class DirizivCallIce : public IceCallTest, public testing::WithParamInterface<IceCase> {};

TEST_P(DirizivCallIce, CandidatesAsTheModeAsksAndTonesBothWays) {
    const auto [index, security] = GetParam();
    const NatCase& nat = natCases[index];
    if (nat.server && ::access(coturn::kTurnserver, X_OK) != 0)
        GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh)";
    ASSERT_NO_FATAL_FAILURE(startCall(nat, security));

    if (nat.ice) {
        ASSERT_TRUE(runUntil([&] { return bothIceCompleted(); }, 8000))
            << Rtp::test::text(kice::check_list_state_name(Rtp::test::inside(*a->session()).ice()->state()))
            << " "
            << Rtp::test::text(kice::check_list_state_name(Rtp::test::inside(*b->session()).ice()->state()));
        EXPECT_EQ(Rtp::test::inside(*a->session()).ice()->role(), kice::role::controlling);
        EXPECT_EQ(Rtp::test::inside(*b->session()).ice()->role(), kice::role::controlled);
    }
    if (security != Security::Plain) {
        ASSERT_TRUE(runUntil([&] { return bothEncrypted(); }, 5000));
        const Rtp::Private::KeyExchange expected =
            security == Security::Sdes ? Rtp::Private::KeyExchange::Sdes : Rtp::Private::KeyExchange::Dtls;
        EXPECT_EQ(a->session()->securityStatus().Audio.KeyExchange_, expected);
    }

    for (const auto& [name, side] : {std::tuple{"A", a.get()}, std::tuple{"B", b.get()}}) {
        SCOPED_TRACE(name);
        Rtp::Session& s = *side->session();
        if (nat.ice) {
            const kice::candidate_list& local =
                Rtp::test::inside(s).localCandidates(Rtp::test::inside(s).audioStream());
            EXPECT_TRUE(hasType(local, kice::candidate_type::host)) << candidatesText(local);
            // coturn sees each socket at its own address: the mapped address equals the host
            // candidate, and a server-reflexive candidate on it would be redundant.
            EXPECT_FALSE(hasType(local, kice::candidate_type::server_reflexive)) << candidatesText(local);
            EXPECT_EQ(hasType(local, kice::candidate_type::relayed), nat.relayed) << candidatesText(local);
            for (const kice::candidate_ref& c : local) {
                EXPECT_EQ(c->address.ipv4, 0x7F000001u);
                if (c->type == kice::candidate_type::relayed) {
                    EXPECT_EQ(c->server_address, Rtp::test::loopback4(server->port()));
                }
            }
            // Every candidate of ours went into the offer or answer with its type.
            const krel::sdp::session_description& ours = s.ourDescription();
            ASSERT_FALSE(ours.media.empty());
            EXPECT_EQ(static_cast<std::int32_t>(ours.media[0].attributes.candidates.size()), local.size());
        } else {
            EXPECT_EQ(Rtp::test::inside(s).ice() ? Rtp::test::inside(s).ice()->state()
                                                 : kice::check_list_state::completed,
                      kice::check_list_state::completed);
        }
    }

    runFor(1500);
    expectBothHear("in the call");

    if (nat.server) {
        const std::string log = server->log();
        // Both sides asked coturn: Binding requests from each side's RTP and RTCP sockets, beside the
        // readiness probe (STUN), or allocations (TURN).
        if (nat.mode == NatMode::IceWithStun) {
            EXPECT_GE(bindingClients(log).size(), 5u) << log;
        } else {
            EXPECT_NE(log.find("ALLOCATE processed, success"), std::string::npos) << log;
        }
    }
    if (nat.mode == NatMode::TurnAlways) {
        for (const auto& [name, side] : {std::tuple{"A", a.get()}, std::tuple{"B", b.get()}}) {
            SCOPED_TRACE(name);
            const Rtp::Session::NatTraversalStatus status = side->session()->natTraversalStatus();
            EXPECT_TRUE(status.UsingRelayServer);
            EXPECT_EQ(status.RelayServerAddress, Rtp::test::loopback4(server->port()));
        }
    }
    aHangsUp();
    if (nat.mode == NatMode::TurnAlways) {
        // The allocations end with the call; their closing lines count what the relay carried: a
        // second and a half of 20 ms packets each way at least.
        EXPECT_TRUE(runUntil([&] { return coturn::relayedPackets(server->log()) > 100; }, 5000))
            << server->log();
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, DirizivCallIce,
                         testing::Combine(testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{2},
                                                          std::size_t{3}),
                                          testing::Values(Security::Plain, Security::Sdes, Security::Dtls)),
                         [](const testing::TestParamInfo<IceCase>& info) {
                             return std::string(natCases[std::get<0>(info.param)].name) +
                                    Rtp::test::securityName(std::get<1>(info.param));
                         });

using Rtp::test::loopback6;

class DirizivCallIceRelay : public IceCallTest {};

// B's media live on ::1 alone and reach coturn there; A's on 127.0.0.1 with host candidates only. No
// host pair can form across the two families, so ICE must conclude on B's relayed candidate (an IPv4
// address, RFC 6156's default family): the media cross coturn both ways under ICE, which coturn's
// counters confirm, and the tones arrive.
TEST_F(DirizivCallIceRelay, OnlyTheRelayedCandidateJoinsTheFamiliesAndCarriesTheMedia) {
    if (::access(coturn::kTurnserver, X_OK) != 0)
        GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh)";
    for (const Security security : {Security::Plain, Security::Dtls}) {
        SCOPED_TRACE(Rtp::test::securityName(security));
        dropAccounts();
        ASSERT_TRUE(startServer(true, "listening-ip=::1\nverbose\n")) << server->log();
        // B: ICE with TURN over ::1 only.
        AccountOptions bob = options(natCases[2], security);
        bob.media.natTraversal.TurnServers[0].Address = loopback6(server->port());
        bob.mediaAddress = loopback6(0);
        makeAccounts(options(natCases[0], security), std::move(bob));

        ASSERT_NO_FATAL_FAILURE(establish());
        ASSERT_TRUE(runUntil([&] { return bothIceCompleted(); }, 10000))
            << Rtp::test::text(kice::check_list_state_name(Rtp::test::inside(*a->session()).ice()->state()))
            << " "
            << Rtp::test::text(kice::check_list_state_name(Rtp::test::inside(*b->session()).ice()->state()))
            << "\nA "
            << candidatesText(Rtp::test::inside(*a->session())
                                  .localCandidates(Rtp::test::inside(*a->session()).audioStream()))
            << "\nB "
            << candidatesText(Rtp::test::inside(*b->session())
                                  .localCandidates(Rtp::test::inside(*b->session()).audioStream()))
            << "\n"
            << server->log();
        const kice::candidate_list& atB =
            Rtp::test::inside(*b->session()).localCandidates(Rtp::test::inside(*b->session()).audioStream());
        ASSERT_TRUE(hasType(atB, kice::candidate_type::relayed)) << candidatesText(atB);
        for (const kice::candidate_ref& c : atB)
            if (c->type == kice::candidate_type::host) {
                EXPECT_TRUE(c->address.has_ipv6());
            }
        const kice::pair_ref atBPair =
            Rtp::test::inside(*b->session()).selectedRtpPair(Rtp::test::inside(*b->session()).audioStream());
        EXPECT_EQ(atBPair->local->type, kice::candidate_type::relayed);
        EXPECT_EQ(atBPair->local->address.ipv4, 0x7F000001u);
        const kice::pair_ref atAPair =
            Rtp::test::inside(*a->session()).selectedRtpPair(Rtp::test::inside(*a->session()).audioStream());
        EXPECT_EQ(atAPair->local->type, kice::candidate_type::host);
        EXPECT_EQ(atAPair->remote->address, atBPair->local->address) << "A sends to B's relayed address";
        if (security == Security::Dtls) {
            ASSERT_TRUE(runUntil([&] { return bothEncrypted(); }, 5000));
        }
        runFor(1500);
        expectBothHear("through the relay");
        const Rtp::Session::NatTraversalStatus status = b->session()->natTraversalStatus();
        EXPECT_TRUE(status.UsingRelayServer);
        EXPECT_EQ(status.RelayServerAddress, loopback6(server->port()));
        EXPECT_FALSE(a->session()->natTraversalStatus().UsingRelayServer);
        aHangsUp();
        EXPECT_TRUE(runUntil([&] { return coturn::relayedPackets(server->log()) > 100; }, 5000))
            << server->log();
    }
}

} // namespace
