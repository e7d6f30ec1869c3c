// The push-only agent over a scripted relay tunnel: its id, the collection decision after a push,
// the tunnel's states, the relay's NoIncomingCall body, failing calls on a fake clock, the reconnect
// rules of refresh, readiness to die, and outgoing calls through the relay.
#include "shared/Registrator/RegistratorAgentForPush.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "event_history_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "preference_keys_test_support.h"
#include "push_feature_test_support.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"

namespace {

using namespace push_test;
using Registrator::AgentForPush;
using Registrator::PelsoTunnel;
using Registrator::PushCallId;
using Registrator::PushedCallState;
namespace Collection = Registrator::PelsoIncomingCollection;
using TS = PelsoTunnel::State;

// Nothing here connects. The state changes through enter(), through wantIncomingCall() from
// Initialized, and through shutDown(), which ends in Error. No test assigns previous, so the agent
// reads Initialized as the earlier state throughout, whatever states the tunnel really passed.
class ScriptedTunnel final : public PelsoTunnel {
public:
    State current = State::Initializing;
    State previous = State::Initialized;
    // Holds one waiting notice. A later notifyStateChange() replaces it, and running it empties
    // the field, so the agent has to register again after each change to hear of the next one.
    krel::auto_ptr<krel::message> notice;
    krel::string body;
    int wants = 0;
    int restarts = 0;
    bool shut = false;

    State state() const override { return current; }
    State previousState() const override { return previous; }
    void wantIncomingCall() override {
        ++wants;
        // A request made in another state is counted but moves nothing. This lets a test see a
        // second request while the tunnel stays in Ready.
        if (current == State::Initialized) current = State::WantIncomingCall;
    }
    void restartIncomingCollection() override { ++restarts; }
    void shutDown() override {
        shut = true;
        current = State::Error;
    }
    void notifyStateChange(krel::auto_ptr<krel::message> message) override { notice = std::move(message); }
    krel::string noIncomingCallBody() const override { return body; }
    krel::string relayAddressText() const override { return krel::string("127.0.0.1:5061"); }

    // The transport's change, with its notice run as the loop would.
    void enter(State next) {
        current = next;
        // The notice is moved to a local before it runs, because its handler registers the next
        // notice in the same field. It runs inside enter(), so expectations right after the call
        // see the agent's direct reaction, while work the agent posts still waits for the pump.
        if (auto m = std::move(notice)) m->run();
    }
};

// Makes a scripted tunnel and user agent for each request, keeping the latest at hand.
struct Tunnels {
    // Grows with each attempt, refused or not, while made grows only when a tunnel is handed out.
    // Comparing the two sizes tells a refused attempt from one that was never made.
    std::vector<Registrator::PelsoTunnelRequest> requests;
    std::vector<std::shared_ptr<ScriptedTunnel>> made;
    // Not owned: the object belongs to the link given to the agent, so the pointer is good until
    // the agent drops that link. The next successful request overwrites it.
    ScriptedUserAgent* userAgent = nullptr;
    bool refuse = false;

    Registrator::PelsoTunnelFactory factory() {
        return [this](const Registrator::PelsoTunnelRequest& request) {
            requests.push_back(request);
            requests.back().account = nullptr; // the agent's account copy may move on
            Registrator::PelsoTunnelLink link;
            // A refusal returns a link with neither transport nor user agent. The request is
            // already recorded by then, so the attempt still counts.
            if (refuse) return link;
            auto tunnel = std::make_shared<ScriptedTunnel>();
            // Shared ownership keeps a replaced tunnel alive here, so a test can still read its
            // shut flag after the agent has moved on to a new one.
            made.push_back(tunnel);
            auto ua = std::make_unique<ScriptedUserAgent>();
            userAgent = ua.get();
            link.transport = tunnel;
            link.userAgent = std::move(ua);
            return link;
        };
    }
    // Needs at least one tunnel made. After a reconnect this is another object, so tests call it
    // afresh instead of holding the reference.
    ScriptedTunnel& tunnel() { return *made.back(); }
};

// Supplies the surroundings the agent asks for through virtual methods. The Tunnels and Calls
// objects are held by reference and must outlive the agent.
class TestAgentForPush final : public AgentForPush {
public:
    TestAgentForPush(const Registrator::Account& account, Tunnels& tunnels, Calls& calls,
                     Registrator::AgentWithPush* shareWith = nullptr)
        : AgentForPush("relay-param", Registrator::pushAgentIdFor(account), nullptr, nullptr, account, shareWith,
                       nullptr, tunnels.factory()),
          calls(calls) {
        // Set after the base constructor has already requested the tunnel, so stateNotices counts
        // changes from here on and nothing raised during construction.
        setRegistrationStateNotification([this](const Registrator::AgentId&) { ++stateNotices; });
    }
    Calls& calls;
    int stateNotices = 0;
    Preferences prefs;

protected:
    Preferences preferences() const override { return prefs; }
    Call::Repository* callRepository() const override { return &calls; }
    Registrator::Agents* registratorAgents() const override { return nullptr; }
    Rurezizer::Network::Type currentNetworkType() const override { return Rurezizer::Network::Type::Wifi; }
    CallEvent::Pointer makeCallEvent(const Rurezizer::EventHistory::IncomingSipCall&) override {
        // The event is blank. Attributes that tests later find on a pushed call, such as
        // pelsoCallKey, were therefore not put there by this hook.
        return CallEvent::Pointer(new CallEvent());
    }
};

krel::xml::tree parse(const std::string& text) {
    krel::xml::tree doc;
    // A parse failure marks the test as failed but does not stop it; the caller still gets the
    // document as far as it was built.
    EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text))) << text;
    return doc;
}

