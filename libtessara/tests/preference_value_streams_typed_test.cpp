// The typed streams of preference keys of other types: booleans, lists, documents, enumerations and
// contact source lists.

#include "shared/PreferenceKeys/Key.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_belts.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/PreferenceKeys/PreferenceKeysData.h"

#include "preference_value_streams_test_support.h"

namespace {

using namespace PreferenceKeys;
using prefs_test::KeptEntries;
using prefs_test::MemoryContainer;
using prefs_test::str;
using prefs_test::Texts;
using prefs_test::TextWatch;
using prefs_test::TypedWatch;
using Rurezizer::PreferenceKeys::Data::ShowSmsTabPolicy;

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
