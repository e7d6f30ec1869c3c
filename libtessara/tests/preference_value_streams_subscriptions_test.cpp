// The typed stream of a preference key as its subscriptions see it: only the key's own name, and each
// subscription's own filter until it is released.

#include "shared/PreferenceKeys/Key.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_belts.h"

#include "preference_value_streams_test_support.h"

namespace {

using namespace PreferenceKeys;
using prefs_test::MemoryContainer;
using prefs_test::str;
using prefs_test::Texts;
using prefs_test::TextWatch;
using prefs_test::TypedWatch;

TEST(PreferenceValueStreams, OnlyTheKeysOwnNameCounts) {
    MemoryContainer ring;
    Key<int> port(ring, "port", 0);
    Key<int> upper(ring, "Port", 0);
    Key<int> other(ring, "portal", 0);
    TypedWatch<int> watch(port.getCurrentValueBelt());
    upper.setValue(7);
    other.setValue(8);
    // The stored text of another key under our name (a write behind the key's back) is seen only when
    // a change of this name is published.
    ring.stored["port"] = "9";
    EXPECT_EQ(watch.got, std::vector<int>{0});
    port.setValue(10);
    EXPECT_EQ(watch.got, (std::vector<int>{0, 10}));
}

TEST(PreferenceValueStreams, SubscriptionsRunTheirOwnFiltersAndEndOnRelease) {
    MemoryContainer ring;
    Key<int> k(ring, "k", 0);
    const auto belt = k.getCurrentValueBelt();
    TypedWatch<int> one(belt);
    TypedWatch<int> two(belt);
    k.setValue(1);
    EXPECT_EQ(ring.reads, 1 + 1 + 2); // the snapshot once, the write's comparison, one read per subscription
    one.handle.reset();
    k.setValue(2);
    EXPECT_EQ(one.got, (std::vector<int>{0, 1}));
    EXPECT_EQ(two.got, (std::vector<int>{0, 1, 2}));
    two.handle.reset();
    k.setValue(3);
    EXPECT_EQ(two.got.size(), 3u);
}

} // namespace
