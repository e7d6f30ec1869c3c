// The balance feature of an agent with scripted balance checkers, and call-rate checkers with their
// cache and factory list, on the real message loop and the fake clock.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "krel_message_loop.h"
#include "krel_time.h"
#include "registrator_feature_test_support.h"
#include "shared/Balance/BalanceChecker.h"
#include "shared/Rate/RateChecker.h"
#include "shared/Registrator/RegistratorAgentWithBalance.h"

namespace {

using feature_test::str;

// Answers every check with the record the test sets, at once; counts the checks.
struct ScriptedBalance final : Balance::Checker {
    // The counter and the answer are held as pointers into the fixture. A test can therefore
    // change the answer between checks, and the count carries on when one checker replaces another
    // or the agent is destroyed.
    explicit ScriptedBalance(std::string tag, int* checks, Balance::Record* answer)
        : tag(std::move(tag)), checks(checks), answer(answer) {}
    void check(Result result) override {
        ++*checks;
        // The result runs inside check(), so its effects are visible as soon as the call returns.
        // The id is fixed to the one that every account of this fixture has.
        result(krel::string("a1"), *answer);
    }
    std::string tag;
    int* checks;
    Balance::Record* answer;
};

class BalanceAgent final : public feature_test::TestAgent {
public:
    // The feature is given the agent it belongs to. It is a member, so it is built after the
    // TestAgent base and destroyed before it.
    explicit BalanceAgent(const Registrator::Account& account) : TestAgent(account), balance(*this) {}
    const Registrator::AgentWithBalance* balanceFeature() const override { return &balance; }
    Registrator::AgentWithBalance* balanceFeature() override { return &balance; }
    Registrator::AgentWithBalance balance;
};

class LoopTest : public ::testing::Test {
protected:
    LoopTest() {
        // The loop is acquired before the pump is made, and the destructor undoes the two in
        // reverse.
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~LoopTest() override {
        // Messages still queued run while the loop is alive. Members of derived fixtures are
        // already destroyed by then, so no message left pending may refer to them.
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }
    void advanceSeconds(std::int64_t s) {
        // The clock jumps the whole distance at once and only then does the loop run, so a timer
        // due on the way runs at the final time. Tests that count checks step by one interval at a
        // time.
        clock.advance_ms(s * 1000);
        pump->run_until_idle();
    }
    // As a member, the fake clock is in place before the constructor body acquires the loop.
    krel::time::fake_clock clock;
    std::unique_ptr<krel::message_pump> pump;
};

class BalanceFeature : public LoopTest {
protected:
    Registrator::Account account(const std::string& extra) {
        // Each account has the same id, user and host; extra adds further elements. Two accounts
        // in one test thus differ only in the fields under test.
        return accounts("<account id=\"a1\"><username>alice</username><host>example.com</host>" + extra +
                        "</account>");
    }
    // A factory that answers a checker for accounts whose balance URL names it.
    Balance::CheckerFactory factoryFor(std::string url, std::string tag) {
        return [this, url, tag](const Registrator::Account& a) -> std::unique_ptr<Balance::Checker> {
            // asked records each attempt, even one that ends in nullptr, while made records only
            // those that gave a checker. The priority test reads the first and the replacement
            // test the second.
            asked.push_back(tag);
            if (str(a.genericBalanceCheck.url) != url)
                return nullptr;
            made.push_back(tag);
            return std::make_unique<ScriptedBalance>(tag, &checks, &answer);
        };
    }
    static Balance::Record record(bool valid, float amount, const char* text) {
        Balance::Record r;
        r.valid = valid;
        r.balance = amount;
        r.balanceString = krel::string(text);
        return r;
    }

