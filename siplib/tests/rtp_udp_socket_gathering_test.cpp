// Address gathering and keep-alive of the RTP socket on a scripted backend: a fake STUN/TURN server
// (and the NAT in front of the interface) answers every request the socket writes, and the tests count
// ticks instead of time. The mode table, the candidates, the keep-alive schedules, the TURN
// allocation with its challenges, Refresh, ChannelBind and release, and the public-address
// substitution behind a symmetric NAT.

#include <gtest/gtest.h>

#include "krel_net_nat64_detector.h"
#include "rtp_udp_socket_scripted_server.h"
#include "sip_log_capture.h"

namespace {

using namespace Rtp::test;
using namespace Rtp::test::scripted;

class GatheringTest : public ScriptedSocketTest {};

TEST_F(GatheringTest, TheModeDecidesTheQueriesAndTheCandidates) {
    const auto H = candidate_type::host, S = candidate_type::server_reflexive, R = candidate_type::relayed;
    const std::vector<std::string> turn = {"Binding", "Binding@changed", "Allocate", "Allocate(auth)"};
    struct Case {
        const char* name;
        NatTraversalMode mode;
        Nat nat;
        address changed;
        bool ignoreSymmetricNat;
        std::vector<std::string> requests;
        std::vector<candidate_type> candidates;
    } cases[] = {
        {"Disabled", NatTraversalMode::Disabled, Nat::Cone, kChanged, false, {}, {H}},
        {"Stun, no NAT: no changed-address test", NatTraversalMode::Stun, Nat::None, kChanged, false, {"Binding"}, {H}},
        {"Stun, cone NAT", NatTraversalMode::Stun, Nat::Cone, kChanged, false, {"Binding", "Binding@changed"}, {H, S}},
        {"Stun, no CHANGED-ADDRESS", NatTraversalMode::Stun, Nat::Cone, address(), false, {"Binding"}, {H, S}},
        {"Stun, CHANGED-ADDRESS naming the server itself", NatTraversalMode::Stun, Nat::Cone, kServer, false,
         {"Binding"}, {H, S}},
        {"Stun, symmetric NAT: no server-reflexive candidate", NatTraversalMode::Stun, Nat::Symmetric, kChanged, false,
         {"Binding", "Binding@changed"}, {H}},
        {"Stun, symmetric NAT ignored", NatTraversalMode::Stun, Nat::Symmetric, kChanged, true, {"Binding"}, {H, S}},
        {"Ice with Stun, cone NAT", NatTraversalMode::IceWithStun, Nat::Cone, kChanged, false,
         {"Binding", "Binding@changed"}, {H, S}},
        {"Turn or Stun, cone NAT: no relay", NatTraversalMode::TurnOrStun, Nat::Cone, kChanged, false,
         {"Binding", "Binding@changed"}, {H, S}},
        {"Turn or Stun, symmetric NAT: relay", NatTraversalMode::TurnOrStun, Nat::Symmetric, kChanged, false, turn,
         {H, R}},
        {"Turn, cone NAT: never server-reflexive", NatTraversalMode::Turn, Nat::Cone, kChanged, false,
         {"Binding", "Binding@changed"}, {H}},
        {"Turn, symmetric NAT", NatTraversalMode::Turn, Nat::Symmetric, kChanged, false, turn, {H, R}},
        {"Turn Always: the allocation only", NatTraversalMode::TurnAlways, Nat::Cone, kChanged, false,
         {"Allocate", "Allocate(auth)"}, {H, S, R}},
        {"Ice with Turn, no CHANGED-ADDRESS: one more Binding", NatTraversalMode::IceWithTurn, Nat::Cone, address(),
         false, {"Allocate", "Allocate(auth)", "Binding(auth)"}, {H, S, R}},
        {"Ice with Turn, cone NAT", NatTraversalMode::IceWithTurn, Nat::Cone, kChanged, false,
         {"Allocate", "Allocate(auth)", "Binding(auth)", "Binding(auth)@changed"}, {H, S, R}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script();
        script.nat = c.nat;
        script.changed = c.changed;
        gatheringPosts = 0;
        make();
        gather(c.mode, server(c.ignoreSymmetricNat));
        EXPECT_EQ(runGathering(), c.requests);
        EXPECT_TRUE(socket->gatheringFinished());
        EXPECT_EQ(gatheringPosts, 1);
        EXPECT_EQ(candidateTypes(), c.candidates);
        const UdpSocket::RowAddresses row = socket->rowAddresses(0);
        EXPECT_EQ(row.relayed, std::count(c.candidates.begin(), c.candidates.end(), R) ? kRelayed : address());
        if (c.mode != NatTraversalMode::Disabled) {
            EXPECT_EQ(row.mapped[0], c.nat == Nat::None ? kInterface : kPublic);
        }
    }
}

TEST_F(GatheringTest, AServerOfTheOtherFamilyOrNoServerLeavesTheHostAddressOnly) {
    make({kInterface, loopback6(5002)});
    auto config = server();
    config->address = loopback6(3478);
    gather(NatTraversalMode::IceWithStun, std::move(config));
    // The IPv4 row is done at once; the IPv6 row asks the IPv6 server.
    const auto sent = step(1, false);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].write.local, loopback6(5002));
    make();
    gather(NatTraversalMode::Stun, nullptr);
    EXPECT_TRUE(socket->gatheringFinished());
    EXPECT_TRUE(step().empty());
}

