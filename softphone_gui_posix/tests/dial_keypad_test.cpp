// The dial pad's keypad off screen, with a recording environment: number entry by keys, keyboard
// and long press, which keys reach the tone generator, dialling, and the voicemail button's badge,
// menu and calls.
#include "Gui/Dialpad/DialKeypad.h"
#include "gui.softphone/shared/Functions/UI/CallButtonService.h"
#include "app_test_support.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using VoicemailAccount = DialKeypad::VoicemailAccount;
using VoicemailState = DialKeypad::VoicemailState;

struct Placed {
    QString number;
    QString action;
};

struct VoicemailCall {
    std::string number;
    std::string account;
};

// The environment's callbacks read and write the fields below, so a test sets the fields, calls
// make() and then checks what was recorded. Most settings are read through the fixture at the
// moment of the call, not copied when the keypad is built.
class DialKeypadTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    // The keypad goes first because widgets must not outlive the application object.
    void TearDown() override {
        keypad.reset();
        application.reset();
    }

    // Every call destroys the previous keypad and builds a new one with an empty field. The
    // recorded calls and tones stay, so a test that calls this repeatedly clears them itself.
    DialKeypad& make() {
        DialKeypad::Environment environment;
        environment.placeCall = [this](const QString& number, const QString& action) { placed.push_back({number, action}); };
        environment.callVoicemail = [this](const krel::string& number, const krel::string& account) {
            voicemailCalls.push_back({std::string(number.view().begin(), number.view().end()),
                                      std::string(account.view().begin(), account.view().end())});
        };
        // Tones are appended in the order they sound, so the keys 1, 2 and * leave "12*".
        environment.keyTone = [this](char key) { tones += key; };
        environment.stopKeyTone = [] {};
        environment.callsAllowed = [this] { return callsAllowed; };
        environment.voicemailAccounts = [this] { return accounts; };
        // An account without an entry gets a default state, which plays an account whose message
        // summary has not arrived yet.
        environment.voicemailOf = [this](const krel::string& id) {
            const auto found = states.find(std::string(id.view().begin(), id.view().end()));
            return found == states.end() ? VoicemailState{} : found->second;
        };
        environment.voicemailCheck = [this] { return vmcheck; };
        environment.voicemailAlwaysVisible = [this] { return alwaysVisible; };
        environment.lastDialedUri = [this] { return lastDialed; };
        // The two actions are different words, so a recorded call shows which one was used.
        environment.dialActionOnTap = [] { return QStringLiteral("autoCall"); };
        environment.dialActionOnLongPress = [] { return QStringLiteral("options"); };
        // Only numbers that start with +49 have a country here; all others give an empty one,
        // which must leave the label empty.
        environment.detectCountry = [](const QString& number) {
            return number.startsWith(QLatin1String("+49")) ? DialKeypad::Country{QStringLiteral("DEU"), QStringLiteral("Germany")}
                                                             : DialKeypad::Country{};
        };
        environment.messagingSupported = [] { return false; };
        environment.showSmsTab = [this] { return showSmsTab; };
        environment.activationState = [this] { return activation; };
        // Keeps the keypad's callback, so a test can set and withdraw slot buttons itself. The
        // handle given back owns a Released, which lets a test see when the keypad lets go of its
        // subscription.
        environment.observeSlotButtons = [this](SlotShown shown) {
            showSlot = std::move(shown);
            auto release = krel::make_shared<Released>();
            release->count = &slotsReleased;
            krel::array<krel::handle2> handles;
            handles.push_back(krel::handle2(release));
            return handles;
        };
        keypad.emplace(std::move(environment));
        return *keypad;
    }

    void click(QChar key) {
        // A missing key ends only this helper; the failure is recorded, but the calling test goes
        // on.
        QPushButton* button = keypad->keyButton(key);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    static VoicemailAccount account(const char* id, const char* title, const char* number) {
        return {krel::string(krel::string_ref(id)), QString::fromUtf8(title), krel::string(krel::string_ref(number))};
    }

    using SlotShown = std::function<void(int, const krel::optional<Rurezizer::Functions::UI::Button>&)>;
    // Counts in its destructor, so the number rises once the last reference is gone and not merely
    // when a slot is emptied.
    struct Released {
        int* count = nullptr;
        ~Released() { ++*count; }
    };

    // Built in SetUp rather than with the fixture. It is declared before the keypad, so even
    // implicit destruction would remove the keypad first.
    std::optional<app_test::Application> application;
    std::optional<DialKeypad> keypad;
    // Empty until a keypad subscribes, so a test checks it before calling it.
    SlotShown showSlot;
    int slotsReleased = 0;
    std::vector<Placed> placed;
    std::vector<VoicemailCall> voicemailCalls;
    std::string tones;
    bool callsAllowed = true;
    std::vector<VoicemailAccount> accounts;
    std::map<std::string, VoicemailState> states;
    bool vmcheck = true;
    bool alwaysVisible = false;
    QString lastDialed;
    QString showSmsTab = QStringLiteral("auto");
    std::int32_t activation = 0;
};

