// The relay client over real UDP against a python3 fake relay on 127.0.0.1 (started and stopped by the
// test): every answer of the hand-over as the owner sees it, digest credentials checked by the relay
// itself, the relay that keeps challenging, call collection with the collected point reported back,
// reposts on an unknown registration and on "Modified", push tests and acknowledgements, and the
// unanswered request on the fake clock.
#include "shared/Pelso/PelsoAgent.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_time.h"
#include "no_interfaces_test_support.h"
#include "pelso_agent_test_support.h"
#include "pelso_fake_relay_test_support.h"
#include "preference_keys_test_support.h"
#include "python_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "wait_test_support.h"

namespace {

using Rurezizer::Pelso::Agent;
using Outcome = Agent::AboutToRegisterOutcome;

std::string str(krel::string_ref s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }

// Answers each request by the plan file, read anew for every datagram: {"NAME": {"answers": [...]}}
// answers the n-th request of that name with the n-th entry (the last one repeated); a name without a
// rule is never answered. A rule with "auth" answers only requests whose Digest "Authorization" it
// verifies itself (user, password, the selector as URI, the request name as method), else
// NAME-UNAUTHORIZED with a new nonce; with "always" it challenges every copy, marking the later
// challenges stale. Every datagram received is logged in hexadecimal, one per line.
const char* const relayScript = R"PY(
import hashlib, json, re
plan_file = sys.argv[3]
used = {}
nonces = 0

def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()

def digest_params(value):
    out = {}
    for key, val in re.findall(r'(\w+)=("(?:[^"\\]|\\.)*"|[^,]*)', value[len("Digest "):]):
        val = val.strip()
        if val.startswith('"'):
            val = re.sub(r'\\(.)', r'\1', val[1:-1])
        out[key] = val
    return out

def verified(name, headers, rule):
    value = headers.get("Authorization", "")
    if not value.startswith("Digest ") or rule.get("always"):
        return False
    p = digest_params(value)
    try:
        ha1 = md5(p["username"] + ":" + p["realm"] + ":" + rule["password"])
        ha2 = md5(name + ":" + p["uri"])
        want = md5(":".join([ha1, p["nonce"], p["nc"], p["cnonce"], p["qop"], ha2]))
    except KeyError:
        return False
    return p["response"] == want and p["username"] == rule["user"] and p["uri"] == headers.get("Selector")

while True:
    peer, name, headers = receive()
    rid = headers.get("RequestId", "")
    with open(plan_file) as f:
        rule = json.load(f).get(name)
    if rule is None:
        continue
    if rule.get("auth") and not verified(name, headers, rule):
        nonces += 1
        stale = ", stale=true" if nonces > 1 else ""
        s.sendto((name + "-UNAUTHORIZED\r\nRequestId: " + rid + "\r\nAuthenticate: Digest realm=\"relay\", nonce=\"n"
                  + str(nonces) + "\", qop=\"auth\"" + stale + "\r\n\r\n").encode(), peer)
        continue
    n = used.get(name, 0)
    used[name] = n + 1
    answer = rule["answers"][min(n, len(rule["answers"]) - 1)]
    out = answer["name"] + "\r\nRequestId: " + rid + "\r\n"
    for key, value in answer.get("headers", []):
        out += key + ": " + value + "\r\n"
    s.sendto((out + "\r\n" + answer.get("body", "")).encode("latin-1"), peer)
)PY";

using pelso_test::FakeRelay;

using pelso_test::firstLine;
using pelso_test::headerOf;

class PelsoAgentRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!krel::test::have_python3())
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(folder.valid());
        keys.instSalt.setStringValue("salt");
        relay = std::make_unique<FakeRelay>(folder, relayScript, FakeRelay::Plan::FromFile);
        port = relay->port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        agent.reset();
        communicator.reset();
        relay.reset();
    }

    // After the pump (and the fake clock) exist. The account's relay host is the fake, so the agent
    // builds its own link over the process's sockets.
    void start(const std::string& icm = "push") {
        pump.emplace();
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
        communicator = std::make_unique<krel::network::communicator2>(std::move(env));
        const std::string text = "<account id=\"acc1\"><selector>sel-9</selector><icm>" + icm +
                                 "</icm><username>alice</username><password>secret</password>"
                                 "<usernameForPelso>relay-alice</usernameForPelso>"
                                 "<passwordForPelso>relay-pw</passwordForPelso><pelsoHost>127.0.0.1:" +
                                 std::to_string(port) + "</pelsoHost></account>";
        krel::xml::tree doc;
        ASSERT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text)));
        agent = std::make_unique<Agent>(*communicator, Registrator::Account(doc, keys), Rurezizer::Network::Type::Wifi,
                                        std::make_unique<pelso_test::ScriptedAccess>(registrars));
        ASSERT_EQ(agent->link()->state() == Rurezizer::UdpClient::LinkBase::State::Connecting ||
                      agent->link()->state() == Rurezizer::UdpClient::LinkBase::State::Up,
                  true);
        ASSERT_TRUE(pump->run_until(
            [&] { return agent->link()->state() == Rurezizer::UdpClient::LinkBase::State::Up; }, 10000));
    }

    // One hand-over request and its result.
    Agent::PelsoRegResult aboutToRegister() {
        pelso_test::Results results;
        EXPECT_TRUE(agent->aboutToRegister(results.sink()));
        EXPECT_TRUE(pump->run_until([&] { return !results.list.empty(); }, 10000));
        return results.list.empty() ? Agent::PelsoRegResult{} : results.list[0];
    }
    Agent::PelsoRegResult registered(std::int32_t expires) {
        pelso_test::Results results;
        EXPECT_TRUE(agent->reportLocallyRegistered(expires, results.sink()));
        EXPECT_TRUE(pump->run_until([&] { return !results.list.empty(); }, 10000));
        return results.list.empty() ? Agent::PelsoRegResult{} : results.list[0];
    }

    krel_test::temp_folder folder;
    std::unique_ptr<FakeRelay> relay;
    std::uint16_t port = 0;
    std::optional<krel::time::fake_clock> clock; // before the pump when a test uses it
    std::optional<krel::message_pump> pump;
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    pelso_test::Registrars registrars;
    std::unique_ptr<krel::network::communicator2> communicator;
    std::unique_ptr<Agent> agent;
};

