// The collection's balance operations with agents that carry a balance feature: balance notices
// reach the outward slot, checks run when the collection activates, after a call and on a delay, and
// a scheduled check dies with the collection.

#include <gtest/gtest.h>

#include "registrator_agents_test_support.h"
#include "shared/Balance/BalanceChecker.h"
#include "shared/Registrator/RegistratorAgentWithBalance.h"

namespace {

using namespace agents_test;

// Answers inside check() itself, before it returns, so a test can read the new balance straight
// after the call that caused it. The running count is the balance: the third check answers "3", so
// no two answers are equal.
struct Counting final : Balance::Checker {
    explicit Counting(int* checks) : checks(checks) {}
    void check(Result result) override {
        ++*checks;
        Balance::Record r;
        r.valid = true;
        r.balance = static_cast<float>(*checks);
        r.balanceString = krel::string(std::to_string(*checks));
        result(krel::string("a"), r);
    }
    // Not owned: the count lives in the fixture and goes on across checkers.
    int* checks;
};

class BalanceTestAgent final : public TestAgent {
public:
    using TestAgent::TestAgent;
    void refresh() override {
        TestAgent::refresh();
        AgentBase::refresh();
    }
    const Registrator::AgentWithBalance* balanceFeature() const override { return &balance; }
    Registrator::AgentWithBalance* balanceFeature() override { return &balance; }
    // Built after the TestAgent base, so the reference it takes is to a finished base object.
    Registrator::AgentWithBalance balance{*this};
};

// The member initialisers run before the constructor body, so the checker factory is registered
// before the account is stored. The constructor makes no agent; each test does that with
// updateAllAccounts().
struct BalanceFixture : Fixture {
    BalanceFixture() {
        agents->setSipAgentMaker([](Registrator::Agents& owner, const Registrator::Account& account) {
            return std::unique_ptr<Registrator::AgentBase>(std::make_unique<BalanceTestAgent>(
                Registrator::AgentKind::regular, account.id().view(), &owner, account, std::make_shared<Trace>()));
        });
        agents->setBalanceChangedCallback([this](const krel::string& id) { notices.push_back(str(id)); });
        // The URL makes the factory below hand out a checker, and the 3 seconds are the delay the
        // scheduling test steps through as 2999 ms and 1 ms.
        store("<account id=\"a\"><username>alice</username><host>sip.example.org</host>"
              "<genericBalanceCheckUrl>https://b.example</genericBalanceCheckUrl>"
              "<balanceCheckDelayInSeconds>3</balanceCheckDelayInSeconds></account>");
    }
    // The clock has to move first: the pump then finds the delayed work due and runs it.
    void advance(std::int64_t ms) {
        clock->advance_ms(ms);
        pump->run_until_idle();
    }
    int checks = 0;
    std::vector<std::string> notices;
    Balance::CheckerRegistration registration{
        0, [this](const Registrator::Account& a) -> std::unique_ptr<Balance::Checker> {
            return a.genericBalanceCheck.active() ? std::make_unique<Counting>(&checks) : nullptr;
        }};
};

TEST(RegistratorAgentsBalance, ChecksReachTheSlotAndFollowActivationCallsAndDelays) {
    BalanceFixture f;
    f.agents->updateAllAccounts();
    ASSERT_NE(f.agents->agentById(krel::string_ref("a")), nullptr);
    EXPECT_EQ(f.agents->currentBalance(krel::string_ref("nobody")).valid, false);

    // Later counts are relative to this one, so the test doesn't depend on how many checks making
    // the agent has caused.
    const int first = f.checks;
    f.agents->activate();
    EXPECT_EQ(f.checks, first + 1) << "activation checks every balance feature once";
    // The text of the balance is the number of the check, so equality shows that the latest answer
    // is the one kept.
    EXPECT_EQ(str(f.agents->currentBalance(krel::string_ref("a")).balanceString), std::to_string(f.checks));
    EXPECT_EQ(f.notices.back(), "a");

    f.agents->callEnded(krel::string_ref("a"), true);
    EXPECT_EQ(f.checks, first + 2) << "a call that ended may have cost something";
    f.agents->callEnded(krel::string_ref("a"), false);
    EXPECT_EQ(f.checks, first + 2);

    f.agents->scheduleBalanceCheck(krel::string_ref("a"));
    f.advance(2999);
    EXPECT_EQ(f.checks, first + 2);
    f.advance(1);
    EXPECT_EQ(f.checks, first + 3) << "after balanceCheckDelayInSeconds";
    EXPECT_EQ(f.notices.size(), static_cast<std::size_t>(f.checks)) << "every answer differed";

    // A removed account's agent no longer reports.
    const std::size_t before = f.notices.size();
    f.remove("a");
    f.agents->updateAllAccounts();
    f.advance(600 * 1000);
    EXPECT_EQ(f.notices.size(), before);
}

TEST(RegistratorAgentsBalance, AScheduledCheckDiesWithTheCollection) {
    BalanceFixture f;
    f.agents->updateAllAccounts();
    f.agents->scheduleBalanceCheck(krel::string_ref("a"));
    // The count belongs to the fixture and can still be read once the collection is gone. Ten
    // seconds is well past the 3 second delay, so a surviving timer would have raised it.
    const int before = f.checks;
    f.agents.reset();
    f.advance(10 * 1000);
    EXPECT_EQ(f.checks, before);
}

} // namespace