class AgentForPushTest : public ::testing::Test, protected PushTestWorld {
protected:
    // Declared before keys, which is built on it. In the same way tunnels and calls precede agent,
    // so they outlive the agent that refers to them.
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    Tunnels tunnels;
    Calls calls;
    std::unique_ptr<TestAgentForPush> agent;

    void TearDown() override {
        // The agent goes first, then the pump drains what is still posted, while the calls and
        // tunnels of the fixture exist.
        agent.reset();
        pump.run_until_idle();
    }
    Registrator::Account pushAccount(const std::string& extra = "") {
        // No recovery setting is given, and collection recovery is on for such an account. Tests
        // that want a push to build a new tunnel have to switch it off themselves.
        Registrator::Account a(parse("<account id=\"acc\"><selector>sel-1</selector>" + extra + "</account>"), keys);
        a.icm.value = 1; // push
        return a;
    }
    void make(Registrator::Account a) { agent = std::make_unique<TestAgentForPush>(a, tunnels, calls); }
    // The clock counts microseconds, so 15 seconds become 15000000. Tests of a time limit call
    // tick() or refresh() afterwards to make the agent compare times.
    void advance(std::int64_t seconds) { clock.advance_us(seconds * 1000000); }
    // The tunnel walks to Ready through Initialized, as a relay with calls waiting answers.
    void connect() {
        tunnels.tunnel().enter(TS::Initialized);
        tunnels.tunnel().enter(TS::Ready);
    }
    // Puts a call straight into the repository without the user agent. The attribute value "1" is
    // what marks it as a call through the relay, and with it a push or refresh leaves a Ready
    // tunnel alone.
    void relayCallActive() {
        CallEvent::Pointer event(new CallEvent());
        event->setAttribute(CallEvent::pelsoCallKey, "1");
        auto call = std::make_unique<RelayCall>();
        call->event = event;
        calls.take(std::move(call));
    }
};

TEST(AgentForPushIds, IdIsTheSelectorBehindThePelsoPrefix) {
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    EXPECT_EQ(str(Registrator::pushAgentIdFor(
                  Registrator::Account(parse("<account id=\"a\"><selector>abc</selector></account>"), keys))),
              "@pelso:abc");
    // An account without a selector still gets an id, the bare prefix, so two such accounts would
    // share one id.
    EXPECT_EQ(str(Registrator::pushAgentIdFor(Registrator::Account(parse("<account id=\"a\"/>"), keys))), "@pelso:");

    EXPECT_EQ(str(Collection::Action::retarget().to_string()), "retarget");
    EXPECT_EQ(str(AgentForPush::IncomingCollectionTrigger::message().to_string()), "message");
    // A value outside the enum throws instead of giving some default text, so a bad action or
    // trigger cannot pass unnoticed into a string.
    EXPECT_THROW((void)Collection::Action(6).to_string(), krel::string_enum::invalid_string_enum_value_exception);
    EXPECT_THROW((void)AgentForPush::IncomingCollectionTrigger(2).to_string(),
                 krel::string_enum::invalid_string_enum_value_exception);
}

