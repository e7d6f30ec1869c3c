// The push feature: pushed-call identities, the records from push to INVITE, their cancellation,
// failure and purge on a fake clock, and the message-collection requests.
#include "shared/Registrator/RegistratorAgentWithPush.h"

#include <gtest/gtest.h>

#include "event_history_test_support.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "push_feature_test_support.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Registrator/RegistratorAgents.h"

namespace {

using namespace push_test;
using Registrator::PushCallId;
using Registrator::PushedCallState;

// PushTestWorld is a base, so it is built before the members and destroyed after them, and the
// agent's initialiser below can rely on it.
class PushFeatureTest : public ::testing::Test, protected PushTestWorld {
protected:
    ScriptedUserAgent userAgent;
    Calls calls;
    // Declared last because it holds pointers to userAgent and calls, which have to be alive
    // whenever it is.
    std::unique_ptr<PushAgent> agent = std::make_unique<PushAgent>(account(), &userAgent, &calls);

    void TearDown() override {
        // The agent is destroyed while its user agent and call list still exist, and the pump then
        // runs whatever that destruction posted.
        agent.reset();
        pump.run_until_idle();
    }
    // The clock counts microseconds, so 45 becomes 45000000. Moving it purges nothing by itself;
    // tests call purge afterwards.
    void advance(std::int64_t seconds) { clock.advance_us(seconds * 1000000); }
    // The application takes the next incoming call, as the call repository does.
    Call::Base* read() {
        // Ownership passes to calls and the test gets a plain pointer, valid until calls.owned is
        // cleared. The result is null when no call is waiting, so a test that expects one checks
        // first or reads only after an announcement.
        std::unique_ptr<Call::Base> call = agent->readIncomingCall();
        return call ? calls.take(std::move(call)) : nullptr;
    }
    // The agent refuses an id it already has a record for, so each announcement to one agent needs
    // a new id. A failed assertion leaves only this helper, and the test itself goes on.
    void announce(const char* id, const char* media = "audio") {
        ASSERT_TRUE(agent->collectPendingCall("sip:alice@example.com", media, "Alice", id));
    }
};

TEST(PushCallIdTest, ParsesOneOrThreePartsAndComparesTagsOnlyWhenBothUseThem) {
    // Only one or three parts are accepted. Refused text gives an empty Call-ID, and in these
    // cases useDialogId stays as the account had it. A single part turns useDialogId off even when
    // the account has it on.
    const struct {
        const char* text;
        bool accountUsesDialogId;
        const char* callId;
        const char* firstTag;
        const char* secondTag;
        bool useDialogId;
        const char* shown;
    } cases[] = {
        {"abc", true, "abc", "", "", false, "abc"},             // no tags: the Call-ID alone decides
        {"abc|t1|t2", true, "abc", "t1", "t2", true, "abc|t1|t2"},
        {"abc|t1|t2", false, "abc", "t1", "t2", false, "abc"},   // the account does not use dialog ids
        {"abc|t1", true, "", "", "", true, ""},                  // two parts are refused
        {"a|b|c|d", true, "", "", "", true, ""},                 // so are four
        {"", true, "", "", "", true, ""},
    };
    for (const auto& c : cases) {
        const PushCallId id = PushCallId::fromPushedText(c.text, c.accountUsesDialogId);
        EXPECT_EQ(str(id.callId.view()), c.callId) << c.text;
        EXPECT_EQ(str(id.firstTag.view()), c.firstTag) << c.text;
        EXPECT_EQ(str(id.secondTag.view()), c.secondTag) << c.text;
        EXPECT_EQ(id.useDialogId, c.useDialogId) << c.text;
        EXPECT_EQ(str(id.text()), c.shown) << c.text;
    }

    // Equality is not transitive here: the bare id equals both tagged ones, which differ from each
    // other because "t2" sorts before "t3". Tags count only when both sides use them, so a lookup
    // with a bare Call-ID can find a tagged record.
    const PushCallId tagged = PushCallId::fromPushedText("abc|t1|t2", true);
    const PushCallId otherTags = PushCallId::fromPushedText("abc|t1|t3", true);
    const PushCallId bare = PushCallId::fromPushedText("abc", true);
    EXPECT_TRUE(tagged < otherTags);
    EXPECT_FALSE(tagged == otherTags);
    EXPECT_TRUE(bare == tagged) << "an id without tags matches by Call-ID";
    EXPECT_TRUE(bare == otherTags);
    // The Call-ID is compared first, so "abb" sorts before "abc" whatever the tags.
    EXPECT_TRUE(PushCallId::fromPushedText("abb", true) < bare);
}

TEST_F(PushFeatureTest, AnnouncedCallIsRecordedOnceAndNoticedAfterTheCallerReturns) {
    announce("c1");
    EXPECT_EQ(agent->incomingNotices, 0) << "the notice is posted, not raised inside the call";
    pump.run_until_idle();
    EXPECT_EQ(agent->incomingNotices, 1);
    EXPECT_EQ(agent->eventsMade, 1);

    EXPECT_FALSE(agent->collectPendingCall("sip:alice@example.com", "audio", "", "c1"));
    EXPECT_EQ(agent->eventsMade, 1) << "a repeated push makes no second event";
    pump.run_until_idle();
    EXPECT_EQ(agent->incomingNotices, 1);

    // The reference points into the repository's map, so it is read before anything is added or
    // removed.
    const auto& record = agent->pushedCalls()->find(PushCallId::fromPushedText("c1", false))->second;
    EXPECT_EQ(str(record.event->attribute("pushCallId").value), "c1");
    EXPECT_EQ(str(record.event->remoteUsers[0].displayName), "Alice");
    EXPECT_EQ(str(record.event->remoteUsers[0].transportUri), "sip:alice@example.com");

    // Swapping puts null into the agent and keeps the real pointer in none, so the same swap two
    // lines down restores it.
    ScriptedUserAgent* none = nullptr;
    std::swap(agent->userAgent, none);
    EXPECT_FALSE(agent->collectPendingCall("sip:alice@example.com", "audio", "", "c2")) << "no user agent";
    std::swap(agent->userAgent, none);

    krel::string dump;
    agent->dumpPushedCalls(dump);
    // The refused "c2" has left no record, so "c1" is the only line in the dump.
    EXPECT_EQ(str(dump), "\n------- PUSHED CALLS -------\n0:c1 : Collected, media=audio\n----------\n");
}

TEST_F(PushFeatureTest, DumpOfManyRecordsNamesOnlyTheNewest) {
    // A busy line keeps every record of the last 45 s, and each incoming call logs the dump.
    for (int i = 0; i < 20; ++i)
        announce(("c" + std::to_string(i)).c_str());
    // Creation times are overwritten so that age is known: entry i gets 1000 + i, then entry 0
    // gets 5000. The newest 16 of 20 are therefore entry 0 and entries 5 to 19, which leaves out
    // entries 1 to 4.
    auto& entries = agent->pushedCalls()->entries;
    for (std::int32_t i = 0; i < entries.size(); ++i)
        entries[i].second.created = 1000 + i;
    entries[0].second.created = 5000; // the newest need not come first by id

    krel::string dump;
    agent->dumpPushedCalls(dump);
    const std::string text = str(dump);
    std::int32_t lines = 0;
    // The separator occurs once in each record line and in neither the header nor the closing
    // note, so counting it counts the records shown.
    for (std::size_t at = text.find(" : "); at != std::string::npos; at = text.find(" : ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 16) << text;
    // The printed number is the position in the map, not in the shortened list, so the last line
    // is still 19. The leading line break keeps "1:" from matching inside "11:".
    EXPECT_NE(text.find("\n0:" + str(entries[0].first.text()) + " : Collected"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n1:" + str(entries[1].first.text()) + " : "), std::string::npos) << "among the oldest";
    EXPECT_NE(text.find("\n19:" + str(entries[19].first.text()) + " : "), std::string::npos) << text;
    EXPECT_NE(text.find("(4 older not shown)\n----------\n"), std::string::npos) << text;
}

TEST_F(PushFeatureTest, PlaceholderBeforeTheInviteThenTheInviteJoinsIt) {
    announce("c1");
    Call::Base* call = read();
    ASSERT_NE(call, nullptr);
    Call::SipPushed* placeholder = call->asSipPushed();
    ASSERT_NE(placeholder, nullptr);
    EXPECT_TRUE(placeholder->waitingForSipCall());
    EXPECT_EQ(stateOf(*agent, "c1"), PushedCallState::Reported);
    EXPECT_EQ(read(), nullptr) << "nothing else is waiting";

    agent->subscribeForIncomingSipCall();
    // Both INVITEs carry the Call-ID of the announcement. The pushed id "c1" has no tags, so the
    // tags here do not prevent the match.
    auto first = invite("c1", "to", "from");
    auto second = invite("c1", "to", "from");
    // Copied before the INVITE is moved away, so the reason can still be read once the agent has
    // consumed it.
    auto rejected = second->rejected;
    // The INVITE has to be queued before the notice is fired, because the agent takes it from this
    // list while handling the notice.
    userAgent.invites.push_back(std::move(first));
    userAgent.fireCall();
    EXPECT_FALSE(placeholder->waitingForSipCall());
    EXPECT_EQ(stateOf(*agent, "c1"), PushedCallState::Connected);
    EXPECT_TRUE(placeholder->alerting()) << "the repository knows the ringing placeholder";
    EXPECT_EQ(str(placeholder->event()->remoteUsers[0].transportUri), "sip:bob@example.com") << "the INVITE's party";

    userAgent.invites.push_back(std::move(second));
    userAgent.fireCall();
    EXPECT_EQ(*rejected, "duplicate call-id");
    EXPECT_TRUE(userAgent.invites.empty());
    // One arming comes from the subscription and one from each of the two notices.
    EXPECT_EQ(userAgent.callArms, 3) << "every notice re-arms";
}

TEST_F(PushFeatureTest, ConnectingAPlaceholderForwardsAlertsOrOnlyRings) {
    const struct {
        const char* name;
        const char* accountForwarding; // empty: forwarding off in the account
        const char* sharedEnabled;
        const char* sharedNumber;
        bool alertLocally;
        const char* redirectedTo;
        bool alerting;
        bool ringing;
    } cases[] = {
        {"account forwards", "5551234", "", "", true, "sip:5551234@example.com", false, false},
        {"account forwards first", "sip:desk@example.com", "on", "sip:other@example.com", true,
         "sip:desk@example.com", false, false},
        {"shared forwarding on", "", "ON", "sip:voicemail@example.com", true, "sip:voicemail@example.com", false, false},
        {"shared forwarding as 1", "", "1", "  +49 30 1234  ", true, "sip:+49301234@example.com", false, false},
        {"shared forwarding off", "", "off", "sip:voicemail@example.com", true, "", true, false},
        {"shared forwarding without number", "", "on", "", true, "", true, false},
        {"rings only", "", "", "", false, "", false, true},
    };
    for (const auto& c : cases) {
        Account a = account();
        if (*c.accountForwarding) {
            a.forwardingEnabled = true;
            a.forwardingNumber = krel::generic_peer_address::parse(krel::string(c.accountForwarding));
        }
        // A new agent starts with no records, so "c1" can be announced again in every case.
        agent = std::make_unique<PushAgent>(a, &userAgent, &calls);
        agent->prefs.forwardingEnabled = krel::string(c.sharedEnabled);
        agent->prefs.forwardingNumber = krel::string(c.sharedNumber);
        announce("c1");
        Call::SipPushed* placeholder = read()->asSipPushed();
        // Set before the INVITE arrives, because the choice between alerting and only ringing is
        // made when the two are joined.
        placeholder->setAlertLocally(c.alertLocally);
        agent->subscribeForIncomingSipCall();
        userAgent.invites.push_back(invite("c1"));
        userAgent.fireCall();
        EXPECT_FALSE(placeholder->waitingForSipCall()) << c.name;
        EXPECT_EQ(str(placeholder->redirectedTo()), c.redirectedTo) << c.name;
        // Alerting and only ringing share the state IncomingRinging; the two flags checked below
        // tell them apart.
        EXPECT_EQ(placeholder->state(), *c.redirectedTo ? Call::State::IncomingForwarded : Call::State::IncomingRinging)
            << c.name;
        EXPECT_EQ(placeholder->alerting(), c.alerting) << c.name;
        EXPECT_EQ(placeholder->ringingSent(), c.ringing) << c.name;
        // This destroys the placeholder, so it is not touched again. The pump is drained before
        // the next case replaces the agent.
        calls.owned.clear();
        pump.run_until_idle();
    }
}

TEST_F(PushFeatureTest, AutomaticAnswersComeFromTheAccountAndTheInvite) {
    Account a = account();
    // The two switches are separate: this one lets the account's 5 seconds apply to the
    // placeholder at once, and the SIP one lets a delay given in the INVITE replace it with 2.
    a.appInitiatedAutoAnswerEnabled = true;
    a.autoAnswerTimeoutInSeconds = 5;
    a.sipInitiatedAutoAnswerEnabled = true;
    agent = std::make_unique<PushAgent>(a, &userAgent, &calls);
    announce("c1");
    Call::SipPushed* placeholder = read()->asSipPushed();
    EXPECT_EQ(placeholder->autoAnswerAfter(), krel::optional<std::int32_t>(5));
    EXPECT_EQ(str(placeholder->autoRejectReason()), "");
    EXPECT_EQ(str(placeholder->event()->attribute("autoRejectReason").value), "");
    auto waiting = invite("c1");
    waiting->answerAfterSeconds = 2;
    userAgent.invites.push_back(std::move(waiting));
    agent->subscribeForIncomingSipCall();
    userAgent.fireCall();
    EXPECT_EQ(placeholder->autoAnswerAfter(), krel::optional<std::int32_t>(2)) << "the INVITE asks for its own delay";

    // A negative timeout means no automatic answer even though the feature is switched on. A new
    // agent is made to take the changed account.
    a.autoAnswerTimeoutInSeconds = -1;
    agent = std::make_unique<PushAgent>(a, &userAgent, &calls);
    announce("c2");
    EXPECT_FALSE(read()->asSipPushed()->autoAnswerAfter()) << "a negative timeout answers nothing";
}

TEST_F(PushFeatureTest, InviteWaitingForACollectedRecordIsReadTogetherWithIt) {
    announce("c1|t1|t2");
    agent->subscribeForIncomingSipCall();
    auto waiting = invite("c1", "x", "y");
    // The INVITE names the announced id in full, while its own tags, x and y, are not those of the
    // push.
    waiting->pushId = krel::string("c1|t1|t2");
    waiting->answerAfterSeconds = 3;
    userAgent.invites.push_back(std::move(waiting));
    userAgent.fireCall();
    EXPECT_EQ(userAgent.invites.size(), 1u) << "a collected record leaves the INVITE for readIncomingCall";
    EXPECT_EQ(stateOf(*agent, "c1"), PushedCallState::Collected);

    // Reading makes the placeholder and joins the waiting INVITE in one step, so the record goes
    // from Collected to Connected and the test never sees it Reported.
    Call::Base* call = read();
    ASSERT_NE(call, nullptr);
    EXPECT_FALSE(call->asSipPushed()->waitingForSipCall());
    EXPECT_EQ(stateOf(*agent, "c1"), PushedCallState::Connected);
    EXPECT_FALSE(call->asSipPushed()->autoAnswerAfter()) << "SIP-initiated auto-answer is off for the account";
    EXPECT_EQ(agent->eventsMade, 2) << "the push's event, then the INVITE's caller for it";
    EXPECT_EQ(str(call->event()->remoteUsers[0].transportUri), "sip:bob@example.com") << "the INVITE's party";

    // An INVITE nobody announced and that has no record is dropped by readIncomingCall.
    userAgent.invites.push_back(invite("stranger"));
    // No notice was fired for this INVITE, so no record was made for it. With a notice it would
    // have become a Collected record, as the next test shows.
    EXPECT_EQ(read(), nullptr);
    EXPECT_TRUE(userAgent.invites.empty());
}

TEST_F(PushFeatureTest, InviteWithoutPushBecomesACollectedRecordAndIsNoticedAtOnce) {
    agent->subscribeForIncomingSipCall();
    userAgent.invites.push_back(invite("sip-only", "a", "b"));
    userAgent.fireCall();
    // The pump has not run here: this notice is raised directly, unlike the one for a push, which
    // is posted.
    EXPECT_EQ(agent->incomingNotices, 1);
    EXPECT_EQ(stateOf(*agent, "sip-only"), PushedCallState::Collected);
    // The INVITE stays with the user agent until readIncomingCall takes it.
    EXPECT_EQ(userAgent.invites.size(), 1u);
    EXPECT_EQ(userAgent.callArms, 2);

    // The record's event came from this INVITE: reading the call makes no second one.
    Call::Base* call = read();
    ASSERT_NE(call, nullptr);
    EXPECT_FALSE(call->asSipPushed()->waitingForSipCall());
    EXPECT_EQ(stateOf(*agent, "sip-only"), PushedCallState::Connected);
    EXPECT_EQ(agent->eventsMade, 1);
    ASSERT_EQ(call->event()->remoteUsers.size(), 1u);
    EXPECT_EQ(str(call->event()->remoteUsers[0].transportUri), "sip:bob@example.com");
}

TEST_F(PushFeatureTest, CancellationBeforeThePlaceholderIsAppliedWhenItIsMade) {
    announce("c1");
    // There is no call object to end yet, so the record keeps the cancellation, and the
    // placeholder made by the next read starts out already ended.
    agent->cancelCallAsAnsweredElsewhere("c1");
    Call::Base* call = read();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->state(), Call::State::IncomingAnsweredElsewhere);
    EXPECT_EQ(stateOf(*agent, "c1"), PushedCallState::Completed);

    announce("c2");
    Call::Base* second = read();
    ASSERT_NE(second, nullptr);
    agent->cancelCallAsMissed("c2");
    EXPECT_EQ(second->state(), Call::State::IncomingMissed);
    EXPECT_EQ(stateOf(*agent, "c2"), PushedCallState::Completed);

    announce("c3");
    Call::Base* third = read();
    // The call counts as answered from here, so the cancellation below changes neither its state
    // nor its record.
    third->asSipPushed()->setState(Call::State::Established);
    agent->cancelCallAsMissed("c3");
    EXPECT_EQ(third->state(), Call::State::Established) << "an established call is never cancelled";
    EXPECT_EQ(stateOf(*agent, "c3"), PushedCallState::Reported);

    agent->cancelCallAsMissed("unknown"); // nothing to find, nothing changes
    // "c1" and "c2" are Completed, so only "c3", still Reported, counts as unfinished.
    EXPECT_EQ(agent->unfinishedCallCount(), 1);
}

TEST_F(PushFeatureTest, RelayListsCancelOnlyReportedCalls) {
    announce("a");
    announce("b");
    announce("c");
    // Calls are read in key order, which gives "a" and then "b" and leaves "c" without a
    // placeholder.
    Call::Base* a = read();
    Call::Base* b = read();
    // "c" stays Collected.
    krel::array<PushCallId> listed;
    listed.push_back(PushCallId::fromPushedText("a", false));
    // The list divides the Reported calls: those on it were missed, the others were answered
    // elsewhere. "c" is not on it either, but a Collected record is passed over.
    agent->cancelReportedCalls(listed);
    EXPECT_EQ(a->state(), Call::State::IncomingMissed) << "listed: missed";
    EXPECT_EQ(b->state(), Call::State::IncomingAnsweredElsewhere) << "not listed: answered elsewhere";
    EXPECT_EQ(stateOf(*agent, "c"), PushedCallState::Collected);

    Call::Base* c = read();
    krel::array<PushCallId> ids;
    ids.push_back(PushCallId::fromPushedText("c", false));
    ids.push_back(PushCallId::fromPushedText("a", false)); // already completed: skipped
    // With 1 as the second argument, the Reported call "c" ends as answered elsewhere. "a" keeps
    // its earlier outcome because its record is already Completed.
    agent->cancelListedCalls(ids, 1);
    EXPECT_EQ(c->state(), Call::State::IncomingAnsweredElsewhere);
    EXPECT_EQ(a->state(), Call::State::IncomingMissed);
    EXPECT_FALSE(agent->hasUnfinishedCalls());
}

TEST_F(PushFeatureTest, LostTunnelFailsEveryUnfinishedRecordByItsState) {
    // The name puts this record last in key order, so the three reads below never reach it and it
    // stays Collected.
    announce("z-collected");
    announce("reported");
    announce("connected");
    announce("done");
    // Key order: connected, done, reported, z-collected.
    Call::Base* connected = read();
    Call::Base* done = read();
    Call::Base* reported = read();
    userAgent.invites.push_back(invite("connected"));
    agent->subscribeForIncomingSipCall();
    userAgent.fireCall();
    agent->cancelCallAsMissed("done");
    ASSERT_EQ(stateOf(*agent, "connected"), PushedCallState::Connected);

    // The record's state decides what happens to the call. A Collected one has no call to end, a
    // Reported one becomes missed, a Connected one is hung up, and a Completed one is left as it
    // is.
    agent->failCalls();
    EXPECT_EQ(stateOf(*agent, "z-collected"), PushedCallState::Failed);
    EXPECT_EQ(stateOf(*agent, "reported"), PushedCallState::Failed);
    EXPECT_EQ(stateOf(*agent, "connected"), PushedCallState::Failed);
    EXPECT_EQ(stateOf(*agent, "done"), PushedCallState::Completed);
    EXPECT_EQ(reported->state(), Call::State::IncomingMissed);
    EXPECT_EQ(connected->state(), Call::State::Terminated);
    EXPECT_EQ(str(connected->asSipPushed()->hangUpReason()), "tunnel lost");
    EXPECT_EQ(done->state(), Call::State::IncomingMissed);
    // Failed records count as finished, just as Completed ones do.
    EXPECT_EQ(agent->unfinishedCallCount(), 0);
}

TEST_F(PushFeatureTest, FailingReportedCallsLeavesTheOthers) {
    announce("a");
    announce("b");
    Call::Base* a = read();
    agent->failReportedCalls();
    EXPECT_EQ(stateOf(*agent, "a"), PushedCallState::Failed);
    EXPECT_EQ(a->state(), Call::State::IncomingMissed);
    EXPECT_EQ(stateOf(*agent, "b"), PushedCallState::Collected);
    // "b" was never read, so it remains Collected and is the one unfinished call.
    EXPECT_EQ(agent->unfinishedCallCount(), 1);
}

TEST_F(PushFeatureTest, PurgeKeepsRecordsFor45SecondsAndCompletesEndedConnectedCalls) {
    announce("old");
    Call::Base* old = read();
    announce("waiting"); // Collected: never purged by age
    // The limit is inclusive: at an age of 45 seconds the record stays, and at 46 it goes.
    advance(45);
    agent->purge();
    EXPECT_EQ(stateOf(*agent, "old"), PushedCallState::Reported) << "45 seconds are kept";
    advance(1);
    agent->purge();
    EXPECT_EQ(agent->pushedCalls()->find(PushCallId::fromPushedText("old", false)), nullptr);
    // The record is gone, but the call object belongs to calls, so it can still be asked why it
    // ended.
    EXPECT_EQ(str(old->asSipPushed()->hangUpReason()), "timeout");
    EXPECT_EQ(stateOf(*agent, "waiting"), PushedCallState::Collected);

    userAgent.invites.push_back(invite("waiting"));
    // No notice is needed: reading finds the queued INVITE for the Collected record and connects
    // the two.
    Call::Base* connected = read();
    ASSERT_EQ(stateOf(*agent, "waiting"), PushedCallState::Connected);
    agent->purge();
    EXPECT_EQ(stateOf(*agent, "waiting"), PushedCallState::Connected);
    // Busy is an ended state, and purge is what notices it. The record is then marked Completed
    // and still found, although it was announced 46 seconds ago.
    connected->asSipPushed()->setState(Call::State::Busy);
    agent->purge();
    EXPECT_EQ(stateOf(*agent, "waiting"), PushedCallState::Completed);
}

// The callbacks hold a pointer to this object, so it has to outlive the requests made with them.
// Tests declare it before the request handles, which are therefore destroyed first.
struct Completions {
    std::vector<Registrator::AgentWithPush::CollectMessageCompletionInfo> seen;
    // Runs parallel to seen: by[i] is the feature that reported seen[i]. The pointers serve for
    // comparison and are not dereferenced.
    std::vector<Registrator::AgentWithPush*> by;
    Registrator::AgentWithPush::CollectCompletion callback() {
        return [this](Registrator::AgentWithPush& feature, const Registrator::AgentWithPush::CollectMessageCompletionInfo& info) {
            seen.push_back(info);
            by.push_back(&feature);
        };
    }
};

TEST_F(PushFeatureTest, MessagesCompleteCollectionAfterTheyHaveSettled) {
    Completions done;
    // The handles are kept in variables because a request whose handle is released gets no
    // callback.
    auto first = agent->collectPendingMessages(done.callback());
    auto second = agent->collectPendingMessages(done.callback());
    agent->subscribeForIncomingSipMessage();
    // Messages are consumed by the agent, so they count their deliveries in a variable that
    // outlives them.
    int delivered = 0;
    userAgent.messages.push_back(std::make_unique<Message>(&delivered));
    userAgent.fireMessage();
    userAgent.messages.push_back(std::make_unique<Message>(&delivered));
    userAgent.fireMessage();
    EXPECT_TRUE(userAgent.messages.empty()) << "every MESSAGE is taken out";
    EXPECT_EQ(delivered, 0) << "no main agent, no transport";
    // Completion is decided in purge, not on arrival. The collection stays open until the messages
    // have been quiet for a while, so that several in a row are counted together.
    agent->purge();
    EXPECT_TRUE(done.seen.empty()) << "a second has not passed";
    advance(2);
    agent->purge();
    ASSERT_EQ(done.seen.size(), 2u);
    // Both requests share one collection and so report the same count. A message counts on
    // arrival, even though neither was delivered here.
    for (const auto& info : done.seen) {
        EXPECT_TRUE(info.completed);
        EXPECT_EQ(info.messageCount, 2);
    }
    EXPECT_FALSE(agent->pushedMessages()->collecting);
}

// Gives the main agent a transport to hand messages to. Fetching is not part of the test, so it
// returns an empty handle and never calls the completion.
struct Inbox final : Rurezizer::Messaging::IncomingTransport::Base {
    krel::handle2 fetchNewMessages(FetchCompletion) override { return {}; }
};

TEST_F(PushFeatureTest, MessagesGoToTheMainAgentsTransport) {
    Registrator::Agents agents(nullptr);
    Inbox inbox;
    auto main = std::make_unique<PushAgent>(account(), nullptr, &calls);
    main->messaging = &inbox;
    // Ownership moves to the registry, which is how the agent under test finds the main agent for
    // the same account.
    agents.fileAgent(std::move(main));
    agent->agents = &agents;

    Completions done;
    auto handle = agent->collectPendingMessages(done.callback());
    agent->subscribeForIncomingSipMessage();
    int delivered = 0;
    userAgent.messages.push_back(std::make_unique<Message>(&delivered));
    userAgent.fireMessage();
    EXPECT_EQ(delivered, 1) << "handed to the account's main agent";
    EXPECT_EQ(userAgent.messageArms, 2) << "armed again";
    EXPECT_TRUE(agent->pushedMessages()->messageArrived);

    // A notice without a waiting MESSAGE still counts and re-arms; without a user agent nothing does.
    userAgent.fireMessage();
    // The count is three: the subscription, the notice with a MESSAGE and the empty notice.
    EXPECT_EQ(userAgent.messageArms, 3);
    agent->userAgent = nullptr;
    agent->subscribeForIncomingSipMessage();
    EXPECT_EQ(userAgent.messageArms, 3);
    // The registry is a local variable, while the fixture's agent lives on until TearDown, so the
    // pointer is cleared before it would dangle.
    agent->agents = nullptr;
}

TEST_F(PushFeatureTest, SilentCollectionTimesOutAndANewRequestRestartsTheWindow) {
    Completions done;
    auto first = agent->collectPendingMessages(done.callback());
    // The first request is made at 0 and the second at 40 seconds. At 50 only 10 seconds of the
    // restarted window have passed, although the first request is older than 45.
    advance(40);
    auto second = agent->collectPendingMessages(done.callback());
    advance(10);
    agent->purge();
    EXPECT_TRUE(done.seen.empty()) << "the second request restarted the 45-second window";
    auto released = agent->collectPendingMessages(done.callback());
    released.release();
    // This brings the time to 96 seconds, more than 45 after even the last request, made at 50.
    advance(46);
    agent->purge();
    ASSERT_EQ(done.seen.size(), 2u) << "a released handle gets no callback";
    // No message arrived, so the requests end as not completed instead of being left waiting.
    EXPECT_FALSE(done.seen[0].completed);
    EXPECT_EQ(agent->pushedMessages()->pending.size(), 0);
}

TEST_F(PushFeatureTest, SharedRepositoriesOutliveTheAgentThatMadeTheRequest) {
    Completions done;
    // The fourth argument makes the new agent use the repositories of the first, so a record made
    // through either is seen by both.
    auto forPush = std::make_unique<PushAgent>(account(), &userAgent, &calls, agent.get());
    EXPECT_EQ(forPush->pushedCalls().get(), agent->pushedCalls().get());
    forPush->collectPendingCall("sip:alice@example.com", "audio", "", "shared");
    EXPECT_EQ(stateOf(*agent, "shared"), PushedCallState::Collected) << "seen by the main agent";

    auto handle = forPush->collectPendingMessages(done.callback());
    PushAgent* survivor = agent.get();
    forPush.reset();
    pump.run_until_idle();
    EXPECT_TRUE(done.seen.empty()) << "the main agent still holds the repository";
    // Ending the collection directly on the repository completes the pending request, without a
    // purge or a clock change.
    agent->pushedMessages()->setCollecting(false);
    ASSERT_EQ(done.by.size(), 1u);
    // The request was made through forPush, which is gone, so the repository has to report through
    // a feature that still exists.
    EXPECT_EQ(done.by[0], survivor) << "the completion reaches a live feature";

    auto last = agent->collectPendingMessages(done.callback());
    // One arrival is recorded before the repository is destroyed, which is why the request ends as
    // completed with a count of 1.
    agent->pushedMessages()->markMessageArrived();
    // TearDown resets the agent again, which does nothing on an empty pointer.
    agent.reset();
    ASSERT_EQ(done.seen.size(), 2u) << "the last holder's destruction completes the requests";
    EXPECT_TRUE(done.seen[1].completed);
    EXPECT_EQ(done.seen[1].messageCount, 1);
}

TEST_F(PushFeatureTest, CancelledRequestLeavesThePendingListAndIsReleasedLater) {
    Completions done;
    auto handle = agent->collectPendingMessages(done.callback());
    // A borrowed pointer: the handle remains the owner, so the record can still be read after it
    // has been cancelled.
    auto* record = handle.get();
    record->cancel();
    // Cancelling takes the request off the list at once, but destroying it waits for the handle to
    // be released.
    EXPECT_EQ(agent->pushedMessages()->pending.size(), 0);
    EXPECT_EQ(record->requestId, handle.get()->requestId) << "still alive while its operation runs";
    handle.release();
    pump.run_until_idle();
    // A request still on the list would be completed by this call, so the absence of a callback
    // shows that the cancelled one is out for good.
    agent->pushedMessages()->setCollecting(false);
    EXPECT_TRUE(done.seen.empty());
}

} // namespace
