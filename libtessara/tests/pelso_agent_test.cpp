// The relay client of one account on a scripted socket table and the fake clock: the hand-over
// requests and every response row, answered challenges (once per request), cancellation, collected
// calls, the relay clock and reposts through a scripted registrar.
#include "shared/Pelso/PelsoAgent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz_seed_support.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "pelso_agent_test_support.h"
#include "preference_keys_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/AccountValues.h"

namespace {

using pelso_test::Registrars;
using pelso_test::Results;
using pelso_test::Script;
using pelso_test::ScriptedAccess;
using pelso_test::ScriptedSockets;
using Rurezizer::Pelso::Agent;
using Rurezizer::Pelso::RelayLink;
using Outcome = Agent::AboutToRegisterOutcome;

// Copies by length, so the text needs no terminator and the result outlives the buffer behind the
// reference.
std::string str(krel::string_ref s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }

// A written datagram read back as the relay would: first line and headers.
using pelso_test::Seen;
using pelso_test::seen;

// Fixture that plays both sides of one account's traffic. A test starts a request on agent, reads
// the written datagram through last(), feeds a reply through answer() and lets the pump carry it
// to the callbacks. Time moves through advance(), so schedules and time-outs are exact to the
// millisecond.
class PelsoAgentTest : public ::testing::Test {
protected:
    // The salt is set before a test can build an account, because account() passes keys to the
    // Account constructor.
    PelsoAgentTest() { keys.instSalt.setStringValue("salt"); }

    // The arguments are pasted into the XML unescaped, so they must be valid as element text, and
    // extra must be well-formed markup that fits inside the account element.
    Registrator::Account account(const std::string& icm = "push", const std::string& selector = "sel-1",
                                 const std::string& extra = "") {
        const std::string text = "<account id=\"acc1\"><selector>" + selector + "</selector><icm>" + icm +
                                 "</icm><username>alice</username><password>secret</password>" + extra +
                                 "</account>";
        krel::xml::tree doc;
        // EXPECT rather than ASSERT: the fatal form returns without a value and does not compile
        // in a function that returns an Account.
        EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text)));
        return Registrator::Account(doc, keys);
    }

    // May be called again within a test. The new agent starts with no requests in flight, but
    // script and registrars belong to the fixture, so written datagrams and counters carry over
    // from the agent before it.
    void makeAgent(const std::string& icm = "push") {
        krel::network::address server;
        server.ipv4 = 0x7F000001;
        server.port = 4998;
        auto link = krel::make_shared<RelayLink>(std::make_unique<ScriptedSockets>(script),
                                                 Rurezizer::Network::Type::Wifi, server);
        // The new agent is fully built before the assignment destroys the old one, so for a moment
        // both exist.
        agent = std::make_unique<Agent>(link, account(icm), std::make_unique<ScriptedAccess>(registrars));
        pump.run_until_idle();
    }

    // The fake clock forward a millisecond at a time, running what becomes due.
    void advance(std::int64_t ms) {
        // Work already posted runs at the current time, before the clock moves at all.
        pump.run_until_idle();
        // Single steps matter: a timer armed by a handler counts from the millisecond in which
        // that handler ran. One big jump would run the handlers late and shift whatever they arm.
        for (std::int64_t i = 0; i < ms; ++i) {
            clock.advance_ms(1);
            pump.run_until_idle();
        }
    }

    // Needs at least one written datagram, since back() on an empty container is undefined. With
    // several requests in flight this is the newest one.
    Seen last() const { return seen(script.written.back()); }

    // An answer to the last request written.
    void answer(const std::string& name, const std::string& headers = "", const std::string& body = "") {
        // The id comes from the newest datagram, so with two requests waiting only the later one
        // is answered. Each header passed in must end with its own line break, because the break
        // added after them makes the blank line before the body.
        const std::string id = last().header("RequestId");
        script.deliver(name + "\r\nRequestId: " + id + "\r\n" + headers + "\r\n" + body);
        // The id is replaced by a placeholder, since it is valid for this one request only.
        // Recording comes before the pump runs: handling the answer can write another request, and
        // last() would then describe that one.
        recordSeed(last().name, name + "\r\nRequestId: $ID\r\n" + headers + "\r\n" + body);
        pump.run_until_idle();
    }
    // The fuzz target's form: the request to start, then the answer to it.
    static void recordSeed(const std::string& request, const std::string& response) {
        // A request name not listed here falls through to the last code, as the call announcements
        // do. An answered REGISTERED, for example, is stored as "!R", a separator line and then
        // the response.
        const std::string op = request == "ABOUT-TO-REGISTER" ? "!A"
                               : request == "REGISTERED"      ? "!R"
                               : request == "PUSH-TEST"       ? "!P"
                               : request == "PUSH-TEST-OK"    ? "!K"
                                                              : "!W";
        record_fuzz_seed("pelso_agent_fuzz", op + "\n--\n" + response);
    }

    krel::time::fake_clock clock; // before the pump
    krel::message_pump pump;
    prefs_test::MemoryContainer ring;
    // Built over ring, so ring has to be declared before it.
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    Script script;
    Registrars registrars;
    // Declared last so that it is destroyed first, while the script, registrars, keys, pump and
    // clock are still there.
    std::unique_ptr<Agent> agent;
};

// Ends with a line break so that it can be passed to answer() as a complete header.
const std::string challenge = "Authenticate: Digest realm=\"relay\", nonce=\"n1\", qop=\"auth\"\r\n";