TEST(AgentForPushIds, CollectionActionFollowsTheTunnelState) {
    // The rows fix which rule wins. Without a tunnel the answer is full_reset, whatever else is
    // set. In Initializing, recovery off gives legacy_noop; with recovery on, the previous state
    // decides: after Ready an active call is spared and otherwise the tunnel is retargeted, after
    // Initialized it is already collecting. In Ready with recovery, an active call is spared
    // before fresh_socket is chosen. A finished or broken tunnel gets full_reset even during a
    // call.
    const struct {
        bool tunnel;
        TS state;
        TS previous;
        bool recovery;
        bool activeCall;
        const char* action;
    } cases[] = {
        {false, TS::Ready, TS::Ready, true, true, "full_reset"},
        {true, TS::Initializing, TS::Ready, false, false, "legacy_noop"},
        {true, TS::Initializing, TS::Ready, true, true, "skipped_active_call"},
        {true, TS::Initializing, TS::Ready, true, false, "retarget"},
        {true, TS::Initializing, TS::Initialized, true, false, "already_collecting"},
        {true, TS::Ready, TS::Initialized, true, true, "skipped_active_call"},
        {true, TS::Ready, TS::Initialized, true, false, "fresh_socket"},
        {true, TS::Ready, TS::Initialized, false, false, "full_reset"},
        {true, TS::Initialized, TS::Initialized, false, true, "already_collecting"},
        {true, TS::WantIncomingCall, TS::Initialized, false, false, "already_collecting"},
        {true, TS::NoIncomingCall, TS::Initialized, true, false, "full_reset"},
        {true, TS::TunnelLost, TS::Ready, true, true, "full_reset"},
        {true, TS::Error, TS::Ready, false, false, "full_reset"},
    };
    for (const auto& c : cases) {
        // A null state pointer is how the caller says there is no tunnel; the previous state is
        // passed all the same and must not matter then.
        const auto action =
            Collection::chooseAction(c.tunnel ? &c.state : nullptr, c.previous, c.recovery, c.activeCall);
        EXPECT_EQ(str(action.to_string()), c.action)
            << PelsoClientTransport::stateName(c.state) << " after " << PelsoClientTransport::stateName(c.previous)
            << " recovery=" << c.recovery << " active=" << c.activeCall << " tunnel=" << c.tunnel;
    }
}

TEST(AgentForPushIds, RelayBodyListsEachCallOnceByReason) {
    // The expected lists are in sorted order, not document order: b, a, b gives "a,b". A missing
    // reason and a reason such as Timeout both count as missed; AnsweredElsewhere alone goes to
    // the other list. With dialog ids, "a|b" has two parts instead of one or three and is dropped,
    // yet the body still parses. A different root, cut-off XML and empty text give no result at
    // all, which differs from an empty list.
    const struct {
        const char* body;
        bool useDialogId;
        bool parses;
        const char* missed;
        const char* answeredElsewhere;
        bool anyReason;
    } cases[] = {
        {"<Body/>", false, true, "", "", false},
        {"<Body><Other/></Body>", false, true, "", "", false},
        {"<Body><IncomingCalls><Call><CallId>b</CallId></Call><Call><CallId>a</CallId></Call>"
         "<Call><CallId>b</CallId></Call></IncomingCalls></Body>",
         false, true, "a,b", "", false},
        // An id without tags equals a tagged one by its Call-ID: listed once, the first kept.
        {"<Body><IncomingCalls><Call><CallId>a|t1|t2</CallId></Call><Call><CallId>a</CallId></Call>"
         "</IncomingCalls></Body>",
         true, true, "a|t1|t2", "", false},
        {"<Body><IncomingCalls><Call><CallId>a|t1|t2</CallId></Call><Call><CallId>a|t1|t3</CallId></Call>"
         "</IncomingCalls></Body>",
         true, true, "a|t1|t2,a|t1|t3", "", false},
        {"<Body><IncomingCalls><Call><MissedReason>AnsweredElsewhere</MissedReason><CallId>x</CallId></Call>"
         "<Call><MissedReason>Timeout</MissedReason><CallId>y</CallId></Call>"
         "<Call><CallId>z</CallId></Call></IncomingCalls></Body>",
         false, true, "y,z", "x", true},
        {"<Body><IncomingCalls><Call><CallId>a|b</CallId></Call></IncomingCalls></Body>", true, true, "", "", false},
        {"<Other><IncomingCalls><Call><CallId>a</CallId></Call></IncomingCalls></Other>", false, false, "", "", false},
        {"<Body><IncomingCalls><Call><CallId>a</CallId>", false, false, "", "", false},
        {"not xml at all", false, false, "", "", false},
        {"", false, false, "", "", false},
    };
    const auto joined = [](const krel::array<PushCallId>& ids) {
        std::string out;
        for (const PushCallId& id : ids) out += (out.empty() ? "" : ",") + str(id.text());
        return out;
    };
    for (const auto& c : cases) {
        // Each row also becomes a fuzz seed. The first character carries the dialog id flag and
        // the rest is the body, so the first row is stored as "0<Body/>".
        record_fuzz_seed("relay_incoming_calls_fuzz", std::string(1, c.useDialogId ? '1' : '0') + c.body);
        const auto calls = Registrator::parseRelayIncomingCalls(c.body, c.useDialogId);
        // Stops on a mismatch, because the lines below read through the result. A row that rightly
        // fails to parse has nothing more to compare and is skipped.
        ASSERT_EQ(static_cast<bool>(calls), c.parses) << c.body;
        if (!calls) continue;
        EXPECT_EQ(joined(calls->missed), c.missed) << c.body;
        EXPECT_EQ(joined(calls->answeredElsewhere), c.answeredElsewhere) << c.body;
        EXPECT_EQ(calls->anyReason, c.anyReason) << c.body;
    }
}

