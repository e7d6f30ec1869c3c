// The session's ICE coordinator, two of them back to back through a fake network and a fake clock:
// host candidates with one and two components reach valid, nominated and selected pairs; a source
// behind an address translation becomes a peer-reflexive candidate; role conflicts in both directions
// end with the higher tie-breaker controlling after a repeated check; timed-out checks fail their
// pairs; an ICE restart resets the stream; forged STUN messages change nothing; checks are paced one
// per tick in triggered, Waiting, Frozen order; the pair and queue bounds; our ICE attributes go
// through krel's SDP writer and parser.

#include <gtest/gtest.h>

#include <algorithm>

#include "krel_time.h"
#include "krel_xml_tree.h"
#include "tests/rtp_session_ice_cases.h"

namespace {

using namespace Rtp::test::ice;
using State = kice::check_list_state;
using PairState = kice::pair_state;

const auto addrA = ip4(0x0A000001, 4000);
const auto addrB = ip4(0x0A000002, 5000);

bool bothDone(const Peer& a, const Peer& b) {
    return a.ice.state() != State::running && b.ice.state() != State::running;
}

void runUntilDone(Wire& w, int maxTicks = 40) {
    for (int i = 0; i < maxTicks && !bothDone(w.a, w.b); ++i)
        w.tick();
}

ForgeContext contextFor(const Peer& attacked, const Peer& peer, const kice::check& inFlight) {
    return ForgeContext{attacked.stream().local, peer.stream().local, inFlight};
}

int countRequestsWithId(const Wire& w, const unsigned char (&id)[12]) {
    int n = 0;
    for (const auto& [from, p] : w.delivered)
        if (p->message.message_class == stun::message_class::request &&
            std::memcmp(p->message.transaction_id, id, 12) == 0)
            ++n;
    return n;
}

// Both ends select the same pair, nominated, for every component; the controlling side's next offer
// names only the selected candidates and the remote-candidates, which the peer reads back.
TEST(RtpSessionIce, HostCandidatesReachNominatedSelectedPairs) {
    for (int components : {1, 2}) {
        SCOPED_TRACE(components);
        Peer a("A"), b("B");
        a.setLocal({addrA}, components);
        b.setLocal({addrB}, components);
        negotiate(a, b);
        EXPECT_EQ(a.ice.role(), kice::role::controlling);
        EXPECT_EQ(b.ice.role(), kice::role::controlled);
        EXPECT_EQ(a.stream().checkList.pairs.size(), components);
        Wire w(a, b);
        runUntilDone(w);
        ASSERT_EQ(a.ice.state(), State::completed);
        ASSERT_EQ(b.ice.state(), State::completed);
        for (const Peer* p : {&a, &b}) {
            const auto& s = p->stream();
            ASSERT_TRUE(s.selectedRtp);
            EXPECT_TRUE(s.selectedRtp->nominated);
            EXPECT_EQ(static_cast<bool>(s.selectedRtcp), components == 2);
            EXPECT_TRUE(p->ice.allComponentsHaveValidPair(0));
            EXPECT_GE(p->selections, 1);
            EXPECT_EQ(p->failures, 0);
        }
        EXPECT_EQ(a.stream().selectedRtp->local->address, addrA);
        EXPECT_EQ(a.stream().selectedRtp->remote->address, addrB);
        EXPECT_EQ(b.stream().selectedRtp->local->address, addrB);
        EXPECT_EQ(b.stream().selectedRtp->remote->address, addrA);
        // The pairs are the defaults: no new offer is needed.
        EXPECT_FALSE(a.ice.updateOurOfferFlag());

        auto offer = baseDescription();
        a.ice.writeTransportAttributes(offer.media[0], 0, false);
        const auto read = throughText(offer);
        EXPECT_EQ(read.media[0].attributes.candidates.size(), components);
        const auto params = SessionIce::parametersFrom(read, 0);
        EXPECT_TRUE(params.ice.hasRemoteCandidates);
        EXPECT_EQ(params.ice.remoteRtp, addrB);
        EXPECT_EQ(params.ice.credentials.ufrag.view(), a.stream().local.ufrag.view());
        EXPECT_EQ(params.ice.credentials.password.view(), a.stream().local.password.view());
        EXPECT_EQ(params.defaultRtp, addrA);
    }
}

// A's packets leave through a translator: B learns A's public address from A's check as a
// peer-reflexive remote candidate (foundation "100", the request's PRIORITY), A learns it from B's
// answer as a peer-reflexive local one, and since A's selected pair is not its default address, A's
// offer must be updated.
TEST(RtpSessionIce, UnknownSourceBecomesPeerReflexiveCandidate) {
    Peer a("A"), b("B");
    a.setLocal({addrA}, 1);
    b.setLocal({addrB}, 1);
    negotiate(a, b);
    Wire w(a, b);
    const auto outside = ip4(0xC0000201, 7000);
    w.nat.push_back({addrA, outside});
    runUntilDone(w);
    ASSERT_EQ(a.ice.state(), State::completed);
    ASSERT_EQ(b.ice.state(), State::completed);

    const auto& remotes = b.stream().parameters->ice.candidates;
    const auto learned = std::find_if(remotes.begin(), remotes.end(),
                                      [&](const kice::candidate_ref& c) { return c->address == outside; });
    ASSERT_NE(learned, remotes.end());
    EXPECT_EQ((*learned)->type, kice::candidate_type::peer_reflexive);
    EXPECT_EQ((*learned)->foundation.view(), krel::string_ref("100"));
    EXPECT_EQ((*learned)->priority, a.local[0]->peer_reflexive_priority);
    EXPECT_EQ(b.stream().selectedRtp->remote->address, outside);

    const auto& locals = a.stream().localCandidates;
    const auto mapped = std::find_if(locals.begin(), locals.end(),
                                     [&](const kice::candidate_ref& c) { return c->address == outside; });
    ASSERT_NE(mapped, locals.end());
    EXPECT_EQ((*mapped)->type, kice::candidate_type::peer_reflexive);
    EXPECT_EQ(a.stream().selectedRtp->local->address, outside);
    // Checks still leave from the base.
    EXPECT_EQ(a.stream().selectedRtp->local->base_or_self()->address, addrA);
    EXPECT_TRUE(a.ice.updateOurOfferFlag());
    EXPECT_EQ(a.offerUpdates, 1);
}

// Both sides claim the same role; the one with the higher tie-breaker ends Controlling, the other
// switched after a 487 (or after seeing the conflict in a request), and the check that drew the 487
// was sent again with its transaction.
TEST(RtpSessionIce, RoleConflictIsResolvedByTieBreaker) {
    struct Case {
        const char* name;
        bool bothControlling;
        std::uint64_t tieA;
        std::uint64_t tieB;
    } cases[] = {
        {"both controlling, A higher", true, 0xF000000000000000u, 5},
        {"both controlling, B higher", true, 5, 0xF000000000000000u},
        {"both controlled, A higher", false, 0xF000000000000000u, 5},
        {"both controlled, B higher", false, 5, 0xF000000000000000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer a("A"), b("B");
        a.setLocal({addrA}, 1);
        b.setLocal({addrB}, 1);
        negotiate(a, b, c.bothControlling, c.bothControlling);
        ASSERT_EQ(a.ice.role(), b.ice.role());
        a.ice.setTieBreaker(c.tieA);
        b.ice.setTieBreaker(c.tieB);
        Wire w(a, b);
        runUntilDone(w);
        const Peer& higher = c.tieA > c.tieB ? a : b;
        const Peer& lower = c.tieA > c.tieB ? b : a;
        EXPECT_EQ(higher.ice.role(), kice::role::controlling);
        EXPECT_EQ(lower.ice.role(), kice::role::controlled);
        EXPECT_EQ(a.ice.state(), State::completed);
        EXPECT_EQ(b.ice.state(), State::completed);
        int conflicts = 0;
        for (const auto& [from, p] : w.delivered) {
            if (p->message.message_class != stun::message_class::error_response)
                continue;
            ++conflicts;
            // Only ERROR-CODE 487 "Role Conflict".
            const auto ref = stun::find_attribute(p->message.attributes, stun::attribute::error_info);
            std::int32_t cls = 0, number = 0;
            krel::string reason;
            ASSERT_TRUE(stun::get_error_info(cls, number, reason, p->message.attributes, ref));
            EXPECT_EQ(cls * 100 + number, 487);
            EXPECT_EQ(reason.view(), krel::string_ref("Role Conflict"));
            EXPECT_EQ(ref.offset, 0);
            EXPECT_EQ(p->message.attributes.size(), 4 + ref.length + stun::attribute_fill(ref.length));
            EXPECT_GE(countRequestsWithId(w, p->message.transaction_id), 2);
        }
        if (c.bothControlling) {
            EXPECT_GE(conflicts, 1);
        }
        EXPECT_EQ(lower.roles.size(), 1u);
    }
}

// Equal tie-breakers while both are Controlling: we answer 487 and keep our role; a request that
// states both roles, or none, is no conflict.
TEST(RtpSessionIce, RoleConflictEdgeCases) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> roleAttributes;
        bool conflict;
    } cases[] = {
        {"controlling with an equal tie-breaker", {stun::attribute::ice_controlling}, true},
        {"both roles", {stun::attribute::ice_controlling, stun::attribute::ice_controlled}, false},
        {"no role", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer a("A"), b("B");
        a.setLocal({addrA}, 1);
        b.setLocal({addrB}, 1);
        negotiate(a, b);
        a.ice.setTieBreaker(77);
        stun::message m;
        std::memset(m.transaction_id, 0x33, 12);
        const auto ctx = contextFor(a, b, {});
        auto ref = stun::add_attribute(m.attributes, stun::attribute::username);
        auto before = m.attributes.size();
        stun::set_bytes(m.attributes, ref, userNameFor(ctx).view());
        stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
        ref = stun::add_attribute(m.attributes, stun::attribute::ice_priority);
        before = m.attributes.size();
        stun::set_u32(m.attributes, ref, 1000);
        stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
        for (auto type : c.roleAttributes) {
            ref = stun::add_attribute(m.attributes, type);
            before = m.attributes.size();
            stun::set_u64(m.attributes, ref, 77);
            stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
        }
        const auto bytes = encoded(m, ctx.ours.password.view());
        a.ice.processDatagram(0, 1, addrA, addrB, krel::string_ref(bytes.data(), static_cast<std::int32_t>(bytes.size())));
        ASSERT_EQ(a.outbox.size(), 1u);
        EXPECT_EQ(a.outbox[0]->message.message_class,
                  c.conflict ? stun::message_class::error_response : stun::message_class::success_response);
        EXPECT_EQ(a.ice.role(), kice::role::controlling);
        EXPECT_TRUE(a.roles.empty());
    }
}

// Checks whose retransmissions ran out fail their pairs; when none is left the check list fails and
// the session hears of it once. A late time-out for a pair that is no longer In Progress is ignored.
TEST(RtpSessionIce, TimedOutChecksFailTheirPairs) {
    Peer a("A"), b("B");
    a.setLocal({addrA, ip4(0x0A000003, 4000)}, 1);
    b.setLocal({addrB}, 1);
    negotiate(a, b);
    Wire w(a, b);
    w.drop = [](const IcePacket&) { return true; };
    w.tick(3);
    for (const auto& p : a.stream().checkList.pairs)
        EXPECT_EQ(p->state, PairState::in_progress);
    w.timeOutLost();
    for (const auto& p : a.stream().checkList.pairs)
        EXPECT_EQ(p->state, PairState::failed);
    EXPECT_EQ(a.stream().checkList.state, State::failed);
    EXPECT_EQ(b.stream().checkList.state, State::failed);
    EXPECT_EQ(a.failures, 1);
    EXPECT_EQ(a.ice.state(), State::failed);

    // A request of the peer on a failed check list draws no answer.
    w.drop = nullptr;
    b.ice.sendPendingChecks();
    EXPECT_TRUE(b.outbox.empty());
}

// A renegotiation with the same credentials keeps the concluded state; the peer's new credentials
// restart the stream (new credentials of ours in the answer, the network's ICE reset, a fresh check
// list with the old valid list kept aside), and the two reach completion again.
TEST(RtpSessionIce, RestartResetsTheStream) {
    Peer a("A"), b("B");
    a.setLocal({addrA}, 1);
    b.setLocal({addrB}, 1);
    negotiate(a, b);
    Wire w(a, b);
    runUntilDone(w);
    ASSERT_EQ(a.ice.state(), State::completed);
    const auto selected = a.stream().selectedRtp;

    negotiate(a, b);
    EXPECT_EQ(a.ice.state(), State::completed);
    EXPECT_EQ(a.stream().selectedRtp.get(), selected.get());
    EXPECT_EQ(a.networkResets, 0);
    EXPECT_EQ(b.networkResets, 0);

    // B offers with new credentials; A answers.
    const auto oldA = a.stream().local;
    b.ice.setLocalCredentials(0, kice::generate_credentials());
    negotiate(b, a);
    EXPECT_NE(a.stream().local.ufrag.view(), oldA.ufrag.view());
    EXPECT_EQ(a.networkResets, 1);
    EXPECT_EQ(b.networkResets, 1); // the answer's new credentials restart B too
    EXPECT_EQ(a.stream().checkList.state, State::running);
    EXPECT_TRUE(a.stream().validList.empty());
    EXPECT_FALSE(a.stream().previousValidList.empty());
    EXPECT_FALSE(a.stream().selectedRtp);
    EXPECT_EQ(b.ice.role(), kice::role::controlling);
    EXPECT_EQ(a.ice.role(), kice::role::controlled);
    runUntilDone(w);
    EXPECT_EQ(a.ice.state(), State::completed);
    EXPECT_EQ(b.ice.state(), State::completed);
}

// Forged requests and responses, delivered in the middle of checks, change nothing and draw no answer;
// the genuine forms of the same messages do act, so the table is not idle.
TEST(RtpSessionIce, ForgedMessagesAreIgnored) {
    Peer a("A"), b("B");
    a.setLocal({addrA}, 1);
    b.setLocal({addrB}, 1);
    negotiate(a, b);
    a.ice.sendPendingChecks();
    ASSERT_EQ(a.outbox.size(), 1u);
    kice::check inFlight;
    std::memcpy(inFlight.magic_cookie, a.outbox[0]->message.magic_cookie, 4);
    std::memcpy(inFlight.transaction_id, a.outbox[0]->message.transaction_id, 12);
    a.outbox.clear();
    const auto ctx = contextFor(a, b, inFlight);
    const std::string before = summary(a.ice);
    for (const auto& c : forgedCases()) {
        SCOPED_TRACE(c.name);
        const auto bytes = c.make(ctx, addrA);
        a.ice.processDatagram(0, 1, addrA, addrB, krel::string_ref(bytes.data(), static_cast<std::int32_t>(bytes.size())));
        EXPECT_EQ(summary(a.ice), before);
        EXPECT_TRUE(a.outbox.empty());
        a.outbox.clear();
    }

    // The genuine request is answered; the genuine response makes the pair valid, and being the only one
    // it is checked again at once to nominate it.
    const auto request = encoded(bindingRequest(ctx, userNameFor(ctx).view()), ctx.ours.password.view());
    a.ice.processDatagram(0, 1, addrA, addrB, krel::string_ref(request.data(), static_cast<std::int32_t>(request.size())));
    ASSERT_EQ(a.outbox.size(), 1u);
    EXPECT_EQ(a.outbox[0]->message.message_class, stun::message_class::success_response);
    const auto response = encoded(successFor(ctx, addrA), ctx.theirs.password.view());
    a.ice.processDatagram(0, 1, addrA, addrB, krel::string_ref(response.data(), static_cast<std::int32_t>(response.size())));
    const auto& pair = a.stream().checkList.pairs[0];
    EXPECT_TRUE(pair->nominated);
    EXPECT_EQ(pair->state, PairState::waiting);
    EXPECT_EQ(a.stream().triggered.size(), 1u);
}

// A genuine success response from an address other than the pair's remote candidate fails the pair.
TEST(RtpSessionIce, AsymmetricResponseFailsThePair) {
    Peer a("A"), b("B");
    a.setLocal({addrA}, 1);
    b.setLocal({addrB}, 1);
    negotiate(a, b);
    a.ice.sendPendingChecks();
    kice::check inFlight;
    std::memcpy(inFlight.transaction_id, a.outbox[0]->message.transaction_id, 12);
    const auto ctx = contextFor(a, b, inFlight);
    const auto response = encoded(successFor(ctx, addrA), ctx.theirs.password.view());
    a.ice.processDatagram(0, 1, addrA, ip4(0x0A000002, 5999),
                          krel::string_ref(response.data(), static_cast<std::int32_t>(response.size())));
    EXPECT_EQ(a.stream().checkList.pairs[0]->state, PairState::failed);
    EXPECT_TRUE(a.stream().validList.empty());
}

// One check per tick: the triggered checks in the order they were queued, then the first Waiting pair,
// then the first Frozen one. A Frozen pair queued twice is queued once; a stream whose network is in
// Error sends nothing; tick() keeps to its interval on the fake clock.
TEST(RtpSessionIce, ChecksArePacedTriggeredThenWaitingThenFrozen) {
    krel::time::fake_clock clock;
    Peer a("A"), b("B");
    const auto a1 = ip4(0x0A000001, 4000), a2 = ip4(0x0A000001, 4002), a3 = ip4(0x0A000003, 4000),
               a4 = ip4(0x0A000003, 4002);
    a.setLocal({a1, a2, a3, a4}, 1);
    b.setLocal({addrB}, 1);
    negotiate(a, b);
    const auto& pairs = a.stream().checkList.pairs;
    ASSERT_EQ(pairs.size(), 4);
    // One foundation per address: the first pair of each is Waiting, the other Frozen.
    EXPECT_EQ(pairs[0]->state, PairState::waiting);
    EXPECT_EQ(pairs[1]->state, PairState::frozen);
    EXPECT_EQ(pairs[2]->state, PairState::waiting);
    EXPECT_EQ(pairs[3]->state, PairState::frozen);

    const auto ctx = contextFor(a, b, {});
    const auto request = encoded(bindingRequest(ctx, userNameFor(ctx).view()), ctx.ours.password.view());
    const krel::string_ref bytes(request.data(), static_cast<std::int32_t>(request.size()));
    a.ice.processDatagram(0, 1, a3, addrB, bytes); // Waiting pair
    a.ice.processDatagram(0, 1, a2, addrB, bytes); // Frozen pair
    a.ice.processDatagram(0, 1, a2, addrB, bytes); // already queued
    EXPECT_EQ(a.stream().triggered.size(), 2u);
    EXPECT_EQ(pairs[1]->state, PairState::frozen);
    a.outbox.clear();

    a.usable = false;
    a.ice.sendPendingChecks();
    EXPECT_TRUE(a.outbox.empty());
    a.usable = true;

    std::vector<krel::network::address> sentFrom;
    for (int i = 0; i < 6; ++i) {
        a.ice.tick();
        a.ice.tick(); // within the same interval: nothing more
        clock.advance_ms(SessionIce::checkIntervalMs);
        for (const auto& p : a.outbox)
            sentFrom.push_back(p->localAddress);
        a.outbox.clear();
    }
    EXPECT_EQ(sentFrom, (std::vector<krel::network::address>{a3, a2, a1, a4}));
}

// The check list keeps the pairs of highest priority up to the limit.
TEST(RtpSessionIce, CheckListIsLimited) {
    SessionIce::Settings settings;
    settings.maxPairCount = 5;
    Peer a("A", settings), b("B");
    a.setLocal({ip4(0x0A000001, 4000), ip4(0x0A000001, 4010), ip4(0x0A000001, 4020), ip4(0x0A000001, 4030)}, 1);
    b.setLocal({addrB, ip4(0x0A000002, 5010), ip4(0x0A000002, 5020)}, 1);
    negotiate(a, b);
    const auto& pairs = a.stream().checkList.pairs;
    ASSERT_EQ(pairs.size(), 5);
    const auto all = kice::form_check_list(a.local, b.local, kice::role::controlling, 100);
    ASSERT_EQ(all.pairs.size(), 12);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pairs[i]->priority, all.pairs[i]->priority);
}