// Each row runs on a fresh agent and sends the same body, so differences in the result come from
// the response name. The Success rows take the counts from the body, while the failing rows leave
// all three at 0 although the body is the same.
TEST_F(PelsoAgentTest, AboutToRegisterCarriesTheAccountAndEveryAnswerMapsToItsResult) {
    // Success here means that the relay gave a known verdict, not that it yielded: RACE is a
    // Success with an uncertain outcome. A refusal without a challenge leaves the state not
    // registered, while an unrecognised name leaves it possibly registered.
    const struct {
        const char* icm;
        const char* response;
        const char* headers;
        std::int32_t result;
        std::int32_t state;
        Outcome outcome;
        bool counted;
    } rows[] = {
        {"push", "ABOUT-TO-REGISTER-OK", "", Agent::Success, Agent::PelsoNotRegistered, Outcome::Yielded(), true},
        {"off", "ABOUT-TO-REGISTER-RACE", "", Agent::Success, Agent::PelsoPossiblyRegistered, Outcome::Uncertain(),
         true},
        {"push", "ABOUT-TO-REGISTER-UNKNOWN", "", Agent::Success, Agent::PelsoNotRegistered,
         Outcome::NothingToYield(), true},
        {"push", "ABOUT-TO-REGISTER-UNAUTHORIZED", "", Agent::Failure, Agent::PelsoNotRegistered,
         Outcome::Uncertain(), false},
        {"push", "ABOUT-TO-REGISTER-WHAT", "", Agent::Failure, Agent::PelsoPossiblyRegistered, Outcome::Uncertain(),
         false},
    };
    // The pending call has a serial of its own. A call listed as both incoming and pending is not
    // collected, so sharing one serial would mix two rules in this test.
    const std::string body = "<Response><IncomingCalls><Call Serial=\"4\" Timestamp=\"100\"/></IncomingCalls>"
                             "<PendingCalls><Call Serial=\"9\" Timestamp=\"101\"/></PendingCalls>"
                             "<PendingTextMessages Count=\"3\"/></Response>";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.response);
        // The script outlives the agent of the previous row. Without clearing it, the check for
        // exactly one written datagram would fail from the second row on.
        script.written.clear();
        script.inbox.clear();
        makeAgent(row.icm);
        Results results;
        ASSERT_TRUE(agent->aboutToRegister(results.sink()));
        // Fatal on failure, because last() must not read an empty list.
        ASSERT_EQ(script.written.size(), 1u);
        const Seen r = last();
        EXPECT_EQ(r.name, "ABOUT-TO-REGISTER");
        EXPECT_EQ(r.header("Selector"), "sel-1");
        EXPECT_EQ(r.header("Checksum"), "C1");
        EXPECT_EQ(r.header("Expires"), "60");
        // The push mode goes out as "tunnel", while "off" is sent under its own name.
        EXPECT_EQ(r.header("Method"), std::string(row.icm) == "push" ? "tunnel" : "off");
        EXPECT_EQ(r.header("Platform"), "Linux");
        EXPECT_EQ(r.header("Authorization"), "<none>");
        answer(row.response, row.headers, body);
        ASSERT_EQ(results.list.size(), 1u);
        const Agent::PelsoRegResult& got = results.list[0];
        EXPECT_EQ(got.result, row.result);
        EXPECT_EQ(got.pelsoState, row.state);
        EXPECT_EQ(got.outcome.value(), row.outcome.value());
        EXPECT_EQ(got.incomingCallCount, row.counted ? 1 : 0);
        EXPECT_EQ(got.pendingCallCount, row.counted ? 1 : 0);
        EXPECT_EQ(got.pendingTextMessageCount, row.counted ? 3 : 0);
        EXPECT_FALSE(agent->aboutToRegisterPending());
        // The agent goes before this row's results do, so nothing is left that could report into
        // them.
        agent.reset();
    }
}

// One agent serves all the rows, unlike the test above, so that the last collected call survives
// to the final report. An answer that belongs to the other request type, as in the last row, is a
// Failure that leaves the state possibly registered.
TEST_F(PelsoAgentTest, RegisteredAnswersMapToResultsAndCarryTheCollectedPoint) {
    const struct {
        const char* response;
        std::int32_t result;
        std::int32_t state;
    } rows[] = {
        {"REGISTERED-ACK", Agent::Success, Agent::PelsoNotRegistered},
        {"REGISTERED-NACK", Agent::Success, Agent::PelsoPossiblyRegistered},
        {"REGISTERED-UNAUTHORIZED", Agent::Failure, Agent::PelsoNotRegistered},
        {"ABOUT-TO-REGISTER-OK", Agent::Failure, Agent::PelsoPossiblyRegistered},
    };
    makeAgent();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.response);
        Results results;
        ASSERT_TRUE(agent->reportLocallyRegistered(300, results.sink()));
        // The refused call shares the sink with the accepted one, so the later check for exactly
        // one result also shows that a refused request does not report.
        EXPECT_FALSE(agent->reportLocallyRegistered(300, results.sink())) << "one in flight at a time";
        EXPECT_EQ(last().name, "REGISTERED");
        EXPECT_EQ(last().header("Expires"), "300");
        // Every row lists the same call, so the collected point stays at serial 12 and time 500
        // however often it is read.
        answer(row.response, "", "<r><IncomingCalls><Call Serial=\"12\" Timestamp=\"500\"/></IncomingCalls></r>");
        ASSERT_EQ(results.list.size(), 1u);
        EXPECT_EQ(results.list[0].result, row.result);
        EXPECT_EQ(results.list[0].pelsoState, row.state);
        // The outcome has a meaning for the hand-over request only. Answers to REGISTERED carry
        // this neutral value whether they succeed or fail.
        EXPECT_EQ(results.list[0].outcome.value(), Outcome::NotAboutResult().value());
    }
    // The next report names the last collected call, so the relay does not send it again.
    Results results;
    agent->reportLocallyRegistered(0, results.sink());
    EXPECT_EQ(last().header("Got-Calls-Up-To"), "500");
    EXPECT_EQ(last().header("Got-Calls-Up-To-Serial"), "12");
}