TEST_F(AgentForPushTest, OpensTheTunnelAtOnceAndAsksForCallsOnceInitialized) {
    Registrator::Account a = pushAccount();
    a.relayTransport = krel::string("tls");
    a.useDialogId = true;
    make(a);
    EXPECT_EQ(agent->getKind(), Registrator::AgentKind::forPush);
    EXPECT_EQ(str(agent->getAgentId()), "@pelso:sel-1");
    ASSERT_EQ(tunnels.requests.size(), 1u);
    EXPECT_EQ(str(tunnels.requests[0].relayParameter), "relay-param");
    EXPECT_EQ(str(tunnels.requests[0].baseAccountId), "acc");
    EXPECT_TRUE(tunnels.requests[0].secure);
    EXPECT_TRUE(tunnels.requests[0].useDialogId);
    EXPECT_TRUE(tunnels.requests[0].nonStandardHeaders) << "an empty header set when none is given";
    EXPECT_EQ(tunnels.userAgent->callArms, 1);
    EXPECT_EQ(tunnels.userAgent->messageArms, 1);
    EXPECT_EQ(agent->pushFeature(), static_cast<Registrator::AgentWithPush*>(agent.get()));
    EXPECT_FALSE(agent->readyForIncoming());

    // Time passes before Initialized is entered, so the later comparison shows that
    // initializedAt() is taken at the state change and not when the agent was built.
    advance(100);
    tunnels.tunnel().enter(TS::Initialized);
    EXPECT_EQ(tunnels.tunnel().wants, 1);
    // The agent's request came from inside the notice and moved the script on. That inner move
    // runs no notice, which is why one state notice is counted below.
    EXPECT_EQ(tunnels.tunnel().current, TS::WantIncomingCall);
    EXPECT_EQ(agent->initializedAt(), krel::time::now_seconds64().value);
    EXPECT_EQ(agent->stateNotices, 1);
    tunnels.tunnel().enter(TS::Ready);
    EXPECT_EQ(tunnels.tunnel().wants, 1) << "Ready after Initialized asks nothing more";
    tunnels.tunnel().enter(TS::Error);
    EXPECT_NE(agent->errorSince(), 0);
    // Going back to Initializing clears both the error time and the initialized time. The Ready
    // that follows then has no Initialized behind it, and the agent must ask for calls a second
    // time.
    tunnels.tunnel().enter(TS::Initializing);
    EXPECT_EQ(agent->errorSince(), 0);
    EXPECT_EQ(agent->initializedAt(), 0);
    tunnels.tunnel().enter(TS::Ready);
    EXPECT_EQ(tunnels.tunnel().wants, 2) << "Ready without Initialized asks for the calls";
    // One notice for each enter() above: Initialized, Ready, Error, Initializing, Ready.
    EXPECT_EQ(agent->stateNotices, 5);
}

