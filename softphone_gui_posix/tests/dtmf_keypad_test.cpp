// The call screen's DTMF keypad off screen, with a recording environment: which keys are written and
// which are sent, the ringing call that silences them, the backspace that clears the group's record,
// reloading a group's digits, the sizes for the screen height and closing when a call ends; and the
// two helpers the dial keypad shares.
#include "Gui/Call/CallProgress/DtmfKeypad/DtmfKeypad.h"
#include "app_test_support.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Each test drives a keypad built by make(), whose environment lambdas write into the fixture's
// own fields: a started tone adds its character to sent, a stopped one raises stops, and the tests
// compare these with the text of the number field. The ringing and recorded fields work the other
// way. The lambdas read them when the keypad asks, so a test can change them before or after
// make().
class DtmfKeypadTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    // The keypad is a widget, so it has to be destroyed while the application object still exists.
    void TearDown() override {
        keypad.reset();
        application.reset();
    }

    // Only the three tone and clear records start afresh. ringing, recorded and asked keep their
    // values, which lets a test set ringing before the call. The table tests call this once per
    // case, and each call destroys the previous keypad, so a reference from an earlier call must
    // not be kept.
    DtmfKeypad& make() {
        sent.clear();
        stops = 0;
        clears = 0;
        DtmfKeypad::Environment environment;
        environment.startTone = [this](char digit) { sent += digit; };
        environment.stopTone = [this] { ++stops; };
        environment.incomingCallRinging = [this] { return ringing; };
        environment.groupDigits = [this](const krel::string& id) {
            // The id is copied so that a test can check which group the keypad asked about.
            asked.assign(id.view().begin(), id.view().end());
            return krel::string(
                krel::string_ref(recorded.data(), static_cast<std::int32_t>(recorded.size())));
        };
        environment.clearActiveGroupDigits = [this] { ++clears; };
        environment.restoreFocus = [] { return false; };
        keypad.reset();
        keypad.emplace(std::move(environment));
        keypad->show();
        return *keypad;
    }

    // The assertion ends only this helper, not the calling test: a missing key is reported and the
    // test goes on without the click.
    void click(char key) {
        QPushButton* button = keypad->keyButton(QLatin1Char(key));
        ASSERT_NE(button, nullptr) << key;
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // A key the call screen forwards, pressed and released.
    void forward(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // Qt creates key events already accepted. Clearing the flag first means that the check
        // after the handler proves the keypad took the key itself, which is expected even for keys
        // that write nothing, such as X or Ctrl+1.
        QKeyEvent press(QEvent::KeyPress, key, modifiers);
        press.ignore();
        keypad->handleKeyPress(&press);
        EXPECT_TRUE(press.isAccepted()) << key;
        QKeyEvent release(QEvent::KeyRelease, key, modifiers);
        release.ignore();
        keypad->handleKeyRelease(&release);
        EXPECT_TRUE(release.isAccepted()) << key;
    }

    std::optional<app_test::Application> application;
    std::optional<DtmfKeypad> keypad;
    std::string sent;
    int stops = 0;
    int clears = 0;
    bool ringing = false;
    std::string recorded;
    std::string asked;
};

