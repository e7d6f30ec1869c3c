// The application style off screen: push-button captions and non-editable combo boxes cut to their
// room (editable ones and other buttons untouched), the tool-bar extension size, no focus rectangle
// in the accessibility variant, and the desktop application installing it.
#include "Gui/Common/ElidedLabel/TextEliders.h"
#include "Gui/Common/ProxyStyle/ProxyStyle.h"
#include "app_test_support.h"

#include <QComboBox>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>

#include <gtest/gtest.h>

#include <optional>

namespace {

// Each test gets its own application. The optional lets SetUp() make it before the test makes a
// widget, and TearDown() ends it after the widgets local to the test body are gone, since Qt needs
// the application to outlive its widgets.
class ProxyStyleTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

const QString longText = QStringLiteral("A caption much longer than the button it is written on");

// initFrom() fills in the state, rectangle, palette and font metrics but knows nothing of
// captions, so the text is copied by hand. Without it the eliding checks would run on an empty
// caption.
QStyleOptionButton optionOf(QPushButton& button) {
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    return option;
}

TEST_F(ProxyStyleTest, TheApplicationDrawsThroughIt) {
    // Through whatever style-sheet style wraps it.
    EXPECT_EQ(QApplication::style()->pixelMetric(QStyle::PM_ToolBarExtensionExtent), 30);
    ProxyStyle style;
    EXPECT_EQ(style.pixelMetric(QStyle::PM_ToolBarExtensionExtent), 30);
}

TEST_F(ProxyStyleTest, PushButtonCaptionsAreCutWhenAskedOrInAMessageBox) {
    ProxyStyle style;
    QPushButton plain(longText);
    plain.resize(80, 30);
    // This check has to come before the next call, which marks the same button for cutting.
    EXPECT_EQ(elidedPushButtonOption(&style, optionOf(plain), &plain).text, longText) << "not asked: untouched";

    enablePushButtonElider(&plain);
    const QString cut = elidedPushButtonOption(&style, optionOf(plain), &plain).text;
    EXPECT_NE(cut, longText);
    // U+2026 is the ellipsis as one character, not three dots.
    EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
    EXPECT_LT(plain.fontMetrics().horizontalAdvance(cut), plain.width());

    QMessageBox box;
    // Nothing marks this button; having the message box as an ancestor is enough to get its
    // caption cut.
    auto* inside = new QPushButton(longText, &box);
    inside->resize(80, 30);
    EXPECT_NE(elidedPushButtonOption(&style, optionOf(*inside), inside).text, longText);

    QWidget root;
    auto* a = new QPushButton(longText, &root);
    // This button is a grandchild of the root, so the call has to reach below the direct children.
    auto* b = new QPushButton(longText, new QWidget(&root));
    enablePushButtonEliders(&root);
    EXPECT_TRUE(a->property("pushButtonEliderEnabled").toBool());
    EXPECT_TRUE(b->property("pushButtonEliderEnabled").toBool());
}

TEST_F(ProxyStyleTest, OnlyNonEditableComboBoxesAreCut) {
    ProxyStyle style;
    QComboBox combo;
    combo.addItem(longText);
    combo.resize(100, 30);
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    option.currentText = longText;
    option.editable = false;
    const QString cut = elidedComboBoxOption(&style, option, &combo).currentText;
    EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
    // Same combo box and same text as before, so a shorter result can only come from the 16 px
    // icon.
    option.currentIcon = QIcon(QPixmap(16, 16));
    option.iconSize = QSize(16, 16);
    EXPECT_LT(elidedComboBoxOption(&style, option, &combo).currentText.size(), cut.size()) << "an icon takes room";
    // The option still carries the icon and the long text. Only the flag changes, which shows that
    // the flag alone decides.
    option.editable = true;
    EXPECT_EQ(elidedComboBoxOption(&style, option, &combo).currentText, longText);
}

TEST_F(ProxyStyleTest, TheAccessibilityVariantDrawsNoFocusRectangle) {
    QStyleOptionFocusRect focus;
    focus.rect = QRect(2, 2, 40, 20);
    focus.state = QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
    focus.palette = QApplication::palette();
    const auto draw = [&](const QStyle& style) {
        QImage image(48, 28, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        style.drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter);
        painter.end();
        return image;
    };
    QImage blank(48, 28, QImage::Format_ARGB32);
    blank.fill(Qt::white);
    Rurezizer::Accessibility::NoDefaultFocusStyle quiet;
    EXPECT_EQ(draw(quiet), blank);
    ProxyStyle normal;
    // The control for the check above: it proves that this option makes a style draw something, so
    // the blank picture is not due to a badly filled option.
    EXPECT_NE(draw(normal), blank) << "the base style draws one";
}

} // namespace