// A peer that knows the password still cannot grow the coordinator without bound: learned remote
// candidates, learned pairs and triggered checks all stop at their limits.
TEST(RtpSessionIce, LearnedCandidatesAndTriggeredChecksAreBounded) {
    SessionIce::Settings settings;
    settings.maxPairCount = 200;
    Peer a("A", settings), b("B");
    a.setLocal({addrA}, 1);
    b.setLocal({addrB}, 1);
    negotiate(a, b);
    const auto ctx = contextFor(a, b, {});
    const auto request = encoded(bindingRequest(ctx, userNameFor(ctx).view()), ctx.ours.password.view());
    for (int port = 1; port <= 400; ++port)
        a.ice.processDatagram(0, 1, addrA, ip4(0x0A000009, static_cast<std::uint16_t>(port)),
                              krel::string_ref(request.data(), static_cast<std::int32_t>(request.size())));
    EXPECT_LE(a.stream().parameters->ice.candidates.size(), kice::max_remote_candidates);
    EXPECT_LE(static_cast<std::int32_t>(a.stream().triggered.size()), SessionIce::maxTriggeredChecks);
    EXPECT_EQ(static_cast<std::int32_t>(a.stream().triggered.size()), SessionIce::maxTriggeredChecks);
    EXPECT_LE(a.stream().checkList.pairs.size(), settings.maxPairCount + SessionIce::maxLearnedPairs);
}