TEST_F(GatheringTest, OnlyTheIceModesGatherOnEveryInterface) {
    const std::vector<address> three = {kInterface, v4(0xC000020B, 5000), v4(0xC000020C, 5000)};
    make(three);
    gather(NatTraversalMode::Stun, nullptr);
    EXPECT_EQ(socket->rowCount(), 1u);
    make(three);
    gather(NatTraversalMode::IceWithStun, nullptr);
    ASSERT_EQ(socket->rowCount(), 3u);
    krel::ice::candidate_list list;
    socket->collectCandidates(list);
    ASSERT_EQ(list.size(), 3);
    for (std::int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::uint32_t localPreference = 65535u - static_cast<std::uint32_t>(i);
        EXPECT_EQ(list[i]->address, three[static_cast<std::size_t>(i)]);
        EXPECT_EQ(list[i]->priority, (126u << 24) + (localPreference << 8) + 255u);
        EXPECT_EQ(list[i]->peer_reflexive_priority, (100u << 24) + (localPreference << 8) + 255u);
        EXPECT_EQ(list[i]->foundation.size(), 20);
    }
}

TEST_F(GatheringTest, KeepAliveSchedules) {
    struct Case {
        const char* name;
        NatTraversalMode mode;
        Nat nat;
        bool answer; // keep-alives answered
        std::vector<std::pair<int, std::string>> sent; // ticks after gathering finished
    } cases[] = {
        {"public address: a Binding every period", NatTraversalMode::Stun, Nat::None, true,
         {{599, "Binding"}, {1199, "Binding"}}},
        {"cone NAT: a Binding every period", NatTraversalMode::Stun, Nat::Cone, true,
         {{599, "Binding"}, {1199, "Binding"}}},
        {"symmetric NAT without relay: none", NatTraversalMode::Stun, Nat::Symmetric, true, {}},
        // A Refresh answer carries no mapped address, so a Binding asks for it.
        {"relayed: a Refresh every period", NatTraversalMode::TurnAlways, Nat::Cone, true,
         {{599, "Refresh(auth)"}, {600, "Binding(auth)"}, {1200, "Refresh(auth)"}, {1201, "Binding(auth)"}}},
        {"unanswered: five sends, then the next period", NatTraversalMode::Stun, Nat::None, false,
         {{599, "Binding"}, {601, "Binding"}, {605, "Binding"}, {613, "Binding"}, {621, "Binding"},
          {1229, "Binding"}, {1231, "Binding"}, {1235, "Binding"}, {1243, "Binding"}, {1251, "Binding"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script();
        script.nat = c.nat;
        make();
        gather(c.mode, server());
        runGathering();
        ASSERT_TRUE(socket->gatheringFinished());
        const UdpSocket::RowAddresses before = socket->rowAddresses(0);
        std::vector<std::pair<int, std::string>> got;
        for (int t = 1; t <= 1300; ++t)
            for (const Sent& s : step(1, c.answer))
                got.emplace_back(t, s.what);
        EXPECT_EQ(got, c.sent);
        // Keep-alives answered alike or not at all leave the addresses as they were.
        const UdpSocket::RowAddresses after = socket->rowAddresses(0);
        EXPECT_EQ(after.mapped[0], before.mapped[0]);
        EXPECT_EQ(after.relayed, before.relayed);
    }
}

TEST_F(GatheringTest, AChangedMappedAddressDuringKeepAliveIsTakenAndAnnounced) {
    make();
    gather(NatTraversalMode::Stun, server());
    runGathering();
    ASSERT_EQ(socket->rowAddresses(0).mapped[0], kPublic);
    gatheringPosts = 0;
    socket->setGatheringMessage(krel::make_message([this] { ++gatheringPosts; }));
    std::vector<Sent> sent;
    for (int t = 0; t < 700 && sent.empty(); ++t)
        sent = step(1, false);
    ASSERT_EQ(sent.size(), 1u);
    const address moved = v4(0xCB007108, 41000);
    deliver(kInterface, kServer,
            Reply(sent[0].request.m, stun::message_class::success_response)
                .addr(stun::attribute::xor_mapped_address, moved)
                .bytes(false));
    step();
    pump.run_until_idle();
    EXPECT_EQ(socket->rowAddresses(0).mapped[0], moved);
    EXPECT_EQ(gatheringPosts, 1);
}

class TurnTest : public ScriptedSocketTest {};

TEST_F(TurnTest, AllocateAnswersTheChallengeAndBelievesOnlyTheSignedAnswerOfItsServer) {
    make();
    gather(NatTraversalMode::TurnAlways, server());
    std::vector<Sent> sent = next();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].what, "Allocate");
    EXPECT_FALSE(has(sent[0].request.m, stun::attribute::username)) << "no credentials before the challenge";
    EXPECT_TRUE(has(sent[0].request.m, stun::attribute::requested_transport));
    deliver(kInterface, kServer,
            Reply(sent[0].request.m, stun::message_class::error_response)
                .error(401)
                .put(stun::attribute::realm, kRealm)
                .put(stun::attribute::nonce, "n1")
                .bytes(false));
    sent = next();
    ASSERT_EQ(sent.size(), 1u);
    const stun::message& signedRequest = sent[0].request.m;
    EXPECT_EQ(text(signedRequest, stun::attribute::username), kUser);
    EXPECT_EQ(text(signedRequest, stun::attribute::nonce), "n1");
    EXPECT_EQ(stun::check_integrity_with_credentials(signedRequest, sent[0].request.integrity, kRealm, kUser,
                                                     kPassword),
              1);

    const Reply success = Reply(signedRequest, stun::message_class::success_response)
                              .addr(stun::attribute::xor_relayed_address, kRelayed)
                              .addr(stun::attribute::xor_mapped_address, kPublic);
    struct Forgery {
        const char* name;
        address from;
        bool sign;
    } forgeries[] = {{"unsigned, from the server", kServer, false}, {"signed, from another address", kChanged, true}};
    for (const Forgery& f : forgeries) {
        SCOPED_TRACE(f.name);
        deliver(kInterface, f.from, success.bytes(f.sign));
        step(1, false);
        EXPECT_EQ(socket->rowAddresses(0).relayed, address());
        EXPECT_FALSE(socket->gatheringFinished());
    }
    deliver(kInterface, kServer, success.bytes(true));
    step(1, false);
    EXPECT_EQ(socket->rowAddresses(0).relayed, kRelayed);
    EXPECT_TRUE(socket->gatheringFinished());
}

TEST_F(TurnTest, ChallengesThatAreNotTakenUpEndTheAllocation) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> challenges; // error code, REALM/NONCE value
        std::size_t answered;
    } cases[] = {
        {"a second 401 with the same realm", {{401, "n1"}, {401, "n2"}}, 1},
        {"438 with fresh nonces for ever: taken up only three times", {{401, "n1"}, {438, "n2"}, {438, "n3"},
                                                                        {438, "n4"}, {438, "n5"}}, 3},
        {"a 438 with the same nonce", {{401, "n1"}, {438, "n1"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        gather(NatTraversalMode::TurnAlways, server());
        std::size_t answered = 0;
        for (const auto& [code, nonce] : c.challenges) {
            const std::vector<Sent> sent = next(40);
            if (sent.empty() || socket->gatheringFinished())
                break;
            if (has(sent[0].request.m, stun::attribute::realm))
                ++answered;
            Reply r(sent[0].request.m, stun::message_class::error_response);
            r.error(code).put(stun::attribute::nonce, nonce.c_str());
            if (code == 401)
                r.put(stun::attribute::realm, kRealm);
            deliver(kInterface, kServer, r.bytes(false));
            step(1, false);
        }
        EXPECT_EQ(answered, c.answered);
        EXPECT_TRUE(socket->gatheringFinished()) << "Failed to allocate relayed address";
        EXPECT_EQ(socket->rowAddresses(0).relayed, address());
    }
}

TEST_F(TurnTest, TheKeepAliveRefreshesTheAllocationAndBindsTheChannel) {
    allocate();
    const address peer = v4(0xCB007101, 7078);
    environment.draw = 0x123;
    socket->start(kRelayed, peer);
    ASSERT_EQ(socket->selectedChannel(), 0x4123);
    // The next tick refreshes; a Refresh answer without a mapped address asks for it, then the channel
    // is bound.
    std::vector<std::string> flow;
    std::vector<Sent> all;
    for (int t = 0; t < 10; ++t)
        for (Sent& s : step()) {
            flow.push_back(s.what);
            all.push_back(std::move(s));
        }
    EXPECT_EQ(flow, (std::vector<std::string>{"Refresh(auth)", "Binding(auth)", "ChannelBind(auth)"}));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_FALSE(has(all[0].request.m, stun::attribute::lifetime)) << "the server's default lifetime";
    const stun::message& bind = all[2].request.m;
    std::uint32_t channel = 0;
    ASSERT_TRUE(stun::get_u32(channel, bind.attributes, stun::find_attribute(bind.attributes, stun::attribute::channel_number)));
    EXPECT_EQ(channel, 0x41230000u);
    EXPECT_EQ(xorAddress(bind, stun::attribute::xor_peer_address), peer) << "coded with the request's own identifier";
    // The channel binding is renewed with the next period's Refresh.
    flow.clear();
    for (int t = 0; t < 610; ++t)
        for (const Sent& s : step())
            flow.push_back(s.what);
    EXPECT_EQ(flow, (std::vector<std::string>{"Refresh(auth)", "Binding(auth)", "ChannelBind(auth)"}));
}

TEST_F(TurnTest, StaleNoncesDuringKeepAliveAndALostAllocation) {
    allocate();
    gatheringPosts = 0;
    socket->setGatheringMessage(krel::make_message([this] { ++gatheringPosts; }));
    std::vector<Sent> sent = next();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].what, "Refresh(auth)");
    deliver(kInterface, kServer,
            Reply(sent[0].request.m, stun::message_class::error_response).error(438).put(stun::attribute::nonce, "n2").bytes(false));
    sent = next(3);
    ASSERT_EQ(sent.size(), 1u) << "re-sent at once with the new nonce";
    EXPECT_EQ(text(sent[0].request.m, stun::attribute::nonce), "n2");
    EXPECT_EQ(socket->rowAddresses(0).relayed, kRelayed);
    // The same nonce again is a failure: the allocation is gone, the owner hears of it.
    deliver(kInterface, kServer,
            Reply(sent[0].request.m, stun::message_class::error_response).error(438).put(stun::attribute::nonce, "n2").bytes(false));
    step(1, false);
    pump.run_until_idle();
    EXPECT_EQ(socket->rowAddresses(0).relayed, address());
    EXPECT_TRUE(socket->rowAddresses(0).done);
    EXPECT_EQ(gatheringPosts, 1);
    EXPECT_EQ(candidateTypes(), (std::vector<candidate_type>{candidate_type::host, candidate_type::server_reflexive}));
}