TEST_F(PelsoAgentTest, UnansweredRequestsGoOutOnScheduleAndTimeOut) {
    makeAgent();
    Results about, registered;
    // Both requests start in the same millisecond, so they are due to time out together.
    agent->aboutToRegister(about.sink());
    agent->reportLocallyRegistered(120, registered.sink());
    EXPECT_FALSE(agent->aboutToRegister(about.sink()));
    // One millisecond short of the 10500 ms time-out. By now each request has gone out six times,
    // 2 x 6 = 12 datagrams, and neither has reported.
    advance(10499);
    EXPECT_EQ(script.written.size(), 12u) << "six copies of each";
    EXPECT_TRUE(about.list.empty());
    advance(1);
    ASSERT_EQ(about.list.size(), 1u) << "the second request's callback was never called";
    EXPECT_EQ(about.list[0].result, Agent::Timeout);
    // A time-out counts as not registered, unlike a cancellation, which leaves the state possibly
    // registered.
    EXPECT_EQ(about.list[0].pelsoState, Agent::PelsoNotRegistered);
    EXPECT_EQ(about.list[0].outcome.value(), Outcome::Uncertain().value());
    ASSERT_EQ(registered.list.size(), 1u);
    EXPECT_EQ(registered.list[0].result, Agent::Timeout);
    EXPECT_EQ(registered.list[0].outcome.value(), Outcome::NotAboutResult().value());
}

// The limit of one signed answer belongs to the request, not to the nonce or the agent. The
// written count shows it: 2 after the first request, still 2 after its second challenge, then 3
// and 4 for the next request and its re-send.
TEST_F(PelsoAgentTest, AChallengeIsAnsweredOncePerRequestThenTheRequestFails) {
    makeAgent();
    Results results;
    agent->aboutToRegister(results.sink());
    const std::string firstId = last().header("RequestId");
    answer("ABOUT-TO-REGISTER-UNAUTHORIZED", challenge);
    EXPECT_TRUE(results.list.empty()) << "the re-send reports";
    ASSERT_EQ(script.written.size(), 2u);
    const Seen resent = last();
    // The signed copy is a request with its own id, so from here answer() addresses the copy and
    // not the first datagram.
    EXPECT_NE(resent.header("RequestId"), firstId);
    EXPECT_NE(resent.header("Authorization").find("Digest "), std::string::npos);
    EXPECT_NE(resent.header("Authorization").find("username=\"alice\""), std::string::npos);
    // The header is written once; signing must not leave a second one in the datagram.
    EXPECT_EQ(resent.count("Authorization"), 1);

    // A relay that challenges the answer again (a fresh nonce the authenticator would take) gets no
    // third copy.
    answer("ABOUT-TO-REGISTER-UNAUTHORIZED",
           "Authenticate: Digest realm=\"relay\", nonce=\"n2\", qop=\"auth\", stale=true\r\n");
    EXPECT_EQ(script.written.size(), 2u);
    ASSERT_EQ(results.list.size(), 1u);
    EXPECT_EQ(results.list[0].result, Agent::Failure);
    EXPECT_EQ(results.list[0].pelsoState, Agent::PelsoNotRegistered);

    // A new request is signed from the start and may again answer one challenge.
    agent->reportLocallyRegistered(60, results.sink());
    // The agent keeps what it learned from the earlier challenge, so this request is signed
    // without waiting for one.
    EXPECT_NE(last().header("Authorization"), "<none>");
    answer("REGISTERED-UNAUTHORIZED",
           "Authenticate: Digest realm=\"relay\", nonce=\"n3\", qop=\"auth\", stale=true\r\n");
    EXPECT_EQ(script.written.size(), 4u);
    // Goes to the re-sent copy, the newest datagram, and completes the one callback given for this
    // request.
    answer("REGISTERED-ACK");
    ASSERT_EQ(results.list.size(), 2u);
    EXPECT_EQ(results.list[1].result, Agent::Success);
}

TEST_F(PelsoAgentTest, CancelledRequestsReportLaterOnlyWhenAskedAndIgnoreLateAnswers) {
    makeAgent();
    Results about, registered;
    agent->aboutToRegister(about.sink());
    agent->reportLocallyRegistered(60, registered.sink());
    // Noted before cancelling, to play the relay's late answer further down.
    const std::string registeredId = last().header("RequestId");
    // With true, each waiting callback gets Cancelled, but from the pump and not from inside this
    // call. A caller may therefore cancel without being re-entered.
    agent->cancelPendingRequests(true);
    EXPECT_TRUE(about.list.empty()) << "reported through a posted message";
    pump.run_until_idle();
    ASSERT_EQ(about.list.size(), 1u);
    EXPECT_EQ(about.list[0].result, Agent::Cancelled);
    EXPECT_EQ(about.list[0].pelsoState, Agent::PelsoPossiblyRegistered);
    EXPECT_EQ(about.list[0].outcome.value(), Outcome::Uncertain().value());
    ASSERT_EQ(registered.list.size(), 1u);
    EXPECT_EQ(registered.list[0].outcome.value(), Outcome::NotAboutResult().value());

    // Carries the id of a request that was cancelled and has reported. Such an id no longer
    // matches anything, so the callback is not run twice.
    script.deliver("REGISTERED-ACK\r\nRequestId: " + registeredId + "\r\n\r\n");
    pump.run_until_idle();
    EXPECT_EQ(registered.list.size(), 1u) << "a late answer reaches no one";

    agent->aboutToRegister(about.sink());
    agent->cancelPendingRequests(false);
    // Longer than the 10500 ms time-out, so a request that had survived the silent cancellation
    // would have reported by now.
    advance(11000);
    EXPECT_EQ(about.list.size(), 1u);
    // False because nothing is waiting; asking for a report does not create one.
    EXPECT_FALSE(agent->cancelAboutToRegister(true));
}