// The RTCP attribute is left out only when it is implied (same host, RTP port plus one, odd).
TEST(RtpSessionIce, TransportAttributesWriteRtcpOnlyWhenNotImplied) {
    struct Case {
        const char* name;
        krel::network::address rtp;
        krel::network::address rtcp;
        const char* port;
        bool connection;
    } cases[] = {
        {"implied", ip4(0x0A000001, 4000), ip4(0x0A000001, 4001), "", false},
        {"port plus one but even", ip4(0x0A000001, 4001), ip4(0x0A000001, 4002), "4002", false},
        {"another port", ip4(0x0A000001, 4000), ip4(0x0A000001, 4100), "4100", false},
        {"another host", ip4(0x0A000001, 4000), ip4(0x0A000004, 4001), "4001", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer a("A");
        kice::candidate_list list;
        list.push_back(hostCandidate(1, c.rtp));
        list.push_back(hostCandidate(2, c.rtcp));
        a.setLocal(list, 2, SessionIce::TransportDefaults{c.rtp, c.rtcp});
        auto d = baseDescription();
        a.ice.writeTransportAttributes(d.media[0], 0, false);
        const auto read = throughText(d);
        EXPECT_EQ(read.media[0].attributes.rtcp_port.view(), krel::string_ref(c.port));
        EXPECT_EQ(read.media[0].attributes.rtcp_connection.has_value(), c.connection);
        const auto params = SessionIce::parametersFrom(read, 0);
        EXPECT_EQ(params.defaultRtp, c.rtp);
        EXPECT_EQ(params.defaultRtcp, c.rtcp);
        EXPECT_EQ(params.ice.candidates.size(), 2);
        EXPECT_EQ(params.ice.candidates[1]->address, c.rtcp);
    }
}

// Reset drops the streams' ICE state, resets their networks and draws a new tie-breaker.
TEST(RtpSessionIce, ResetDropsEverything) {
    Peer a("A"), b("B");
    a.setLocal({addrA}, 1);
    b.setLocal({addrB}, 1);
    negotiate(b, a); // A answers: Controlled
    EXPECT_EQ(a.ice.role(), kice::role::controlled);
    const auto tie = a.ice.tieBreaker();
    a.ice.reset();
    EXPECT_EQ(a.ice.role(), kice::role::controlling);
    EXPECT_NE(a.ice.tieBreaker(), tie);
    EXPECT_TRUE(a.stream().checkList.pairs.empty());
    EXPECT_FALSE(a.stream().parameters.has_value());
    EXPECT_EQ(a.networkResets, 1);
    EXPECT_EQ(a.ice.state(), State::completed);
}

} // namespace