TEST_F(PelsoAgentRelayTest, EveryHandOverAnswerReachesTheOwnerAsItsResult) {
    start();
    const struct {
        const char* request;
        const char* answer;
        std::int32_t result;
        std::int32_t state;
        Outcome outcome;
    } rows[] = {
        {"ABOUT-TO-REGISTER", "ABOUT-TO-REGISTER-OK", Agent::Success, Agent::PelsoNotRegistered, Outcome::Yielded()},
        {"ABOUT-TO-REGISTER", "ABOUT-TO-REGISTER-RACE", Agent::Success, Agent::PelsoPossiblyRegistered,
         Outcome::Uncertain()},
        {"ABOUT-TO-REGISTER", "ABOUT-TO-REGISTER-UNKNOWN", Agent::Success, Agent::PelsoNotRegistered,
         Outcome::NothingToYield()},
        {"ABOUT-TO-REGISTER", "ABOUT-TO-REGISTER-UNAUTHORIZED", Agent::Failure, Agent::PelsoNotRegistered,
         Outcome::Uncertain()},
        {"ABOUT-TO-REGISTER", "SOMETHING-ELSE", Agent::Failure, Agent::PelsoPossiblyRegistered, Outcome::Uncertain()},
        {"REGISTERED", "REGISTERED-ACK", Agent::Success, Agent::PelsoNotRegistered, Outcome::NotAboutResult()},
        {"REGISTERED", "REGISTERED-NACK", Agent::Success, Agent::PelsoPossiblyRegistered, Outcome::NotAboutResult()},
        {"REGISTERED", "REGISTERED-UNAUTHORIZED", Agent::Failure, Agent::PelsoNotRegistered,
         Outcome::NotAboutResult()},
        {"REGISTERED", "SOMETHING-ELSE", Agent::Failure, Agent::PelsoPossiblyRegistered, Outcome::NotAboutResult()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        relay->plan(std::string("{\"") + row.request + "\": {\"answers\": [{\"name\": \"" + row.answer + "\"}]}}");
        const Agent::PelsoRegResult r =
            std::string(row.request) == "REGISTERED" ? registered(120) : aboutToRegister();
        EXPECT_EQ(r.result, row.result);
        EXPECT_EQ(r.pelsoState, row.state);
        EXPECT_EQ(r.outcome.value(), row.outcome.value());
    }
    const std::vector<std::string> seen = relay->datagrams();
    ASSERT_EQ(seen.size(), std::size(rows)) << "one datagram per request: no challenge was offered";
    EXPECT_EQ(headerOf(seen[0], "Selector"), "sel-9");
    EXPECT_EQ(headerOf(seen[0], "Method"), "tunnel");
    EXPECT_EQ(headerOf(seen[0], "Platform"), "Linux");
    EXPECT_EQ(headerOf(seen[0], "Expires"), "60");
    EXPECT_EQ(headerOf(seen.back(), "Expires"), "120");
}

TEST_F(PelsoAgentRelayTest, TheRelayVerifiesTheAnsweredChallengeAndARelayThatKeepsChallengingGetsOneAnswer) {
    start();
    relay->plan(R"({"ABOUT-TO-REGISTER": {"auth": true, "user": "relay-alice", "password": "relay-pw",
                    "answers": [{"name": "ABOUT-TO-REGISTER-OK"}]},
                  "REGISTERED": {"auth": true, "always": true, "user": "relay-alice", "password": "relay-pw",
                    "answers": [{"name": "REGISTERED-ACK"}]}})");
    const Agent::PelsoRegResult ok = aboutToRegister();
    EXPECT_EQ(ok.result, Agent::Success) << "the fake relay accepted the digest";
    EXPECT_EQ(ok.outcome.value(), Outcome::Yielded().value());
    std::vector<std::string> seen = relay->datagrams();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(headerOf(seen[0], "RequestId"), headerOf(seen[1], "RequestId"));
    EXPECT_EQ(headerOf(seen[0], "Authorization"), "<none>");

    const Agent::PelsoRegResult refused = registered(60);
    EXPECT_EQ(refused.result, Agent::Failure);
    EXPECT_EQ(refused.pelsoState, Agent::PelsoNotRegistered);
    // A further re-send would have left before the next request does: the link keeps the order.
    aboutToRegister();
    seen = relay->datagrams();
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(firstLine(seen[4]), "ABOUT-TO-REGISTER") << "the first REGISTERED and its one re-send, then no more";
    EXPECT_EQ(firstLine(seen[2]), "REGISTERED");
    EXPECT_NE(headerOf(seen[2], "Authorization"), "<none>") << "signed with the challenge taken before";
    EXPECT_NE(headerOf(seen[3], "Authorization"), headerOf(seen[2], "Authorization"));
}