TEST_F(TurnTest, AllocationsAreReleasedOnRegatheringAndDestruction) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "gathering again");
        allocate();
        // The fake goes with the socket: its writes are copied out as they happen.
        std::vector<FakeBackend::Write> writes;
        fake->take();
        fake->onWrite = [&](const FakeBackend::Write& w) { writes.push_back(w); };
        if (destroy)
            socket.reset();
        else
            gather(NatTraversalMode::Disabled, nullptr);
        ASSERT_EQ(writes.size(), 2u) << "LIFETIME 0 twice, no answer awaited";
        for (const auto& w : writes) {
            Decoded d;
            ASSERT_TRUE(decode(w.data, d));
            EXPECT_EQ(d.m.method, stun::method::refresh);
            EXPECT_EQ(w.remote, kServer);
            std::uint32_t lifetime = 1;
            ASSERT_TRUE(
                stun::get_u32(lifetime, d.m.attributes, stun::find_attribute(d.m.attributes, stun::attribute::lifetime)));
            EXPECT_EQ(lifetime, 0u);
            EXPECT_EQ(stun::check_integrity_with_credentials(d.m, d.integrity, kRealm, kUser, kPassword), 1);
        }
        if (!destroy)
            fake->onWrite = nullptr;
    }
}

TEST_F(GatheringTest, APublicAddressStandsInForTheHostAddressBehindASymmetricNat) {
    struct Case {
        const char* name;
        std::vector<address> interfaces;
        std::vector<address> hosts;
    } cases[] = {
        {"a private interface keeps its address", {v4(0xC0A8010A, 5000)}, {v4(0xC0A8010A, 5000)}},
        {"the first public interface only",
         {v4(0xCB007105, 5000), v4(0xCB007106, 5000)},
         {v4(0x08080808, 5000), v4(0xCB007106, 5000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script();
        script.nat = Nat::Symmetric;
        make(c.interfaces);
        auto config = server();
        config->publicIpv4 = 0x08080808;
        gather(NatTraversalMode::IceWithStun, std::move(config));
        runGathering();
        ASSERT_TRUE(socket->gatheringFinished());
        for (std::size_t i = 0; i < c.hosts.size(); ++i)
            EXPECT_EQ(socket->rowAddresses(i).local, c.hosts[i]) << i;
    }
}

TEST_F(TurnTest, ThePasswordNeverReachesTheLog) {
    Sip::test::kept_entries kept;
    allocate();
    socket->start(kRelayed, v4(0xCB007101, 7078));
    for (int t = 0; t < 10; ++t)
        step();
    socket.reset();
    ASSERT_TRUE(kept.flush_through(pump));
    ASSERT_FALSE(kept.got.empty());
    bool sawUser = false;
    for (const auto& e : kept.got) {
        std::string all(e->message.data(), static_cast<std::size_t>(e->message.size()));
        all.append(e->details.data(), static_cast<std::size_t>(e->details.size()));
        for (auto* node : e->data) {
            all.append(node->key.data(), static_cast<std::size_t>(node->key.size()));
            all += '=';
            all.append(node->value.data(), static_cast<std::size_t>(node->value.size()));
        }
        EXPECT_EQ(all.find(kPassword), std::string::npos) << all;
        sawUser = sawUser || all.find(std::string("Local User Name=") + kUser) != std::string::npos;
    }
    EXPECT_TRUE(sawUser) << "the user name is logged, so the search did read the fields";
}

// The detector's DNS query, answered when the test says.
struct ScriptedQuery {
    int started = 0;
    krel::network::nat64_detector::dns_callback pending;
    krel::network::nat64_detector::query_function_type function() {
        return krel::network::nat64_detector::query_function_type(
            [this](krel::auto_ptr<krel::network::dns::request>, krel::network::nat64_detector::dns_callback done) {
                ++started;
                pending = std::move(done);
                return krel::handle2(krel::make_shared<int>(0));
            });
    }
};

TEST_F(GatheringTest, AnIpv6InterfaceWithoutPrefixWaitsForTheNat64Detector) {
    address local6;
    local6.ipv6 = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10};
    local6.port = 5000;
    struct Case {
        const char* name;
        address interface;
        bool waits;
    } cases[] = {{"IPv6 without a prefix", local6, true}, {"IPv4", kInterface, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedQuery query;
        krel::network::nat64_detector detector(query.function());
        environment.detector = &detector;
        gatheringPosts = 0;
        make({c.interface});
        gather(NatTraversalMode::Disabled, nullptr);
        EXPECT_EQ(query.started, c.waits ? 1 : 0) << "the socket starts the detection";
        EXPECT_EQ(socket->gatheringFinished(), !c.waits);
        if (c.waits) {
            // 192.0.0.170 under 2001:db8::/32.
            auto records = krel::make_auto<krel::array<krel::network::dns::aaaa::record>>();
            krel::network::ipv6_address synthesized = {0x2001, 0xdb8, 0xc000, 0x00aa, 0, 0, 0, 0};
            records->push_back({-1, synthesized});
            query.pending(krel::make_auto<krel::network::dns::request>(), std::move(records));
            pump.run_until_idle();
            EXPECT_TRUE(socket->gatheringFinished());
            // An IPv4 peer is now reached through the detected prefix.
            socket->start(local6, v4(0xC0000221, 4000));
            const address to = socket->selectedDestination();
            EXPECT_EQ(to.ipv6, (krel::network::ipv6_address{0x2001, 0xdb8, 0xc000, 0x0221, 0, 0, 0, 0}));
            EXPECT_EQ(to.port, 4000);
        }
        pump.run_until_idle();
        EXPECT_EQ(gatheringPosts, 1);
        socket.reset();
        environment.detector = nullptr;
    }
}

} // namespace
