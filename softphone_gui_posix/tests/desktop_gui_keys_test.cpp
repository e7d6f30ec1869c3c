// The desktop program's key set: its table, the shortcut texts as people and portals write them, and
// the age-verification strategy as provisioning may give it.
#include "PreferenceKeys/GuiKeys_Desktop.h"

#include "key_set_test_support.h"
#include "preference_keys_test_support.h"

#include <gtest/gtest.h>

#include <QKeySequence>

#include <ostream>
#include <string>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QKeySequence& sequence, std::ostream* out) {
    *out << '"' << sequence.toString(QKeySequence::PortableText).toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

using Rurezizer::PreferenceKeys::GuiKeys_Desktop;
using Strategy = GuiKeys_Desktop::AgeVerificationStrategy;
using key_set_test::Row;
using prefs_test::KeptEntries;
using prefs_test::RecordingContainer;
using prefs_test::str;

const Row desktopRows[] = {
    {"acceptCallShortcutKey", "QKeySequence", false, "Alt+Return"},
    {"endCallShortcutKey", "QKeySequence", false, "Alt+E"},
    {"holdUnholdShortcutKey", "QKeySequence", false, "Alt+H"},
    {"muteShortcutKey", "QKeySequence", false, "Alt+M"},
    {"recordShortcutKey", "QKeySequence", false, "Alt+R"},
    {"skipInstallerCertificateVerification", "bool", false, "0"},
    {"installerListAllowedForAgeVerification", "array<string>", true, "AppxStore"},
    {"ageVerificationStrategy", "StringEnum<AgeVerificationStrategy>", true, "oneTime"},
    {"tabOrder", "string", false, "keypad,history,contacts,browser"},
};

TEST(DesktopGuiKeys, TheKeysTheirTypesAndDefaults) {
    RecordingContainer ring;
    GuiKeys_Desktop keys(ring, "ONETIME");
    key_set_test::expectKeyTable(ring, desktopRows);
    ring.writeDefaults();
    EXPECT_EQ(keys.acceptCallShortcutKey.getCurrentValue(), QKeySequence(Qt::ALT | Qt::Key_Return));
    EXPECT_EQ(keys.ageVerificationStrategy.getCurrentValue(), Strategy::oneTime());
}

// A key the ring refuses leaves no partial key set: the keys built before it leave the ring.
TEST(DesktopGuiKeys, ARefusedKeyLeavesNoPartialKeySet) {
    for (const int failAt : {1, 6, 8}) {
        SCOPED_TRACE(failAt);
        RecordingContainer ring;
        ring.failAt = failAt;
        try {
            GuiKeys_Desktop keys(ring, "oneTime");
            ADD_FAILURE() << "no exception";
        } catch (const krel::runtime_exception& e) {
            const krel::array<krel::string> notes = e.context_texts();
            ASSERT_FALSE(notes.empty());
            EXPECT_EQ(str(notes[0].view()), std::string("creating key ") + desktopRows[failAt - 1].name);
        }
        EXPECT_EQ(ring.keyCount(), 0);
    }
}

TEST(DesktopGuiKeys, AnEditionDefaultThatNamesNoStrategyBuildsNoKeySet) {
    RecordingContainer ring;
    EXPECT_THROW(GuiKeys_Desktop(ring, "sometimes"), krel::string_enum::invalid_string_enum_value_exception);
    EXPECT_EQ(ring.keyCount(), 0);
    GuiKeys_Desktop never(ring, "never");
    EXPECT_EQ(never.ageVerificationStrategy.getCurrentValue(), Strategy::never());
}

// Shortcut texts as they arrive in the settings file: Qt's own portable form, or what a person
// types, read leniently; what names no key is no shortcut.
TEST(DesktopGuiKeys, ShortcutTextsReadAsKeySequences) {
    const struct {
        const char* text;
        QKeySequence expected;
    } cases[] = {
        {"", QKeySequence()},
        {"Ctrl+Shift+X", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_X)},
        {"Ctrl+K, Ctrl+C", QKeySequence(Qt::CTRL | Qt::Key_K, Qt::CTRL | Qt::Key_C)},
        {"Alt+Enter", QKeySequence(Qt::ALT | Qt::Key_Enter)},
        {"ctrl + shift + x", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_X)},
        {"alt+return", QKeySequence(Qt::ALT | Qt::Key_Return)},
        {"alt+enter", QKeySequence(Qt::ALT | Qt::Key_Return)},
        {"cmd+k", QKeySequence(Qt::META | Qt::Key_K)},
        {"command+K", QKeySequence(Qt::META | Qt::Key_K)},
        {"Option+esc", QKeySequence(Qt::ALT | Qt::Key_Escape)},
        {"control++f5", QKeySequence(Qt::CTRL | Qt::Key_F5)},
        {"+++", QKeySequence()},
        {"hyper+q", QKeySequence()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PreferenceKeys::ValueText<QKeySequence>::parse(c.text), c.expected);
    }

    RecordingContainer ring;
    GuiKeys_Desktop keys(ring, "oneTime");
    ring.stored["muteShortcutKey"] = "ctrl + m";
    EXPECT_EQ(keys.muteShortcutKey.getCurrentValue(), QKeySequence(Qt::CTRL | Qt::Key_M));
    keys.recordShortcutKey.setValue(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    EXPECT_EQ(ring.stored["recordShortcutKey"], "Ctrl+Shift+R");
}

// Provisioning overrides the strategy by name, in any letter case; a text that names no strategy is
// refused and the edition's default stays, so that reading the key never fails.
TEST(DesktopGuiKeys, AProvisionedStrategyIsTakenByNameOrRefused) {
    const struct {
        const char* provisioned;
        Strategy expected;
        bool refused;
    } cases[] = {
        {"never", Strategy::never(), false},
        {"ONAPPSTART", Strategy::onAppStart(), false},
        {"oneTime", Strategy::oneTime(), false},
        {"sometimes", Strategy::oneTime(), true},
        {"", Strategy::oneTime(), true},
        {"never ", Strategy::oneTime(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provisioned);
        RecordingContainer ring;
        GuiKeys_Desktop keys(ring, "oneTime");
        KeptEntries kept;
        keys.ageVerificationStrategy.overrideDefault(c.provisioned);
        EXPECT_EQ(keys.ageVerificationStrategy.getCurrentValue(), c.expected);
        const auto refusals = kept.withMessage("Failed to validate key override");
        EXPECT_EQ(refusals.size(), c.refused ? 1u : 0u);
        if (c.refused) {
            EXPECT_EQ(KeptEntries::field(*refusals[0], "Key"), "ageVerificationStrategy");
        }
    }
}

} // namespace