TEST_F(PelsoAgentTest, NothingIsDeliveredAfterTheAgentIsDestroyed) {
    makeAgent();
    Results about;
    agent->aboutToRegister(about.sink());
    agent->cancelAboutToRegister(true);
    // Destroyed between posting the cancellation and running the pump, which is the moment this
    // part checks.
    agent.reset();
    advance(20000);
    EXPECT_TRUE(about.list.empty()) << "the posted cancellation died with the agent";

    // The owner may drop the agent from inside a result callback: the signals it would have posted
    // (and the one it posted before reporting) are never delivered.
    for (const char* response : {"ABOUT-TO-REGISTER-OK", "REGISTERED-ACK"}) {
        SCOPED_TRACE(response);
        makeAgent();
        int signals = 0;
        agent->onClockOffsetChanged = krel::make_message([&] { ++signals; });
        agent->onIncomingCalls = krel::make_message([&] { ++signals; });
        agent->onPendingTextMessages = krel::make_message([&] { ++signals; });
        int reports = 0;
        const auto dropAgent = [&](Agent::PelsoRegResult) {
            ++reports;
            // Destroys the agent while its own code is still on the call stack. After it runs a
            // result callback, the agent must not touch its members unless it first knows that it
            // still exists.
            agent.reset();
        };
        if (std::string(response) == "REGISTERED-ACK")
            agent->reportLocallyRegistered(60, dropAgent);
        else
            agent->aboutToRegister(dropAgent);
        // Holds something for each of the three signals: a relay time, a collected call and a text
        // message count. answer() itself needs only the script and the pump, so it can finish
        // after the agent is gone.
        answer(response, "Timestamp: 1000\r\n",
               "<r><IncomingCalls><Call Serial=\"1\" Timestamp=\"9\"/></IncomingCalls>"
               "<PendingTextMessages Count=\"2\"/></r>");
        advance(1000);
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(signals, 0);
    }
}

TEST_F(PelsoAgentTest, UpdateAccountKeepsTheAgentOnlyForTheSameSelector) {
    makeAgent();
    Results about;
    agent->aboutToRegister(about.sink());
    // Another selector means another account: the call is refused and changes nothing, so the
    // request in flight and the old account both stay.
    EXPECT_FALSE(agent->updateAccount(account("push", "sel-2")));
    EXPECT_TRUE(agent->aboutToRegisterPending());
    EXPECT_EQ(str(Registrator::AccountValues::keyText(agent->account().document(), "selector")), "sel-1");

    // Same selector, so the agent takes over the new settings. The waiting request was made for
    // the old ones; it is cancelled at once and reported through the pump.
    EXPECT_TRUE(agent->updateAccount(account("off", "sel-1")));
    EXPECT_FALSE(agent->aboutToRegisterPending());
    pump.run_until_idle();
    ASSERT_EQ(about.list.size(), 1u);
    EXPECT_EQ(about.list[0].result, Agent::Cancelled);
    agent->aboutToRegister(about.sink());
    EXPECT_EQ(last().header("Method"), "off") << "the new account is served";
}

TEST_F(PelsoAgentTest, TheRelayClockMovesTheOffsetOnlyByPositiveNumbersAndBeyondASecond) {
    makeAgent();
    int signals = 0;
    // Delivery uses the message up, so a notice can arrive only while the slot is filled. The loop
    // below refills it after each use; otherwise the second notice would be lost.
    const auto arm = [&] { agent->onClockOffsetChanged = krel::make_message([&] { ++signals; }); };
    arm();
    // Local time in whole seconds. It stays valid through all the rows because nothing in this
    // test moves the fake clock.
    const std::int64_t now = clock.realtime_us() / 1000000;
    // The offset is local time minus relay time, so a relay at now - 100 gives 100. Moving from
    // 100 to 101 is stored without a notice, and 103 is far enough away to give the second one.
    // Text that is not a positive number leaves the offset as it was: unknown before the first
    // good value, 101 after it.
    const struct {
        std::string timestamp;
        std::int64_t offset;
        int signals;
    } rows[] = {
        {"", Agent::unknownClockOffset, 0}, // no header
        {"abc", Agent::unknownClockOffset, 0},
        {"0", Agent::unknownClockOffset, 0},
        {"-5", Agent::unknownClockOffset, 0},
        {"12x", Agent::unknownClockOffset, 0},
        {std::to_string(now - 100), 100, 1},
        {std::to_string(now - 101), 101, 1}, // one second: no notice
        {"nonsense", 101, 1},
        {std::to_string(now - 103), 103, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.timestamp);
        Results results;
        agent->aboutToRegister(results.sink());
        answer("ABOUT-TO-REGISTER-OK", row.timestamp.empty() ? "" : "Timestamp: " + row.timestamp + "\r\n");
        pump.run_until_idle();
        EXPECT_EQ(agent->clockOffset(), row.offset);
        EXPECT_EQ(signals, row.signals);
        if (!agent->onClockOffsetChanged.holds())
            arm();
    }
    // The offset is added to relay time: 1000 + 103 = 1103.
    EXPECT_EQ(agent->toLocalTime(1000), 1103);
    EXPECT_EQ(Agent::parseNumber("-42"), -42);
    // The whole text must be a number that fits. A trailing space or an overflow gives 0, and a
    // timestamp of 0 is ignored, so malformed headers act like missing ones.
    EXPECT_EQ(Agent::parseNumber("42 "), 0);
    EXPECT_EQ(Agent::parseNumber("99999999999999999999"), 0);
}

