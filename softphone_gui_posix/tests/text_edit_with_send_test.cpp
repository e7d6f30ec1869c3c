// The message composer off screen: which Return presses send and which insert a line break at the
// length limit, growth and shrink between one line and the owner's height limit, the elided
// placeholder and its tool tip, and drops of files versus text.
#include "Gui/Common/TextEditWithSend/TextEditWithSend.h"
#include "app_test_support.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace {

// The application object is created before each test body and destroyed after it. Widgets declared
// inside a body are therefore gone before the application they depend on is taken down.
class TextEditWithSendTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

// Each row gives a text length, a key press, the number of sends expected and the length left
// afterwards. A line break counts as one character, so Shift+Return at 1000 leaves 1001. A send
// leaves the text in place: the widget does not clear itself.
TEST_F(TextEditWithSendTest, ReturnSendsUpToTheLimitAndOtherBreaksInsertALine) {
    const struct {
        const char* name;
        int length;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int sends;
        int lengthAfter;
    } cases[] = {
        {"empty text is sent too", 0, Qt::Key_Return, Qt::NoModifier, 1, 0},
        {"1000 characters are sent", 1000, Qt::Key_Return, Qt::NoModifier, 1, 1000},
        {"the keypad's Return sends", 1000, Qt::Key_Return, Qt::KeypadModifier, 1, 1000},
        {"1001 characters: nothing sent, nothing inserted", 1001, Qt::Key_Return, Qt::NoModifier, 0, 1001},
        {"Shift+Return breaks the line at 1000", 1000, Qt::Key_Return, Qt::ShiftModifier, 0, 1001},
        {"Shift+Return breaks the line at 1001", 1001, Qt::Key_Return, Qt::ShiftModifier, 0, 1002},
        {"the keypad's Enter breaks the line", 10, Qt::Key_Enter, Qt::KeypadModifier, 0, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextEditWithSend edit;
        edit.show();
        edit.setPlainText(QString(c.length, QLatin1Char('a')));
        // setPlainText() leaves the cursor at the start, so it is moved to where a user would be
        // typing.
        edit.moveCursor(QTextCursor::End);
        // The comparison is strict: a text of exactly the maximum length is not too long and can
        // still be sent.
        EXPECT_EQ(edit.isTextTooLong(), c.length > TextEditWithSend::maxTextLength());
        QSignalSpy sent(&edit, &TextEditWithSend::sendTrigger);
        QTest::keyClick(&edit, c.key, c.modifiers);
        EXPECT_EQ(sent.count(), c.sends);
        EXPECT_EQ(edit.toPlainText().size(), c.lengthAfter);
    }
}

TEST_F(TextEditWithSendTest, GrowsALineAtATimeToItsLimitThenScrollsAndShrinksBack) {
    QWidget owner;
    // The owner deletes the edit as its child, so there is no delete in the test.
    auto* edit = new TextEditWithSend(&owner);
    const int lineSpacing = edit->fontMetrics().lineSpacing();
    // The owner's layout allows four lines and a little more.
    edit->setMaximumHeight(4 * lineSpacing + 30);
    // A height of 10 is less than a line, so the check on oneLine below shows that the widget sets
    // its own height. The width keeps the one-digit lines from wrapping.
    edit->resize(300, 10);
    owner.show();
    const int oneLine = edit->height();
    EXPECT_GE(oneLine, lineSpacing);
    EXPECT_EQ(edit->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    std::vector<int> heights;
    QString text = QStringLiteral("1");
    // heights[i] belongs to a text of i + 2 lines: heights[0] is for two lines and heights.back()
    // for eight.
    for (int line = 2; line <= 8; ++line) {
        text += QStringLiteral("\n%1").arg(line);
        edit->setPlainText(text);
        heights.push_back(edit->height());
    }
    // Each line adds its spacing until the limit; the limit holds from there on with a scroll bar.
    EXPECT_EQ(heights[0], oneLine + lineSpacing);
    EXPECT_EQ(heights[1], oneLine + 2 * lineSpacing);
    EXPECT_EQ(heights.back(), 4 * lineSpacing + 30);
    EXPECT_EQ(edit->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    // Equal bounds pin the height, so a layout can neither stretch nor squeeze the composer.
    EXPECT_EQ(edit->minimumHeight(), edit->maximumHeight());

    edit->clear();
    EXPECT_EQ(edit->height(), oneLine);
    EXPECT_EQ(edit->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(TextEditWithSendTest, ThePlaceholderIsElidedWithItsToolTipUntilItFitsOrTextComes) {
    TextEditWithSend edit;
    const QString full = QStringLiteral("Write a message to the whole support team here");
    const int fullWidth = edit.fontMetrics().horizontalAdvance(full);
    // Half the text's own width cannot hold it, whatever font the platform picks.
    edit.resize(fullWidth / 2, 40);
    edit.setFullPlaceholderText(full);
    edit.show();
    EXPECT_NE(edit.placeholderText(), full);
    // U+2026 is the single ellipsis character, not three dots.
    EXPECT_TRUE(edit.placeholderText().endsWith(QChar(0x2026)));
    EXPECT_EQ(edit.toolTip(), full);

    edit.resize(fullWidth * 2, 40);
    QApplication::processEvents();
    EXPECT_EQ(edit.placeholderText(), full);
    EXPECT_TRUE(edit.toolTip().isEmpty());

    edit.resize(fullWidth / 2, 40);
    QApplication::processEvents();
    edit.setFocus();
    QTest::keyClick(&edit, Qt::Key_H);
    EXPECT_TRUE(edit.placeholderText().isEmpty());
    EXPECT_TRUE(edit.toolTip().isEmpty());
    // The placeholder was emptied by typing, so its return shows that the widget keeps the full
    // text apart from placeholderText() and elides it again.
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_TRUE(edit.placeholderText().endsWith(QChar(0x2026)));
    EXPECT_EQ(edit.toolTip(), full);
}

TEST_F(TextEditWithSendTest, DroppedFilesAreReportedAndDroppedTextIsIgnored) {
    TextEditWithSend edit;
    edit.show();
    edit.setPlainText(QStringLiteral("hello"));
    QSignalSpy dropped(&edit, &TextEditWithSend::onFilesDragged);

    const auto drop = [&edit](QMimeData& data) {
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // A scroll area receives drag and drop through its viewport, so the events go there and
        // not to the edit itself.
        QApplication::sendEvent(edit.viewport(), &enter);
        // The drag is accepted for text as well as for files; what differs is what the drop does.
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent event(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit.viewport(), &event);
    };
    QMimeData text;
    text.setText(QStringLiteral(" and more"));
    drop(text);
    EXPECT_EQ(dropped.count(), 0);
    EXPECT_EQ(edit.toPlainText(), QStringLiteral("hello"));

    QMimeData files;
    const QList<QUrl> urls{QUrl::fromLocalFile(QStringLiteral("/tmp/a.png")), QUrl(QStringLiteral("https://example.com/b"))};
    files.setUrls(urls);
    drop(files);
    // Fatal on purpose: the next line reads the first emission, which must exist.
    ASSERT_EQ(dropped.count(), 1);
    // The local file and the web address arrive together, in their order, in one signal.
    EXPECT_EQ(dropped.at(0).at(0).value<QList<QUrl>>(), urls);
    EXPECT_EQ(edit.toPlainText(), QStringLiteral("hello"));
}

} // namespace