namespace {

// A late success response for a pair that a request of the peer set back to Waiting still makes it
// Succeeded and takes it off the triggered-check queue.
TEST(RtpSessionIce, LateResponseForARequeuedPairStillSucceeds) {
    Peer a("A"), b("B");
    a.setLocal({addrA}, 1);
    b.setLocal({addrB}, 1);
    negotiate(a, b);
    a.ice.sendPendingChecks();
    kice::check inFlight;
    std::memcpy(inFlight.transaction_id, a.outbox[0]->message.transaction_id, 12);
    a.outbox.clear();
    const auto ctx = contextFor(a, b, inFlight);
    const auto request = encoded(bindingRequest(ctx, userNameFor(ctx).view()), ctx.ours.password.view());
    a.ice.processDatagram(0, 1, addrA, addrB, krel::string_ref(request.data(), static_cast<std::int32_t>(request.size())));
    const auto pair = a.stream().checkList.pairs[0];
    EXPECT_EQ(pair->state, PairState::waiting);
    ASSERT_EQ(a.cancelled.size(), 1u);
    EXPECT_EQ(a.cancelled[0], pair->check);
    EXPECT_EQ(a.stream().triggered.size(), 1u);

    const auto response = encoded(successFor(ctx, addrA), ctx.theirs.password.view());
    a.ice.processDatagram(0, 1, addrA, addrB, krel::string_ref(response.data(), static_cast<std::int32_t>(response.size())));
    // Succeeded, then (as the only pair) queued once more as the nomination check.
    EXPECT_TRUE(pair->nominated);
    EXPECT_EQ(a.stream().triggered.size(), 1u);
}

// Learned foundations count up from 100 past the ones the peer's candidates already use.
TEST(RtpSessionIce, LearnedFoundationSkipsTakenOnes) {
    Peer a("A"), b("B");
    a.setLocal({addrA}, 1);
    kice::candidate_list list;
    auto c = hostCandidate(1, addrB);
    c->foundation = "100";
    list.push_back(c);
    b.setLocal(list, 1, SessionIce::TransportDefaults{addrB, ip4(0x0A000002, 5001)});
    negotiate(a, b);
    const auto ctx = contextFor(a, b, {});
    const auto request = encoded(bindingRequest(ctx, userNameFor(ctx).view()), ctx.ours.password.view());
    for (std::uint16_t port : {6000, 6001})
        a.ice.processDatagram(0, 1, addrA, ip4(0x0A000002, port),
                              krel::string_ref(request.data(), static_cast<std::int32_t>(request.size())));
    const auto& remotes = a.stream().parameters->ice.candidates;
    ASSERT_EQ(remotes.size(), 3);
    EXPECT_EQ(remotes[1]->foundation.view(), krel::string_ref("101"));
    EXPECT_EQ(remotes[2]->foundation.view(), krel::string_ref("102"));
}

// After completion the controlling side's next offer lists only the selected candidates and the
// remote-candidates; the controlled side, in the same ICE session, takes its selected pairs from them
// and answers with those candidates only.
TEST(RtpSessionIce, RemoteCandidatesSelectThePairsOfTheControlledSide) {
    Peer a("A"), b("B");
    a.setLocal({addrA, ip4(0x0A000003, 4000)}, 2);
    b.setLocal({addrB, ip4(0x0A000004, 5000)}, 2);
    negotiate(a, b);
    Wire w(a, b);
    runUntilDone(w);
    ASSERT_EQ(a.ice.state(), State::completed);

    auto offer = baseDescription();
    a.ice.writeTransportAttributes(offer.media[0], 0, false);
    const auto offerText = throughText(offer);
    EXPECT_EQ(offerText.media[0].attributes.candidates.size(), 2);
    EXPECT_EQ(offerText.media[0].attributes.remote_candidates.size(), 2);
    auto answer = baseDescription();
    SessionIce::StreamUpdate u;
    u.parameters = SessionIce::parametersFrom(offerText, 0);
    u.ourMedia = &answer.media[0];
    b.ice.update(false, krel::array_ref<SessionIce::StreamUpdate>(&u, 1));
    ASSERT_TRUE(b.stream().selectedRtp);
    EXPECT_EQ(b.stream().selectedRtp->local->address, a.stream().selectedRtp->remote->address);
    ASSERT_TRUE(b.stream().selectedRtcp);
    EXPECT_EQ(b.stream().selectedRtcp->local->address, a.stream().selectedRtcp->remote->address);
    const auto answerText = throughText(answer);
    EXPECT_EQ(answerText.media[0].attributes.candidates.size(), 2);
    EXPECT_TRUE(answerText.media[0].attributes.remote_candidates.empty());
    EXPECT_EQ(answerText.media[0].attributes.ice_ufrag.view(), b.stream().local.ufrag.view());
}

// The dump carries the role, the tie-breaker and both sides' user fragments, never a password.
TEST(RtpSessionIce, DumpLeavesOutThePassword) {
    Peer a("A"), b("B");
    a.setLocal({addrA}, 1);
    b.setLocal({addrB}, 1);
    negotiate(a, b);
    krel::xml::tree root("Ice");
    a.ice.dumpState(root);
    std::string text;
    std::function<void(const krel::xml::tree&)> walk = [&](const krel::xml::tree& n) {
        text.append(n.name.data(), n.name.size()).append("=").append(n.data.data(), n.data.size()).append(";");
        for (const auto& at : n.attributes)
            text.append(at.name.data(), at.name.size()).append(":").append(at.value.data(), at.value.size()).append(";");
        for (const auto& child : n.nodes)
            walk(child);
    };
    walk(root);
    const auto has = [&](krel::string_ref s) { return text.find(std::string(s.data(), s.size())) != std::string::npos; };
    EXPECT_TRUE(has("Role:Controlling"));
    EXPECT_TRUE(has(a.stream().local.ufrag.view()));
    EXPECT_TRUE(has(b.stream().local.ufrag.view()));
    EXPECT_TRUE(has("CandidatePair"));
    EXPECT_FALSE(has(a.stream().local.password.view()));
    EXPECT_FALSE(has(b.stream().local.password.view()));
}

} // namespace