// The keys come in three ways: clicks, events handed to the keypad's handlers, and events sent to
// the field. In the plus and minus case a click on 1 is followed by -, + and 2. The field ends as
// "1+2", sent is "12", and the four releases give just two stops.
TEST_F(DtmfKeypadTest, OnlyDtmfCharactersAreSentWhileTheFieldShowsWhatItAccepts) {
    const struct {
        const char* name;
        const char* clicked;
        std::vector<int> forwarded;
        std::vector<int> typed;
        const char* shown;
        const char* sent;
    } cases[] = {
        {"on-screen keys", "5#*0", {}, {}, "5#*0", "5#*0"},
        {"forwarded digits and letters A-D",
         "",
         {Qt::Key_5, Qt::Key_NumberSign, Qt::Key_A, Qt::Key_D},
         {},
         "5#AD",
         "5#AD"},
        // The number field drops the hyphen, a separator.
        {"plus is written, minus dropped, neither sent",
         "1",
         {Qt::Key_Minus, Qt::Key_Plus, Qt::Key_2},
         {},
         "1+2",
         "12"},
        {"other keys are neither written nor sent",
         "",
         {Qt::Key_X, Qt::Key_E, Qt::Key_Space, Qt::Key_7},
         {},
         "7",
         "7"},
        {"typed into the field like the keys",
         "",
         {},
         {Qt::Key_9, Qt::Key_Minus, Qt::Key_B, Qt::Key_X},
         "9B",
         "9B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        for (const char* key = c.clicked; *key; ++key)
            click(*key);
        for (int key : c.forwarded)
            forward(key);
        // These events go to the number field itself instead of through handleKeyPress, so they
        // check that typing there obeys the same filter: 9, -, B and X leave "9B" both shown and
        // sent.
        for (int key : c.typed) {
            QTest::keyPress(keypad->digitsField(), static_cast<Qt::Key>(key));
            QTest::keyRelease(keypad->digitsField(), static_cast<Qt::Key>(key));
        }
        EXPECT_EQ(keypad->digitsField()->text().toStdString(), c.shown);
        EXPECT_EQ(sent, c.sent);
        // Every tone started is stopped by its release, and no silent key stops one.
        EXPECT_EQ(stops, static_cast<int>(sent.size()));
    }
}

TEST_F(DtmfKeypadTest, AKeyShowsTheDigitsCentredInTheWideFieldWithTheBackspace) {
    make();
    EXPECT_TRUE(keypad->backspaceButton()->isHidden());
    click('5');
    QLineEdit* field = keypad->digitsField();
    EXPECT_EQ(field->text(), QStringLiteral("5"));
    EXPECT_FALSE(keypad->backspaceButton()->isHidden());
    // The alignment value also carries vertical flags, so the mask leaves just the horizontal part
    // to compare.
    EXPECT_EQ(field->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_EQ(field->width(), DtmfKeypad::filledFieldWidth);
    EXPECT_EQ(field->toolTip(), QStringLiteral("5"));
}

TEST_F(DtmfKeypadTest, ARingingCallSilencesTheKeysButTheyStillWrite) {
    ringing = true;
    make();
    click('3');
    forward(Qt::Key_4);
    EXPECT_EQ(keypad->digitsField()->text(), QStringLiteral("34"));
    EXPECT_EQ(sent, "");
    // Both keys were released too. A release whose press started no tone must not stop one.
    EXPECT_EQ(stops, 0);
}

TEST_F(DtmfKeypadTest, ShortcutsAndAutoRepeatSendNothing) {
    make();
    forward(Qt::Key_1, Qt::ControlModifier);
    forward(Qt::Key_2, Qt::AltModifier);
    // The last argument marks the event as an auto-repeat. The keypad accepts it but neither
    // writes nor sends it, so holding a key down does not add digits.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_3, Qt::NoModifier, QStringLiteral("3"), true);
    keypad->handleKeyPress(&repeat);
    EXPECT_TRUE(repeat.isAccepted());
    EXPECT_EQ(keypad->digitsField()->text(), QString());
    EXPECT_EQ(sent, "");
}

TEST_F(DtmfKeypadTest, TheFieldStopsAtItsLimitWhileEveryKeyIsStillSent) {
    make();
    // Five clicks more than the field can hold: the text stays at maximumDigits characters while
    // sent grows to maximumDigits + 5.
    for (int i = 0; i < DtmfKeypad::maximumDigits + 5; ++i)
        click('7');
    EXPECT_EQ(keypad->digitsField()->text().size(), DtmfKeypad::maximumDigits);
    EXPECT_EQ(sent, std::string(DtmfKeypad::maximumDigits + 5, '7'));
}

// One backspace removes all of "123", not just the 3, and clears the group's record exactly once,
// whichever way it is given.
TEST_F(DtmfKeypadTest, BackspaceEmptiesTheFieldAndTheActiveGroupsRecord) {
    const struct {
        const char* name;
        bool byButton;
    } cases[] = {{"the button", true}, {"Backspace in the field", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        for (char key : {'1', '2', '3'})
            click(key);
        if (c.byButton)
            QTest::mouseClick(keypad->backspaceButton(), Qt::LeftButton);
        else
            QTest::keyClick(keypad->digitsField(), Qt::Key_Backspace);
        QLineEdit* field = keypad->digitsField();
        EXPECT_EQ(field->text(), QString());
        EXPECT_EQ(clears, 1);
        EXPECT_TRUE(keypad->backspaceButton()->isHidden());
        EXPECT_EQ(field->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
        // The expected width is worked out from the field's own font and placeholder, so the check
        // does not depend on the fonts installed.
        EXPECT_EQ(field->width(), QFontMetrics(field->font()).horizontalAdvance(field->placeholderText()) +
                                      DtmfKeypad::emptyFieldMargin);
        EXPECT_EQ(field->toolTip(), QString());
    }
}

TEST_F(DtmfKeypadTest, ConfiguringForAGroupShowsItsRecordedDigits) {
    const struct {
        const char* recorded;
        bool backspaceShown;
    } cases[] = {{"12#", true}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded);
        make();
        // The 9 puts old text in the field, so the case with an empty record shows that
        // configuring replaces the text instead of adding to it or leaving it.
        click('9');
        recorded = c.recorded;
        keypad->configureForCallGroup(krel::string(krel::string_ref("group-7")));
        EXPECT_EQ(asked, "group-7");
        EXPECT_EQ(keypad->digitsField()->text().toStdString(), c.recorded);
        EXPECT_EQ(!keypad->backspaceButton()->isHidden(), c.backspaceShown);
        // Showing digits already sent sends nothing again.
        EXPECT_EQ(sent, "9");
    }
}

// The sizes change between 720 and 719. The same keypad goes through all four heights, so the last
// case also shows that keys already enlarged shrink again.
TEST_F(DtmfKeypadTest, KeysAndRowsFollowTheScreenHeight) {
    const struct {
        int height;
        QSize key;
        QSize row;
    } cases[] = {
        {1080, {100, 56}, {312, 56}},
        {1079, {100, 56}, {312, 56}},
        {720, {100, 56}, {312, 56}},
        {719, {67, 37}, {208, 37}},
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        keypad->adaptToScreenHeight(c.height);
        for (char key : {'1', '0', '#'}) {
            QPushButton* button = keypad->keyButton(QLatin1Char(key));
            EXPECT_EQ(button->minimumSize(), c.key);
            EXPECT_EQ(button->maximumSize(), c.key);
            EXPECT_EQ(button->iconSize(), c.key);
        }
        // The row is looked up by its object name, so renaming it in the form makes the next
        // assertion fail.
        QWidget* row = keypad->findChild<QWidget*>(QStringLiteral("widget_5"));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->minimumSize(), c.row);
        EXPECT_EQ(row->maximumSize(), c.row);
    }
}

TEST_F(DtmfKeypadTest, AnyCallEndingClosesTheKeypadAndStopsTheTone) {
    make();
    // The spy is attached after make() has shown the keypad, so that first showing is not counted.
    QSignalSpy visibility(&*keypad, &DtmfKeypad::visibilityChanged);
    keypad->onCallStateChanged(Call::State::Established, {});
    keypad->onCallStateChanged(Call::State::IncomingIgnored, {});
    EXPECT_TRUE(keypad->isVisible());
    EXPECT_EQ(visibility.count(), 0);
    // A key held down when the call ends.
    QTest::mousePress(keypad->keyButton(QLatin1Char('8')), Qt::LeftButton);
    EXPECT_EQ(sent, "8");
    // The mouse button was never released, so the single stop counted below comes from the closing
    // itself.
    keypad->onCallStateChanged(Call::State::Terminated, {});
    EXPECT_FALSE(keypad->isVisible());
    ASSERT_EQ(visibility.count(), 1);
    EXPECT_FALSE(visibility.at(0).at(0).toBool());
    EXPECT_EQ(stops, 1);
    keypad->show();
    ASSERT_EQ(visibility.count(), 2);
    EXPECT_TRUE(visibility.at(1).at(0).toBool());
}

// The backspace button is in the list although it is hidden while the field is empty. Joining the
// names into one string makes a failure print the whole order.
TEST_F(DtmfKeypadTest, TheFocusListStartsWithTheFieldAndFollowsTheKeys) {
    make();
    QStringList names;
    for (QWidget* widget : keypad->focusWidgets())
        names << widget->objectName();
    EXPECT_EQ(names.join(QLatin1Char(' ')).toStdString(),
              "dtmfDigitsNumberEdit button_backspace button_1 button_2 button_3 button_4 button_5 button_6 "
              "button_7 button_8 button_9 button_star button_0 button_hash");
}

TEST(DialHelpersTest, KeysMapToDialTextAndOnlyDtmfCharactersCount) {
    // Key events need the application: without one Qt makes a keyboard device it never frees.
    app_test::Application application;
    const struct {
        int key;
        const char* text;
        bool dtmf;
    } cases[] = {
        {Qt::Key_0, "0", true},        {Qt::Key_9, "9", true},      {Qt::Key_NumberSign, "#", true},
        {Qt::Key_Asterisk, "*", true}, {Qt::Key_A, "A", true},      {Qt::Key_D, "D", true},
        {Qt::Key_Plus, "+", false},    {Qt::Key_Minus, "-", false}, {Qt::Key_E, "", false},
        {Qt::Key_Comma, "", false},    {Qt::Key_Return, "", false}, {Qt::Key_Backspace, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = keyToDialString(c.key);
        EXPECT_EQ(text.toStdString(), c.text);
        // The empty check comes first because front() may not be called on an empty string.
        EXPECT_EQ(!text.isEmpty() && isDtmfDigit(text.front()), c.dtmf);
    }
    // Only the capitals A to D count, and keyToDialString gives capitals for those keys.
    EXPECT_FALSE(isDtmfDigit(QLatin1Char('a')));
    EXPECT_FALSE(isDtmfDigit(QLatin1Char('E')));
    // The numeric pad's modifier does not matter, but Control makes the key a shortcut: Ctrl+C
    // gives no text although C alone is a DTMF letter.
    EXPECT_EQ(keyToDialString(QKeyEvent(QEvent::KeyPress, Qt::Key_5, Qt::KeypadModifier)),
              QStringLiteral("5"));
    EXPECT_EQ(keyToDialString(QKeyEvent(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier)), QString());
}

TEST(DialHelpersTest, AHiddenButtonComesBackPlainAndAVisibleOneIsLeftAlone) {
    app_test::Application application;
    QWidget host;
    QPushButton button(&host);
    // Without this setChecked() would have no effect, and the checks on the checked state would
    // prove nothing.
    button.setCheckable(true);
    host.show();
    const auto press = [&button] {
        button.setDown(true);
        button.setChecked(true);
        button.setProperty("selected", true);
        button.setAttribute(Qt::WA_UnderMouse, true);
    };
    press();
    // The host is shown, so the button is visible and must keep its pressed look.
    resetButtonState(&button);
    EXPECT_TRUE(button.isDown());
    EXPECT_TRUE(button.isChecked());
    EXPECT_TRUE(button.property("selected").toBool());

    button.hide();
    resetButtonState(&button);
    EXPECT_FALSE(button.isDown());
    EXPECT_FALSE(button.isChecked());
    EXPECT_FALSE(button.property("selected").toBool());
    EXPECT_FALSE(button.testAttribute(Qt::WA_UnderMouse));
    // A null button is accepted: the call just has to return.
    resetButtonState(nullptr);
}

} // namespace

namespace {

// No environment is passed, so the keypad uses its default one. Configuring, a digit, backspace
// and another digit must all work without an SDK, and only the 2 typed after the backspace
// remains.
TEST(DtmfKeypadSdkTest, WithoutARunningSdkKeysOnlyWrite) {
    app_test::Application application;
    QWidget screen;
    // The screen owns the keypad and deletes it. As the screen is declared after the application,
    // it is destroyed first.
    auto* keypad = new DtmfKeypad(&screen);
    screen.show();
    keypad->configureForCallGroup(krel::string("no-such-group"));
    QTest::mouseClick(keypad->keyButton(QLatin1Char('1')), Qt::LeftButton);
    QTest::mouseClick(keypad->backspaceButton(), Qt::LeftButton);
    QTest::mouseClick(keypad->keyButton(QLatin1Char('2')), Qt::LeftButton);
    EXPECT_EQ(keypad->digitsField()->text(), QStringLiteral("2"));
    keypad->hide();
}

} // namespace