// Each case clicks its keys first and then types into the field. Typing "5-x#" loses the dash and
// shows "5x#", but only 5 and # sound, so the text shown and the tones are compared separately.
TEST_F(DialKeypadTest, KeysAndTypingFillTheFieldButOnlyToneKeysSound) {
    const struct {
        const char* name;
        const char* clicked;
        const char* typed;
        const char* shown;
        const char* tones;
    } cases[] = {
        {"keys", "12*0#", "", "12*0#", "12*0#"},
        {"digits typed", "", "200", "200", "200"},
        {"letters, A-D too, are text of the number, never tones", "", "aD", "aD", ""},
        {"separators are dropped and letters shown, neither sounded", "", "5-x#", "5x#", "5#"},
        {"keys then typing", "9", "1-", "91", "91"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tones belong to the fixture and would carry over from the previous case, while the
        // field starts empty with the new keypad.
        tones.clear();
        make();
        keypad->show();
        for (const char* key = c.clicked; *key; ++key)
            click(QLatin1Char(*key));
        keypad->numberField()->setFocus();
        QTest::keyClicks(keypad->numberField(), QString::fromLatin1(c.typed));
        EXPECT_EQ(keypad->number(), QString::fromLatin1(c.shown));
        EXPECT_EQ(tones, c.tones);
        // Every case leaves some text in the field, so the backspace button has to be there.
        EXPECT_FALSE(keypad->backspaceButton()->isHidden());
    }
}

TEST_F(DialKeypadTest, ShortcutsInTheFieldSoundNoTone) {
    make();
    keypad->show();
    keypad->setNumber(QStringLiteral("12"));
    // Whatever filling the field may have sounded is not part of the check.
    tones.clear();
    // Select all, copy and paste keep the field as it is and are no keys of the keypad.
    for (Qt::Key key : {Qt::Key_A, Qt::Key_C, Qt::Key_D, Qt::Key_V})
        QTest::keyClick(keypad->numberField(), key, Qt::ControlModifier);
    EXPECT_EQ(tones, "");
    EXPECT_EQ(keypad->number(), "12");
    // A plain key still sounds, which shows that the silence above comes from the modifier and not
    // from a tone path that never works.
    QTest::keyClick(keypad->numberField(), Qt::Key_5);
    EXPECT_EQ(tones, "5");
}

// The press only starts a timer and the field stays empty. If the timer fires first, it inserts
// the plus and the release adds nothing; if the release comes first, it inserts the 0.
TEST_F(DialKeypadTest, HoldingZeroGivesPlusInsteadOfZero) {
    make();
    keypad->show();
    QPushButton* zero = keypad->keyButton(QLatin1Char('0'));
    QTest::mousePress(zero, Qt::LeftButton);
    ASSERT_TRUE(keypad->plusTimer().isActive());
    EXPECT_EQ(keypad->plusTimer().interval(), DialKeypad::plusDelayMs);
    // The hold's end, without waiting a second for it.
    keypad->plusTimer().start(0);
    // Ends as soon as anything is in the field, so a wrongly inserted 0 would show up in the
    // comparison that follows.
    while (keypad->number().isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(keypad->number(), QStringLiteral("+"));
    QTest::mouseRelease(zero, Qt::LeftButton);
    EXPECT_EQ(keypad->number(), QStringLiteral("+")) << "the release after a long press inserts nothing";
    click(QLatin1Char('4'));
    // The mark left by the long press must be gone by now, or this click would be swallowed like
    // the release above.
    click(QLatin1Char('0'));
    EXPECT_EQ(keypad->number(), QStringLiteral("+40")) << "a short press of 0 is a 0 again";
    EXPECT_FALSE(keypad->plusTimer().isActive());
    // "+40" does not match the +49 rule of the environment, so no country is shown; "+4930" does
    // match.
    EXPECT_EQ(keypad->countryLabel()->text(), QString());
    keypad->setNumber(QStringLiteral("+4930"));
    EXPECT_EQ(keypad->countryLabel()->text(), QStringLiteral("DEU"));
    EXPECT_EQ(keypad->countryLabel()->toolTip(), QStringLiteral("Germany"));
    // The cursor stands after the last of the five characters, so further input continues the
    // number.
    EXPECT_EQ(keypad->numberField()->cursorPosition(), 5);
    EXPECT_TRUE(keypad->contactNameLabel()->text().isEmpty());
}

// The press itself deletes the 3, and the timer deletes the rest. The first repeat waits for a
// delay of its own, after which the timer runs at the interval for repeats.
TEST_F(DialKeypadTest, HeldBackspaceDeletesOnceThenRepeatsUntilTheFieldIsEmpty) {
    make();
    keypad->show();
    keypad->setNumber(QStringLiteral("123"));
    QTest::mousePress(keypad->backspaceButton(), Qt::LeftButton);
    EXPECT_EQ(keypad->number(), QStringLiteral("12"));
    ASSERT_TRUE(keypad->backspaceRepeatTimer().isActive());
    EXPECT_EQ(keypad->backspaceRepeatTimer().interval(), DialKeypad::backspaceFirstRepeatMs);
    // The repeats, without waiting for them.
    keypad->backspaceRepeatTimer().start(0);
    // Stops after exactly one repeat, the moment at which the interval must have changed to the
    // one for further repeats.
    while (keypad->number() != QStringLiteral("1"))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(keypad->backspaceRepeatTimer().interval(), DialKeypad::backspaceRepeatMs);
    // That repeat set the interval anew, so it has to be shortened a second time.
    keypad->backspaceRepeatTimer().start(0);
    while (!keypad->number().isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The mouse button is still held down at this point, so the timer was stopped by the empty
    // field and not by a release.
    EXPECT_FALSE(keypad->backspaceRepeatTimer().isActive()) << "an empty field ends the repetition";
    EXPECT_TRUE(keypad->backspaceButton()->isHidden());
}

// The field holds "200", is emptied by the call, gets "300" from the last dialled number on the
// next press and dials it on the one after. The two-step recall keeps a stray click on an empty
// field from placing a call.
TEST_F(DialKeypadTest, TheCallButtonDialsTheNumberAndAnEmptyFieldRecallsTheLastOne) {
    lastDialed = QStringLiteral("300");
    make();
    keypad->show();
    for (QChar key : QStringLiteral("200"))
        click(key);
    // The call is placed with the action for a tap, and the field is cleared afterwards.
    QTest::mouseClick(keypad->callButton(), Qt::LeftButton);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].number, QStringLiteral("200"));
    EXPECT_EQ(placed[0].action, QStringLiteral("autoCall"));
    EXPECT_TRUE(keypad->number().isEmpty());
    EXPECT_TRUE(keypad->backspaceButton()->isHidden());

    // Empty: the first press only brings the last number back, the second dials it.
    QTest::mouseClick(keypad->callButton(), Qt::LeftButton);
    EXPECT_EQ(placed.size(), 1u);
    EXPECT_EQ(keypad->number(), QStringLiteral("300"));
    // Return in the field takes the same path as a click on the call button.
    QTest::keyClick(keypad->numberField(), Qt::Key_Return);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[1].number, QStringLiteral("300"));

    // "options" dials at once and keeps the number.
    keypad->setNumber(QStringLiteral("400"));
    // The action is passed on unchanged. Unlike "autoCall", "options" leaves the number in the
    // field.
    keypad->performDialAction(QStringLiteral("options"));
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(placed[2].action, QStringLiteral("options"));
    EXPECT_EQ(keypad->number(), QStringLiteral("400"));
}