TEST_F(AgentForPushTest, PreferencesAndNetworkChangesReachTheUserAgent) {
    make(pushAccount());
    // The reference holds as long as the agent keeps this link, and the test checks below that no
    // second tunnel was made.
    ScriptedUserAgent& ua = *tunnels.userAgent;
    agent->preferencesChanged();
    EXPECT_EQ(ua.settingsLogged, 0);
    agent->prefs.sipTrafficLogging = true;
    agent->preferencesChanged();
    EXPECT_EQ(ua.settingsLogged, 1) << "SIP traffic logging writes the settings again";
    EXPECT_EQ(tunnels.made.size(), 1u) << "a tunnel that is still connecting is kept";

    agent->prefs.networkChangeOption = krel::string("always");
    agent->networkChanged(Rurezizer::Network::Type::None, {});
    EXPECT_TRUE(ua.networkChanges.empty()) << "no network: nothing to tell";
    agent->networkChanged(Rurezizer::Network::Type::Wifi, {});
    EXPECT_EQ(ua.networkChanges, std::vector<std::string>{"always"});

    EXPECT_TRUE(agent->addNonStandardHeader("", "X-Tenant", "blue"));
    EXPECT_FALSE(agent->addNonStandardHeader("INVITE", "X-Bad", "a\r\nInjected: 1")) << "no header injection";
    ASSERT_TRUE(tunnels.requests[0].nonStandardHeaders);
    Sip::tree request(krel::stable_array<char>("Headers"));
    // The header was added after the tunnel had been requested, yet it shows up through the
    // recorded request. The agent and the tunnel share one header set, so later changes need no
    // reconnect.
    tunnels.requests[0].nonStandardHeaders->apply(request, "OPTIONS");
    EXPECT_NE(request.find_node_index("X-Tenant"), -1) << "no method: every method";
    agent->removeNonStandardHeader("", "X-Tenant");
    // A fresh tree is needed, since apply() has already written X-Tenant into the first one and
    // removing it from the set does not take it out there.
    Sip::tree after(krel::stable_array<char>("Headers"));
    tunnels.requests[0].nonStandardHeaders->apply(after, "OPTIONS");
    EXPECT_EQ(after.find_node_index("X-Tenant"), -1);
}

TEST_F(AgentForPushTest, PushesRestartCollectionByTheTunnelState) {
    Registrator::Account a = pushAccount();
    // With recovery off, an idle Ready tunnel is a full_reset in the action table, which shows up
    // here as a second tunnel.
    a.pelsoIncomingCollectionRecovery = false;
    make(a);
    connect();
    relayCallActive();
    ASSERT_TRUE(agent->collectPendingCall("sip:alice@example.com", "audio", "", "c1"));
    EXPECT_EQ(tunnels.made.size(), 1u) << "a relay call is active: the tunnel stays";
    // Ends the active relay call as far as the repository knows, so the next push meets the same
    // Ready tunnel without a call to protect.
    calls.owned.clear();

    ASSERT_TRUE(agent->collectPendingCall("sip:alice@example.com", "audio", "", "c2"));
    EXPECT_EQ(tunnels.made.size(), 2u) << "idle and no recovery: a new tunnel";
    EXPECT_TRUE(tunnels.made[0]->shut);
    EXPECT_FALSE(agent->collectPendingCall("sip:alice@example.com", "audio", "", "c2"));
    EXPECT_EQ(tunnels.made.size(), 2u) << "a repeated push changes nothing";

    Registrator::Account recovering = pushAccount();
    // The old agent is destroyed before make(). Assigning over it would build the new agent first
    // and have two alive at once on the same tunnels and calls.
    agent.reset();
    make(recovering);
    connect();
    auto handle = agent->collectPendingMessages([](Registrator::AgentWithPush&, const auto&) {});
    // Ready, recovery on and no active call is the fresh_socket row of the action table, carried
    // out by restarting collection on the existing transport.
    EXPECT_EQ(tunnels.tunnel().restarts, 1) << "recovery on: the same tunnel collects again";
    EXPECT_EQ(agent->getCurrentState(), Registrator::State::Type::Registered) << "collecting";
}