// The first answer sets the last collected call to serial 6, time 600. The second offers calls on
// both sides of that point, with and without serials, and one that is also pending.
TEST_F(PelsoAgentTest, CollectedCallsAreNewerThanTheLastAndNotStillPending) {
    makeAgent();
    int incomingSignals = 0, pendingSignals = 0, textSignals = 0;
    agent->onIncomingCalls = krel::make_message([&] { ++incomingSignals; });
    agent->onPendingCalls = krel::make_message([&] { ++pendingSignals; });
    agent->onPendingTextMessages = krel::make_message([&] { ++textSignals; });
    Results results;
    agent->aboutToRegister(results.sink());
    answer("ABOUT-TO-REGISTER-OK", "",
           "<r><IncomingCalls><Call Serial=\"6\" Timestamp=\"600\" CallId=\"c6\"/></IncomingCalls></r>");
    ASSERT_EQ(agent->incomingCalls.size(), 1u);
    EXPECT_EQ(incomingSignals, 1);
    // Emptied so that the calls of the second answer are checked alone.
    agent->incomingCalls.clear();

    agent->aboutToRegister(results.sink());
    // Calls with a serial are compared by serial: 5 and 6 are not above 6, while 7 and 8 are.
    // Calls without one are compared by time: 550 is not above 600, 900 is. Call 8 passes but is
    // dropped because the pending list names it too.
    answer("ABOUT-TO-REGISTER-OK", "",
           "<r><IncomingCalls><Call Serial=\"5\" Timestamp=\"500\"/><Call Serial=\"6\" Timestamp=\"600\"/>"
           "<Call Serial=\"7\" Timestamp=\"700\" CallId=\"c7\"/><Call Serial=\"8\" Timestamp=\"800\"/>"
           "<Call Timestamp=\"550\"/><Call Timestamp=\"900\" CallId=\"t900\"/></IncomingCalls>"
           "<PendingCalls><Call Serial=\"8\" Timestamp=\"800\" CallId=\"p8\"/><Call Timestamp=\"950\"/>"
           "<Call Serial=\"2\"/></PendingCalls><PendingTextMessages Count=\"1\"/></r>");
    std::vector<std::string> ids;
    for (const auto& c : agent->incomingCalls)
        ids.push_back(str(c.callId.view()));
    EXPECT_EQ(ids, (std::vector<std::string>{"t900", "c7"})) << "8 is still pending; 550 is not newer";
    // Serial and time move forward separately. The serial reaches 8 although call 8 itself was
    // left out, and the time reaches 900 through the call that has no serial.
    EXPECT_EQ(str(agent->lastCallSerial().view()), "8");
    EXPECT_EQ(str(agent->lastCallTimestamp().view()), "900");
    std::vector<std::string> keys;
    for (const auto& p : agent->pendingCalls)
        keys.push_back(str(p.key.view()));
    // A pending call is keyed by its serial, or by its timestamp if it has none, and the list
    // comes out in key order. Age does not matter here: serial 2 stays although 6 was collected
    // before.
    EXPECT_EQ(keys, (std::vector<std::string>{"2", "8", "950"}));
    EXPECT_EQ(incomingSignals, 1) << "the slot was not refilled";
    EXPECT_EQ(pendingSignals, 1);
    EXPECT_EQ(textSignals, 1);

    // Pending calls are rebuilt from every answer.
    agent->aboutToRegister(results.sink());
    // An answer without a body lists no pending calls, so the earlier ones must disappear.
    answer("ABOUT-TO-REGISTER-OK");
    EXPECT_TRUE(agent->pendingCalls.empty());
}

// The relay not knowing the registration makes the agent post it again. A repeat within 15 seconds
// is held back unless the account's checksum has changed. The hand-over result does not wait for
// the repost.
TEST_F(PelsoAgentTest, UnknownRegistrationRepostsOncePerWindowUnlessTheAccountChanged) {
    makeAgent();
    bool lastPost = false;
    int postResults = 0;
    agent->onRegPostResult = [&](bool ok) {
        ++postResults;
        lastPost = ok;
    };
    Results results;
    const auto unknown = [&] {
        agent->aboutToRegister(results.sink());
        answer("ABOUT-TO-REGISTER-UNKNOWN");
    };
    unknown();
    EXPECT_EQ(registrars.started, 1);
    // Completes the registrar's attempt by hand. The agent's own report follows once the pump has
    // run.
    registrars.pending.back()(true);
    pump.run_until_idle();
    EXPECT_EQ(postResults, 1);
    EXPECT_TRUE(lastPost);
    // A third of the 15 second window.
    advance(5000);
    unknown();
    EXPECT_EQ(registrars.started, 1) << "within the window with an unchanged account";
    // The account went out with checksum C1 so far, so the next unknown answer finds it changed.
    registrars.checksum = "C2";
    unknown();
    EXPECT_EQ(registrars.started, 2) << "the account changed";
    // The second repost has to finish, since an attempt still in flight would block the third.
    registrars.pending.back()(true);
    advance(15001);
    unknown();
    EXPECT_EQ(registrars.started, 3) << "the window passed";
    for (const auto& r : results.list) {
        EXPECT_EQ(r.result, Agent::Success);
        EXPECT_EQ(r.pelsoState, Agent::PelsoNotRegistered);
        EXPECT_EQ(r.outcome.value(), Outcome::NothingToYield().value());
    }
    // Four unknown answers gave four results but three reposts: the held-back one reported just
    // like the others.
    EXPECT_EQ(results.list.size(), 4u);
}

// Both triggers are tried, an unknown registration and a Modified header, and neither may start a
// registrar. The counter is shared by the two modes, so it must still be 0 after the second.
TEST_F(PelsoAgentTest, NoRepostOutsidePushModes) {
    for (const char* icm : {"keepAwake", "off"}) {
        SCOPED_TRACE(icm);
        makeAgent(icm);
        Results results;
        agent->aboutToRegister(results.sink());
        answer("ABOUT-TO-REGISTER-UNKNOWN");
        agent->aboutToRegister(results.sink());
        answer("ABOUT-TO-REGISTER-OK", "Modified: 1\r\n");
        EXPECT_EQ(registrars.started, 0);
        EXPECT_EQ(results.list.size(), 2u);
    }
}

TEST_F(PelsoAgentTest, ModifiedRepostsOnlyForExactlyOneAndOnlyOneAtATime) {
    makeAgent();
    Results results;
    // The started column is a running total: only the exact value 1 triggers a repost, and the
    // last row adds nothing because the repost of the row before has not finished.
    const struct {
        const char* response;
        const char* modified;
        int started;
    } rows[] = {
        {"ABOUT-TO-REGISTER-OK", "Modified: 0\r\n", 0},
        {"ABOUT-TO-REGISTER-OK", "Modified: yes\r\n", 0},
        {"ABOUT-TO-REGISTER-RACE", "Modified: 1\r\n", 1},
        {"ABOUT-TO-REGISTER-OK", "Modified: 1\r\n", 1}, // one in flight already
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.modified);
        agent->aboutToRegister(results.sink());
        answer(row.response, row.modified);
        EXPECT_EQ(registrars.started, row.started);
    }
    // Finishing the first repost frees the slot for the next one.
    registrars.pending.back()(true);
    pump.run_until_idle();
    agent->reportLocallyRegistered(60, results.sink());
    // A REGISTERED answer can trigger a repost too. The clock has not moved since the first repost
    // and the account is unchanged, so the 15 second window does not hold back reposts asked for
    // by Modified.
    answer("REGISTERED-NACK", "Modified: 1\r\n");
    EXPECT_EQ(registrars.started, 2);
}

