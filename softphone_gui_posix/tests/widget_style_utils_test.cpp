// The widgets' own theme sheets: state images and push-button icons resolved through the theme, the
// themed tool-tip rule, the boolean properties that the application sheet selects on (and that apply
// at once), and the mute button, opacity, shadow and mask helpers.
#include "theme_test_support.h"

#include "Utils/QWidgetUtils.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>

namespace {

using WidgetStyleUtils = ThemeTest;

TEST_F(WidgetStyleUtils, StateImageAndIconSheetsReplaceTheWidgetsSheet) {
    resources().refresh(false);
    // A built-in resource path is expected to turn into the theme's prepared copy of that image,
    // while plain names such as "h.png" in the cases below go into the sheet unchanged.
    const QString prepared = themeFolder() + "/prepared/";
    const QString arrow = ":/Images/Resources/Images/Icons/arrow_left.svg";
    const QString url = "url(\"" + prepared + "arrow_left.svg\")";
    QPushButton button;
    QLabel label;
    // Each case is a call, the widget it changes and the exact sheet expected. The image helpers
    // leave out the rule of an empty path, while the icon helper always writes the normal rule,
    // even as url("").
    struct Case {
        const char* name;
        std::function<void()> apply;
        QWidget* widget;
        QString expected;
    } cases[] = {
        {"five empty paths clear the sheet",
         [&] { QWidgetUtils::setPushButtonImages(&button, {}, {}, {}, {}, {}); }, &button, ""},
        {"a label has normal, hover and selected rules only",
         [&] { QWidgetUtils::setLabelImages(&label, arrow, "", arrow); }, &label,
         "QLabel {image: " + url + ";}QLabel[selected='true'] {image: " + url + ";}"},
        {"all five states of a push button",
         [&] { QWidgetUtils::setPushButtonImages(&button, arrow, "h.png", "s.png", "hs.png", "d.png"); }, &button,
         "QPushButton {image: " + url + ";}QPushButton:hover {image: url(\"h.png\");}"
         "QPushButton[selected='true'] {image: url(\"s.png\");}QPushButton:hover[selected='true'] {image: url(\"hs.png\");}"
         "QPushButton:disabled {image: url(\"d.png\");}"},
        {"the widget's own class as selector", [&] { QWidgetUtils::setWidgetImages(&label, "", "", "", "", "d.png"); },
         &label, "QLabel:disabled {image: url(\"d.png\");}"},
        {"icons: only a normal path, one rule",
         [&] { QWidgetUtils::setPushButtonIcons(&button, "n.png", "", "", ""); }, &button,
         "QPushButton {icon: url(\"n.png\");}"},
        {"icons: the normal rule even without a path",
         [&] { QWidgetUtils::setPushButtonIcons(&button, "", "h.png", "p.png", "d.png"); }, &button,
         "QPushButton {icon: url(\"\");}QPushButton:hover {icon: url(\"h.png\");}"
         "QPushButton:pressed {icon: url(\"p.png\");}QPushButton:disabled {icon: url(\"d.png\");}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a foreign rule. It must be gone afterwards, which shows that the
        // helpers replace the sheet and don't append to it, and that five empty paths really clear
        // it.
        c.widget->setStyleSheet("QLabel { font-size: 12px; }");
        c.apply();
        EXPECT_EQ(str(c.widget->styleSheet()), str(c.expected));
    }
    // A null widget must be accepted; the calls only have to return.
    QWidgetUtils::setStateImages(nullptr, arrow, arrow, arrow, arrow, arrow, "QLabel");
    QWidgetUtils::setWidgetImages(nullptr, arrow, arrow, arrow, arrow, arrow);
}

TEST_F(WidgetStyleUtils, TheToolTipRuleIsAddedOnceWithTheThemesColours) {
    resources().refresh(false);
    QLabel label;
    label.setStyleSheet("QLabel { color: red; }");
    // Called twice on purpose: the first call appends the rule after the widget's own sheet, and
    // the second finds QToolTip there and adds nothing.
    QWidgetUtils::applyToolTipStyle(&label);
    QWidgetUtils::applyToolTipStyle(&label);
    EXPECT_EQ(str(label.styleSheet()),
              "QLabel { color: red; }QToolTip {color: #7C4EDF;background-color: #EAE3F6;border: 0px;}");
    QLabel other;
    // The check for an existing rule is a plain text search, so even a comment that mentions
    // QToolTip keeps the rule from being added.
    other.setStyleSheet("/* QToolTip elsewhere */");
    QWidgetUtils::applyToolTipStyle(&other);
    EXPECT_EQ(str(other.styleSheet()), "/* QToolTip elsewhere */");
}

// A rule on the property applies as soon as it is set: the next picture shows it.
TEST_F(WidgetStyleUtils, PropertiesApplyTheirRulesAtOnce) {
    // This sheet applies to the whole application, so it is cleared at the end and doesn't colour
    // the widgets of later tests.
    application->setStyleSheet("QPushButton { background-color: #102030; border: none; }"
                               "QPushButton[selected='true'] { background-color: #C0FFEE; }"
                               "QPushButton[ringing='true'] { background-color: #ABCDEF; }");
    QPushButton button;
    button.resize(40, 20);
    // The button is 40 by 20, so (20, 10) is its middle, away from the edges. The grab paints the
    // widget anew, and name() gives lower-case digits, hence "#c0ffee" for "#C0FFEE".
    const auto centre = [&] { return button.grab().toImage().pixelColor(20, 10).name().toStdString(); };
    EXPECT_EQ(centre(), "#102030");
    EXPECT_FALSE(QWidgetUtils::isSelected(&button));
    QWidgetUtils::setSelected(&button, true);
    EXPECT_TRUE(QWidgetUtils::isSelected(&button));
    EXPECT_EQ(centre(), "#c0ffee");
    // The selection is taken off first, so that the ringing rule is the only property rule that
    // matches and the new colour can only come from it.
    QWidgetUtils::setSelected(&button, false);
    QWidgetUtils::setBoolProperty(&button, "ringing", true);
    EXPECT_EQ(centre(), "#abcdef");
    QWidgetUtils::setCustomSelected(&button, true);
    // No rule of the sheet selects on this property, so its value is read directly instead of
    // through a picture.
    EXPECT_TRUE(button.property("custom_selected").toBool());

    // The texts name what a press would do next and not the present state: a muted button is
    // selected and offers "unmute_call". The tool tip and the accessible name have to change
    // together.
    QWidgetUtils::setMuteButtonState(&button, true);
    EXPECT_TRUE(QWidgetUtils::isSelected(&button));
    EXPECT_EQ(str(button.toolTip()), "unmute_call");
    EXPECT_EQ(str(button.accessibleName()), "unmute_call");
    QWidgetUtils::setMuteButtonState(&button, false);
    EXPECT_EQ(str(button.toolTip()), "mute_call");
    application->setStyleSheet(QString());
}

TEST_F(WidgetStyleUtils, EffectsAndMasks) {
    QLabel label;
    QWidgetUtils::setDisabledWithOpacity(&label, true);
    auto* dimmed = qobject_cast<QGraphicsOpacityEffect*>(label.graphicsEffect());
    ASSERT_NE(dimmed, nullptr);
    EXPECT_DOUBLE_EQ(dimmed->opacity(), 0.24);
    EXPECT_FALSE(label.isEnabled());
    QWidgetUtils::setDisabledWithOpacity(&label, false);
    // The effect is fetched again instead of reusing the earlier pointer, because a widget deletes
    // its old effect when it is given another one.
    auto* plain = qobject_cast<QGraphicsOpacityEffect*>(label.graphicsEffect());
    ASSERT_NE(plain, nullptr) << "enabling keeps an effect of full opacity";
    EXPECT_DOUBLE_EQ(plain->opacity(), 1.0);
    EXPECT_TRUE(label.isEnabled());

    // A widget has one graphics effect at a time, so the shadow takes the place of the opacity
    // effect.
    QWidgetUtils::setDropShadow(&label, QColor(1, 2, 3), 8.5f, 1.f, 2.f);
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(label.graphicsEffect());
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->color(), QColor(1, 2, 3));
    EXPECT_DOUBLE_EQ(shadow->blurRadius(), 8.5);
    EXPECT_EQ(shadow->offset(), QPointF(1, 2));

    // The size is set before the mask is made, since the points tested below are meant for a label
    // of 100 by 60.
    label.resize(100, 60);
    QWidgetUtils::setRoundedMask(&label, 20);
    const QRegion mask = label.mask();
    // With 20 as the corner radius, the top left corner is drawn around (20, 20). The point (1, 1)
    // is about 26.9 away from it and so is cut off, and (98, 58) is about 25.5 away from (80, 40).
    // The point (50, 1) lies on the straight part of the top edge and stays.
    EXPECT_TRUE(mask.contains(QPoint(50, 30)));
    EXPECT_TRUE(mask.contains(QPoint(50, 1)));
    EXPECT_FALSE(mask.contains(QPoint(1, 1))) << "the corners are cut";
    EXPECT_FALSE(mask.contains(QPoint(98, 58)));
}

} // namespace