TEST_F(AgentForPushTest, NoIncomingCallBodyCancelsTheListedCallsOnce) {
    make(pushAccount());
    connect();
    // Recovery is on, so these pushes reuse the Ready tunnel, and the body set on it further down
    // belongs to the tunnel that will report NoIncomingCall.
    for (const char* id : {"ae", "m", "other"}) ASSERT_TRUE(agent->collectPendingCall("sip:a@b", "audio", "", id));
    std::vector<Call::Base*> read;
    for (int i = 0; i < 3; ++i) read.push_back(calls.take(agent->readIncomingCall())); // ae, m, other
    EXPECT_EQ(str(read[0]->asSipPushed()->event()->attribute(CallEvent::pelsoCallKey).value), "1");

    std::vector<Registrator::AgentWithPush::CollectMessageCompletionInfo> done;
    auto handle = agent->collectPendingMessages(
        [&](Registrator::AgentWithPush&, const Registrator::AgentWithPush::CollectMessageCompletionInfo& info) {
            done.push_back(info);
        });
    // The body must be in place before the state changes, because the agent reads it while the
    // notice runs. One real reason is enough to switch to the mode with reasons: ae was answered
    // elsewhere, m has an empty reason and counts as missed, and its second entry adds nothing.
    tunnels.tunnel().body = krel::string(
        "<Body><IncomingCalls>"
        "<Call><MissedReason>AnsweredElsewhere</MissedReason><CallId>ae</CallId></Call>"
        "<Call><MissedReason></MissedReason><CallId>m</CallId></Call>"
        "<Call><MissedReason></MissedReason><CallId>m</CallId></Call>"
        "</IncomingCalls></Body>");
    tunnels.tunnel().enter(TS::NoIncomingCall);
    EXPECT_EQ(read[0]->state(), Call::State::IncomingAnsweredElsewhere);
    EXPECT_EQ(read[1]->state(), Call::State::IncomingMissed);
    EXPECT_EQ(read[2]->state(), Call::State::IncomingRinging) << "not listed: untouched while reasons are given";
    // NoIncomingCall also ends the message collection: its handler is called once, as completed
    // with no messages, instead of waiting for something that will not come.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].completed);
    EXPECT_EQ(done[0].messageCount, 0);

    // Without reasons the list is of missed calls; the others were answered elsewhere.
    ASSERT_TRUE(agent->collectPendingCall("sip:a@b", "audio", "", "x"));
    Call::Base* x = calls.take(agent->readIncomingCall());
    // Applied directly, since the push for x met a tunnel in NoIncomingCall, which calls for a
    // full reset, and its successor has not connected. Only "other" is listed and no reason is
    // given, so it becomes missed while the unlisted x counts as answered elsewhere.
    agent->applyNoIncomingCallBody("<Body><IncomingCalls><Call><CallId>other</CallId></Call></IncomingCalls></Body>");
    EXPECT_EQ(read[2]->state(), Call::State::IncomingMissed);
    EXPECT_EQ(x->state(), Call::State::IncomingAnsweredElsewhere);

    ASSERT_TRUE(agent->collectPendingCall("sip:a@b", "audio", "", "y"));
    Call::Base* y = calls.take(agent->readIncomingCall());
    // The first two bodies name y, so a parser that accepted a wrong root or a cut-off document
    // would end the call and be noticed.
    for (const char* hostile : {"<Other><IncomingCalls><Call><CallId>y</CallId></Call></IncomingCalls></Other>",
                                "<Body><IncomingCalls><Call><CallId>y</CallId>", "\x01\x02garbage"})
        agent->applyNoIncomingCallBody(hostile);
    EXPECT_EQ(y->state(), Call::State::IncomingRinging) << "a body that is not a Body document changes nothing";
}

TEST_F(AgentForPushTest, CallsFailAfterTheErrorTimeoutOrAtOnceWhenTheTunnelIsLost) {
    make(pushAccount());
    connect();
    ASSERT_TRUE(agent->collectPendingCall("sip:a@b", "audio", "", "c1"));
    Call::Base* pushed = calls.take(agent->readIncomingCall());
    tunnels.tunnel().enter(TS::Error);
    // The limit is strict: after 15 seconds in Error the call is still Reported, after 16 it
    // fails, and the placeholder the application holds becomes a missed call.
    advance(15);
    agent->tick();
    EXPECT_EQ(stateOf(*agent, "c1"), PushedCallState::Reported) << "exactly the timeout: not yet";
    advance(1);
    agent->tick();
    EXPECT_EQ(stateOf(*agent, "c1"), PushedCallState::Failed);
    EXPECT_EQ(pushed->state(), Call::State::IncomingMissed);

    agent.reset();
    // The second half starts with an empty repository and a new agent, so the count of one relay
    // call below can only be the outgoing call.
    calls.owned.clear();
    Registrator::Account a = pushAccount();
    a.outgoingCallsThroughPelso = true;
    make(a);
    connect();
    CallEvent::Pointer event(new CallEvent());
    Rurezizer::EventHistory::RemoteUser bob;
    bob.transportUri = krel::string("sip:bob@example.com");
    event->remoteUsers.push_back(bob);
    Call::Base* relayCall = calls.take(agent->call(event, {}));
    ASSERT_NE(relayCall, nullptr);
    EXPECT_EQ(agent->activeRelayCallCount(), 1);
    // No time passes here: a lost tunnel does not wait for the error timeout. The calls fail from
    // a posted message and not inside the notice, hence the check before and after the pump runs.
    tunnels.tunnel().enter(TS::TunnelLost);
    EXPECT_EQ(relayCall->state(), Call::State::Trying) << "the failing tick is posted";
    pump.run_until_idle();
    EXPECT_EQ(relayCall->state(), Call::State::Terminated);
    // The cast relies on the scripted user agent placing RelayCall objects.
    EXPECT_EQ(static_cast<RelayCall*>(relayCall)->hangUpReason, "tunnel lost");
}

