// The reset conditions: asked in registration order until one fails, released with their handles,
// and safe against a condition that registers or releases conditions while it is asked.
#include "shared/Reset/Impl/ResetConditionRepositoryImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel_exception.h"
#include "log_test_support.h"

namespace {

using Rurezizer::Reset::ResetConditionRepository;
using Rurezizer::Reset::ResetConditionRepositoryImpl;
using Rurezizer::Reset::ResetMode;
using log_test::str;

// The reason is put into a krel::string, the form in which check() hands it back through error().
ResetConditionRepository::Outcome refuse(const char* why) {
    return ResetConditionRepository::Outcome::failure(krel::string(krel::string_ref(why)));
}

// `asked` records the calls themselves, so the test sees which conditions ran and in what order,
// not just the outcome.
TEST(ResetConditions, FirstFailureWinsAndReleasedConditionsAreNotAsked) {
    ResetConditionRepositoryImpl conditions;
    std::vector<std::string> asked;
    krel::handle2 passes = conditions.addCondition([&](const ResetMode& mode) {
        asked.push_back("passes " + str(krel::string_ref(mode.to_string())));
        return ResetConditionRepository::Outcome::success();
    });
    krel::handle2 first = conditions.addCondition([&](const ResetMode&) {
        asked.push_back("first");
        return refuse("first refuses");
    });
    krel::handle2 second = conditions.addCondition([&](const ResetMode&) {
        asked.push_back("second");
        return refuse("second refuses");
    });

    // "passes" succeeds, "first" refuses and ends the walk, so "second" leaves no entry.
    auto outcome = conditions.check(ResetMode::logout());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(str(outcome.error()), "first refuses");
    EXPECT_EQ(asked, (std::vector<std::string>{"passes logout", "first"}));

    // Dropping the handle is what removes the condition. The next check goes from "passes"
    // straight to "second", whose reason is now the one returned.
    first.reset();
    asked.clear();
    outcome = conditions.check(ResetMode::reset());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(str(outcome.error()), "second refuses");
    EXPECT_EQ(asked, (std::vector<std::string>{"passes reset", "second"}));

    // With both refusing conditions gone only "passes" is left, so the check succeeds.
    second.reset();
    EXPECT_TRUE(conditions.check(ResetMode::reset()));
}

TEST(ResetConditions, AConditionMayChangeTheListWhileItIsAsked) {
    ResetConditionRepositoryImpl conditions;
    int laterAsked = 0;
    // Both handles are declared ahead of the condition because it captures them by reference, and
    // after the repository so that they are released before it is destroyed.
    krel::handle2 later;
    krel::handle2 self;
    self = conditions.addCondition([&](const ResetMode&) {
        // Adds to the list in the middle of the walk over it. This happens once, as the condition
        // also removes itself below.
        later = conditions.addCondition([&](const ResetMode&) {
            ++laterAsked;
            return ResetConditionRepository::Outcome::success();
        });
        self.reset(); // ends itself while it runs
        return ResetConditionRepository::Outcome::success();
    });
    EXPECT_TRUE(conditions.check(ResetMode::reset()));
    EXPECT_EQ(laterAsked, 0) << "added during the walk: asked from the next check on";
    // The outer condition is gone by now, so this check asks just the one it added, and the count
    // goes from 0 to 1.
    EXPECT_TRUE(conditions.check(ResetMode::reset()));
    EXPECT_EQ(laterAsked, 1);
}

// The refusal comes when the condition is registered, not later when a check would have to call
// it.
TEST(ResetConditions, AnEmptyConditionIsRefused) {
    ResetConditionRepositoryImpl conditions;
    try {
        (void)conditions.addCondition(ResetConditionRepository::Condition());
        // FAIL leaves the test by returning, so the handler below does not catch it.
        FAIL() << "no exception";
    } catch (const krel::exception& e) {
        krel::string text;
        e.message(text);
        EXPECT_EQ(str(text), "Reset condition cannot be null");
    }
}

} // namespace