TEST_F(PelsoAgentTest, FailedRepostsTellTheOwnerAndARefusedCertificateWaitsForAnException) {
    makeAgent();
    std::vector<std::string> failures;
    // The handler is used up by a failure, so it is set again before the next one is expected.
    const auto arm = [&] {
        agent->onRegistrationFailure = krel::auto_ptr<Agent::TextMessage>(
            new Agent::TextMessage([&](const krel::string& text) { failures.push_back(str(text.view())); }));
    };
    arm();
    std::vector<bool> postResults;
    agent->onRegPostResult = [&](bool ok) { postResults.push_back(ok); };
    Results results;

    registrars.startFails = true;
    agent->aboutToRegister(results.sink());
    answer("ABOUT-TO-REGISTER-UNKNOWN");
    EXPECT_EQ(failures, std::vector<std::string>{Agent::registrationFailedToStart});
    // The hand-over reports its own result even though the repost could not start.
    EXPECT_EQ(results.list.size(), 1u);

    arm();
    registrars.startFails = false;
    registrars.certificateRefused = true;
    // Moves past the 15 second window, so that the next unknown answer may repost.
    advance(16000);
    agent->aboutToRegister(results.sink());
    answer("ABOUT-TO-REGISTER-UNKNOWN");
    ASSERT_EQ(registrars.started, 1);
    registrars.pending.back()(false);
    pump.run_until_idle();
    // One entry for two failures: a repost that cannot start is reported through
    // onRegistrationFailure alone, and only an attempt that ran reaches this callback.
    EXPECT_EQ(postResults, std::vector<bool>{false});
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[1], Agent::registrationUnsuccessful);

    // Checks fall at 1, 2 and 3 seconds after the refusal, which makes three by 3.5 seconds.
    advance(3500);
    EXPECT_EQ(registrars.checks, 3) << "checked once a second";
    EXPECT_EQ(registrars.started, 1);
    registrars.exceptionExists = true;
    // The fourth check, at 4 seconds, finds the exception and starts the repost. Checking stops
    // with it, so the count is still 4 after five more seconds.
    advance(1000);
    EXPECT_EQ(registrars.started, 2);
    advance(5000);
    EXPECT_EQ(registrars.started, 2) << "exactly one repost once the exception exists";
    EXPECT_EQ(registrars.checks, 4);
}

// ---- Push tests, acknowledgements and announcements

class PelsoAgentPushTest : public PelsoAgentTest {
protected:
    void SetUp() override {
        makeAgent();
        Rurezizer::Pelso::PushTokenData tokens;
        // Index 0 holds the incoming-call token and index 1 the other kind, as the header names in
        // the tests show.
        tokens.deviceTokens[0] = "tok-call";
        tokens.appIds[0] = "app-call";
        tokens.deviceTokens[1] = "tok-other";
        tokens.appIds[1] = "app-other";
        agent->setPushCredentials(tokens, "sign-me");
    }
    krel::callback<void(Agent::PelsoPushTestResult)> sink() {
        return [this](Agent::PelsoPushTestResult r) { pushResults.push_back(r); };
    }
    std::vector<Agent::PelsoPushTestResult> pushResults;
};

TEST_F(PelsoAgentPushTest, PushTestSendsTheKindsCredentialsAndEveryAnswerMapsToItsResult) {
    EXPECT_TRUE(agent->pushTest(30, sink(), 0));
    EXPECT_FALSE(agent->pushTest(30, sink(), 1)) << "one at a time";
    const Seen kind0 = last();
    EXPECT_EQ(kind0.name, "PUSH-TEST");
    EXPECT_EQ(kind0.header("Expires"), "30");
    EXPECT_EQ(kind0.header("Checksum"), "C1");
    EXPECT_EQ(kind0.header("Device-Token-Incoming-Call"), "tok-call");
    EXPECT_EQ(kind0.header("Device-Token-Other"), "<none>") << "only the asked kind";

    // An expiry of -1 means that the answer named none, which includes one that is not a number.
    // The Failure rows carry -1 as well.
    const struct {
        const char* response;
        const char* headers;
        std::int32_t result;
        std::int32_t expires;
    } rows[] = {
        {"PUSH-TEST-PENDING", "", Agent::Success, -1},
        {"PUSH-TEST-PENDING", "Expires: 30\r\n", Agent::Success, 30},
        {"PUSH-TEST-PENDING", "Expires: soon\r\n", Agent::Success, -1},
        {"PUSH-TEST-UNAUTHORIZED", "", Agent::Failure, -1},
        {"PUSH-TEST-STRANGE", "", Agent::Failure, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.response) + " " + row.headers);
        pushResults.clear();
        // The first row answers the test started above, which is still waiting. Each later row has
        // to start its own.
        if (!agent->pushTestPending()) {
            ASSERT_TRUE(agent->pushTest(60, sink(), Agent::pushKindAll));
        }
        answer(row.response, row.headers);
        ASSERT_EQ(pushResults.size(), 1u);
        EXPECT_EQ(pushResults[0].result, row.result);
        EXPECT_EQ(pushResults[0].expires, row.expires);
    }
    advance(1);
    EXPECT_TRUE(agent->pushTest(60, sink(), Agent::pushKindAll));
    // Asking for all kinds sends the second token as well, which the kind 0 request left out.
    EXPECT_EQ(last().header("Device-Token-Other"), "tok-other");
    advance(10500);
    EXPECT_EQ(pushResults.back().result, Agent::Timeout);
}

