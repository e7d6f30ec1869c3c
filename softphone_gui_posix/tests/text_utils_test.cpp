// The text helpers of the screens: duration texts, chat links as markup that holds only text, anchors
// and line breaks whatever a peer sends, the clean-up of a message before it is sent, and font fitting.
#include "Utils/QWidgetUtils.h"

#include "fuzz_seed_support.h"

#include "qt_app_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>

#include <string>
#include <vector>

namespace {

using QWidgetUtilsTextTest = QtAppTest;

// Converts to UTF-8 in a std::string, which gtest prints readably when a comparison fails.
std::string text(const QString& s) {
    return s.toStdString();
}

// The two formats differ only below an hour. At 65 seconds durationText() pads the minutes to
// "01:05" and elapsedTimeText() gives "1:05"; from 3600 on they agree, as with 3725 = 1 * 3600 + 2
// * 60 + 5, "1:02:05". At zero the first shows dashes and the second "0:00", while a negative
// value leaves the second empty.
TEST_F(QWidgetUtilsTextTest, DurationTexts) {
    const struct {
        int seconds;
        const char* duration;
        const char* elapsed;
    } cases[] = {
        {-1, "---", ""},         {0, "---", "0:00"},         {1, "00:01", "0:01"},
        {59, "00:59", "0:59"},   {65, "01:05", "1:05"},      {600, "10:00", "10:00"},
        {3599, "59:59", "59:59"}, {3600, "1:00:00", "1:00:00"}, {3725, "1:02:05", "1:02:05"},
        {36000, "10:00:00", "10:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(text(QWidgetUtils::durationText(c.seconds)), c.duration);
        EXPECT_EQ(text(QWidgetUtils::elapsedTimeText(c.seconds)), c.elapsed);
    }
}

// A web link runs to the next blank, so the comma after "c=2" belongs to it. The ampersand is
// escaped in the href and in the visible text alike. A SIP link is different: it is made only when
// it reaches the end of the message, and blanks inside it become %20 in the href but stay blanks
// in the text.
TEST_F(QWidgetUtilsTextTest, LinksOfAChatMessage) {
    const struct {
        const char* name;
        const char* in;
        const char* out;
    } cases[] = {
        {"plain text stays", "hello there", "hello there"},
        {"a web link runs over trailing punctuation", "see https://example.com/a?b=1&c=2, ok",
         "see <a href=\"https://example.com/a?b=1&amp;c=2,\">https://example.com/a?b=1&amp;c=2,</a> ok"},
        {"www without a scheme keeps its own text as href", "go www.example.org now",
         "go <a href=\"www.example.org\">www.example.org</a> now"},
        {"a SIP address that ends the message", "call me at sip:alice@example.com",
         "call me at <a href=\"sip:alice@example.com\">sip:alice@example.com</a>"},
        {"a SIP address followed by a bracket is no link", "sip:alice@example.com (me)",
         "sip:alice@example.com (me)"},
        {"a SIP link takes the blanks up to the end", "sip:alice is me",
         "<a href=\"sip:alice%20is%20me\">sip:alice is me</a>"},
        {"two line feeds", "a\nb\nc", "a<br>b<br>c"},
        {"two identical links both wrapped", "http://a.io http://a.io",
         "<a href=\"http://a.io\">http://a.io</a> <a href=\"http://a.io\">http://a.io</a>"},
        {"a web link and then a telephone link", "http://a.io or tel:+4930123",
         "<a href=\"http://a.io\">http://a.io</a> or <a href=\"tel:+4930123\">tel:+4930123</a>"},
        {"a message beginning with a tag is its text", "<b>bold</b> move", "bold move"},
        {"ampersands and angle brackets are text", "1 < 2 && 3 > 2", "1 &lt; 2 &amp;&amp; 3 &gt; 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("chat_link_markup_fuzz", std::string_view(c.in));
        EXPECT_EQ(text(QWidgetUtils::linkifyText(QString::fromUtf8(c.in))), c.out);
    }
}

// The prefixes are compared case-sensitively. "www" is in the list because such links keep their
// own text as href, without a scheme; "javascript:" matches no prefix and is turned down.
bool schemeAllowed(const QString& href) {
    for (const char* prefix : {"http://", "https://", "ftp://", "tel:", "sip:", "sips:", "www"})
        if (href.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

// What a rich-text label makes of the markup: only text, anchors in the named schemes and line
// breaks, and the text it shows is the message as typed.
void expectOnlyTextAndLinks(const QString& message, const QString& html) {
    // The markup is judged by Qt's own rich-text parser and not by searching the string, so what
    // counts is the document that results from it.
    QTextDocument document;
    document.setHtml(html);
    // Qt represents a table as a child frame of the root frame, so one count covers both.
    EXPECT_EQ(document.rootFrame()->childFrames().size(), 0) << "no tables or frames";
    // A br element stays inside its block as a line separator, while a paragraph or list item
    // starts a new block.
    EXPECT_EQ(document.blockCount(), 1) << "line breaks only, no paragraphs or lists";
    QString shown;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            // A fragment is a run of characters with one format, so a link is seen apart from the
            // plain text around it.
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            EXPECT_FALSE(format.isImageFormat()) << text(html);
            if (format.isAnchor()) {
                EXPECT_TRUE(schemeAllowed(format.anchorHref())) << text(format.anchorHref());
            }
            shown += fragment.text();
        }
    // Qt stores a br as U+2028. Turning it back into a line feed makes the text comparable with
    // what was typed.
    shown.replace(QChar(0x2028), QLatin1Char('\n'));
    EXPECT_EQ(text(shown), text(message));
}

TEST_F(QWidgetUtilsTextTest, HostileMessagesShowAsText) {
    // A first line that reads as markup shows the text that markup holds (images and objects dropped);
    // every other message shows exactly as typed.
    const struct {
        const char* in;
        const char* shown;
    } cases[] = {
        {"hi\n<img src=\"http://evil.example/track.png\"><table><tr><td>x</td></tr></table>", nullptr},
        {"hello\n<a href=\"javascript:alert(1)\">click</a>", nullptr},
        {"see http://a.io/'onmouseover='alert(1)' and more", nullptr},
        {"see http://a.io/\" onclick=\"alert(1)", nullptr},
        {"javascript:alert(document.cookie)", nullptr},
        {"www.x.io/\"style=\"position:fixed", nullptr},
        {"sip:bob@example.com\" onmouseover=\"x", nullptr},
        {"line one\nhttps://x.io/<script>alert(1)</script>\nsip:carol@example.com", nullptr},
        {"see http://a.io/\"><img src=x> there", "see http://a.io/\"> there"},
        {"tel:1<b>2</b>", "tel:12"},
        {"a &amp; b &lt;i&gt;", "a & b <i>"},
        {"<p>one</p><p>two</p>", "one two"},
    };
    for (const auto& c : cases) {
        const QString message = QString::fromUtf8(c.in);
        SCOPED_TRACE(c.in);
        record_fuzz_seed("chat_link_markup_fuzz", std::string_view(c.in));
        // A null shown means that the message must appear exactly as typed. Otherwise the table
        // gives the visible text, such as "tel:12" for "tel:1<b>2</b>".
        expectOnlyTextAndLinks(c.shown == nullptr ? message : QString::fromUtf8(c.shown),
                               QWidgetUtils::linkifyText(message));
    }
}

TEST_F(QWidgetUtilsTextTest, AWrappedLinkKeepsItsPlaceAndTheRestIsEscaped) {
    // The anchors are markup and must not be escaped with the text around them. Each "ab" also
    // turns up again inside the href made for it, and that copy must not be wrapped a second time.
    EXPECT_EQ(text(QWidgetUtils::wrapMatchesInLinks("<x> ab ab", "ab")),
              "&lt;x&gt; <a href=\"ab\">ab</a> <a href=\"ab\">ab</a>");
    EXPECT_EQ(text(QWidgetUtils::wrapMatchesInLinks("none here", "ab")), "none here");
}

// Four blank lines between two texts are five line feeds, which is the most that remains between
// "Hi" and "there". Leading spaces of an inner line, as in "  second", survive, since they may be
// indentation, while the ends of the whole message are trimmed. A message of blanks alone becomes
// empty.
TEST_F(QWidgetUtilsTextTest, MessageCleanUpBeforeSending) {
    const struct {
        const char* name;
        const char* in;
        const char* out;
    } cases[] = {
        {"empty", "", ""},
        {"blank lines at both ends, at most four between", "\n\n\nHi \n\n\n\n\n\n\nthere  \n\n", "Hi\n\n\n\n\nthere"},
        {"a line of spaces is blank", "a\n   \nb", "a\n\nb"},
        {"the first line is trimmed, inner lines keep their spaces", "  first  \n  second\nlast \t", "first\n  second\nlast"},
        {"only blanks", " \n\t\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(QWidgetUtils::normalizeMessageText(QString::fromUtf8(c.in))), c.out);
    }
}

TEST_F(QWidgetUtilsTextTest, FontFittingWritesASheetOnlyWhenTheSizeChanges) {
    QLabel label;
    QFont font = label.font();
    font.setPixelSize(20);
    label.setFont(font);
    label.setStyleSheet("color: red;");
    // The arguments after the text are the width, the starting size and the smallest size. A start
    // of -1 takes the label's current size, 20 here; the text fits at once, so the sheet stays
    // untouched.
    EXPECT_EQ(QWidgetUtils::fitFontSizeToWidth(&label, "ok", 1000, -1, 8), 20);
    EXPECT_EQ(text(label.styleSheet()), "color: red;");
    // The smallest size wins over the width: 8 is returned although the text still does not fit.
    EXPECT_EQ(QWidgetUtils::fitFontSizeToWidth(&label, "a text that never fits in three pixels", 3, 20, 8), 8);
    // The new sheet replaces the old one as a whole, so the colour set above is gone. A caller
    // that needs other rules on the label has to set them again.
    EXPECT_EQ(text(label.styleSheet()), "font-size: 8px;");

    // A font given in points still starts from the size it is drawn at.
    QLabel pointed;
    QFont points = pointed.font();
    points.setPointSize(12);
    pointed.setFont(points);
    // pixelSize() is -1 for a font set in points, so it cannot serve as the starting size. The
    // exact result depends on the screen's resolution, hence the check for a positive size only.
    EXPECT_GT(QWidgetUtils::fitFontSizeToWidth(&pointed, "ok", 1000), 0);
}

TEST_F(QWidgetUtilsTextTest, APlaceholderThatFitsOnlyAtTheSmallestSizeKeepsItsText) {
    const QString placeholder = "Search the contacts";
    QFont font;
    font.setPixelSize(8);
    // The width is measured at 8 pixels, so starting from 30 the text has to shrink all the way to
    // the minimum, and a width exactly equal to the text's counts as fitting.
    const int atMinimum = QFontMetrics(font).horizontalAdvance(placeholder);
    QLineEdit edit;
    QFont start = edit.font();
    start.setPixelSize(30);
    edit.setFont(start);
    QWidgetUtils::setFittedPlaceholderText(&edit, placeholder, atMinimum, -1, 8);
    EXPECT_EQ(text(edit.placeholderText()), text(placeholder));
    EXPECT_TRUE(edit.toolTip().isEmpty());

    // At half that width even the smallest size is too wide, so the text is shortened and the tool
    // tip carries the whole of it.
    QWidgetUtils::setFittedPlaceholderText(&edit, placeholder, atMinimum / 2, -1, 8);
    EXPECT_NE(text(edit.placeholderText()), text(placeholder)) << "elided";
    EXPECT_EQ(text(edit.toolTip()), text(placeholder));
}

} // namespace