// Slot 0 is bound to the voicemail button and slot 1 to the call button. While a slot is filled,
// its callbacks replace the keypad's own behaviour; once it is emptied, that behaviour returns.
TEST_F(DialKeypadTest, ProvisionedCallAndVoicemailButtonsTakeTheClicksWhileTheyAreSet) {
    vmcheck = false; // the keypad's own voicemail button would not show
    make();
    keypad->show();
    // The keypad must have subscribed by now, as calling an empty function would throw.
    ASSERT_TRUE(showSlot);
    std::vector<std::string> pressed;
    // The callbacks hold the name as a pointer, which is fine for the string literals passed here
    // since they outlive every button. The long-press callback is left unset unless asked for.
    const auto provisioned = [&](const char* name, bool longPress) {
        Rurezizer::Functions::UI::Button b;
        b.style.tooltip = Rurezizer::Translations::TranslationRequest::raw(krel::string(name));
        b.onPress = krel::callback<void()>([&pressed, name] { pressed.push_back(std::string(name) + " press"); });
        if (longPress)
            b.onLongPress = krel::callback<void()>([&pressed, name] { pressed.push_back(std::string(name) + " long"); });
        return krel::optional<Rurezizer::Functions::UI::Button>(b);
    };
    EXPECT_TRUE(keypad->voicemailButton()->isHidden());
    showSlot(0, provisioned("Mailbox", false));
    showSlot(1, provisioned("Conference", true));
    // Visible although the voicemail check is off, so a filled slot overrides the keypad's own
    // rule.
    EXPECT_FALSE(keypad->voicemailButton()->isHidden());
    EXPECT_EQ(keypad->callButton()->toolTip(), QStringLiteral("Conference"));

    // With a number in the field the click would normally dial it, so the empty list of placed
    // calls below proves that the slot took over.
    keypad->setNumber(QStringLiteral("200"));
    QTest::mouseClick(keypad->callButton(), Qt::LeftButton);
    // A long press reaches the call button as a context menu request, so the signal is emitted
    // directly instead of holding the mouse.
    Q_EMIT keypad->callButton()->customContextMenuRequested(QPoint(1, 1));
    QTest::mouseClick(keypad->voicemailButton(), Qt::LeftButton);
    EXPECT_EQ(pressed, (std::vector<std::string>{"Conference press", "Conference long", "Mailbox press"}));
    EXPECT_TRUE(placed.empty());
    EXPECT_TRUE(voicemailCalls.empty());

    // Gone from provisioning: the keypad's own behaviour again.
    showSlot(0, {});
    showSlot(1, {});
    EXPECT_TRUE(keypad->voicemailButton()->isHidden());
    // The number was not used up by the provisioned press, so the keypad now dials the 200 still
    // in the field.
    QTest::mouseClick(keypad->callButton(), Qt::LeftButton);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].number, QStringLiteral("200"));
    // Emptying the slots does not end the subscription; only destroying the keypad releases its
    // handle.
    EXPECT_EQ(slotsReleased, 0);
    keypad.reset();
    EXPECT_EQ(slotsReleased, 1);
}

