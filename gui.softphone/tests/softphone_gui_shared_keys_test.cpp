/*
 * Checks the softphone GUI's preference keys against a table of their names, types, access and
 * defaults, and then how they behave when read, written, overridden and followed. Each test builds
 * the key set on a ring of its own, which keeps the stored texts and counts the writes, so a
 * refused change shows as an unchanged count. Writes made through a key pass its validator, while
 * tests that put text straight into the ring's store bypass it to reach the typed reads. Overrides
 * move a key's default and leave the store alone, and this is the way a read-only key changes. The
 * table is also the source for the key count and for the positions used in the construction test.
 */
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_belts.h"
#include "krel_exception.h"
#include "krel_string_enum.h"

#include "gui/shared/PreferenceKeys/GuiSharedKeys.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"

#include "key_set_test_support.h"
#include "sdk_test_support.h"

namespace {

using Rurezizer::Contacts::ContactSourceType;
using Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys;
using AccountBubbleText = SoftphoneGuiSharedKeys::AccountBubbleText;
using key_set_test::RecordingContainer;
using key_set_test::Row;
using prefs_test::str;
using sdk_test::raised;
using InvalidEnum = krel::string_enum::invalid_string_enum_value_exception;

// The set's table in declaration order, as stored files and provisioning name the keys.
const Row keyTable[] = {
    {"quickdialTabUrl", "string", false, ""},
    {"quickdialTabJavascript", "string", false, ""},
    {"historyTabUrl", "string", false, ""},
    {"historyTabJavascript", "string", false, ""},
    {"contactsTabUrl", "string", false, ""},
    {"contactsTabJavascript", "string", false, ""},
    {"customTabUrl", "string", false, ""},
    {"customTabJavascript", "string", false, ""},
    {"desktopTab0Javascript", "string", false, ""},
    {"desktopTab1Javascript", "string", false, ""},
    {"desktopTab2Javascript", "string", false, ""},
    {"desktopTab3Javascript", "string", false, ""},
    {"desktopTab4Javascript", "string", false, ""},
    {"customTabRefreshIntervalSeconds", "int", false, "0"},
    {"desktopTab0RefreshIntervalSeconds", "int", false, "0"},
    {"desktopTab1RefreshIntervalSeconds", "int", false, "0"},
    {"desktopTab2RefreshIntervalSeconds", "int", false, "0"},
    {"desktopTab3RefreshIntervalSeconds", "int", false, "0"},
    {"desktopTab4RefreshIntervalSeconds", "int", false, "0"},
    {"desktopTab0LoadOnStartup", "bool", false, "0"},
    {"desktopTab1LoadOnStartup", "bool", false, "0"},
    {"desktopTab2LoadOnStartup", "bool", false, "0"},
    {"desktopTab3LoadOnStartup", "bool", false, "0"},
    {"desktopTab4LoadOnStartup", "bool", false, "0"},
    {"customTabBadgeChannel", "string", false, ""},
    {"callLogSources", "string", true, "eventhistory:all,eventhistory:missed,eventhistory:recorded"},
    {"dtmfFromMainKeypad", "bool", false, "0"},
    {"showCallthroughError", "bool", false, "1"},
    {"allowIPCInCustomTab", "bool", true, "0"},
    {"holdOnAddCall", "bool", true, "0"},
    {"showBalance", "bool", true, "1"},
    {"showHistoryExportButton", "bool", true, "1"},
    {"showCallScreenInfoButton", "bool", true, "1"},
    {"exportVideoQuality", "string", false, "medium"},
    {"accountBubbleTextSource", "StringEnum<AccountBubbleText>", false, "Username"},
    {"enableBlf", "bool", false, "0"},
    {"showBlfStatusText", "bool", false, "1"},
    {"messagingContactFilters", "array<StringEnum<ContactSourceType>>", false, ""},
    {"messagingManualEntryValidationPattern", "string", false, ""},
    {"messageDeletionTimeout", "int", false, "60"},
};

TEST(SoftphoneGuiSharedKeys, EveryKeyHasItsNameTypeAccessAndDefaultInDeclarationOrder) {
    RecordingContainer ring;
    const SoftphoneGuiSharedKeys keys(ring);
    // The order of the rows counts as well as their content, so a key moved within the set needs
    // its row moved too.
    key_set_test::expectKeyTable(ring, keyTable);
    // Finding a key by name must give the address of the set's own member, not merely some key
    // with the same name.
    EXPECT_EQ(ring.findKey("accountBubbleTextSource"), &keys.accountBubbleTextSource);
    EXPECT_EQ(ring.findKey("messagingManualEntryValidationPattern"),
              &keys.messagingManualEntryValidationPattern);
    // Building the set and reading its defaults must leave the store untouched.
    EXPECT_EQ(ring.writes, 0);
}

// The first key, the validated one, the enumerated one, the pattern and the last.
TEST(SoftphoneGuiSharedKeys, AKeyThatCannotBeBuiltLeavesNoKeyBehind) {
    // Positions count from 1 along keyTable: 34 is exportVideoQuality, 35 accountBubbleTextSource,
    // 39 messagingManualEntryValidationPattern and 40 the last row; 20 is
    // desktopTab0LoadOnStartup, the first bool. A key inserted ahead of one of these shifts the
    // numbers, which then have to be adjusted.
    key_set_test::expectNoPartialKeySet<SoftphoneGuiSharedKeys>(keyTable, {1, 20, 34, 35, 39, 40});
}

// The key sets of the SDK and of both GUI libraries share one ring in the program: a name used twice
// would hide one key behind the other.
TEST(SoftphoneGuiSharedKeys, NoKeySetOfTheSystemUsesTheSameName) {
    prefs_test::MemoryContainer ring;
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys sdk(ring, {});
    const std::int32_t sdkKeys = ring.keyCount();
    const Rurezizer::PreferenceKeys::GuiSharedKeys gui(ring);
    // Measured as the growth of the ring, since the GUI set has no table here to count.
    const std::int32_t guiKeys = ring.keyCount() - sdkKeys;
    const SoftphoneGuiSharedKeys softphone(ring);
    // The fixed number matters because guiKeys is itself a difference: if a GUI name were lost to
    // an SDK name, the total below would still add up. Adding a key to GuiSharedKeys means raising
    // it.
    EXPECT_EQ(guiKeys, 20);
    EXPECT_EQ(ring.keyCount(), sdkKeys + guiKeys + static_cast<std::int32_t>(std::size(keyTable)));
    // One key of each set is looked up after all three are built, to show that the later sets did
    // not displace the earlier ones.
    EXPECT_EQ(ring.findKey("callSurveyUrl"), &gui.callSurvey.url);
    EXPECT_EQ(ring.findKey("quickdialTabUrl"), &softphone.quickdialTabUrl);
    EXPECT_EQ(ring.findKey("talkTimeMonth"), &sdk.talkTimeMonth);
}

// exportVideoQuality takes its four texts exactly; the enumerated keys take their enumerations' names
// in any letter case (and the source list its items so), so that nothing stored through them makes
// a typed read raise.
TEST(SoftphoneGuiSharedKeys, ValidatorsAcceptExactlyTheirTexts) {
    prefs_test::MemoryContainer ring;
    SoftphoneGuiSharedKeys keys(ring);
    // The empty text is refused by the two single-valued keys but accepted by the list, where it
    // means no items. List items may have a blank before them, as in "ab, QD,dav", but a trailing
    // comma leaves an empty item and is refused, and ";" does not separate. "1" is refused
    // although CloudID has that value: only names count.
    const struct {
        const PreferenceKeys::BasicKey& key;
        const char* text;
        bool accepted;
    } cases[] = {
        {keys.exportVideoQuality, "original", true},
        {keys.exportVideoQuality, "low", true},
        {keys.exportVideoQuality, "medium", true},
        {keys.exportVideoQuality, "high", true},
        {keys.exportVideoQuality, "Low", false},
        {keys.exportVideoQuality, "HIGH", false},
        {keys.exportVideoQuality, "", false},
        {keys.exportVideoQuality, "low ", false},
        {keys.exportVideoQuality, "lowest", false},
        {keys.accountBubbleTextSource, "Username", true},
        {keys.accountBubbleTextSource, "cloudid", true},
        {keys.accountBubbleTextSource, "TranslationKey", true},
        {keys.accountBubbleTextSource, "Nickname", false},
        {keys.accountBubbleTextSource, "", false},
        {keys.accountBubbleTextSource, "1", false},
        {keys.messagingContactFilters, "", true},
        {keys.messagingContactFilters, "google", true},
        {keys.messagingContactFilters, "ab, QD,dav", true},
        {keys.messagingContactFilters, "google,fax", false},
        {keys.messagingContactFilters, "google,", false},
        {keys.messagingContactFilters, "google;dav", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(str(c.key.name().view()) + " " + c.text);
        // Asks the validator directly, without writing, so the rows do not depend on one another.
        EXPECT_EQ(c.key.validateValue(krel::string(c.text)), c.accepted);
    }
}

TEST(SoftphoneGuiSharedKeys, ARefusedWriteOrOverrideChangesNothing) {
    prefs_test::MemoryContainer ring;
    SoftphoneGuiSharedKeys keys(ring);
    keys.exportVideoQuality.setStringValue("low");
    // An accepted text is stored as written: the lower-case spelling is still there further down,
    // although it reads as translationKey.
    keys.accountBubbleTextSource.setStringValue("translationkey");
    EXPECT_EQ(ring.stored["exportVideoQuality"], "low");
    EXPECT_EQ(keys.accountBubbleTextSource.getCurrentValue(), AccountBubbleText::translationKey());
    EXPECT_EQ(ring.writes, 2);

    keys.exportVideoQuality.setStringValue("Low");
    keys.exportVideoQuality.setStringValue("");
    keys.accountBubbleTextSource.setStringValue("Nickname");
    keys.messagingContactFilters.setStringValue("google,fax");
    // Still the two writes from above: none of the four refused texts reached the store.
    EXPECT_EQ(ring.writes, 2);
    EXPECT_EQ(ring.stored["exportVideoQuality"], "low");
    EXPECT_EQ(ring.stored["accountBubbleTextSource"], "translationkey");
    // Checks that there is no entry at all, so a refused first write does not leave an empty text
    // behind either.
    EXPECT_EQ(ring.stored.count("messagingContactFilters"), 0u);

    // Overrides pass the same validator as writes, so "best" and "Nickname" leave the built-in
    // defaults in place while "high" below is taken.
    keys.exportVideoQuality.overrideDefault("best");
    keys.accountBubbleTextSource.overrideDefault("Nickname");
    EXPECT_EQ(str(keys.exportVideoQuality.defaultValue().view()), "medium");
    EXPECT_EQ(str(keys.accountBubbleTextSource.defaultValue().view()), "Username");
    keys.exportVideoQuality.overrideDefault("high");
    // Asks for the default rather than the current value, because the stored "low" is still there.
    EXPECT_EQ(str(keys.exportVideoQuality.defaultValue().view()), "high");
}

TEST(SoftphoneGuiSharedKeys, AccountBubbleTextReadsItsNamesInAnyCaseAndRefusesOthers) {
    using Text = PreferenceKeys::ValueText<AccountBubbleText>;
    // This name is part of the message a failed read raises, which the loop below compares in
    // full.
    EXPECT_EQ(str(AccountBubbleText::string_enum_name()), "AccountBubbleText");
    prefs_test::MemoryContainer ring;
    SoftphoneGuiSharedKeys keys(ring);
    // Letter case is ignored but nothing else is: "cloudid" reads as 1, while "CloudID " with its
    // trailing blank, the number "1" and the empty text all raise.
    const struct {
        const char* stored;
        int value; // -1: the typed read raises
    } reads[] = {
        {"Username", 0},  {"CloudID", 1}, {"cloudid", 1}, {"TranslationKey", 2}, {"TRANSLATIONKEY", 2},
        {"Nickname", -1}, {"", -1},       {"1", -1},      {"CloudID ", -1},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.stored);
        // As a file written elsewhere may hold it: the validator guards writes only.
        ring.stored["accountBubbleTextSource"] = c.stored;
        if (c.value < 0) {
            // The message must quote the stored text unchanged, including an empty one or a
            // trailing blank.
            const std::string message =
                raised<InvalidEnum>([&] { (void)keys.accountBubbleTextSource.getCurrentValue(); });
            EXPECT_EQ(message,
                      std::string("Could not create AccountBubbleText from string '") + c.stored + "'");
        } else {
            EXPECT_EQ(keys.accountBubbleTextSource.getCurrentValue().value(), c.value);
        }
    }
    keys.accountBubbleTextSource.setValue(AccountBubbleText::cloudId());
    // A typed write stores the name in the table's spelling. The last row of the loop left
    // "CloudID " in the store, so the text without the blank can only come from this write.
    EXPECT_EQ(ring.stored["accountBubbleTextSource"], "CloudID");
    // The named values are 0 to 2, so 3 is the first without a text; formatting it raises instead
    // of giving an empty string.
    EXPECT_EQ(raised<InvalidEnum>([] { (void)Text::format(AccountBubbleText(3)); }),
              "Could not find string value for EnumName");
    // A typed write of a value outside the table stores nothing.
    EXPECT_THROW(keys.accountBubbleTextSource.setValue(AccountBubbleText(3)), InvalidEnum);
    // The exception has to come before the store is touched, so the earlier value survives.
    EXPECT_EQ(ring.stored["accountBubbleTextSource"], "CloudID");
}

TEST(SoftphoneGuiSharedKeys, MessagingContactFiltersAreAListOfSourceNames) {
    prefs_test::MemoryContainer ring;
    SoftphoneGuiSharedKeys keys(ring);
    // The default is the empty text, which must read as a list of no items and not as one item
    // with an empty name.
    EXPECT_TRUE(keys.messagingContactFilters.getCurrentValue().empty());
    keys.messagingContactFilters.setValue(
        krel::array<ContactSourceType>{ContactSourceType::google(), ContactSourceType::dav()});
    // Items are joined by a bare comma in the order of the array; reading is more lenient and
    // takes blanks and other letter case, as the next step shows.
    EXPECT_EQ(ring.stored["messagingContactFilters"], "google,dav");

    ring.stored["messagingContactFilters"] = "ab, QD";
    const krel::array<ContactSourceType> read = keys.messagingContactFilters.getCurrentValue();
    // Fatal on purpose, since the two lines below index into the array.
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(read[0], ContactSourceType::ab());
    EXPECT_EQ(read[1], ContactSourceType::qd());

    // One unknown name makes the whole read raise, rather than returning the items that are known,
    // and the message names just that item.
    ring.stored["messagingContactFilters"] = "google,fax";
    EXPECT_EQ(raised<InvalidEnum>([&] { (void)keys.messagingContactFilters.getCurrentValue(); }),
              "Could not create ContactSourceType from string 'fax'");
}

TEST(SoftphoneGuiSharedKeys, ReadOnlyKeysIgnoreWritesAndFollowOverridesOnce) {
    prefs_test::MemoryContainer ring;
    SoftphoneGuiSharedKeys keys(ring);
    // These are the rows marked true in the third column of keyTable. A key whose access changes
    // has to be changed in both places.
    PreferenceKeys::BasicKey* const readOnly[] = {
        &keys.callLogSources, &keys.allowIPCInCustomTab,     &keys.holdOnAddCall,
        &keys.showBalance,    &keys.showHistoryExportButton, &keys.showCallScreenInfoButton};
    for (PreferenceKeys::BasicKey* key : readOnly) {
        SCOPED_TRACE(str(key->name().view()));
        const std::string before = str(key->getStringValue().view());
        // Picks a text that differs from the current one, so that a write that got through would
        // be seen: a bool is flipped, and callLogSources, which holds neither "0" nor "1", gets
        // "1".
        key->setStringValue(before == "1" ? "0" : "1");
        EXPECT_EQ(str(key->getStringValue().view()), before);
    }
    EXPECT_EQ(ring.writes, 0);
    // An ignored write must not announce a change either.
    EXPECT_TRUE(ring.observed.empty());

    keys.showBalance.overrideDefault("0");
    // Repeats the same override on purpose: the second one changes nothing, so "showBalance+" is
    // expected only once in the list below.
    keys.showBalance.overrideDefault("0");
    keys.callLogSources.overrideDefault("eventhistory:all");
    EXPECT_FALSE(keys.showBalance.getCurrentValue());
    EXPECT_EQ(str(keys.callLogSources.getStringValue().view()), "eventhistory:all");
    EXPECT_EQ(ring.observed, (std::vector<std::string>{"showBalance+", "callLogSources+"}));
    // The new values come from the defaults; overriding writes nothing to the store, even for a
    // key whose current value has changed.
    EXPECT_EQ(ring.writes, 0);
}

// The streams the screens follow: the call screen's info button (a read-only key, moved by
// provisioning), the account bubble and the messaging filters. Each starts with the current value and
// delivers every different later one; a refused write delivers nothing.
TEST(SoftphoneGuiSharedKeys, ScreensFollowTheirKeysThroughTheirStreams) {
    prefs_test::MemoryContainer ring;
    SoftphoneGuiSharedKeys keys(ring);
    std::vector<bool> infoButton;
    std::vector<int> bubble;
    std::vector<std::string> filters;
    // The handles are kept to the end of the test so that the subscriptions stay in place while
    // the keys change.
    const krel::handle2 a = keys.showCallScreenInfoButton.getCurrentValueBelt().subscribe(
        [&](const bool& shown) { infoButton.push_back(shown); });
    // Placed before the subscription, so the first value the bubble's stream delivers is read from
    // a stored text.
    ring.stored["accountBubbleTextSource"] = "Username";
    const krel::handle2 b = keys.accountBubbleTextSource.getCurrentValueBelt().subscribe(
        [&](const AccountBubbleText& text) { bubble.push_back(text.value()); });
    // Follows the text form instead of the typed list, so what is recorded can be compared as
    // plain strings.
    const krel::handle2 c = keys.messagingContactFilters.getStringValueOnBelt().subscribe(
        [&](const krel::string& text) { filters.push_back(str(text.view())); });

    keys.showCallScreenInfoButton.overrideDefault("0");
    // Ignored because the key is read-only, so the stream stays at the false brought by the
    // override.
    keys.showCallScreenInfoButton.setStringValue("1");
    keys.accountBubbleTextSource.setValue(AccountBubbleText::cloudId());
    keys.accountBubbleTextSource.setStringValue("Nickname");
    keys.accountBubbleTextSource.setValue(AccountBubbleText::translationKey());
    keys.messagingContactFilters.setValue(krel::array<ContactSourceType>{ContactSourceType::google()});
    keys.messagingContactFilters.setStringValue("google,fax");
    // The empty text was already delivered at the start, but it differs from the "google" before
    // it and so is delivered again.
    keys.messagingContactFilters.setStringValue("");

    EXPECT_EQ(infoButton, (std::vector<bool>{true, false}));
    // The values are Username from the store, then CloudID and TranslationKey from the two typed
    // writes; the refused "Nickname" between them leaves no trace.
    EXPECT_EQ(bubble, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(filters, (std::vector<std::string>{"", "google", ""}));
}

} // namespace
