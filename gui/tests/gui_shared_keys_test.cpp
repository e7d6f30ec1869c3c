/*
 * Pins down the GUI's shared preference keys: their names, types, access and defaults, and how
 * they behave once attached to a container. Each test that needs keys builds the container first
 * and the key set on it, then acts through either the key members or the container's stored texts.
 * The expected table serves two tests, one comparing the whole set and one making construction
 * fail at chosen positions. The others cover the text forms of the HTTP method, writes and default
 * overrides on writable and read-only keys, and which key is marked secret.
 */
#include "gui/shared/PreferenceKeys/GuiSharedKeys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_exception.h"
#include "krel_string_enum.h"

#include "key_set_test_support.h"
#include "sdk_test_support.h"

namespace {

using key_set_test::RecordingContainer;
using key_set_test::Row;
using prefs_test::str;
using Rurezizer::PreferenceKeys::GuiSharedKeys;
using Rurezizer::PreferenceKeys::Data::HttpMethod;

// Expected default of callSurveyPostData. The %name% marks are part of the stored text here;
// nothing in these tests fills them in.
constexpr char surveyBody[] = "callId=%callId%&stars=%stars%&customMessage=%customMessage%";

// The set's table in declaration order, as stored files and provisioning name the keys.
const Row keyTable[] = {
    {"legalUrl", "string", true, ""},
    {"hideGSMAcct", "bool", true, "0"},
    {"blurScreenWhenInactive", "bool", false, "0"},
    {"onScreenTextTone", "string", false, ""},
    {"callSurveyUrl", "string", false, ""},
    {"callSurveyMethod", "StringEnum<HttpMethod>", false, "POST"},
    {"callSurveyPostData", "string", false, surveyBody},
    {"callSurveyContentType", "string", false, ""},
    {"callSurveyCustomHeaders", "string", false, ""},
    {"callSurveyAuthUsername", "string", false, ""},
    {"callSurveyAuthPassword", "string", false, ""},
    {"callSurveyTimeout", "int", false, "30"},
    {"urlKey", "string", true, ""},
    {"supportEmail", "string", true, ""},
    {"providerWebUrl", "string", true, ""},
    {"siplogEmail", "string", true, ""},
    {"enableModerationActions", "bool", true, "0"},
    {"facebookShareUrl", "string", true, "https://www.facebook.com/rurezizer"},
    {"currentTheme", "string", false, ""},
    {"functionsEditableKeys", "array<string>", true, ""},
};

TEST(GuiSharedKeys, EveryKeyHasItsNameTypeAccessAndDefaultInDeclarationOrder) {
    RecordingContainer ring;
    const GuiSharedKeys keys(ring);
    // In a row, the third column is true for a read-only key, and the last is the default in its
    // text form: "0" for a false bool, "30" for the timeout, an empty text for an empty array.
    key_set_test::expectKeyTable(ring, keyTable);
    // The members are the keys the ring finds: the group's among them.
    EXPECT_EQ(ring.findKey("callSurveyMethod"), &keys.callSurvey.method);
    // Comparing addresses shows that the container knows the member itself and not a copy, also
    // for keys nested in the callSurvey group.
    EXPECT_EQ(ring.findKey("callSurveyTimeout"), &keys.callSurvey.timeout);
    EXPECT_EQ(ring.findKey("functionsEditableKeys"), &keys.functionsEditableKeys);
    // Nothing is written while the set is built: the settings file writes the defaults it lacks.
    EXPECT_EQ(ring.writes, 0);
}

// The first key, the group's first, middle and last, the first after the group and the last.
TEST(GuiSharedKeys, AKeyThatCannotBeBuiltLeavesNoKeyBehind) {
    // Positions count from 1 in keyTable: 1 is legalUrl, 5 callSurveyUrl, 8 callSurveyContentType,
    // 12 callSurveyTimeout, 13 urlKey and 20 functionsEditableKeys. Adding, removing or moving a
    // row shifts them, so they have to be updated with the table.
    key_set_test::expectNoPartialKeySet<GuiSharedKeys>(keyTable, {1, 5, 8, 12, 13, 20});
}

TEST(GuiSharedKeys, HttpMethodTextForms) {
    using Text = PreferenceKeys::ValueText<HttpMethod>;
    EXPECT_EQ(str(Text::typeName()), "StringEnum<HttpMethod>");
    EXPECT_EQ(str(HttpMethod::string_enum_name()), "HttpMethod");
    const struct {
        const char* text;
        int value; // -1: no such method
    } parses[] = {
        {"GET", 0}, {"POST", 1}, {"post", 1}, {"Get", 0}, {"PUT", -1}, {"", -1}, {" GET", -1}, {"POST ", -1},
    };
    for (const auto& c : parses) {
        SCOPED_TRACE(c.text);
        if (c.value < 0) {
            // The message quotes the text exactly as given, so the cases with a leading or
            // trailing space also show that it was not altered first.
            EXPECT_EQ(sdk_test::raised<krel::string_enum::invalid_string_enum_value_exception>(
                          [&] { (void)Text::parse(c.text); }),
                      std::string("Could not create HttpMethod from string '") + c.text + "'");
        } else {
            EXPECT_EQ(Text::parse(c.text).value(), c.value);
        }
    }
    EXPECT_EQ(str(Text::format(HttpMethod::GET())), "GET");
    EXPECT_EQ(str(Text::format(HttpMethod::POST())), "POST");
    // One past the last value, POST being 1, and one below the first, GET being 0. The enumeration
    // can be built from such a number; it is the formatting that raises.
    for (const int outside : {2, -1}) {
        SCOPED_TRACE(outside);
        // The expected message has the fixed word EnumName, whereas the one for parsing names
        // HttpMethod.
        EXPECT_EQ(sdk_test::raised<krel::string_enum::invalid_string_enum_value_exception>(
                      [&] { (void)Text::format(HttpMethod(outside)); }),
                  "Could not find string value for EnumName");
    }
}

TEST(GuiSharedKeys, ReadWriteKeysAreStoredAndReadBack) {
    prefs_test::MemoryContainer ring;
    GuiSharedKeys keys(ring);
    // Put straight into the storage, bypassing the key, so it adds nothing to the observed list
    // checked below.
    ring.stored["callSurveyMethod"] = "GET";
    EXPECT_EQ(keys.callSurvey.method.getCurrentValue(), HttpMethod::GET());
    // POST is also the default, yet it is written because the current text is GET: the comparison
    // is with the value in effect.
    keys.callSurvey.method.setValue(HttpMethod::POST());
    EXPECT_EQ(ring.stored["callSurveyMethod"], "POST");
    keys.callSurvey.timeout.setValue(45);
    keys.blurScreenWhenInactive.setValue(true);
    keys.currentTheme.setStringValue("dark");
    EXPECT_EQ(ring.stored["callSurveyTimeout"], "45");
    EXPECT_EQ(ring.stored["blurScreenWhenInactive"], "1");
    EXPECT_EQ(str(keys.currentTheme.getStringValue().view()), "dark");
    // One entry for each of the four changes, in the order they were made.
    EXPECT_EQ(ring.observed, (std::vector<std::string>{"callSurveyMethod+", "callSurveyTimeout+",
                                                       "blurScreenWhenInactive+", "currentTheme+"}));
    // An equal text goes no further than the comparison.
    const int writes = ring.writes;
    // Both values are already in effect, so neither the write count nor the list of four observed
    // changes may grow.
    keys.currentTheme.setStringValue("dark");
    keys.callSurvey.method.setValue(HttpMethod::POST());
    EXPECT_EQ(ring.writes, writes);
    EXPECT_EQ(ring.observed.size(), 4u);

    // The method takes the enumeration's names only (in any letter case): a text it lacks, whose typed
    // read would raise, is refused, as a write and as an override.
    keys.callSurvey.method.setStringValue("PUT");
    // Had this been accepted, defaultValue below would give DELETE instead of POST.
    keys.callSurvey.method.overrideDefault("DELETE");
    EXPECT_EQ(ring.stored["callSurveyMethod"], "POST");
    EXPECT_EQ(str(keys.callSurvey.method.defaultValue().view()), "POST");
    EXPECT_EQ(ring.writes, writes);
    // Lower case passes the same check that refused PUT, and the typed read then gives GET.
    keys.callSurvey.method.setStringValue("get");
    EXPECT_EQ(keys.callSurvey.method.getCurrentValue(), HttpMethod::GET());
}

TEST(GuiSharedKeys, ReadOnlyKeysIgnoreWritesAndFollowOverridesOnce) {
    prefs_test::MemoryContainer ring;
    GuiSharedKeys keys(ring);
    // One key of each read-only type is tried: string, array and bool. Every write is dropped
    // silently, so the reads below still give the defaults.
    keys.legalUrl.setStringValue("https://example.org/legal");
    keys.urlKey.setStringValue("https://example.org");
    keys.functionsEditableKeys.setStringValue("currentTheme");
    keys.hideGSMAcct.setStringValue("1");
    EXPECT_EQ(ring.writes, 0);
    EXPECT_TRUE(ring.observed.empty());
    EXPECT_EQ(str(keys.legalUrl.getStringValue().view()), "");
    EXPECT_TRUE(keys.functionsEditableKeys.getCurrentValue().empty());
    EXPECT_FALSE(keys.hideGSMAcct.getCurrentValue());

    keys.legalUrl.overrideDefault("https://example.org/legal");
    // Repeats the same override on purpose: legalUrl must appear only once in the observed list
    // below.
    keys.legalUrl.overrideDefault("https://example.org/legal");
    // The text is split at the comma and the space after it is not kept, giving the two names
    // checked below.
    keys.functionsEditableKeys.overrideDefault("currentTheme, blurScreenWhenInactive");
    EXPECT_EQ(str(keys.legalUrl.getStringValue().view()), "https://example.org/legal");
    const krel::array<krel::string> editable = keys.functionsEditableKeys.getCurrentValue();
    // Stops the test when the size is wrong, since the next lines index both elements.
    ASSERT_EQ(editable.size(), 2);
    EXPECT_EQ(str(editable[0].view()), "currentTheme");
    EXPECT_EQ(str(editable[1].view()), "blurScreenWhenInactive");
    // Overrides are observed like changes but leave the write count at 0, because they replace the
    // default and store nothing.
    EXPECT_EQ(ring.observed, (std::vector<std::string>{"legalUrl+", "functionsEditableKeys+"}));
    EXPECT_EQ(ring.writes, 0);
}

// The survey's credentials: the password's values stay out of the logs, the user name's do not.
TEST(GuiSharedKeys, OnlyTheSurveyPasswordIsSecret) {
    prefs_test::MemoryContainer ring;
    const GuiSharedKeys keys(ring);
    std::vector<std::string> secret;
    ring.forEachKey(
        krel::callback<void(const PreferenceKeys::BasicKey&)>([&](const PreferenceKeys::BasicKey& key) {
            if (key.isSecret())
                secret.push_back(str(key.name().view()));
        }));
    // Comparing the whole list also fails if another key, such as callSurveyAuthUsername, becomes
    // secret.
    EXPECT_EQ(secret, std::vector<std::string>{"callSurveyAuthPassword"});
}

} // namespace