TEST_F(PelsoAgentRelayTest, CollectedCallsAreHandedOverAndTheNextReportNamesTheLast) {
    start();
    int incomingSignals = 0, pendingSignals = 0;
    agent->onIncomingCalls = krel::make_message([&] { ++incomingSignals; });
    agent->onPendingCalls = krel::make_message([&] { ++pendingSignals; });
    relay->plan(R"({"ABOUT-TO-REGISTER": {"answers": [{"name": "ABOUT-TO-REGISTER-OK",
        "headers": [["Timestamp", "1700000000"]],
        "body": "<Response><IncomingCalls><Call Serial=\"7\" Timestamp=\"1699999990\" UserName=\"bob\" Domain=\"example.org\" DomainPort=\"5070\" MissedReason=\"RejectedByDnd\" CallId=\"c7\"/><Call Serial=\"3\" Timestamp=\"1699999980\" UserName=\"carol\" CallId=\"c3\"/><Call Serial=\"9\" Timestamp=\"1699999995\" CallId=\"c9\"/></IncomingCalls><PendingCalls><Call Serial=\"9\" Timestamp=\"1699999995\" CallId=\"c9\"/></PendingCalls></Response>"}]},
        "REGISTERED": {"answers": [{"name": "REGISTERED-ACK"}]}})");
    const Agent::PelsoRegResult r = aboutToRegister();
    EXPECT_EQ(r.incomingCallCount, 3);
    EXPECT_EQ(r.pendingCallCount, 1);
    pump->run_until_idle();
    ASSERT_EQ(agent->incomingCalls.size(), 2);
    EXPECT_EQ(str(agent->incomingCalls[0].callId.view()), "c3");
    EXPECT_EQ(str(agent->incomingCalls[1].callId.view()), "c7");
    EXPECT_EQ(str(agent->incomingCalls[1].domain.view()), "example.org:5070");
    EXPECT_EQ(agent->incomingCalls[1].kind, Rurezizer::Pelso::CallInfo::RejectedByDnd);
    ASSERT_EQ(agent->pendingCalls.size(), 1);
    EXPECT_EQ(str(agent->pendingCalls[0].call.callId.view()), "c9");
    EXPECT_EQ(incomingSignals, 1);
    EXPECT_EQ(pendingSignals, 1);
    const std::int64_t offset = agent->clockOffset();
    EXPECT_EQ(agent->toLocalTime(1699999990), 1699999990 + offset);

    registered(60);
    const std::vector<std::string> seen = relay->datagrams();
    EXPECT_EQ(headerOf(seen.back(), "Got-Calls-Up-To-Serial"), "9");
    EXPECT_EQ(headerOf(seen.back(), "Got-Calls-Up-To"), "1699999995");
}

TEST_F(PelsoAgentRelayTest, UnknownRegistrationAndModifiedDataRepost) {
    start();
    relay->plan(R"({"ABOUT-TO-REGISTER": {"answers": [{"name": "ABOUT-TO-REGISTER-UNKNOWN"},
        {"name": "ABOUT-TO-REGISTER-UNKNOWN"}, {"name": "ABOUT-TO-REGISTER-OK", "headers": [["Modified", "1"]]}]},
        "REGISTERED": {"answers": [{"name": "REGISTERED-NACK", "headers": [["Modified", "1"]]}]}})");
    std::vector<bool> postResults;
    agent->onRegPostResult = [&](bool ok) { postResults.push_back(ok); };
    EXPECT_EQ(aboutToRegister().outcome.value(), Outcome::NothingToYield().value());
    ASSERT_EQ(registrars.started, 1);
    registrars.pending.back()(true);
    EXPECT_EQ(aboutToRegister().outcome.value(), Outcome::NothingToYield().value());
    EXPECT_EQ(registrars.started, 1) << "within the window, same document";
    EXPECT_EQ(aboutToRegister().outcome.value(), Outcome::Yielded().value());
    EXPECT_EQ(registrars.started, 2) << "the relay says its copy changed";
    EXPECT_EQ(registered(60).pelsoState, Agent::PelsoPossiblyRegistered);
    EXPECT_EQ(registrars.started, 2) << "a repost is in flight already";
    registrars.pending.back()(false);
    EXPECT_EQ(postResults, (std::vector<bool>{true, false}));
    const std::vector<std::string> seen = relay->datagrams();
    EXPECT_EQ(headerOf(seen[0], "Checksum"), "C1");
}

