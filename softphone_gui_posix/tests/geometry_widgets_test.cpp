// The small widgets by their geometry and styles: flow rows, circular radii, progress values and the
// ring's cache, the slider's bubble, the busy indicator, the label button's cut text and the badge
// menu entry.
#include "Gui/Common/AnimatedProgressWidget/AnimatedProgressWidget.h"
#include "Gui/Common/CircularControls/CircularControls.h"
#include "Gui/Common/FlowLayout/FlowLayout.h"
#include "Gui/Common/LabelButton/LabelButton.h"
#include "Gui/Common/ProgressCircle/ProgressCircle.h"
#include "Gui/Common/SliderWithToolTip/SliderWithToolTip.h"
#include "Gui/Common/ThemedControls/ThemedControls.h"
#include "Gui/Updater/TerminateApplicationScreen.h"
#include "Utils/QWidgetUtils.h"
#include "app_test_support.h"

#include <QLabel>
#include <QMenu>
#include <QMovie>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <optional>

namespace {

class GeometryWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

QWidget* box(int w, int h) {
    auto* widget = new QWidget;
    widget->setFixedSize(w, h);
    return widget;
}

TEST_F(GeometryWidgetsTest, FlowRowsAreCentredAndWrapBelowTheTallest) {
    struct {
        const char* name;
        std::vector<QSize> sizes;
        int width;
        std::vector<QPoint> expected;
        int height;
    } cases[] = {
        // Three 40-pixel items, spacing 10, effective width 200: one row of width 150 starting at 25.
        {"one row", {{40, 20}, {40, 20}, {40, 20}}, 200, {{25, 0}, {75, 0}, {125, 0}}, 20},
        // The fourth does not fit: rows of three and one, the second below the tallest of the first.
        {"wraps", {{50, 20}, {50, 30}, {50, 20}, {50, 20}}, 180, {{0, 0}, {60, 0}, {120, 0}, {60, 40}}, 60},
        // Wider than the room on an empty row: it stays on the first row (asked at x -55, which Qt's
        // widget item keeps inside the layout).
        {"too wide", {{300, 20}, {40, 20}}, 200, {{0, 0}, {75, 30}}, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget host;
        auto* flow = new FlowLayout(0, 10, 10);
        host.setLayout(flow);
        std::vector<QWidget*> items;
        for (const QSize& size : c.sizes) {
            items.push_back(box(size.width(), size.height()));
            flow->addWidget(items.back());
        }
        flow->setGeometry(QRect(0, 0, c.width, 400));
        for (std::size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(items[i]->geometry().topLeft(), c.expected[i]) << i;
        EXPECT_EQ(flow->heightForWidth(c.width), c.height);
    }
}

TEST_F(GeometryWidgetsTest, AFlowLayoutsItemsMarginsAndSpacings) {
    QWidget owner;
    auto* layout = new FlowLayout(7, 3, 4);
    FlowLayout& flow = *layout;
    EXPECT_EQ(flow.minimumSize(), QSize(14, 14)) << "margins alone";
    EXPECT_EQ(flow.heightForWidth(300), 14);
    EXPECT_EQ(flow.itemAt(-1), nullptr);
    EXPECT_EQ(flow.takeAt(0), nullptr);
    flow.setSpacing(5);
    EXPECT_EQ(flow.horizontalSpacing(), 5);
    EXPECT_EQ(flow.verticalSpacing(), 5);
    owner.setLayout(layout);
    flow.addWidget(box(30, 10));
    flow.addWidget(box(20, 25));
    EXPECT_EQ(flow.minimumSize(), QSize(44, 39));
    EXPECT_EQ(flow.sizeHint(), flow.minimumSize());
    EXPECT_EQ(flow.takeAt(flow.count()), nullptr);
    EXPECT_EQ(flow.expandingDirections(), Qt::Orientations());
}

TEST_F(GeometryWidgetsTest, TheHorizontalScrollAreaScrollsSidewaysOnly) {
    for (const QSize content : {QSize(2000, 50), QSize(50, 2000)}) {
        SCOPED_TRACE(content.width());
        HorizontalScrollArea area;
        area.setWidget(box(content.width(), content.height()));
        area.resize(200, 200);
        area.show();
        QWheelEvent wheel(QPointF(5, 5), area.mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(area.viewport(), &wheel);
        EXPECT_EQ(area.horizontalScrollBar()->value() > 0, content.width() > 200);
        EXPECT_EQ(area.verticalScrollBar()->value(), 0);
    }
}

TEST_F(GeometryWidgetsTest, CircularControlsTakeTheirRadiusFromTheSizeAtTheLastSetter) {
    struct {
        QSize size;
        int radius;
    } cases[] = {{{40, 40}, 20}, {{40, 30}, 15}, {{41, 41}, 20}};
    for (const auto& c : cases) {
        CircularButton button;
        button.resize(c.size);
        button.setBorderWidth(2);
        EXPECT_TRUE(button.styleSheet().contains(QStringLiteral("border-radius: %1px;").arg(c.radius))) << c.radius;
        CircularLabel label;
        label.resize(c.size);
        label.setBorderWidth(2);
        EXPECT_TRUE(label.styleSheet().contains(QStringLiteral("border-radius: %1px;").arg(c.radius))) << c.radius;
    }
    CircularButton button(nullptr, QColor(10, 20, 30, 100), 3, Qt::red);
    button.resize(40, 40);
    button.setBorderWidth(3);
    EXPECT_TRUE(button.isFlat());
    const QColor hover = QColor(10, 20, 30, 100).lighter(150);
    EXPECT_EQ(button.hoverColor(), hover);
    EXPECT_EQ(button.styleSheet(),
              QStringLiteral("QPushButton {   border: 3px solid #ff0000;   border-radius: 20px;   background-color: #0a141e;"
                             "   padding: 0px;   margin: 0px;}QPushButton:hover {   background-color: %1;}"
                             "QPushButton:pressed {   background-color: %2;}")
                  .arg(hover.name(), hover.darker(200).name()));
    button.setBackgroundColor(Qt::blue);
    EXPECT_EQ(button.hoverColor(), hover) << "a new background keeps the hover colour";
    button.resize(80, 80);
    EXPECT_TRUE(button.styleSheet().contains(QStringLiteral("border-radius: 20px;"))) << "no rebuild on resize";
    CircularLabel label;
    EXPECT_FALSE(label.styleSheet().contains(QStringLiteral("pressed")));
}

TEST_F(GeometryWidgetsTest, AProgressCircleAnimatesItsValueAndSpinsWithoutAMaximum) {
    ProgressCircle circle;
    circle.resize(60, 60);
    EXPECT_EQ(circle.spinnerAnimation()->state(), QAbstractAnimation::Running);
    struct {
        int maximum;
        int value;
        int storedMaximum;
        int storedValue;
        const char* label;
        bool spinning;
    } cases[] = {
        {100, 150, 100, 150, "150%", false},
        {-5, -3, 0, 0, "0%", true},
        {100, 40, 100, 40, "40%", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        circle.setMaximum(c.maximum);
        circle.setValue(c.value);
        EXPECT_EQ(circle.maximum(), c.storedMaximum);
        EXPECT_EQ(circle.value(), c.storedValue);
        EXPECT_EQ(circle.valueLabel()->text(), QString::fromLatin1(c.label));
        EXPECT_EQ(circle.spinnerAnimation()->state() == QAbstractAnimation::Running, c.spinning);
        if (c.storedValue != 0) {
            EXPECT_EQ(circle.valueAnimation()->endValue().toInt(), c.storedValue);
            EXPECT_EQ(circle.valueAnimation()->duration(), 250);
        }
    }
    // Past the maximum the ring is full, as it is at the maximum itself.
    circle.setMaximum(100);
    circle.setProperty("visibleValue", 150);
    const QImage over = circle.ring().toImage();
    circle.setProperty("visibleValue", 100);
    EXPECT_EQ(circle.ring().toImage(), over);
    // Two circles differing in bgcolor only have different keys and pictures.
    ProgressCircle other;
    other.resize(60, 60);
    other.setMaximum(100);
    other.setProperty("visibleValue", 100);
    other.setBgcolor(Qt::white);
    EXPECT_NE(other.cacheKey(), circle.cacheKey());
    EXPECT_NE(other.ring().toImage(), over);
    // The label's geometry comes from the size at construction.
    ProgressCircle sized;
    const QRect label = sized.valueLabel()->geometry();
    sized.resize(200, 200);
    EXPECT_EQ(sized.valueLabel()->geometry(), label);
}

TEST_F(GeometryWidgetsTest, TheProgressionMarksItsCurrentStep) {
    ProgressionWidget progression;
    progression.setStepCount(3);
    progression.setCurrentStep(1);
    ASSERT_EQ(progression.markers().size(), 3);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(QWidgetUtils::isSelected(progression.markers()[k]), k == 1) << k;
    progression.setCurrentStep(-1);
    for (ThemedLabel* marker : progression.markers())
        EXPECT_FALSE(QWidgetUtils::isSelected(marker));
    progression.setNormalImagePath(QStringLiteral(":/Images/Resources/Images/Wizard/progression_dot.svg"));
    EXPECT_TRUE(progression.markers()[0]->normalImagePath().isEmpty()) << "both paths are needed";
    progression.setSelectedImagePath(QStringLiteral(":/Images/Resources/Images/Wizard/progression_dot_selected.svg"));
    for (ThemedLabel* marker : progression.markers())
        EXPECT_FALSE(marker->normalImagePath().isEmpty());
}

TEST(SliderBubble, TheBubbleSitsCentredAboveTheHandle) {
    struct {
        QPoint centre;
        int handleHeight;
        QSize bubble;
        QPoint expected;
    } cases[] = {
        {{100, 100}, 20, {30, 24}, {85, 65}},  // 100 - (11 + 24)
        {{100, 100}, 15, {31, 20}, {85, 72}},  // 8.25 + 20 = 28.25 truncated to 28
        {{0, 0}, 0, {10, 10}, {-5, -10}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SliderWithToolTip::bubblePosition(c.centre, c.handleHeight, c.bubble), c.expected) << c.handleHeight;
}

TEST_F(GeometryWidgetsTest, TheSliderBubbleShowsTheValueOnlyOverTheHandle) {
    SliderWithToolTip slider;
    slider.setOrientation(Qt::Horizontal);
    slider.setRange(0, 100);
    slider.setValue(50);
    slider.resize(300, 30);
    slider.show();
    EXPECT_FALSE(slider.toolTipWidget()->isVisible());
    EXPECT_TRUE(slider.toolTipWidget()->windowFlags() & Qt::ToolTip);
    // A visible bubble follows keyboard changes; a hidden one stays hidden.
    slider.setValue(60);
    EXPECT_FALSE(slider.toolTipWidget()->isVisible());
    slider.toolTipWidget()->show();
    slider.setValue(70);
    EXPECT_EQ(slider.toolTipWidget()->valueLabel()->text(), QStringLiteral("70"));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&slider, &leave);
    EXPECT_FALSE(slider.toolTipWidget()->isVisible());
}

TEST_F(GeometryWidgetsTest, TheBusyIndicatorIsAFixedPanelWithARunningAnimation) {
    QPointer<QMovie> movie;
    {
        AnimatedProgressWidget progress;
        EXPECT_EQ(progress.minimumSize(), QSize(300, 200));
        EXPECT_EQ(progress.maximumSize(), QSize(300, 200));
        EXPECT_TRUE(progress.findChild<QLabel*>(QStringLiteral("progressTitleLabel"))->text().isEmpty());
        movie = progress.animation();
        ASSERT_TRUE(movie->isValid()) << "the animation resource is there";
        EXPECT_EQ(movie->state(), QMovie::Running);
        progress.setTitle(QStringLiteral("preparing_data"));
        EXPECT_EQ(progress.findChild<QLabel*>(QStringLiteral("progressTitleLabel"))->text(),
                  QStringLiteral("preparing_data"));
        EXPECT_EQ(progress.findChild<QLabel*>(QStringLiteral("progressAnimatingView"))->movie(), movie.data());
    }
    EXPECT_TRUE(movie.isNull()) << "released with the widget";

    // The termination screen shows one while the program ends.
    auto* screen = new Rurezizer::Updater::TerminateApplicationScreen(Rurezizer::Termination::Intent(Rurezizer::Termination::SoftQuit{}), nullptr);
    auto* indicator = screen->findChild<AnimatedProgressWidget*>(QStringLiteral("progressIndicator"));
    ASSERT_NE(indicator, nullptr);
    EXPECT_EQ(indicator->animation()->state(), QMovie::Running);
    delete screen;
}

TEST_F(GeometryWidgetsTest, ALabelButtonCutsItsTextToItsWidth) {
    LabelButton button;
    const QString text = QStringLiteral("Add another participant to this conversation");
    button.resize(1000, 30);
    button.show();
    button.setLabelText(text);
    EXPECT_EQ(button.shownText(), text);
    EXPECT_TRUE(button.toolTip().isEmpty());
    button.resize(80, 30);
    EXPECT_NE(button.shownText(), text);
    EXPECT_TRUE(button.shownText().endsWith(QChar(0x2026)));
    EXPECT_EQ(button.toolTip(), text);
    // A height-only resize does not cut again.
    const QString cut = button.shownText();
    button.setText(QStringLiteral("marker"));
    button.resize(80, 60);
    EXPECT_EQ(button.text(), QStringLiteral("marker"));
    button.setLabelText(text);
    EXPECT_EQ(button.text(), QStringLiteral("marker")) << "the same text again changes nothing";
    button.resize(1000, 60);
    EXPECT_EQ(button.shownText(), text);
    EXPECT_TRUE(button.toolTip().isEmpty());
    (void)cut;
}

TEST_F(GeometryWidgetsTest, AMenuEntryShowsItsBadgeOnlyWithText) {
    QMenu menu;
    MenuEntryWithBadge* plain = MenuEntryWithBadge::addToMenu(&menu, QStringLiteral("Voicemail"), QString());
    MenuEntryWithBadge* counted = MenuEntryWithBadge::addToMenu(&menu, QStringLiteral("Voicemail"), QStringLiteral("12"));
    EXPECT_TRUE(plain->badgeLabel()->isHidden());
    EXPECT_FALSE(counted->badgeLabel()->isHidden());
    EXPECT_LT(plain->minimumWidth(), counted->minimumWidth()) << "sized to its title alone";
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_EQ(static_cast<QWidgetAction*>(menu.actions()[1])->defaultWidget(), counted);
    EXPECT_EQ(plain->objectName(), QStringLiteral("MenuEntryWithBadge"));
}

} // namespace