// The counts of both accounts are added before they are shortened: 60 and 50 make 110, shown as
// "99+". A total of zero from known summaries gives "VM", while without any summary there is no
// badge, even when the button is forced to show.
TEST_F(DialKeypadTest, TheVoicemailBadgeSumsTheNewMessages) {
    const struct {
        const char* name;
        std::vector<VoicemailState> states;
        bool alwaysVisible;
        bool shown;
        const char* badge;  // null: no badge
    } cases[] = {
        {"3 and 0", {{3, true, true}, {0, true, false}}, false, true, "3"},
        {"nothing waiting", {{0, true, false}, {0, true, false}}, false, true, "VM"},
        {"60 and 50", {{60, true, true}, {50, true, true}}, false, true, "99+"},
        {"one summary of 100", {{100, true, true}, {}}, false, true, "99+"},
        {"no summary yet", {{}, {}}, false, false, nullptr},
        {"no summary, always visible", {{}, {}}, true, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        accounts = {account("acc1", "Work", "*97"), account("acc2", "", "8000")};
        states = {{"acc1", c.states[0]}, {"acc2", c.states[1]}};
        alwaysVisible = c.alwaysVisible;
        make();
        // isHidden() reflects whether the widget itself was hidden, so this works although the
        // keypad is never shown; isVisible() would be false in every case.
        EXPECT_EQ(!keypad->voicemailButton()->isHidden(), c.shown);
        EXPECT_EQ(!keypad->voicemailBadge()->isHidden(), c.badge != nullptr);
        if (c.badge) {
            EXPECT_EQ(keypad->voicemailBadge()->text(), QString::fromLatin1(c.badge));
        }
    }
}

// Being shown and being enabled are separate: the check and a voicemail number decide the first,
// permission to call decides the second. The account has two new messages throughout, so waiting
// messages alone do not bring the button up.
TEST_F(DialKeypadTest, TheVoicemailButtonFollowsTheAccountsAndTheCheck) {
    states = {{"acc1", {2, true, true}}};
    const struct {
        const char* name;
        bool vmcheck;
        bool callsAllowed;
        std::vector<VoicemailAccount> accounts;
        bool shown;
        bool enabled;
    } cases[] = {
        {"shown", true, true, {account("acc1", "Work", "*97")}, true, true},
        {"vmcheck off", false, true, {account("acc1", "Work", "*97")}, false, true},
        {"an empty voicemail number is no entry", true, true, {account("acc1", "Work", "")}, false, true},
        {"no account to call with", true, false, {account("acc1", "Work", "*97")}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vmcheck = c.vmcheck;
        // Without an account to call with, the voicemail button stays in place but is disabled,
        // together with the call button.
        callsAllowed = c.callsAllowed;
        accounts = c.accounts;
        make();
        EXPECT_EQ(!keypad->voicemailButton()->isHidden(), c.shown);
        EXPECT_EQ(keypad->voicemailButton()->isEnabled(), c.enabled);
        EXPECT_EQ(keypad->callButton()->isEnabled(), c.callsAllowed);
        EXPECT_TRUE(keypad->messageButton()->isHidden()) << "messaging is not offered on the keypad";
    }
}

TEST_F(DialKeypadTest, OneVoicemailAccountIsCalledAtOnceAndTwoOpenTheMenu) {
    states = {{"acc1", {3, true, true}}, {"acc2", {0, true, false}}};
    accounts = {account("acc1", "Work", "*97")};
    make();
    keypad->show();
    // Some text unrelated to voicemail, to show that the voicemail call neither dials it nor
    // clears it.
    keypad->setNumber(QStringLiteral("55"));
    QTest::mouseClick(keypad->voicemailButton(), Qt::LeftButton);
    ASSERT_EQ(voicemailCalls.size(), 1u);
    EXPECT_EQ(voicemailCalls[0].number, "*97");
    EXPECT_EQ(voicemailCalls[0].account, "acc1");
    EXPECT_EQ(keypad->number(), QStringLiteral("55")) << "the field is left alone";
    EXPECT_TRUE(placed.empty());

    voicemailCalls.clear();
    // The accounts are changed before the new keypad is built, so it starts with two entries.
    accounts = {account("acc1", "Work", "*97"), account("acc2", "", "8000")};
    make();
    keypad->show();
    QTest::mouseClick(keypad->voicemailButton(), Qt::LeftButton);
    EXPECT_TRUE(voicemailCalls.empty());
    // The click has returned while the menu is open, so the menu does not block the caller until
    // an entry is chosen.
    ASSERT_TRUE(keypad->voicemailMenu()->isVisible());
    const QList<QAction*> entries = keypad->voicemailMenu()->actions();
    ASSERT_EQ(entries.size(), 2);
    // An entry reads "title (number)", or just the number when the title is empty. Its badge
    // counts that account alone, 3 here, and is empty for the account with no new messages.
    EXPECT_EQ(entries[0]->property("entryText").toString(), QStringLiteral("Work (*97)"));
    EXPECT_EQ(entries[0]->property("badge").toString(), QStringLiteral("3"));
    EXPECT_EQ(entries[1]->property("entryText").toString(), QStringLiteral("8000"));
    EXPECT_EQ(entries[1]->property("badge").toString(), QString());
    entries[1]->trigger();
    ASSERT_EQ(voicemailCalls.size(), 1u);
    EXPECT_EQ(voicemailCalls[0].number, "8000");
    EXPECT_EQ(voicemailCalls[0].account, "acc2");
    EXPECT_FALSE(keypad->voicemailMenu()->isVisible());
}

// The message button's diagnostic line names raw preference and service values; one that names
// nothing is logged as the default instead of ending the update.
TEST_F(DialKeypadTest, UnnamedDiagnosticValuesFallToTheirDefaults) {
    // Letter case does not matter, so "ALWAYS" is recognised, whereas an unknown or empty value
    // becomes "auto".
    EXPECT_EQ(DialKeypad::showSmsTabName(QStringLiteral("ALWAYS")), QStringLiteral("always"));
    EXPECT_EQ(DialKeypad::showSmsTabName(QStringLiteral("sometimes")), QStringLiteral("auto"));
    EXPECT_EQ(DialKeypad::showSmsTabName(QString()), QStringLiteral("auto"));
    EXPECT_EQ(DialKeypad::activationStateName(3), QStringLiteral("active"));
    EXPECT_EQ(DialKeypad::activationStateName(17), QStringLiteral("unknown"));
    showSmsTab = QStringLiteral("sometimes");
    activation = 17;
    // Building the keypad already runs with both unnamed values, so neither the construction nor
    // the direct update after it may throw.
    EXPECT_NO_THROW(make());
    EXPECT_NO_THROW(keypad->updateMessageButton(true, true));
    // The arguments of the update decide here, so the button appears although the environment
    // reports messaging as unsupported.
    EXPECT_FALSE(keypad->messageButton()->isHidden());
}

} // namespace
