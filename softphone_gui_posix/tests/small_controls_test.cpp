// The eliders' tool-tip rule on push buttons and combo boxes, and the small controls built on the
// standard ones: the click slider's jump, the combo box's wheel and animation, the context menu's
// placement inside the screen and the conversation list's drops.
#include "Gui/Common/BaseListView/BaseListView.h"
#include "Gui/Common/ClickSlider/ClickSlider.h"
#include "Gui/Common/ComboBox/ComboBox.h"
#include "Gui/Common/ContextMenu/ContextMenu.h"
#include "Gui/Common/ElidedLabel/TextEliders.h"
#include "app_test_support.h"

#include <QApplication>
#include <QHelpEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStyleOptionComboBox>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <optional>

namespace {

// Sends help, wheel, mouse and drag events straight to the controls and checks what they leave
// behind: a tool tip, an index, a value, a position or a signal. sendEvent runs the handlers
// before it returns, so results are read at once; the list view alone has the event loop turned
// for it. The fixture builds the application before a test body and drops it after the widgets
// local to that body are gone. The menu's placement is arithmetic on rectangles and is tested
// without the fixture.
class SmallControlsTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

// The tests rely on this being wider than 90 pixels and narrower than 1000 in the font in use.
const QString longText = QStringLiteral("A caption much longer than the button it is written on");

// The request passes the widget's event filters first and then the widget itself, so toolTip() can
// be read right after this call.
void askToolTip(QWidget& widget) {
    QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), widget.mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(&widget, &help);
}

TEST_F(SmallControlsTest, AnElidedButtonShowsItsCaptionAsToolTipOnlyWhileItIsCut) {
    QPushButton button(longText);
    button.resize(1000, 30);
    enablePushButtonElider(&button);
    enablePushButtonElider(&button);
    // The filter is a child of the button and so is deleted with it; a second one would make this
    // count 2.
    EXPECT_EQ(button.findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly).size(), 1)
        << "enabling twice installs one filter";
    askToolTip(button);
    EXPECT_EQ(button.toolTip(), QString()) << "the caption fits";
    button.resize(80, 30);
    askToolTip(button);
    EXPECT_EQ(button.toolTip(), longText);
    button.resize(1000, 30);
    askToolTip(button);
    EXPECT_EQ(button.toolTip(), QString()) << "the elider takes its own tool tip back";
    // The property holds the text the elider set itself, and nothing of it may remain once the
    // tool tip is taken back. An absent value also reads as an empty string here.
    EXPECT_EQ(button.property("pushButtonEliderToolTip").toString(), QString());

    // A tool tip of the button's own stays, cut or not.
    QPushButton own(longText);
    own.setToolTip(QStringLiteral("mine"));
    enablePushButtonElider(&own);
    // At 1000 the elider takes back a tool tip of its own, so this width would show the button's
    // text being cleared by mistake; the two narrow ones would show it being replaced.
    for (int width : {80, 1000, 80}) {
        own.resize(width, 30);
        askToolTip(own);
        EXPECT_EQ(own.toolTip(), QStringLiteral("mine")) << width;
    }

    // Switched off by its property, the button's events pass through.
    button.resize(80, 30);
    // The tool tip was emptied at width 1000, so an active elider would now fill it with longText.
    button.setProperty("pushButtonEliderEnabled", false);
    askToolTip(button);
    EXPECT_EQ(button.toolTip(), QString());
}

TEST_F(SmallControlsTest, AButtonInAMessageBoxIsCutWithoutAToolTip) {
    QMessageBox box;
    auto* button = new QPushButton(longText, &box);
    enablePushButtonElider(button);
    button->resize(80, 30);
    askToolTip(*button);
    EXPECT_EQ(button->toolTip(), QString());
    // initFrom copies general state such as the rectangle and font metrics but not the caption,
    // which is therefore set by hand. The caption is still cut in a message box; just the tool tip
    // is left out.
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    EXPECT_NE(elidedPushButtonOption(button->style(), option, button).text, longText);
}