// Only the device token of kind 0 is set. All kinds together and kind 1 are refused for the
// missing token, and kind 7 does not exist. Kind 0 goes out although it has no app id.
TEST_F(PelsoAgentPushTest, PushTestNeedsTheKindsTokens) {
    Rurezizer::Pelso::PushTokenData tokens;
    tokens.deviceTokens[0] = "tok-call";
    agent->setPushCredentials(tokens, "");
    EXPECT_FALSE(agent->pushTest(30, sink(), Agent::pushKindAll));
    EXPECT_FALSE(agent->pushTest(30, sink(), 1));
    EXPECT_FALSE(agent->pushTest(30, sink(), 7));
    EXPECT_TRUE(script.written.empty());
    EXPECT_TRUE(agent->pushTest(30, sink(), 0));
    // Past the time-out, so the one sent test reports and the three refused ones would have shown
    // up beside it.
    advance(11000);
    EXPECT_EQ(pushResults.size(), 1u) << "only the sent test reports";
}

// An unknown answer does not fail the test at once: the test is saved, the account is posted again
// and the test then goes out under a new id. If a repost is not allowed yet, or fails, the saved
// test reports Failure.
TEST_F(PelsoAgentPushTest, UnknownPushTestRepostsThenSendsTheTestAgainOrFailsWithinTheWindow) {
    ASSERT_TRUE(agent->pushTest(30, sink(), 0));
    const std::string firstId = last().header("RequestId");
    answer("PUSH-TEST-UNKNOWN");
    EXPECT_EQ(registrars.started, 1);
    EXPECT_TRUE(pushResults.empty());
    EXPECT_FALSE(agent->pushTest(30, sink(), 0)) << "a saved test waits for the repost";
    registrars.pending.back()(true);
    pump.run_until_idle();
    ASSERT_EQ(script.written.size(), 2u);
    EXPECT_EQ(last().name, "PUSH-TEST");
    EXPECT_NE(last().header("RequestId"), firstId);
    // Second unknown answer with no time passed since the repost, so this one ends in Failure
    // instead of going round again.
    answer("PUSH-TEST-UNKNOWN");
    EXPECT_EQ(registrars.started, 1) << "within 15 s of the last repost";
    ASSERT_EQ(pushResults.size(), 1u);
    EXPECT_EQ(pushResults[0].result, Agent::Failure);

    // A repost that fails reports the failure to the test and to the owner.
    std::vector<std::string> failures;
    agent->onRegistrationFailure = krel::auto_ptr<Agent::TextMessage>(
        new Agent::TextMessage([&](const krel::string& text) { failures.push_back(str(text.view())); }));
    bool regPostResultCalled = false;
    agent->onRegPostResult = [&](bool) { regPostResultCalled = true; };
    advance(15001);
    agent->pushTest(30, sink(), 0);
    answer("PUSH-TEST-UNKNOWN");
    registrars.pending.back()(false);
    pump.run_until_idle();
    ASSERT_EQ(pushResults.size(), 2u);
    EXPECT_EQ(pushResults[1].result, Agent::Failure);
    EXPECT_EQ(failures, std::vector<std::string>{Agent::registrationUnsuccessful});
    EXPECT_FALSE(regPostResultCalled) << "push-test reposts are not the hand-over's";
    EXPECT_TRUE(agent->pushTest(30, sink(), 0)) << "nothing is left saved";
}

// A registrar that failed to start must not count as in flight, or it would block the later repost
// started by the Modified header.
TEST_F(PelsoAgentPushTest, APushTestRepostThatCannotStartFailsTheTestAndLeavesNoRegistrarBehind) {
    registrars.startFails = true;
    agent->pushTest(30, sink(), 0);
    answer("PUSH-TEST-UNKNOWN");
    ASSERT_EQ(pushResults.size(), 1u);
    EXPECT_EQ(pushResults[0].result, Agent::Failure);
    registrars.startFails = false;
    Results results;
    agent->aboutToRegister(results.sink());
    answer("ABOUT-TO-REGISTER-OK", "Modified: 1\r\n");
    EXPECT_EQ(registrars.started, 1) << "a later Modified header still reposts";
}

TEST_F(PelsoAgentPushTest, CancelledPushTestReportsOnlyWhenAsked) {
    agent->pushTest(30, sink(), 0);
    EXPECT_TRUE(agent->cancelPushTest(true));
    // The first call already took the test out, so there is nothing left to cancel and no second
    // report is posted.
    EXPECT_FALSE(agent->cancelPushTest(true));
    pump.run_until_idle();
    ASSERT_EQ(pushResults.size(), 1u);
    EXPECT_EQ(pushResults[0].result, Agent::Cancelled);
    agent->pushTest(30, sink(), 0);
    // The general cancellation covers push tests as well as the registration requests.
    agent->cancelPendingRequests(false);
    advance(11000);
    EXPECT_EQ(pushResults.size(), 1u);
}

TEST_F(PelsoAgentPushTest, PushReportCompletesWithItsAnsweredStatus) {
    using Info = Rurezizer::PushNotificationProcessor::PushNotificationCompletionInfo;
    // A refusal by the relay is still an answer, so NACK completes as Answered. An unrecognised
    // name counts the same as silence.
    const struct {
        const char* response; // null: no answer
        std::int32_t status;
    } rows[] = {
        {"PUSH-TEST-OK-ACK", Info::Answered},
        {"PUSH-TEST-OK-NACK", Info::Answered},
        {"PUSH-TEST-OK-ODD", Info::NotAnswered},
        {nullptr, Info::NotAnswered},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.response ? row.response : "time-out");
        std::vector<std::int32_t> statuses;
        // The handle is kept for the whole row because releasing it would drop the callback.
        auto handle = agent->reportPushTest("push-7", [&](Agent& a, const Info& info) {
            EXPECT_EQ(&a, agent.get());
            statuses.push_back(info.status);
        });
        ASSERT_TRUE(handle);
        EXPECT_EQ(last().name, "PUSH-TEST-OK");
        EXPECT_EQ(last().header("PushId"), "push-7");
        // Refused with an empty handle. If its callback ever ran, the -1 would show up in the
        // statuses below.
        EXPECT_FALSE(agent->reportPushTest("push-8", [&](Agent&, const Info&) { statuses.push_back(-1); }))
            << "one report at a time";
        if (row.response != nullptr)
            answer(row.response);
        else
            advance(10500);
        EXPECT_EQ(statuses, std::vector<std::int32_t>{row.status});
    }
}

