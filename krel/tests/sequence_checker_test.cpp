#include "krel_sequence_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(SequenceChecker, BindsToFirstUserAndRefusesOthers) {
    krel::sequence_checker checker;
    bool other_first = false;
    std::thread([&] { other_first = checker.is_current(); }).join();
    EXPECT_TRUE(other_first);
#ifndef NDEBUG
    EXPECT_FALSE(checker.is_current());
    checker.detach();
#endif
    EXPECT_TRUE(checker.is_current());
    checker.assert_current();
}

TEST(SequenceChecker, CopiesStartUnbound) {
    const krel::sequence_checker bound(krel::sequence_checker::bind_now);
    const krel::sequence_checker copy = bound;
    bool copy_elsewhere = false;
    std::thread([&] { copy_elsewhere = copy.is_current(); }).join();
    EXPECT_TRUE(copy_elsewhere);
    EXPECT_TRUE(bound.is_current());
}

#ifndef NDEBUG
TEST(SequenceCheckerDeathTest, AssertFromAnotherThreadAborts) {
    EXPECT_DEATH(
        {
            krel::sequence_checker checker(krel::sequence_checker::bind_now);
            std::thread([&] { checker.assert_current(); }).join();
        },
        "Owner-thread object used from another thread");
}
#endif

} // namespace