TEST_F(SmallControlsTest, AComboBoxShowsItsWholeTextWhileCutAndNeverCutsAnEditableOne) {
    ComboBox combo;
    combo.addItem(longText);
    combo.resize(90, 30);
    askToolTip(combo);
    EXPECT_EQ(combo.toolTip(), longText);
    combo.resize(1200, 30);
    askToolTip(combo);
    EXPECT_EQ(combo.toolTip(), QString());

    combo.setToolTip(QStringLiteral("mine"));
    combo.resize(90, 30);
    askToolTip(combo);
    EXPECT_EQ(combo.toolTip(), QStringLiteral("mine"));

    QStyleOptionComboBox option;
    option.initFrom(&combo);
    option.currentText = longText;
    option.editable = true;
    EXPECT_EQ(elidedComboBoxOption(combo.style(), option, &combo).currentText, longText);
    // An icon takes its width from the room.
    option.editable = false;
    // editable has to be off by now, or both texts would come back whole and the comparison would
    // fail. The 16 pixel icon is then the one difference between the two calls.
    const QString plain = elidedComboBoxOption(combo.style(), option, &combo).currentText;
    QPixmap square(16, 16);
    square.fill(Qt::red);
    option.currentIcon = QIcon(square);
    option.iconSize = QSize(16, 16);
    const QString withIcon = elidedComboBoxOption(combo.style(), option, &combo).currentText;
    EXPECT_LT(withIcon.size(), plain.size());
    // Without any style the room is 0.
    EXPECT_EQ(elidedComboBoxOption(nullptr, option, nullptr).currentText,
              option.fontMetrics.elidedText(longText, Qt::ElideRight, 0, Qt::TextSingleLine));
}