TEST_F(AgentForPushTest, RefreshReconnectsOnlyWhenTheTunnelIsStuckOrDone) {
    make(pushAccount());
    tunnels.tunnel().enter(TS::Initialized);
    // Again a strict limit, measured from initializedAt(): 10 seconds keep the tunnel, 11 replace
    // it. The script has meanwhile moved on to WantIncomingCall, and that does not stop the count.
    advance(10);
    agent->refresh();
    EXPECT_EQ(tunnels.made.size(), 1u) << "10 seconds in Initialized are allowed";
    advance(1);
    agent->refresh();
    EXPECT_EQ(tunnels.made.size(), 2u);

    // This acts on the second tunnel, made by the refresh above. One that is still connecting is
    // left alone, while NoIncomingCall means its work is done and needs no waiting time.
    tunnels.tunnel().enter(TS::Initializing);
    agent->refresh();
    EXPECT_EQ(tunnels.made.size(), 2u);
    tunnels.tunnel().enter(TS::NoIncomingCall);
    agent->refresh();
    EXPECT_EQ(tunnels.made.size(), 3u);

    connect();
    relayCallActive();
    agent->refresh();
    EXPECT_EQ(tunnels.made.size(), 3u) << "Ready with a relay call: kept";

    Registrator::Account off = pushAccount();
    // Any push account here has 1, so this takes the account out of push mode. The refresh after
    // the update then shuts the tunnel without making another, and outgoing calls and remote
    // addresses have no user agent to go through.
    off.icm.value = 3;
    EXPECT_TRUE(agent->updateAccount(off));
    agent->refresh();
    EXPECT_TRUE(tunnels.made.back()->shut);
    EXPECT_EQ(agent->transport(), nullptr);
    EXPECT_EQ(agent->diriziv(), nullptr);
    EXPECT_TRUE(agent->isReadyToDie());
    EXPECT_EQ(agent->call(CallEvent::Pointer(new CallEvent()), {}), nullptr);
    EXPECT_FALSE(agent->makeRemoteUri("123"));
}

TEST_F(AgentForPushTest, ReadyToDieOnlyWhenNothingIsPending) {
    make(pushAccount());
    connect();
    EXPECT_TRUE(agent->isReadyToDie());
    EXPECT_TRUE(Registrator::isPushAgentReadyToDie(*agent)) << "the collection asks through the agent base";
    EXPECT_EQ(agent->getCurrentState(), Registrator::State::Type::NotRegistered);
    PushAgent regular(account(), nullptr, &calls);
    EXPECT_FALSE(Registrator::isPushAgentReadyToDie(regular)) << "only push-only agents leave this way";

    // An open client transaction alone must hold the agent back, even with no call and no message
    // collection. It is set back to zero so that the next checks test one cause at a time.
    tunnels.userAgent->clientTransactions = 1;
    EXPECT_FALSE(agent->isReadyToDie());
    tunnels.userAgent->clientTransactions = 0;

    ASSERT_TRUE(agent->collectPendingCall("sip:a@b", "audio", "", "c1"));
    EXPECT_FALSE(agent->isReadyToDie()) << "an unfinished pushed call";
    EXPECT_EQ(agent->getCurrentState(), Registrator::State::Type::Registered);
    // Finishes the pushed call without a timeout or a tunnel change, and the agent may leave again
    // at once.
    agent->failCalls();
    EXPECT_TRUE(agent->isReadyToDie());

    auto handle = agent->collectPendingMessages([](Registrator::AgentWithPush&, const auto&) {});
    EXPECT_FALSE(agent->isReadyToDie()) << "collecting messages";

    agent.reset();
    // From here the factory refuses. The call push fails and asks for no tunnel, so the count
    // stays at two, one request for each agent built; the message push then makes the third.
    tunnels.refuse = true;
    make(pushAccount());
    EXPECT_EQ(agent->transport(), nullptr);
    EXPECT_TRUE(agent->isReadyToDie());
    EXPECT_FALSE(agent->collectPendingCall("sip:a@b", "audio", "", "c2")) << "no user agent";
    EXPECT_EQ(tunnels.requests.size(), 2u);
    auto retry = agent->collectPendingMessages([](Registrator::AgentWithPush&, const auto&) {});
    EXPECT_EQ(tunnels.requests.size(), 3u) << "a message push asks for a tunnel again";
}