TEST_F(PelsoAgentPushTest, ReleasedOrCancelledReportHandlesNeverCallBack) {
    using Info = Rurezizer::PushNotificationProcessor::PushNotificationCompletionInfo;
    int calls = 0;
    auto handle = agent->reportPushTest("p1", [&](Agent&, const Info&) { ++calls; });
    handle.reset();
    answer("PUSH-TEST-OK-ACK");
    EXPECT_EQ(calls, 0) << "released: the request went on, the callback is gone";
    // The returned handle is a temporary and is released as soon as this check ends, so p2 goes on
    // without a callback and holds the slot.
    EXPECT_TRUE(agent->reportPushTest("p2", [&](Agent&, const Info&) { ++calls; })) << "the slot is free";

    // Lets p2 time out, which frees the slot for p3.
    advance(10500);
    handle = agent->reportPushTest("p3", [&](Agent&, const Info&) { ++calls; });
    const std::size_t written = script.written.size();
    // The mark turns the release that follows into a cancellation. A plain release, as for p1,
    // lets the request run on.
    handle->markForCancellation();
    handle.reset();
    advance(11000);
    EXPECT_EQ(script.written.size(), written) << "the cancelled request is not sent again";
    auto kept = agent->reportPushTest("p4", [&](Agent&, const Info&) { ++calls; });
    ASSERT_TRUE(kept);
    answer("PUSH-TEST-OK-ACK");
    EXPECT_EQ(calls, 1);

    // A handle that outlives its agent touches nothing when it is cancelled.
    auto late = agent->reportPushTest("p5", [&](Agent&, const Info&) { ++calls; });
    ASSERT_TRUE(late);
    // From here the handle refers to an agent that no longer exists, so neither marking nor
    // releasing it may reach back into it.
    agent.reset();
    late->markForCancellation();
    late.reset();
    advance(11000);
    EXPECT_EQ(calls, 1);
}

// Announcements have no limit of one at a time, and each has its own time-out. With call-a sent at
// 0 and the others at 1000 ms, the answer removes call-c, the newest; call-a expires at 10500 and
// call-b at 11500.
TEST_F(PelsoAgentPushTest, EachAnnouncedCallKeepsItsOwnRequest) {
    EXPECT_TRUE(agent->aboutToWantIncomingCall("call-a"));
    const std::string first = last().header("RequestId");
    EXPECT_EQ(last().name, "ABOUT-TO-WANT-INCOMING-CALL");
    EXPECT_EQ(last().header("Call-Id"), "call-a");
    EXPECT_EQ(last().header("Authorization"), "<none>");
    advance(1000);
    EXPECT_TRUE(agent->aboutToWantIncomingCall("call-b"));
    EXPECT_TRUE(agent->aboutToWantIncomingCall("call-c"));
    EXPECT_EQ(agent->wantIncomingCallRequestCount(), 3);
    answer("ABOUT-TO-WANT-INCOMING-CALL-OK");
    EXPECT_EQ(agent->wantIncomingCallRequestCount(), 2);
    advance(9500);
    EXPECT_EQ(agent->wantIncomingCallRequestCount(), 1) << "the first timed out alone";
    advance(1000);
    EXPECT_EQ(agent->wantIncomingCallRequestCount(), 0);
}

TEST(PelsoAgentTexts, ResultStateAndOutcomeTexts) {
    EXPECT_EQ(str(Agent::resultText(Agent::Success).view()), "Success");
    EXPECT_EQ(str(Agent::resultText(Agent::Timeout).view()), "Timeout");
    // Cancelled has the value 3 and no text of its own, so it prints like an unknown number.
    EXPECT_EQ(str(Agent::resultText(Agent::Cancelled).view()), "!!UNKNOWN:3");
    EXPECT_EQ(str(Agent::pelsoStateText(Agent::PelsoNotRegistered).view()), "PelsoNotRegistered");
    EXPECT_EQ(str(Agent::pelsoStateText(7).view()), "!!UNKNOWN:7");
    EXPECT_EQ(str(Outcome::Yielded().to_string()), "PELSO yielded registration responsibility to the app");
    // An outcome can be built from a number outside the known values; it is the conversion to text
    // that throws.
    EXPECT_THROW(Outcome(9).to_string(), krel::string_enum::invalid_string_enum_value_exception);
}

// The owner may start the next request of the same kind from inside a result callback (more missed calls
// wait at the relay, so the registration is reported again at once): the callback that is running is not
// the one the new request replaces, so it finishes with its own state intact.
TEST_F(PelsoAgentTest, AResultCallbackMayStartTheNextRequestOfItsKind) {
    for (const char* response : {"ABOUT-TO-REGISTER-OK", "REGISTERED-ACK"}) {
        SCOPED_TRACE(response);
        makeAgent();
        const bool registered = std::string(response) == "REGISTERED-ACK";
        Results next;
        std::vector<std::string> seenTags;
        // Large enough to live outside the callback, so a callback destroyed while it runs shows.
        const std::string tag(64, 'x');
        // The tag is captured by copy and so belongs to the callback. The agent has to take the
        // callback out of its slot before calling it, or the new request stored there would
        // destroy the tag while it is still needed.
        const auto again = [&, tag](Agent::PelsoRegResult) {
            if (registered)
                EXPECT_TRUE(agent->reportLocallyRegistered(60, next.sink()));
            else
                EXPECT_TRUE(agent->aboutToRegister(next.sink()));
            // Read after the new request was started, which is when a replaced callback would
            // already be gone.
            seenTags.push_back(tag);
        };
        if (registered)
            agent->reportLocallyRegistered(60, again);
        else
            agent->aboutToRegister(again);
        answer(response);
        EXPECT_EQ(seenTags, std::vector<std::string>{tag});
        // The newest datagram is now the request started inside the callback, so this answer goes
        // to next and the first callback does not run again.
        answer(response);
        EXPECT_EQ(next.list.size(), 1u);
        EXPECT_EQ(seenTags.size(), 1u);
        agent.reset();
    }
}

} // namespace
