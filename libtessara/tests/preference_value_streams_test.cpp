#include "shared/PreferenceKeys/Key.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_belts.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/PreferenceKeys/PreferenceKeysData.h"

#include "preference_keys_test_support.h"

namespace {

using namespace PreferenceKeys;
using prefs_test::KeptEntries;
using prefs_test::MemoryContainer;
using prefs_test::str;
using Rurezizer::PreferenceKeys::Data::ShowSmsTabPolicy;

using Texts = std::vector<std::string>;

// Subscribes and records every text delivered (and a completion as "|").
struct TextWatch {
    explicit TextWatch(const krel::belts::belt<krel::string>& belt)
        : handle(belt.subscribe(krel::belts::consumer<krel::string>::build()
                                    .on_next([this](const krel::string& v) { got.push_back(str(v.view())); })
                                    .on_complete([this] { got.push_back("|"); }))) {}
    Texts got;
    krel::handle2 handle;
};

template <class T> struct TypedWatch {
    explicit TypedWatch(const krel::belts::belt<T>& belt)
        : handle(belt.subscribe([this](const T& v) { got.push_back(v); })) {}
    std::vector<T> got;
    krel::handle2 handle;
};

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

TEST(PreferenceValueStreams, TypedStreamComparesValuesNotTexts) {
    MemoryContainer ring;
    Key<bool> flag(ring, "flag", false);
    TextWatch texts(flag.getStringValueOnBelt());
    TypedWatch<bool> values(flag.getCurrentValueBelt());
    flag.setStringValue("1");
    flag.setStringValue("on");
    flag.setStringValue("ON");
    EXPECT_EQ(texts.got, (Texts{"", "1", "on", "ON"}));
    EXPECT_EQ(values.got, (std::vector<bool>{false, true}));

    Key<krel::array<krel::string>> list(ring, "list", krel::array<krel::string>());
    TypedWatch<krel::array<krel::string>> items(list.getCurrentValueBelt());
    list.setStringValue("a,b");
    list.setStringValue("a , b");
    EXPECT_EQ(items.got.size(), 2u);

    Key<krel::xml::tree> doc(ring, "doc", krel::xml::tree());
    TypedWatch<krel::xml::tree> docs(doc.getCurrentValueBelt());
    doc.setStringValue("<a><b/></a>");
    doc.setStringValue("<a>  <b/></a>");
    EXPECT_EQ(docs.got.size(), 2u);
}

TEST(PreferenceValueStreams, ABadEnumerationTextFailsTheMakingButNotTheSubscription) {
    KeptEntries kept;
    MemoryContainer ring;
    Key<ShowSmsTabPolicy> policy(ring, "showSmsTab", ShowSmsTabPolicy::never());
    ring.stored["showSmsTab"] = "sometimes";
    EXPECT_THROW(policy.getCurrentValueBelt(), krel::string_enum::invalid_string_enum_value_exception);

    ring.stored["showSmsTab"] = "never";
    TypedWatch<ShowSmsTabPolicy> watch(policy.getCurrentValueBelt());
    policy.setStringValue("sometimes");
    policy.setStringValue("always");
    ASSERT_EQ(watch.got.size(), 2u);
    EXPECT_EQ(watch.got[1], ShowSmsTabPolicy::always());
    EXPECT_EQ(kept.withMessage("error in consumer on_next").size(), 1u);
}

TEST(PreferenceValueStreams, ContactSourceListsAreWatchedTyped) {
    MemoryContainer ring;
    using Sources = krel::array<Rurezizer::Contacts::ContactSourceType>;
    Sources defaults;
    defaults.push_back(Rurezizer::Contacts::ContactSourceType::ab());
    Key<Sources> sources(ring, "contactSourceType", defaults);
    EXPECT_EQ(str(sources.defaultValue().view()), "ab");
    ring.stored["contactSourceType"] = "ab";
    TypedWatch<Sources> watch(sources.getCurrentValueBelt());
    sources.setStringValue("AB");
    sources.setStringValue("ab,dav");
    ASSERT_EQ(watch.got.size(), 2u);
    EXPECT_EQ(watch.got[1].size(), 2);
}

} // namespace
