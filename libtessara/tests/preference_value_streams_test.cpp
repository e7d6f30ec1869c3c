// The text streams of a preference key: the snapshot, every different text, a key rebuilt under the
// same name, and overridden defaults.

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

TEST(PreferenceValueStreams, SnapshotThenEveryDifferentText) {
    MemoryContainer ring;
    Key<krel::string> user(ring, "user", krel::string());
    ring.stored["user"] = "a";
    TextWatch first(user.getStringValueOnBelt());
    TypedWatch<krel::string> typed(user.getCurrentValueBelt());
    // The snapshot arrived inside subscribe, and nothing more.
    EXPECT_EQ(first.got, Texts{"a"});

    user.setStringValue("a");
    EXPECT_EQ(first.got, Texts{"a"});
    user.setStringValue("b");
    user.setStringValue("a");
    EXPECT_EQ(first.got, (Texts{"a", "b", "a"}));
    ASSERT_EQ(typed.got.size(), 3u);
    EXPECT_EQ(str(typed.got[1].view()), "b");

    // markChanged publishes the name; the value read is the same, so the repeat filter drops it.
    user.markChanged();
    EXPECT_EQ(first.got.size(), 3u);
}

TEST(PreferenceValueStreams, TheSnapshotIsFixedWhenTheStreamIsMade) {
    MemoryContainer ring;
    Key<krel::string> k(ring, "k", krel::string());
    ring.stored["k"] = "x";
    const auto belt = k.getStringValueOnBelt();
    k.setStringValue("y");
    TextWatch late(belt);
    EXPECT_EQ(late.got, Texts{"x"});
    k.setStringValue("x");
    // Back to x: equal to the last value passed to this subscriber.
    EXPECT_EQ(late.got, Texts{"x"});
    k.setStringValue("z");
    EXPECT_EQ(late.got, (Texts{"x", "z"}));

    // Another subscription of the same stream object starts from the same snapshot.
    TextWatch again(belt);
    EXPECT_EQ(again.got, Texts{"x"});
}

TEST(PreferenceValueStreams, ASubscriptionKeptPastItsKeyFallsSilent) {
    MemoryContainer ring;
    auto first = std::make_unique<Key<krel::string>>(ring, "user", krel::string());
    TextWatch text(first->getStringValueOnBelt());
    TypedWatch<krel::string> typed(first->getCurrentValueBelt());
    // The key set is rebuilt (its service restarted): a new key of the same name replaces the old.
    first.reset();
    Key<krel::string> second(ring, "user", krel::string());
    second.setStringValue("alice");
    EXPECT_EQ(text.got, Texts{""});
    EXPECT_EQ(typed.got.size(), 1u);
    // The new key's own streams work as ever.
    TextWatch fresh(second.getStringValueOnBelt());
    second.setStringValue("bob");
    EXPECT_EQ(fresh.got, (Texts{"alice", "bob"}));
}

TEST(PreferenceValueStreams, DefaultOverrides) {
    MemoryContainer ring;
    ROKey<krel::string> brand(ring, "brand", krel::string("A"));
    Key<krel::string> rw(ring, "rw", krel::string("A"));
    TextWatch brandWatch(brand.getStringValueOnBelt());
    TextWatch rwWatch(rw.getStringValueOnBelt());
    brand.overrideDefault("A");
    brand.overrideDefault("B");
    rw.overrideDefault("B");
    EXPECT_EQ(brandWatch.got, (Texts{"A", "B"}));
    EXPECT_EQ(rwWatch.got, Texts{""});
}

} // namespace
