// The message label off screen: which words are links of which kind, as a table; clicks on a link
// report its text by kind; the link colour recolours without doubling the links.
#include "Gui/Common/MessageLabel/MessageLabel.h"
#include "app_test_support.h"

#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

class MessageLabelTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

std::string describe(const std::vector<MessageLabel::Link>& links) {
    std::string out;
    for (const MessageLabel::Link& l : links)
        out += (out.empty() ? "" : " ") + std::to_string(l.kind) + ":" + std::to_string(l.start) + "-" +
               std::to_string(l.end) + ":" + l.url.toStdString();
    return out;
}

TEST_F(MessageLabelTest, WordsThatAPatternMatchesWholeAreLinks) {
    const struct {
        const char* text;
        const char* links;
    } cases[] = {
        {"abc www.x", "0:4-9:www.x"},
        // The pattern's dot takes any character.
        {"abc wwwzq", "0:4-9:wwwzq"},
        {"go to https://example.com/a?b=c now", "0:6-31:https://example.com/a?b=c"},
        {"call sip:alice@example.com or tel:+15551234", "1:5-26:sip:alice@example.com 1:30-43:tel:+15551234"},
        {"sips:bob", "1:0-8:sips:bob"},
        {"SIP:alice FTP://files.example.com Www.example.com", ""},
        {"http:// ftp://", ""},
        {"sip:a<b sip:c(d) sip:\"e\" sip:{f}", ""},
        {"x\twww.example.com", ""},
        {"first line\nhttps://e.org", "0:11-24:https://e.org"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MessageLabel label;
        label.setText(QString::fromUtf8(c.text));
        EXPECT_EQ(describe(label.links()), c.links);
    }
}

// A point over the character at the position, on the label's first line (found through the label's
// own hit test, so no pixel constant of a font is assumed).
QPointF pointOf(MessageLabel& label, int position) {
    const qreal y = QFontMetrics(label.font()).lineSpacing() / 2.0 + 4;
    for (qreal x = 0; x < label.width(); x += 1)
        if (label.positionAt(QPointF(x, y)) == position && label.positionAt(QPointF(x + 2, y)) == position)
            return {x + 1, y};
    ADD_FAILURE() << "no point over position " << position;
    return {};
}

TEST_F(MessageLabelTest, AClickOnALinkReportsItByKindAndTheRestReportsNothing) {
    MessageLabel label;
    label.setText(QStringLiteral("mail www.example.com or sip:bob@example.com"));
    label.show();
    QSignalSpy web(&label, &MessageLabel::onRegularLink);
    QSignalSpy sip(&label, &MessageLabel::onSipLink);

    QTest::mouseClick(&label, Qt::LeftButton, {}, pointOf(label, 8).toPoint());
    ASSERT_EQ(web.count(), 1);
    EXPECT_EQ(web.at(0).at(0).toString(), QStringLiteral("www.example.com"));
    QTest::mouseClick(&label, Qt::LeftButton, {}, pointOf(label, 30).toPoint());
    ASSERT_EQ(sip.count(), 1);
    EXPECT_EQ(sip.at(0).at(0).toString(), QStringLiteral("sip:bob@example.com"));
    QTest::mouseClick(&label, Qt::LeftButton, {}, pointOf(label, 1).toPoint());
    EXPECT_EQ(web.count(), 1);
    EXPECT_EQ(sip.count(), 1);
}

TEST_F(MessageLabelTest, TheLinkColourRecoloursTheLinksOnce) {
    MessageLabel label;
    label.setText(QStringLiteral("see www.example.com"));
    QSignalSpy changed(&label, &MessageLabel::styleSheetChanged);
    label.setLinkColor(QStringLiteral("#ff0000"));
    label.setLinkColor(QStringLiteral("#ff0000"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(label.links().size(), 1u);
    auto* document = label.findChild<QTextDocument*>();
    QTextCursor cursor(document);
    cursor.setPosition(6);
    EXPECT_EQ(cursor.charFormat().foreground().color(), QColor(QStringLiteral("#ff0000")));
    cursor.setPosition(2);
    EXPECT_NE(cursor.charFormat().foreground().color(), QColor(QStringLiteral("#ff0000")));
    // As wide as its line plus 10 pixels, as tall as one line plus 10.
    EXPECT_EQ(label.sizeHint().width(), QFontMetrics(label.font()).horizontalAdvance(label.text()) + 10);
    EXPECT_EQ(label.height(), QFontMetrics(label.font()).lineSpacing() + 10);
}

} // namespace