TEST_F(AgentForPushTest, OutgoingCallsCutPostDialDigitsOfNumbersOnly) {
    Registrator::Account a = pushAccount();
    a.outgoingCallsThroughPelso = true;
    make(a);
    // For a plain number the text is cut at the first comma or semicolon, and the separator stays
    // with the rest: "123,45" dials 123 and leaves ",45" for after the answer. A smart address
    // replaces the target unless the dial action is forceOffnet. The options value is the same in
    // each row because the loop sets the same two options.
    const struct {
        const char* target;
        const char* smartUri;
        const char* dialAction;
        const char* placed;
        const char* rewritten;
    } cases[] = {
        {"123,45", "", "", "sip:123@example.com options=5 postDial=,45", "123"},
        {"123;45", "", "", "sip:123@example.com options=5 postDial=;45", "123"},
        // A SIP URI keeps its parameters and user part whole.
        {"sip:alice@example.com;transport=tcp", "", "", "sip:alice@example.com;transport=tcp options=5 postDial=",
         "sip:alice@example.com;transport=tcp"},
        {"sip:1,2@example.com", "", "", "sip:1,2@example.com options=5 postDial=", "sip:1,2@example.com"},
        {"sip:bob@example.com", "sip:bob-smart@example.com", "", "sip:bob-smart@example.com;smart options=5 postDial=",
         "sip:bob-smart@example.com"},
        {"sip:bob@example.com", "sip:bob-smart@example.com", "forceOffnet",
         "sip:bob@example.com;offnet options=5 postDial=", "sip:bob@example.com"},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so exactly one entry must come from this call and index 0 is the
        // right one.
        tunnels.userAgent->placed.clear();
        CallEvent::Pointer event(new CallEvent());
        Rurezizer::EventHistory::RemoteUser user;
        user.transportUri = krel::string(c.target);
        // An empty table cell means that the attribute is absent, not that it is set to empty
        // text.
        if (*c.smartUri)
            Rurezizer::EventHistory::putAttribute(user.attributes, Rurezizer::EventHistory::RemoteUser::smartUriKey,
                                                  c.smartUri);
        event->remoteUsers.push_back(user);
        if (*c.dialAction) event->setAttribute(CallEvent::dialActionKey, c.dialAction);
        Registrator::CallOptions options;
        options.audio = true;
        options.sendVideo = true;
        // The returned call is not kept. The checks below read the event and the recorded text,
        // which do not depend on it.
        ASSERT_NE(agent->call(event, options), nullptr) << c.target;
        ASSERT_EQ(tunnels.userAgent->placed.size(), 1u);
        EXPECT_EQ(tunnels.userAgent->placed[0], c.placed) << c.target;
        EXPECT_EQ(str(event->attribute(CallEvent::rewrittenTransportUriKey).value), c.rewritten) << c.target;
        EXPECT_EQ(str(event->attribute(CallEvent::pelsoCallKey).value), "1");
        // The smart mark follows the address really used, so the forceOffnet row has a smart
        // address but no mark. An attribute that was not set reads as empty text.
        EXPECT_EQ(str(event->attribute(CallEvent::smartKey).value), *c.smartUri && !*c.dialAction ? "1" : "");
    }

    Registrator::Account direct = pushAccount();
    agent.reset();
    make(direct);
    EXPECT_EQ(agent->call(CallEvent::Pointer(new CallEvent()), {}), nullptr)
        << "calls go through the relay only when the account asks for it";
}

} // namespace
