// The number field off screen with a recording audio fake: what each typed key, paste, backspace and
// on-screen key leaves in the text and which DTMF presses and releases reach the audio, in order.
#include "Gui/Common/NumberEdit/NumberEdit.h"
#include "app_test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

// Digits grouped by threes with a space between, as a detector that formats numbers would write them.
QString groupByThrees(const QString& number) {
    QString out;
    for (qsizetype i = 0; i < number.size(); ++i) {
        // The test on i keeps a space from leading the text, and none is added at the end: "123"
        // stays "123", while "12345" gets its space before index 3 and becomes "123 45".
        if (i > 0 && i % 3 == 0)
            out += QLatin1Char(' ');
        out += number[i];
    }
    return out;
}

// Each test gets its own application. The field, the audio log and the ringing flag are members
// because the environment's callbacks reach them through this, so they must outlive the field's
// use of those callbacks.
class NumberEditTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override {
        // The field goes first, because a widget must not outlive its QApplication.
        edit.reset();
        application.reset();
    }

    // Builds a fresh, shown and focused field and drops the one before it, so pointers and
    // references to the earlier field are dead after this call. The audio log is not cleared here;
    // a test that calls this more than once clears it itself.
    NumberEdit& make(bool toneOnly, bool formatting = false) {
        edit = std::make_unique<NumberEdit>();
        NumberEdit::Environment environment;
        // Each callback appends one token ending in a semicolon, so a single string holds both the
        // calls and their order: a held and released 5 reads "tone 5;stop;" in tone-only mode and
        // "send 5;stop;" otherwise.
        environment.startDtmfTone = [this](char key) { audio += std::string("tone ") + key + ";"; };
        environment.sendDtmf = [this](char key) { audio += std::string("send ") + key + ";"; };
        environment.stopDtmfTone = [this] { audio += "stop;"; };
        // The flag is read when the field asks, not when the environment is set, so a test can
        // change it at any time.
        environment.incomingCallRinging = [this] { return ringing; };
        environment.formatNumber = groupByThrees;
        edit->setEnvironment(std::move(environment));
        edit->setToneOnly(toneOnly);
        edit->setNumberFormatting(formatting);
        edit->show();
        edit->setFocus();
        return *edit;
    }

    // A key as an input method delivers it: a code and a text.
    void typeKey(int key, const QString& text, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // sendEvent runs the handlers before it returns, so the text and the audio log are up to
        // date for the next step. It does not take ownership, which is why the events can live on
        // the stack.
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QApplication::sendEvent(edit.get(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        QApplication::sendEvent(edit.get(), &release);
    }

    // Goes through the real clipboard and Ctrl+V, so the field's own paste handling runs. The
    // clipboard is emptied afterwards to keep one step's text out of the next.
    void paste(const QString& text) {
        QApplication::clipboard()->setText(text);
        QTest::keyClick(edit.get(), Qt::Key_V, Qt::ControlModifier);
        QApplication::clipboard()->clear();
    }

    std::optional<app_test::Application> application;
    std::unique_ptr<NumberEdit> edit;
    std::string audio;
    bool ringing = false;
};

// Code and text are kept apart because they can disagree: a full-width digit may come with
// Qt::Key_unknown and only its text to tell what it is.
struct Key {
    int code;
    QString text;
};
struct Paste {
    QString text;
};
// Moves the cursor directly, without a key event, so it adds nothing to the audio or to the
// keyPressed count.
struct Cursor {
    int position;
};
using Step = std::variant<Key, Paste, Cursor>;

TEST_F(NumberEditTest, KeysAndPastesCleanTheTextAndOnlyDtmfCharactersReachTheAudio) {
    // One character more than the field holds, so the cut to 50 shows.
    const QString fiftyOne(51, QLatin1Char('7'));
    const struct {
        const char* name;
        bool toneOnly;
        bool formatting;
        bool ringing;
        std::vector<Step> steps;
        QString text;
        // Counted in the displayed text, spaces included: "123 45" ends at 6. In the backspace
        // case "1234" shows as "123 4" and the cursor at 4 is just after the space; the 3 goes,
        // and "124" has its cursor at 2.
        int cursor;
        const char* audio;
        // A typed character counts even when it is dropped, so 1 ( 2 gives 3. A paste that needs
        // cleaning counts the characters it keeps: "(2)" adds 1, and "+1 (555) 123-45 67" gives
        // 12, the silent plus among them. A clean paste, the Ctrl+V itself and backspace add
        // nothing.
        int keyPressed;
    } cases[] = {
        {"typed 1 ( 2: the parenthesis is taken, dropped and silent",
         true, false, false,
         {Key{Qt::Key_1, "1"}, Key{Qt::Key_ParenLeft, "("}, Key{Qt::Key_2, "2"}},
         "12", 2, "tone 1;stop;tone 2;stop;", 3},
        {"typed keys in a call are sent",
         false, false, false,
         {Key{Qt::Key_5, "5"}, Key{Qt::Key_NumberSign, "#"}, Key{Qt::Key_Asterisk, "*"}},
         "5#*", 3, "send 5;stop;send #;stop;send *;stop;", 3},
        {"a formatted number pasted keeps the plus and the digits, each pressed and released",
         false, false, false,
         {Paste{"+1 (555) 123-45 67"}},
         "+15551234567", 12,
         "send 1;stop;send 5;stop;send 5;stop;send 5;stop;send 1;stop;send 2;stop;send 3;stop;"
         "send 4;stop;send 5;stop;send 6;stop;send 7;stop;",
         12},
        {"a paste in the middle keeps the cursor between the same digits",
         false, false, false,
         {Key{Qt::Key_1, "1"}, Key{Qt::Key_9, "9"}, Cursor{1}, Paste{"(2)"}},
         "129", 2, "send 1;stop;send 9;stop;send 2;stop;", 3},
        {"a clean paste goes in silently and is cut at 50 characters",
         true, false, false,
         {Paste{fiftyOne}},
         QString(50, QLatin1Char('7')), 50, "", 0},
        {"full-width digits typed arrive plain, with or without a key code",
         true, false, false,
         {Key{Qt::Key_unknown, QString::fromUtf8("\xef\xbc\x95")}, Key{Qt::Key_6, QString::fromUtf8("\xef\xbc\x96")}},
         "56", 2, "tone 5;stop;tone 6;stop;", 2},
        {"full-width digits pasted arrive plain",
         false, false, false,
         {Paste{QString::fromUtf8("\xef\xbc\x90\xef\xbc\x98 \xef\xbc\x91")}},
         "081", 3, "send 0;stop;send 8;stop;send 1;stop;", 3},
        {"the hyphen key is a dial key but no DTMF: nothing goes in, nothing is sent",
         false, false, false,
         {Key{Qt::Key_1, "1"}, Key{Qt::Key_Minus, "-"}, Key{Qt::Key_2, "2"}},
         "12", 2, "send 1;stop;send 2;stop;", 3},
        {"plus typed is kept and silent",
         false, false, false,
         {Key{Qt::Key_Plus, "+"}, Key{Qt::Key_4, "4"}},
         "+4", 2, "send 4;stop;", 2},
        {"backspace right after a space deletes the digit before it",
         true, true, false,
         {Key{Qt::Key_1, "1"}, Key{Qt::Key_2, "2"}, Key{Qt::Key_3, "3"}, Key{Qt::Key_4, "4"}, Cursor{4},
          Key{Qt::Key_Backspace, ""}},
         "124", 2, "tone 1;stop;tone 2;stop;tone 3;stop;tone 4;stop;", 4},
        {"a formatted field sounds each typed key once",
         false, true, false,
         {Key{Qt::Key_1, "1"}, Key{Qt::Key_2, "2"}, Key{Qt::Key_3, "3"}, Key{Qt::Key_4, "4"}, Key{Qt::Key_5, "5"}},
         "123 45", 6, "send 1;stop;send 2;stop;send 3;stop;send 4;stop;send 5;stop;", 5},
        {"with a call ringing in the keys edit silently",
         false, false, true,
         {Key{Qt::Key_5, "5"}, Paste{"(6) 7"}},
         "567", 3, "", 3},
        {"letters are text, not keys",
         false, false, false,
         {Key{Qt::Key_A, "a"}, Key{Qt::Key_D, "D"}},
         "aD", 2, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio.clear();
        ringing = c.ringing;
        make(c.toneOnly, c.formatting);
        // Made after the field, since make replaces the object it listens to, and before the first
        // step, so that no signal is missed.
        QSignalSpy pressed(edit.get(), &NumberEdit::keyPressed);
        for (const Step& step : c.steps) {
            // The last branch takes whatever is neither a key nor a paste as a cursor move; a new
            // kind of step needs a branch of its own, or std::get throws.
            if (const auto* key = std::get_if<Key>(&step))
                typeKey(key->code, key->text);
            else if (const auto* pasted = std::get_if<Paste>(&step))
                paste(pasted->text);
            else
                edit->setCursorPosition(std::get<Cursor>(step).position);
        }
        EXPECT_EQ(edit->text(), c.text);
        EXPECT_EQ(edit->cursorPosition(), c.cursor);
        // The whole log is compared, so a doubled press, a missing release or a wrong order fails
        // as well as a wrong character.
        EXPECT_EQ(audio, c.audio);
        EXPECT_EQ(pressed.count(), c.keyPressed);
    }
}

TEST_F(NumberEditTest, OnScreenKeysPressAndReleaseOnlyDtmfCharacters) {
    const struct {
        bool toneOnly;
        const char* keys;
        const char* audio;
    } cases[] = {
        {true, "5#*", "tone 5;stop;tone #;stop;tone *;stop;"},
        {false, "09", "send 0;stop;send 9;stop;"},
        // Neither reaches the far end: "+" is the plus of a number, "-" a separator.
        {false, "+-,;A", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        audio.clear();
        make(c.toneOnly);
        // Each key is released before the next is pressed, as the alternating tokens expect: "09"
        // gives "send 0;stop;send 9;stop;".
        for (const char* k = c.keys; *k; ++k) {
            edit->pressDtmfKey(QLatin1Char(*k));
            edit->releaseDtmfKey(QLatin1Char(*k));
        }
        // For the characters that are not DTMF the log must be empty, so their release may not
        // leave a "stop;" either.
        EXPECT_EQ(audio, c.audio);
        EXPECT_TRUE(edit->text().isEmpty()) << "on-screen keys leave the text to their keypad";
    }
}

TEST_F(NumberEditTest, BackspaceAndDeleteStepOverFormattingAndSignalBackspaceOnly) {
    make(true, true);
    // Qt's codes for the digit keys are consecutive, so Key_0 plus the digit's value is the right
    // code.
    for (const char* k = "1234567"; *k; ++k)
        typeKey(Qt::Key_0 + (*k - '0'), QString(QLatin1Char(*k)));
    // The cursor positions below count on this grouping, so the test ends here if it differs.
    ASSERT_EQ(edit->text(), "123 456 7");
    QSignalSpy backspaces(edit.get(), &NumberEdit::backspacePressed);

    // Delete just before a space removes the digit after it.
    edit->setCursorPosition(3);
    // Position 3 lies between the 3 and the space. The 4 behind the space goes, and the remaining
    // 123567 is grouped anew as "123 567" with the cursor still after the 3.
    typeKey(Qt::Key_Delete, QString());
    EXPECT_EQ(edit->text(), "123 567");
    EXPECT_EQ(edit->cursorPosition(), 3);
    EXPECT_EQ(backspaces.count(), 0);

    // A selection goes whole, by either key.
    edit->setSelection(0, 2);
    typeKey(Qt::Key_Backspace, QString());
    EXPECT_EQ(edit->text(), "356 7");
    EXPECT_EQ(backspaces.count(), 1);

    // The on-screen backspace at the start does nothing.
    edit->setCursorPosition(0);
    // Called directly, as a keypad would, with no key event behind it.
    edit->deleteBackward();
    EXPECT_EQ(edit->text(), "356 7");
}

TEST_F(NumberEditTest, TheSelectionSurvivesALossOfFocus) {
    make(true);
    QWidget other;
    other.show();
    typeKey(Qt::Key_1, "1");
    typeKey(Qt::Key_2, "2");
    typeKey(Qt::Key_3, "3");
    // Start 1 and length 2 select "23" of "123".
    edit->setSelection(1, 2);
    QApplication::setActiveWindow(edit.get());
    edit->setFocus();
    // The event is sent straight to the field, so the result does not depend on a window manager
    // really moving the focus.
    QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
    QApplication::sendEvent(edit.get(), &out);
    EXPECT_EQ(edit->selectionStart(), 1);
    EXPECT_EQ(edit->selectedText(), "23");
    // An on-screen key now replaces the selected digits.
    edit->insert(QStringLiteral("9"));
    // The 9 takes the place of "23". Had the selection been lost, the insertion would have left
    // all three digits in the text.
    EXPECT_EQ(edit->text(), "19");
}

} // namespace