    feature_test::Accounts accounts;
    std::vector<std::string> asked;
    std::vector<std::string> made;
    int checks = 0;
    Balance::Record answer;
};

TEST_F(BalanceFeature, ChecksWhenAppliedThenEveryIntervalAndReportsOnlyChanges) {
    // The registration object is kept for the length of the test, as the factory has to be
    // available at each account update.
    Balance::CheckerRegistration web(0, factoryFor("https://b.example", "web"));
    BalanceAgent agent(account(""));
    int changes = 0;
    agent.balance.setBalanceCallback([&](const krel::string& id) {
        EXPECT_EQ(str(id), "a1");
        ++changes;
    });

    // No definition: no checker, the default record stays, and the refresh only re-arms.
    ASSERT_TRUE(agent.updateAccount(account("<balanceCheckIntervalInSeconds>60</balanceCheckIntervalInSeconds>")));
    EXPECT_FALSE(agent.balance.hasChecker());
    advanceSeconds(120);
    EXPECT_EQ(checks, 0);
    EXPECT_FALSE(agent.balance.getBalance().valid);

    // The answer is set before the update because the checker is asked within updateAccount().
    answer = record(true, 5.5f, "5.50");
    ASSERT_TRUE(agent.updateAccount(account("<genericBalanceCheckUrl>https://b.example</genericBalanceCheckUrl>"
                                            "<balanceCheckIntervalInSeconds>60</balanceCheckIntervalInSeconds>")));
    EXPECT_TRUE(agent.balance.hasChecker());
    EXPECT_EQ(checks, 1) << "a new checker is asked at once";
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(str(agent.balance.getBalance().balanceString), "5.50");

    advanceSeconds(59);
    EXPECT_EQ(checks, 1);
    advanceSeconds(1);
    // The interval is met exactly at 60 s, 59 + 1, and not before.
    EXPECT_EQ(checks, 2) << "one check per interval";
    EXPECT_EQ(changes, 1) << "the same answer is not news";

    // A different currency alone is not news either; a different amount is.
    answer.extra.emplace();
    // This runs the third check. Only the extra part of the record differs, and the callback count
    // stays at 1.
    advanceSeconds(60);
    EXPECT_EQ(changes, 1);
    answer = record(true, 4.0f, "4.00");
    advanceSeconds(60);
    // Checks so far: one when applied, then one at 60, 120 and 180 s. The move from 5.5 to 4.0 is
    // the second reported change.
    EXPECT_EQ(checks, 4);
    EXPECT_EQ(changes, 2);

    // A NaN never equals, so every such answer is reported.
    answer = record(true, std::nanf(""), "?");
    advanceSeconds(60);
    advanceSeconds(60);
    // The first NaN differs from 4.0 and gives the third change. The second is compared with a NaN
    // and gives the fourth, although the record is the same.
    EXPECT_EQ(changes, 4);
}

TEST_F(BalanceFeature, OnlyANewDefinitionReplacesTheChecker) {
    Balance::CheckerRegistration web(0, factoryFor("https://b.example", "web"));
    Balance::CheckerRegistration other(0, factoryFor("https://c.example", "other"));
    BalanceAgent agent(account(""));
    ASSERT_TRUE(agent.updateAccount(account("<genericBalanceCheckUrl>https://b.example</genericBalanceCheckUrl>")));
    ASSERT_EQ(made, (std::vector<std::string>{"web"}));

    // Only the title is new while the balance URL stays the same, so the factory is not used again
    // and no extra check is made.
    ASSERT_TRUE(agent.updateAccount(
        account("<genericBalanceCheckUrl>https://b.example</genericBalanceCheckUrl><title>Work</title>")));
    EXPECT_EQ(made.size(), 1u) << "other fields leave the checker";
    EXPECT_EQ(checks, 1);

    ASSERT_TRUE(agent.updateAccount(account("<genericBalanceCheckUrl>https://c.example</genericBalanceCheckUrl>")));
    // The web factory answers nullptr for the new URL, so the choice falls to the other one.
    EXPECT_EQ(made, (std::vector<std::string>{"web", "other"}));
    EXPECT_EQ(checks, 2) << "the new checker is asked at once";
}

// Higher priorities are asked first; a factory that answers after an equal one failed is asked first
// among its equals next time, and a lower priority never moves ahead of a higher one.
TEST_F(BalanceFeature, FactoriesAreAskedByPriorityAndTheWinnerMovesAheadOfItsEquals) {
    // The lowest priority is registered first on purpose, so registration order alone would give a
    // different result from the one expected.
    Balance::CheckerRegistration low(-5, factoryFor("https://b.example", "low"));
    Balance::CheckerRegistration first(10, factoryFor("https://none.example", "first"));
    Balance::CheckerRegistration second(10, factoryFor("https://b.example", "second"));
    const Registrator::Account a = account("<genericBalanceCheckUrl>https://b.example</genericBalanceCheckUrl>");

    ASSERT_NE(Balance::chooseChecker(a), nullptr);
    // The search stops at the first factory that gives a checker, so low is not asked although its
    // URL matches too.
    EXPECT_EQ(asked, (std::vector<std::string>{"first", "second"}));
    asked.clear();
    ASSERT_NE(Balance::chooseChecker(a), nullptr);
    // second has moved ahead of first, which has the same priority of 10, and so it answers
    // without first being tried.
    EXPECT_EQ(asked, (std::vector<std::string>{"second"}));

    asked.clear();
    EXPECT_EQ(Balance::chooseChecker(account("")), nullptr);
    // No factory matches an account without a URL, so the list is walked to its end and shows the
    // full order: the two equals swapped, low still last.
    EXPECT_EQ(asked, (std::vector<std::string>{"second", "first", "low"}));
}

// A destroyed feature's pending refresh never runs.
TEST_F(BalanceFeature, DestroyedFeatureStopsRefreshing) {
    Balance::CheckerRegistration web(0, factoryFor("https://b.example", "web"));
    {
        // The inner scope destroys the agent, while the factory, the counter and the clock live on
        // to reveal a refresh that still ran.
        BalanceAgent agent(account(""));
        ASSERT_TRUE(agent.updateAccount(account("<genericBalanceCheckUrl>https://b.example</genericBalanceCheckUrl>")));
    }
    EXPECT_EQ(checks, 1);
    advanceSeconds(600);
    EXPECT_EQ(checks, 1);
}

// Looks numbers up through a completion the test runs.
struct ScriptedRate final : Rate::Checker {
    ScriptedRate(std::shared_ptr<Rate::Cache> cache, std::int32_t minLength, std::vector<Result>* lookups)
        : Checker(std::move(cache), minLength), lookups(lookups) {}
    bool lookup(krel::string_ref, Result done) override {
        // The completion is only stored, and true reports the lookup as started. The test decides
        // when, and with what, to answer by calling the stored entry.
        lookups->push_back(std::move(done));
        return true;
    }
    std::vector<Result>* lookups;
};

class RateCheck : public LoopTest {
protected:
    std::unique_ptr<ScriptedRate> checker(std::int32_t minLength = 2) {
        // Each checker gets the same cache and appends to the same lookups list, so a test can
        // tell an answer from the cache by the list not growing.
        return std::make_unique<ScriptedRate>(cache, minLength, &lookups);
    }
    static Rate::Record answer(const char* number, const char* rate) {
        Rate::Record r;
        r.number = krel::string(number);
        r.valid = true;
        r.rateString = krel::string(rate);
        return r;
    }
    std::shared_ptr<Rate::Cache> cache = std::make_shared<Rate::Cache>();
    std::vector<Rate::Checker::Result> lookups;
};

TEST_F(RateCheck, ShortNumbersAreRefusedLongerOnesLookedUpAndRecentAnswersCached) {
    auto c = checker(2);
    std::vector<std::string> delivered;
    auto collect = [&](const Rate::Record& r) { delivered.push_back(str(r.number) + "=" + str(r.rateString)); };

    // "12" has two characters and the minimum is 2, so the length must be greater than the
    // minimum, not equal to it. The refusal comes before any lookup.
    EXPECT_FALSE(c->start("12", collect)) << "not longer than the minimum";
    EXPECT_TRUE(lookups.empty());
    ASSERT_TRUE(c->start("123", collect));
    ASSERT_EQ(lookups.size(), 1u);
    // Answering the lookup delivers to the caller at once and also puts the record in the cache
    // for the steps below.
    lookups[0](answer("123", "0.10"));
    EXPECT_EQ(delivered, (std::vector<std::string>{"123=0.10"}));

    // Within 120 s the cache answers, later than the call and without a lookup.
    advanceSeconds(119);
    ASSERT_TRUE(c->start("123", collect));
    EXPECT_EQ(delivered.size(), 1u) << "a cached answer comes by a posted message";
    pump->run_until_idle();
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(lookups.size(), 1u);

    // 119 + 1 makes the answer exactly 120 s old, which no longer counts as recent. The cached
    // delivery at 119 s did not renew its age; otherwise no second lookup would start here.
    advanceSeconds(1);
    ASSERT_TRUE(c->start("123", collect));
    EXPECT_EQ(lookups.size(), 2u) << "120 s old is too old";

    // The cache is shared: another checker of the process answers from it as well.
    lookups[1](answer("123", "0.12"));
    auto other = checker(2);
    ASSERT_TRUE(other->start("123", collect));
    pump->run_until_idle();
    // The newer rate is delivered, so the second lookup's answer has replaced the expired one in
    // the cache.
    EXPECT_EQ(delivered.back(), "123=0.12");
}

TEST_F(RateCheck, DestroyedCheckerDropsACachedDelivery) {
    auto c = checker();
    ASSERT_TRUE(c->start("555", [](const Rate::Record&) {}));
    // This answer fills the cache, so the next start for the same number posts its delivery
    // instead of starting a lookup.
    lookups[0](answer("555", "1"));
    bool called = false;
    ASSERT_TRUE(c->start("555", [&](const Rate::Record&) { called = true; }));
    // The checker goes away between the posting and the run of the message, which is the moment
    // under test. The message must then not call the callback.
    c.reset();
    pump->run_until_idle();
    EXPECT_FALSE(called);
}

TEST_F(RateCheck, TheFactoryThatAnswersIsAskedFirstNextTime) {
    std::vector<std::string> asked;
    auto factory = [&](std::string tag, bool answers) {
        // tag and answers are captured by copy because they are parameters of the outer lambda and
        // end with its call. asked is captured by reference, so that all three factories write to
        // one list.
        return [&, tag, answers](const Registrator::Account&) -> std::unique_ptr<Rate::Checker> {
            asked.push_back(tag);
            return answers ? checker() : nullptr;
        };
    };
    Rate::CheckerRegistration a(factory("a", false));
    Rate::CheckerRegistration b(factory("b", false));
    Rate::CheckerRegistration c(factory("c", true));
    feature_test::Accounts accounts;
    const Registrator::Account account = accounts("<account id=\"a1\"><username>u</username><host>h</host></account>");

    ASSERT_NE(Rate::makeChecker(account), nullptr);
    // The factories are asked in order of registration until c gives a checker.
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c"}));
    asked.clear();
    ASSERT_NE(Rate::makeChecker(account), nullptr);
    // c has moved to the front and answers at once, so a and b are not asked again.
    EXPECT_EQ(asked, (std::vector<std::string>{"c"}));
}

} // namespace
