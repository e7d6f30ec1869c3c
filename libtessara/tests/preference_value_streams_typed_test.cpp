// The typed streams of preference keys of other types: booleans, lists and documents compare values,
// not texts.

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

// Writes different texts of equal value through keys of three types and counts what each typed
// watch records. The repeat filter of a typed stream compares parsed values, while that of a text
// stream compares the texts.
TEST(PreferenceValueStreams, TypedStreamComparesValuesNotTexts) {
    MemoryContainer ring;
    Key<bool> flag(ring, "flag", false);
    TextWatch texts(flag.getStringValueOnBelt());
    TypedWatch<bool> values(flag.getCurrentValueBelt());
    flag.setStringValue("1");
    flag.setStringValue("on");
    flag.setStringValue("ON");
    // Nothing is stored at first, so the text snapshot is empty where the typed one is the
    // default, false. All three later texts read as true, and only the first changes the value.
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
    // Blanks between the tags leave an equal tree.
    doc.setStringValue("<a>  <b/></a>");
    EXPECT_EQ(docs.got.size(), 2u);
}

} // namespace