TEST_F(PelsoAgentRelayTest, PushTestsAcknowledgementsAndAnnouncementsOverTheRelay) {
    start();
    Rurezizer::Pelso::PushTokenData tokens;
    tokens.deviceTokens[0] = "tok-call";
    tokens.appIds[0] = "app";
    tokens.deviceTokens[1] = "tok-other";
    tokens.appIds[1] = "app";
    agent->setPushCredentials(tokens, "sign");
    relay->plan(R"({"PUSH-TEST": {"answers": [{"name": "PUSH-TEST-PENDING", "headers": [["Expires", "45"]]},
        {"name": "PUSH-TEST-UNKNOWN"}, {"name": "PUSH-TEST-PENDING"}]},
        "PUSH-TEST-OK": {"answers": [{"name": "PUSH-TEST-OK-NACK"}]},
        "ABOUT-TO-WANT-INCOMING-CALL": {"answers": [{"name": "ABOUT-TO-WANT-INCOMING-CALL-OK"}]}})");
    std::vector<Agent::PelsoPushTestResult> tests;
    const auto sink = [&](Agent::PelsoPushTestResult r) { tests.push_back(r); };

    ASSERT_TRUE(agent->pushTest(30, sink, Agent::pushKindAll));
    ASSERT_TRUE(pump->run_until([&] { return tests.size() == 1; }, 10000));
    EXPECT_EQ(tests[0].result, Agent::Success);
    EXPECT_EQ(tests[0].expires, 45);

    // The relay does not know the account: the repost runs, then the same test goes again.
    ASSERT_TRUE(agent->pushTest(30, sink, 0));
    ASSERT_TRUE(pump->run_until([&] { return registrars.started == 1; }, 10000));
    EXPECT_EQ(tests.size(), 1u);
    registrars.pending.back()(true);
    ASSERT_TRUE(pump->run_until([&] { return tests.size() == 2; }, 10000));
    EXPECT_EQ(tests[1].result, Agent::Success);
    EXPECT_EQ(tests[1].expires, -1);

    using Info = Rurezizer::PushNotificationProcessor::PushNotificationCompletionInfo;
    std::vector<std::int32_t> statuses;
    auto handle = agent->reportPushTest("push-1", [&](Agent&, const Info& info) { statuses.push_back(info.status); });
    ASSERT_TRUE(pump->run_until([&] { return !statuses.empty(); }, 10000));
    EXPECT_EQ(statuses, std::vector<std::int32_t>{Info::Answered});

    agent->aboutToWantIncomingCall("call-1");
    agent->aboutToWantIncomingCall("call-2");
    ASSERT_TRUE(pump->run_until([&] { return agent->wantIncomingCallRequestCount() == 0; }, 10000));

    const std::vector<std::string> seen = relay->datagrams();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(headerOf(seen[0], "Device-Token-Other"), "tok-other");
    EXPECT_EQ(headerOf(seen[1], "Device-Token-Incoming-Call"), "tok-call");
    EXPECT_EQ(headerOf(seen[1], "Device-Token-Other"), "<none>") << "the kind-0 test names only its token";
    EXPECT_EQ(firstLine(seen[2]), "PUSH-TEST");
    EXPECT_NE(headerOf(seen[2], "RequestId"), headerOf(seen[1], "RequestId")) << "sent again as a new request";
    EXPECT_EQ(headerOf(seen[2], "Device-Token-Other"), "<none>");
    EXPECT_EQ(headerOf(seen[3], "PushId"), "push-1");
    EXPECT_EQ(headerOf(seen[4], "Call-Id"), "call-1");
    EXPECT_EQ(headerOf(seen[5], "Call-Id"), "call-2");
}

TEST_F(PelsoAgentRelayTest, AnUnansweredRequestTimesOutAt10500MsAfterSixCopies) {
    clock.emplace();
    start();
    pelso_test::Results results;
    ASSERT_TRUE(agent->aboutToRegister(results.sink()));
    for (std::int64_t ms = 0; ms < 10499; ++ms) {
        clock->advance_ms(1);
        pump->run_until_idle();
    }
    EXPECT_TRUE(krel_test::wait_until([&] { return relay->datagrams().size() == 6u; }));
    EXPECT_TRUE(results.list.empty());
    clock->advance_ms(1);
    pump->run_until_idle();
    ASSERT_EQ(results.list.size(), 1u);
    EXPECT_EQ(results.list[0].result, Agent::Timeout);
    EXPECT_EQ(results.list[0].pelsoState, Agent::PelsoNotRegistered);
    EXPECT_EQ(results.list[0].outcome.value(), Outcome::Uncertain().value());
    EXPECT_EQ(relay->datagrams().size(), 6u);
}

} // namespace
