#include "krel_sequence_checker.h"
#include "krel_net_http_cookies.h"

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

// An owner-only object made on one thread and handed to its loop's thread before first use belongs to
// the loop's thread: the constructor does not bind it.
TEST(SequenceChecker, OwnerOnlyObjectBelongsToItsFirstUser) {
    krel::network::http::cookies jar;
    std::int32_t elsewhere = -1;
    std::thread([&] { elsewhere = jar.count(); }).join();
    EXPECT_EQ(elsewhere, 0);
}

#ifndef NDEBUG
TEST(SequenceCheckerDeathTest, OwnerOnlyObjectUsedFromAnotherThreadAborts) {
    EXPECT_DEATH(
        {
            krel::network::http::cookies jar;
            (void)jar.count();
            std::thread([&] { (void)jar.count(); }).join();
        },
        "Owner-thread object used from another thread.*count");
}

TEST(SequenceCheckerDeathTest, AssertFromAnotherThreadAborts) {
    EXPECT_DEATH(
        {
            krel::sequence_checker checker(krel::sequence_checker::bind_now);
            std::thread([&] { checker.assert_current(); }).join();
        },
        "Owner-thread object used from another thread");
    EXPECT_DEATH(
        {
            krel::sequence_checker checker(krel::sequence_checker::bind_now);
            std::thread([&] { KREL_ASSERT_SEQUENCE(checker); }).join();
        },
        "Owner-thread object used from another thread");
}
#endif

} // namespace
