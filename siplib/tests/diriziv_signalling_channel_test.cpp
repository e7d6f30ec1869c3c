// The signalling-channel state of a call on a virtual clock: the SIP engine's channel addresses as the
// call's hint addresses, the one-shot completion that waits for a query, and the path of a network
// change up to the decision whether the RTP layer hears of it.
#include "Diriziv_SignallingChannel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip_shared_test_support.h"
#include "virtual_clock_dispatcher.h"

namespace {

using Diriziv::Private::SignallingChannel;
using Diriziv::Private::SignallingChannelAddresses;
using Diriziv::Private::SignallingChannelCompletion;
namespace kn = krel::network;
using Sip::test::virtual_clock_dispatcher;

kn::address at(const char* text) {
    return kn::address::parse(krel::string_ref(text), 0, true);
}

// Builds the string from pointer and length, so nothing depends on a terminator. A
// default-constructed address comes out as "(unspecified)", which the time-out check below relies
// on.
std::string text(const kn::address& a) {
    krel::string t;
    a.append_to(t);
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// ---- the SIP engine's query ------------------------------------------------------------------------

class SipSignallingChannelQuery : public ::testing::Test, public Sip::test::engine_harness {
protected:
    // Plays the transport's part: it fills one info object with three addresses and moves it into
    // the engine, which may then complete waiting queries. The completion is posted, so a test has
    // to run the clock before it sees a result.
    void report(const char* local, const char* mapped, const char* remote) {
        auto info = krel::auto_ptr<Sip::abstract_transport::channel_addresses_info>(
            new Sip::abstract_transport::channel_addresses_info);
        info->addresses.local = at(local);
        info->addresses.mapped = at(mapped);
        info->addresses.remote = at(remote);
        engine->transportChannelAddressesChanged(std::move(info));
    }

    // The harness base is constructed before this member, so its make() can already be used in the
    // initialiser.
    Sip::test::engine_ref engine{make(Sip::test::account_settings())};
};

TEST_F(SipSignallingChannelQuery, TakesTheFirstAndThirdAddressAndAlwaysPosts) {
    std::vector<std::string> got;
    const SignallingChannelCompletion record = [&](const SignallingChannelAddresses& a) {
        got.push_back(text(a.Local) + " -> " + text(a.Remote));
    };
    // The handle has to be kept for as long as the answer is wanted, since releasing it cancels
    // the query, as the dropped one further down shows.
    krel::handle2 query = Diriziv::Private::sipSignallingChannelAddresses(*engine, record);
    ASSERT_TRUE(query);
    clock->run_pending();
    EXPECT_TRUE(got.empty()) << "the transport has not told the addresses yet";

    report("10.0.0.2:5060", "198.51.100.4:6000", "192.0.2.50:5060");
    EXPECT_TRUE(got.empty()) << "never inside the engine's callback";
    clock->run_pending();
    EXPECT_EQ(got, std::vector<std::string>{"10.0.0.2:5060 -> 192.0.2.50:5060"});
    clock->run_pending();
    EXPECT_EQ(got.size(), 1u) << "one answer per query";

    // Known addresses come at once (still posted); a released query delivers nothing.
    query = Diriziv::Private::sipSignallingChannelAddresses(*engine, record);
    // Uses the same recorder as the query before it, so a delivery in spite of the reset would
    // bring the count to 3 instead of 2.
    krel::handle2 dropped = Diriziv::Private::sipSignallingChannelAddresses(*engine, record);
    dropped.reset();
    EXPECT_EQ(got.size(), 1u);
    clock->run_pending();
    EXPECT_EQ(got.size(), 2u);

    // A query the transport never answers ends with what is stored when its limit runs out.
    engine->networkParametersChanged();
    // The network change has made the engine forget the addresses reported earlier, so this query
    // has to wait. With a limit of 1000, the step of 999 must deliver nothing and the one after it
    // must complete the query, which pins the limit to the exact tick. Both addresses are then
    // unspecified.
    query = Diriziv::Private::sipSignallingChannelAddresses(*engine, record, 1000);
    clock->advance_to(clock->now + 999);
    EXPECT_EQ(got.size(), 2u);
    clock->advance_to(clock->now + 1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.back(), "(unspecified) -> (unspecified)");
}

// ---- the call's state ------------------------------------------------------------------------------

// A call as the state sees it: a scripted transport query, the RTP session's hint addresses when it
// has a session, and the SDK's veto.
struct FakeCall final : SignallingChannel::Owner {
    bool startQueries = true;
    int queriesStarted = 0;
    SignallingChannelCompletion pending;
    bool hasSession = true;
    Rtp::HintAddresses sessionHints;
    Diriziv::Private::NetworkChangeVeto veto;
    std::vector<std::string> events;

    // Stands in for the transport query. The completion is stored until answer() calls it, and a
    // newer query overwrites it. An empty handle means that no query could start; in that case the
    // completion is neither kept nor called.
    krel::handle2 doSignallingChannelAddresses(SignallingChannelCompletion completion) override {
        if (!startQueries)
            return {};
        ++queriesStarted;
        pending = std::move(completion);
        // A fresh cancel object per query: a released query is seen by its expired weak reference.
        const auto token = krel::make_shared<int>(queriesStarted);
        // Only a weak reference stays here. Once this function returns, the handle given to the
        // channel is the token's sole owner, so the channel releasing it makes live expire.
        live = token;
        return krel::handle2(token);
    }
    // Copies the new addresses into the session's hints, as networkChangeReport() reads them from
    // there and not from the channel. Without a session there is nowhere to put them.
    void signallingChannelAddressesChanged(const SignallingChannelAddresses& a) override {
        if (hasSession)
            sessionHints.SignallingChannel_ = a;
    }
    // Records the decision as text: "report", or "no: " followed by the reason. A call without a
    // session passes null hints, which gives its own reason.
    void networkParametersChangedWithUpdatedHintAddresses() override {
        const auto r = Diriziv::Private::networkChangeReport(hasSession ? &sessionHints : nullptr, veto);
        events.push_back(r.Report ? std::string("report") : std::string("no: ") + r.Reason);
    }
    SignallingChannel::StateFields stateFields() const override {
        return {krel::string_ref("Connecting"), krel::string_ref("PreparingOurOffer"), krel::string_ref("Dialing")};
    }

    // Answers the query in progress, when it is still wanted, as a transport would: later.
    bool answer(const char* local, const char* remote) {
        // The stored completion outlives a released query, so pending alone can't tell whether the
        // answer is still wanted; the expired token does. Tests check the false result to prove
        // that the channel let go of its query.
        if (live.expired() || !pending)
            return false;
        SignallingChannelAddresses a;
        a.Local = at(local);
        a.Remote = at(remote);
        // Runs inside answer(), so the channel's state and the session's hints are already updated
        // when answer() returns. What the channel posts in response still needs a run of the
        // clock.
        pending(a);
        return true;
    }

    krel::weak_ptr<int> live;
};

// Member order matters: the channel is given the call and the clock, so both are declared before
// it and destroyed after it.
struct ChannelHarness {
    krel::shared_ptr<virtual_clock_dispatcher> clock = krel::make_shared<virtual_clock_dispatcher>();
    FakeCall call;
    SignallingChannel channel{call, clock, krel::string_ref("Call[1]")};
    std::vector<std::string>& events = call.events;

    // The message keeps the bare pointer and the harness's this, so name must outlive it, as
    // string literals do, and the harness must still exist when the clock runs it. Completions and
    // network-change decisions go to the same list, so a test sees their order and any extra
    // entry.
    krel::auto_ptr<krel::message> completion(const char* name) {
        return krel::make_message([this, name] { events.push_back(name); });
    }
};

TEST(DirizivSignallingChannel, ArmedCompletionRunsOnceWithTheNewAddresses) {
    ChannelHarness h;
    EXPECT_EQ(h.channel.addresses(), SignallingChannelAddresses());
    h.channel.updateAddresses(KREL_LOCATION, h.completion("continueAfterAddresses"));
    EXPECT_TRUE(h.channel.isQueryInProgress());
    EXPECT_TRUE(h.channel.queryCompleted().isArmed());
    ASSERT_TRUE(h.call.answer("10.0.0.2:5060", "192.0.2.50:5060"));
    EXPECT_FALSE(h.channel.isQueryInProgress());
    EXPECT_EQ(text(h.channel.addresses().Local), "10.0.0.2:5060");
    EXPECT_EQ(h.call.sessionHints.SignallingChannel_, h.channel.addresses());
    EXPECT_TRUE(h.events.empty()) << "posted, not called";
    h.clock->run_pending();
    EXPECT_EQ(h.events, std::vector<std::string>{"continueAfterAddresses"});

    // A plain update finds nothing armed: nothing more runs.
    h.channel.updateAddresses(KREL_LOCATION);
    // The address differs from the first answer's, so the check on the hints proves that a plain
    // update still stores what it gets, even with no completion to run.
    ASSERT_TRUE(h.call.answer("10.0.0.3:5060", "192.0.2.50:5060"));
    h.clock->run_pending();
    EXPECT_EQ(h.events.size(), 1u);
    EXPECT_EQ(text(h.call.sessionHints.SignallingChannel_.Local), "10.0.0.3:5060");
}

TEST(DirizivSignallingChannel, QueryThatCannotStartStillPostsWithAddressesUnchanged) {
    ChannelHarness h;
    h.call.startQueries = false; // an XMPP call, or a transport that cannot answer
    // The fake returns an empty handle, so no answer will ever come. The completion has to be
    // posted regardless, or the call's next step would wait forever.
    h.channel.updateAddresses(KREL_LOCATION, h.completion("continueEarlySession"));
    EXPECT_FALSE(h.channel.isQueryInProgress());
    h.clock->run_pending();
    EXPECT_EQ(h.events, std::vector<std::string>{"continueEarlySession"});
    EXPECT_EQ(h.channel.addresses(), SignallingChannelAddresses());
}

TEST(DirizivSignallingChannel, ArmingAgainReplacesTheWaitingCompletionAndTheQuery) {
    ChannelHarness h;
    h.channel.updateAddresses(KREL_LOCATION, h.completion("first"));
    h.channel.updateAddresses(KREL_LOCATION, h.completion("second"));
    EXPECT_EQ(h.call.queriesStarted, 2);
    // Answers the second query, whose token and completion replaced those of the first. One answer
    // must yield one event: "first" was dropped when "second" was armed.
    ASSERT_TRUE(h.call.answer("10.0.0.2:5060", "192.0.2.50:5060"));
    h.clock->run_pending();
    EXPECT_EQ(h.events, std::vector<std::string>{"second"});
}

TEST(DirizivSignallingChannel, TerminationDeletesTheCompletionAndReleasesTheQuery) {
    ChannelHarness h;
    h.channel.updateAddresses(KREL_LOCATION, h.completion("continueAfterAddresses"));
    h.channel.terminate(KREL_LOCATION);
    EXPECT_FALSE(h.channel.isQueryInProgress());
    EXPECT_FALSE(h.channel.queryCompleted().isArmed());
    EXPECT_FALSE(h.call.answer("10.0.0.2:5060", "192.0.2.50:5060")) << "the transport query was released";
    // Runs whatever is left on the clock, so a completion that had been posted rather than deleted
    // would show up in the events.
    h.clock->run_pending();
    EXPECT_TRUE(h.events.empty());

    // A completion already posted is cancelled by the reset too.
    h.call.startQueries = false;
    // With queries unable to start, this update posts its completion at once, so the reset on the
    // next line meets a message already waiting in the loop and not merely an armed one.
    h.channel.updateAddresses(KREL_LOCATION, h.completion("posted"));
    h.channel.queryCompleted().reset(KREL_LOCATION);
    h.clock->run_pending();
    EXPECT_TRUE(h.events.empty());
}

TEST(DirizivSignallingChannel, NetworkChangesReachTheRtpLayerOncePerBurst) {
    ChannelHarness h;
    h.channel.networkParametersChanged();
    h.channel.networkParametersChanged();
    EXPECT_EQ(h.call.queriesStarted, 0) << "handled later, from the loop";
    h.clock->run_pending();
    EXPECT_EQ(h.call.queriesStarted, 1) << "two changes in a row, one query";
    ASSERT_TRUE(h.call.answer("10.0.0.9:5060", "192.0.2.50:5060"));
    h.clock->run_pending();
    EXPECT_EQ(h.events, std::vector<std::string>{"report"});
    EXPECT_EQ(text(h.call.sessionHints.SignallingChannel_.Local), "10.0.0.9:5060");

    // The holder was re-armed: the next change is heard. The veto sees the session's hints.
    std::string vetoSaw;
    h.call.veto = [&](const Rtp::HintAddresses& hints) {
        vetoSaw = text(hints.SignallingChannel_.Local);
        return false;
    };
    h.channel.networkParametersChanged();
    h.clock->run_pending();
    ASSERT_TRUE(h.call.answer("10.0.0.10:5060", "192.0.2.50:5060"));
    h.clock->run_pending();
    EXPECT_EQ(vetoSaw, "10.0.0.10:5060");
    EXPECT_EQ(h.events.back(), "no: Upper layer decided not to report the change.");

    // A terminated call without an RTP session still hears changes and says why it reports nothing.
    h.channel.terminate(KREL_LOCATION);
    // The session's absence is now the only ground for not reporting, because the veto is cleared
    // as well. The query still runs and is answered, but its addresses reach no hints.
    h.call.hasSession = false;
    h.call.veto = {};
    h.channel.networkParametersChanged();
    h.clock->run_pending();
    ASSERT_TRUE(h.call.answer("10.0.0.11:5060", "192.0.2.50:5060"));
    h.clock->run_pending();
    EXPECT_EQ(h.events.back(), "no: Rtp layer not available.");
}

// Two uses compete for one query here: the offer's armed completion and the network change. The
// first query's answer is refused because its handle is gone, yet the completion stays armed and
// is run by the restarted query's answer. A "report" or "no: " entry in the list would mean the
// change had been handled separately.
TEST(DirizivSignallingChannel, NetworkChangeWhileAnOfferWaitsKeepsTheOffersCompletion) {
    ChannelHarness h;
    h.channel.updateAddresses(KREL_LOCATION, h.completion("continueAfterAddresses"));
    h.channel.networkParametersChanged();
    EXPECT_FALSE(h.channel.isQueryInProgress()) << "the change releases the query at once";
    EXPECT_FALSE(h.call.answer("10.0.0.2:5060", "192.0.2.50:5060"));
    h.clock->run_pending();
    EXPECT_EQ(h.call.queriesStarted, 2) << "restarted from the loop";
    ASSERT_TRUE(h.call.answer("10.0.0.3:5060", "192.0.2.50:5060"));
    h.clock->run_pending();
    EXPECT_EQ(h.events, std::vector<std::string>{"continueAfterAddresses"})
        << "the offer's completion sees the new addresses; the change itself is not reported";
}

// Builds its objects by hand instead of using the harness, since the clock and the call must
// outlive the channel. Two things are pending when the scope ends, the posted completion and the
// deferred network change, and running the clock afterwards must execute neither.
TEST(DirizivSignallingChannel, DestroyedStateRunsNothingLater) {
    auto clock = krel::make_shared<virtual_clock_dispatcher>();
    FakeCall call;
    int ran = 0;
    {
        SignallingChannel channel(call, clock, krel::string_ref("Call[2]"));
        call.startQueries = false;
        channel.updateAddresses(KREL_LOCATION, krel::make_message([&] { ++ran; }));
        channel.networkParametersChanged();
    }
    clock->run_pending();
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(call.events.empty());
}

} // namespace
