// Background registration windows on the fake clock: when requests end, with which answer, and
// what releasing a handle or a registered agent changes.

#include "registrator_agents_test_support.h"

namespace {

using agents_test::Fixture;
using agents_test::TestAgent;
using Registrator::State::Type;

struct Background : Fixture {
    Background() {
        store("<account id=\"a\"><username>alice</username><host>sip.example.org</host></account>");
        agents->updateAllAccounts();
    }
    krel::handle2 request(std::int32_t stay, std::int32_t wait, const std::string& name, const char* id = "a") {
        return Registrator::AgentsTestAccess::background(*agents).requestBackgroundRegistration(
            krel::string_ref(id), stay, wait,
            [this, name](bool registered) { heard.push_back(name + (registered ? ":true" : ":false")); });
    }
    void report(Type state) {
        TestAgent* a = agent("a");
        a->state = state;
        Registrator::AgentsTestAccess::background(*agents).onBackgroundRegistrationStateChanged(*a, state);
    }
    // Moves the clocks on and runs what became due.
    void pass(std::int64_t ms) {
        clock->advance_ms(ms);
        pump->run_until_idle();
    }
    bool open() {
        return Registrator::AgentsTestAccess::background(*agents).isBackgroundRegistrationOpen(
            krel::string_ref("a"));
    }

    std::vector<std::string> heard;
};

TEST(RegistratorAgentsBackground, ARegisteredWindowEndsWithTrueOnceTheAgentUnregistersAfterIt) {
    Background f;
    f.agent("a")->state = Type::Registered;
    krel::handle2 h = f.request(30, 10, "r");
    // Registered at once: open for the longer of both spans.
    f.pass(20000);
    EXPECT_TRUE(f.open());
    f.report(Type::NotRegistered); // inside the window: nothing ends
    EXPECT_TRUE(f.heard.empty());
    f.pass(10001);
    EXPECT_FALSE(f.open());
    EXPECT_TRUE(f.heard.empty());
    f.report(Type::NotRegistered);
    EXPECT_EQ(f.heard, (std::vector<std::string>{"r:true"}));
    // The record is gone: a new request opens a new window with its own spans.
    krel::handle2 again = f.request(5, 5, "s");
    EXPECT_TRUE(f.open());
}

TEST(RegistratorAgentsBackground, AnEarlierRequestKeepsItsDeadlineAndEndsFalseWithoutRegistration) {
    Background f;
    krel::handle2 first = f.request(60, 10, "first");
    f.pass(4000);
    krel::handle2 second = f.request(60, 10, "second");
    // The first was promised the window as it stood (10 s); the second moves it to 14 s.
    f.pass(6000);
    EXPECT_EQ(f.heard, (std::vector<std::string>{"first:false"}));
    EXPECT_TRUE(f.open());
    f.pass(4000);
    EXPECT_FALSE(f.open());
    // Never registered: the window's end completes the last request as well.
    EXPECT_EQ(f.heard, (std::vector<std::string>{"first:false", "second:false"}));
}

TEST(RegistratorAgentsBackground, ALoneRequestWhoseAccountNeverRegistersEndsFalseAtTheWindowsEnd) {
    for (const char* account : {"a", "nobody"}) {
        SCOPED_TRACE(account);
        Background f;
        krel::handle2 h = f.request(60, 10, "r", account);
        EXPECT_TRUE(Registrator::AgentsTestAccess::background(*f.agents).isBackgroundRegistrationOpen(
            krel::string_ref(account)));
        f.pass(9999);
        EXPECT_TRUE(f.heard.empty());
        f.pass(1);
        EXPECT_FALSE(Registrator::AgentsTestAccess::background(*f.agents).isBackgroundRegistrationOpen(
            krel::string_ref(account)));
        EXPECT_EQ(f.heard, (std::vector<std::string>{"r:false"}));
        // Completed once: the handle's release and later turns say nothing more.
        h.reset();
        f.pass(60000);
        EXPECT_EQ(f.heard.size(), 1u);
    }
}

TEST(RegistratorAgentsBackground, RegisteringExtendsTheWindowAndEndsEveryEarlierRequestTogether) {
    Background f;
    krel::handle2 first = f.request(30, 10, "first");
    f.pass(2000);
    krel::handle2 second = f.request(30, 10, "second");
    f.pass(1000);
    f.report(Type::Registered); // at 3 s: every request now ends at 33 s
    f.pass(20000);
    EXPECT_TRUE(f.heard.empty());
    EXPECT_TRUE(f.open());
    f.pass(10000);
    EXPECT_EQ(f.heard, (std::vector<std::string>{"first:true", "second:true"}));
}

TEST(RegistratorAgentsBackground, TheAccountsOwnSpanReplacesTheCallersWhenTheRecordIsMade) {
    Background f;
    f.store("<account id=\"a\"><username>alice</username><host>sip.example.org</host>"
            "<secondsToBeRegistered>100</secondsToBeRegistered></account>");
    f.agents->updateAllAccounts();
    f.agent("a")->state = Type::Registered;
    krel::handle2 h = f.request(5, 5, "r");
    f.pass(99000);
    EXPECT_TRUE(f.open());
    f.pass(1001);
    EXPECT_FALSE(f.open());
}

TEST(RegistratorAgentsBackground, AReleasedRequestIsNeverCompleted) {
    Background f;
    krel::handle2 first = f.request(60, 10, "first");
    f.pass(1000);
    krel::handle2 second = f.request(60, 10, "second");
    first.reset();
    f.pass(10000);
    // The first's entry went with its handle: only the second ends, at the window's end.
    EXPECT_EQ(f.heard, (std::vector<std::string>{"second:false"}));
    // A handle outliving its collection releases quietly.
    krel::handle2 late = f.request(60, 10, "late");
    f.agents.reset();
    late.reset();
    EXPECT_EQ(f.heard.size(), 1u);
}

} // namespace

namespace {

TEST(RegistratorAgentsBackground, AFailingReconciliationAtTheWindowsEndStillEndsTheRequests) {
    Background f;
    krel::handle2 h = f.request(60, 10, "r");
    // The next reconciliation replaces the agent, and no agent can be made then.
    f.store("<account id=\"a\"><username>alice</username><host>sip.example.org</host><selector>new</selector></account>");
    f.agents->setSipAgentMaker(
        [](Registrator::Agents&, const Registrator::Account&) -> std::unique_ptr<Registrator::AgentBase> {
            krel::raise(krel::runtime_exception("no user agent"), KREL_LOCATION);
        });
    f.pass(10000);
    EXPECT_EQ(f.heard, (std::vector<std::string>{"r:false"}));
    EXPECT_EQ(f.filed(), "");
}

} // namespace