namespace {

// Audio and video: only the first stream's list starts unfrozen; the second is unfrozen by the first
// one's success (its foundation) and both conclude with their own selected pairs.
TEST(RtpSessionIce, TwoStreamsConcludeTogether) {
    Peer a("A"), b("B");
    a.setLocal({addrA}, 2, 0);
    a.setLocal({ip4(0x0A000001, 4100)}, 2, 1);
    b.setLocal({addrB}, 2, 0);
    b.setLocal({ip4(0x0A000002, 5100)}, 2, 1);
    negotiate(a, b, false, true, 2);
    EXPECT_TRUE(kice::has_waiting_pair(a.stream(0).checkList.pairs));
    EXPECT_TRUE(kice::all_pairs_frozen(a.stream(1).checkList.pairs));
    Wire w(a, b);
    runUntilDone(w);
    for (const Peer* p : {&a, &b}) {
        EXPECT_EQ(p->ice.state(), State::completed);
        for (std::int32_t slot : {0, 1}) {
            SCOPED_TRACE(slot);
            ASSERT_TRUE(p->stream(slot).selectedRtp);
            ASSERT_TRUE(p->stream(slot).selectedRtcp);
            EXPECT_EQ(p->stream(slot).selectedRtp->local->address, p->locals[slot][0]->address);
        }
    }
}

} // namespace