TEST_F(SmallControlsTest, AComboBoxCanIgnoreTheWheelAndSwitchesThePopupAnimationOff) {
    // An application-wide switch, turned on first so that the false expected below is not merely
    // the value it started with.
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, true);
    QScrollArea area;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    auto* combo = new ComboBox;
    combo->addItems({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")});
    combo->setCurrentIndex(1);
    layout->addWidget(combo);
    layout->addSpacing(2000);
    area.setWidget(content);
    area.resize(200, 200);
    area.show();
    EXPECT_FALSE(QApplication::isEffectEnabled(Qt::UI_AnimateCombo));
    area.verticalScrollBar()->setValue(0);

    for (bool ignore : {true, false}) {
        SCOPED_TRACE(ignore);
        combo->ignoreWheelEvents = ignore;
        // Selected again for each round, because the round that honours the wheel moves it: -120
        // is one notch down, from index 1 to 2.
        combo->setCurrentIndex(1);
        QWheelEvent wheel(QPointF(5, 5), combo->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(combo, &wheel);
        EXPECT_EQ(combo->currentIndex() == 1, ignore);
        EXPECT_EQ(area.verticalScrollBar()->value(), 0);
    }
}

TEST_F(SmallControlsTest, AClickSliderJumpsToALeftPressAndLeavesOtherButtonsToTheSlider) {
    ClickSlider slider;
    slider.setOrientation(Qt::Horizontal);
    slider.setRange(0, 1000);
    slider.resize(221, 20);
    QStyleOptionSlider option;
    option.initFrom(&slider);
    const int handle = slider.style()->pixelMetric(QStyle::PM_SliderLength, &option, &slider);
    // A width of 221 has pixels 0 to 220, less the handle's length. With a handle of 20 the track
    // is 200: x 100 gives 1000 * 100 / 200 = 500, and x 220 gives 1100, past the maximum.
    // Fractions are cut, so a track of 201 gives 497 at pixel 100.
    const int track = 220 - handle;
    struct {
        int x;
        int expected;
    } cases[] = {
        {0, 0},
        {track / 2, static_cast<int>(1000.0 * (track / 2) / track)},
        {track, 1000},
        // Within the last handle length the value passes the maximum; the slider bounds it.
        {220, static_cast<int>(1000.0 * 220 / track)},
    };
    QSignalSpy moved(&slider, &QAbstractSlider::sliderMoved);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        moved.clear();
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(c.x, 10), slider.mapToGlobal(QPointF(c.x, 10)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&slider, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(c.x, 10), slider.mapToGlobal(QPointF(c.x, 10)),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&slider, &release);
        ASSERT_GE(moved.size(), 1);
        // The first signal carries the jump before the slider bounds it, so it may exceed 1000.
        // The slider's own handling can emit more, which are not compared.
        EXPECT_EQ(moved.first().at(0).toInt(), c.expected);
        // The slider's own press handling follows and may settle the handle a step away.
        EXPECT_LE(slider.value(), 1000);
        EXPECT_NEAR(slider.value(), std::min(c.expected, 1000), 20);
    }
    // A vertical slider maps the press's y.
    slider.setOrientation(Qt::Vertical);
    slider.resize(20, 221);
    EXPECT_EQ(slider.valueAt(QPoint(10, 0)), 0);
    // A right press does not jump.
    slider.setValue(500);
    // A jump to y 0 would give 0, so a value still at 500 shows there was none.
    QMouseEvent right(QEvent::MouseButtonPress, QPointF(10, 0), slider.mapToGlobal(QPointF(10, 0)), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(&slider, &right);
    EXPECT_EQ(slider.value(), 500);
    // A slider shorter than its handle stays at its minimum.
    slider.resize(20, 2);
    // By the track formula above, a height of 2 leaves 1 minus the handle: for a handle of 20 that
    // is -19, and y 1 would come out as -52 instead of the minimum.
    EXPECT_EQ(slider.valueAt(QPoint(10, 1)), 0);
}

TEST(ContextMenuPlacement, AMenuIsMovedInsideTheArea) {
    const QRect area(8, 8, 1004, 752); // right 1011, bottom 759
    // QRect's edges are inclusive: a menu 200 wide ends at 1011 when x is 1011 - 200 + 1 = 812.
    // When a menu is too large, the left and top edges win: 759 - 900 + 1 = -140 is raised to 8.
    struct {
        QPoint at;
        QSize size;
        QPoint expected;
    } cases[] = {
        {{100, 100}, {200, 300}, {100, 100}},
        {{1000, 700}, {200, 300}, {812, 460}},   // bottom-right corner 8 pixels inside
        {{100, 100}, {200, 900}, {100, 8}},      // taller than the area: its top
        {{100, 100}, {1100, 50}, {8, 100}},      // wider than the area: its left
        {{-50, -20}, {200, 300}, {8, 8}},        // left of and above the area
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at.x() << "," << c.at.y());
        EXPECT_EQ(ContextMenu::placeWithin(c.at, c.size, area), c.expected);
    }
}

TEST_F(SmallControlsTest, AContextMenuKeepsItsSeparatorsAndPopsUpOnScreen) {
    ContextMenu menu;
    EXPECT_FALSE(menu.separatorsCollapsible());
    menu.addAction(QStringLiteral("first"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("second"));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // From this corner the menu must move both left and up. The call shows it and returns without
    // waiting for a choice.
    menu.popupWithinScreen(screen.bottomRight());
    EXPECT_TRUE(menu.isVisible());
    EXPECT_LE(menu.geometry().right(), screen.right() - 8);
    EXPECT_LE(menu.geometry().bottom(), screen.bottom() - 8);
    menu.hide();
}

TEST_F(SmallControlsTest, TheConversationListAcceptsEveryDragAndReportsOnlyDroppedUrls) {
    ConversationListView view;
    view.setAcceptDrops(true);
    EXPECT_EQ(view.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QStandardItemModel model;
    for (int i = 0; i < 50; ++i)
        model.appendRow(new QStandardItem(QString::number(i)));
    view.setModel(&model);
    view.resize(200, 100);
    view.show();
    QApplication::processEvents();
    EXPECT_EQ(view.verticalScrollBar()->singleStep(), 10);

    QSignalSpy dropped(&view, &ConversationListView::onFilesDragged);
    QMimeData text;
    text.setText(QStringLiteral("no files"));
    // Drag events go to the viewport, which passes them on to the view. The event keeps just a
    // pointer to the mime data, which must outlive it.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent textDrop(QPointF(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &textDrop);
    EXPECT_EQ(dropped.size(), 0);

    QMimeData files;
    // Not in alphabetical order, so the equality below also shows that the order of the drop is
    // kept.
    const QList<QUrl> urls{QUrl::fromLocalFile(QStringLiteral("/tmp/b.wav")),
                           QUrl::fromLocalFile(QStringLiteral("/tmp/a.png"))};
    files.setUrls(urls);
    QDragEnterEvent fileEnter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &fileEnter);
    EXPECT_TRUE(fileEnter.isAccepted());
    QDropEvent fileDrop(QPointF(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &fileDrop);
    ASSERT_EQ(dropped.size(), 1);
    EXPECT_EQ(dropped.first().at(0).value<QList<QUrl>>(), urls);
    // A look-up by name finds the type only if it is registered under that name; otherwise the id
    // is UnknownType.
    EXPECT_NE(QMetaType::fromName("QList<QUrl>").id(), QMetaType::UnknownType);
}

} // namespace
