// The themed tool buttons, the split button and the side bar's tool bar off screen: sheets built
// from qproperty- rules and only once the required pictures are there, the split button's arrow
// (menu, toggle report, presses that never reach the main area, the hover properties), and the
// overflow button kept below the bar's last visible item.
#include "Gui/Common/ThemedSplitButton/ThemedSplitButton.h"
#include "Gui/Common/ThemedToolButton/ThemedToolButton.h"
#include "Gui/Common/ToolBar/ToolBar.h"
#include "theme_test_support.h"

#include <QLayout>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

namespace {

constexpr char img[] = ":/Images/Resources/Images/CallProgress/CallActionBar/";

QString image(const char* name) {
    return QString::fromLatin1(img) + QString::fromLatin1(name);
}

class ThemedToolButtonsTest : public ThemeTest {
protected:
    void SetUp() override {
        ThemeTest::SetUp();
        resources().refresh(false);
    }
};

TEST_F(ThemedToolButtonsTest, TheStyleSheetsRulesSetTheButtonAndItsSheetComesOnceThePicturesAreThere) {
    QWidget host;
    host.setStyleSheet(QStringLiteral("ThemedToolButton#tool { qproperty-icon: \"%1\"; qproperty-iconHover: \"%2\"; "
                                      "qproperty-iconWidth: 20; qproperty-iconHeight: 22; }")
                           .arg(image("callActionBarMerge.svg"), image("callActionBarMerge_Hover.svg")));
    auto* tool = new ThemedToolButton(&host);
    tool->setObjectName(QStringLiteral("tool"));
    const QSize qtSize = tool->iconSize();
    int rebuilt = 0;
    QObject::connect(tool, &ThemedToolButton::styleSheetChanged, tool, [&] { ++rebuilt; });
    host.show();
    QApplication::processEvents();
    EXPECT_EQ(tool->iconPath(), image("callActionBarMerge.svg"));
    EXPECT_EQ(tool->iconWidth(), 20);
    // Without a pressed picture nothing is built: no sheet, no icon size.
    EXPECT_TRUE(tool->styleSheet().isEmpty());
    EXPECT_EQ(tool->iconSize(), qtSize);

    tool->setIconPressed(image("callActionBarMerge_Hover.svg"));
    const QString sheet = tool->styleSheet();
    EXPECT_TRUE(sheet.startsWith(QStringLiteral("QToolButton {image: url(")));
    for (const char* selector : {"QToolButton:hover {", "QToolButton:pressed {",
                                 R"(QToolButton[hasDropdownToggle="true"][dropdownToggleHovered="true"] {)",
                                 R"(QToolButton[hasDropdownToggle="true"][primaryActionAreaHovered="true"] {)", "QToolTip"})
        EXPECT_TRUE(sheet.contains(QLatin1String(selector))) << selector;
    EXPECT_FALSE(sheet.contains(QLatin1String(":disabled")));
    EXPECT_EQ(tool->iconSize(), QSize(20, 22));

    // The same value twice is no change; a theme change rebuilds once.
    rebuilt = 0;
    tool->setIconPressed(image("callActionBarMerge_Hover.svg"));
    tool->setIconWidth(20);
    EXPECT_EQ(rebuilt, 0);
    tool->onApplicationThemeUpdated();
    EXPECT_EQ(rebuilt, 1);

    // One size set alone leaves the icon size as it is.
    ThemedToolButton half;
    const QSize halfSize = half.iconSize();
    half.setIconPath(image("callActionBarMerge.svg"));
    half.setIconHover(image("callActionBarMerge_Hover.svg"));
    half.setIconPressed(image("callActionBarMerge_Hover.svg"));
    half.setIconWidth(40);
    EXPECT_FALSE(half.styleSheet().isEmpty());
    EXPECT_EQ(half.iconSize(), halfSize);
}

class SplitButtonTest : public ThemedToolButtonsTest {
protected:
    void SetUp() override {
        ThemedToolButtonsTest::SetUp();
        owned = std::make_unique<ThemedSplitButton>();
        owned->setText(QStringLiteral("Call"));
        owned->setToolButtonStyle(Qt::ToolButtonTextOnly);
        owned->resize(120, 40);
        owned->show();
        QApplication::processEvents();
    }
    void TearDown() override {
        owned.reset();
        ThemedToolButtonsTest::TearDown();
    }
    QPoint arrow() const { return {owned->width() - 4, owned->height() / 2}; }
    QPoint main() const { return {10, owned->height() / 2}; }

    std::unique_ptr<ThemedSplitButton> owned;
};

TEST_F(SplitButtonTest, TheArrowOpensTheMenuOrReportsItselfAndTheMainAreaKeepsItsClick) {
    QSignalSpy toggled(owned.get(), &ThemedSplitButton::dropdownToggleClicked);
    QSignalSpy clicked(owned.get(), &QAbstractButton::clicked);
    QSignalSpy right(owned.get(), &ThemedSplitButton::onUserRightClicked);
    QMenu menu;
    menu.addAction(QStringLiteral("Video call"));
    // Given while the toggle is off, the menu waits for it.
    owned->setDropdownMenu(&menu);
    EXPECT_EQ(owned->menu(), nullptr);
    EXPECT_FALSE(owned->isInDropdownToggle(arrow()));
    owned->setDropdownMenu(nullptr);
    owned->setHasDropdownToggle(true);
    EXPECT_EQ(owned->menu(), &menu);
    EXPECT_EQ(owned->popupMode(), QToolButton::MenuButtonPopup);
    EXPECT_TRUE(owned->property("hasDropdownToggle").toBool());
    ASSERT_TRUE(owned->isInDropdownToggle(arrow()));
    ASSERT_FALSE(owned->isInDropdownToggle(main()));

    // With the menu the arrow opens it (its loop is left at once) and reports nothing.
    bool opened = false;
    QTimer::singleShot(50, &menu, [&] {
        opened = menu.isVisible();
        menu.close();
    });
    QTest::mouseClick(owned.get(), Qt::LeftButton, {}, arrow());
    EXPECT_TRUE(opened);
    EXPECT_EQ(toggled.count(), 0);
    EXPECT_EQ(clicked.count(), 0);

    const struct {
        const char* name;
        std::function<void()> act;
        int toggled, clicked, right;
    } cases[] = {
        {"left click on the arrow", [&] { QTest::mouseClick(owned.get(), Qt::LeftButton, {}, arrow()); }, 1, 0, 0},
        {"arrow pressed, released on the main area", [&] {
             QTest::mousePress(owned.get(), Qt::LeftButton, {}, arrow());
             QTest::mouseRelease(owned.get(), Qt::LeftButton, {}, main());
         }, 0, 0, 0},
        {"double click on the arrow", [&] { QTest::mouseDClick(owned.get(), Qt::LeftButton, {}, arrow()); }, 0, 0, 0},
        {"right click on the arrow", [&] { QTest::mouseClick(owned.get(), Qt::RightButton, {}, arrow()); }, 0, 0, 0},
        {"middle click on the arrow", [&] { QTest::mouseClick(owned.get(), Qt::MiddleButton, {}, arrow()); }, 0, 0, 0},
        {"right click on the main area", [&] { QTest::mouseClick(owned.get(), Qt::RightButton, {}, main()); }, 0, 0, 1},
        {"left click on the main area", [&] { QTest::mouseClick(owned.get(), Qt::LeftButton, {}, main()); }, 0, 1, 0},
    };
    // Without a menu the arrow reports itself instead; a menu that went is no menu.
    owned->setHasDropdownToggle(false);
    auto* doomed = new QMenu;
    owned->setDropdownMenu(doomed);
    owned->setHasDropdownToggle(true);
    delete doomed;
    ASSERT_EQ(owned->dropdownMenu(), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toggled.clear();
        clicked.clear();
        right.clear();
        c.act();
        EXPECT_EQ(toggled.count(), c.toggled);
        EXPECT_EQ(clicked.count(), c.clicked);
        EXPECT_EQ(right.count(), c.right);
        EXPECT_FALSE(owned->isDown());
    }
}

// The pointer moving from the main area onto the arrow swaps the two hover properties, which the
// sheet's property selectors read; leaving, disabling and a toggle change clear both.
TEST_F(SplitButtonTest, HoverPropertiesFollowThePointerWhileTheToggleIsOn) {
    const auto hovered = [&] {
        return std::make_pair(owned->property("primaryActionAreaHovered").toBool(),
                              owned->property("dropdownToggleHovered").toBool());
    };
    const std::pair<bool, bool> none{false, false}, onMain{true, false}, onArrow{false, true};
    QTest::mouseMove(owned.get(), main());
    EXPECT_EQ(hovered(), none) << "no toggle, no hover state";
    owned->setHasDropdownToggle(true);
    // Qt drops a move to where the pointer already is.
    QTest::mouseMove(owned.get(), main() + QPoint(2, 0));
    EXPECT_EQ(hovered(), onMain);
    QTest::mouseMove(owned.get(), arrow());
    EXPECT_EQ(hovered(), onArrow);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(owned.get(), &leave);
    EXPECT_EQ(hovered(), none);
    QTest::mouseMove(owned.get(), arrow());
    owned->setEnabled(false);
    EXPECT_EQ(hovered(), none);
    owned->setEnabled(true);
    QTest::mouseMove(owned.get(), main());
    EXPECT_EQ(hovered(), onMain);
    owned->setHasDropdownToggle(false);
    EXPECT_EQ(hovered(), none);

    // With the toggle on, the arrow's pictures lead the sheet and the main pictures' hover rules follow
    // the base's.
    owned->setIconPath(image("callActionBarMerge.svg"));
    owned->setIconHover(image("callActionBarMerge_Hover.svg"));
    owned->setIconPressed(image("callActionBarMerge_Hover.svg"));
    owned->setDropdownToggleArrowIcon(image("callActionBarBlind.svg"));
    owned->setDropdownToggleArrowIconHover(image("callActionBarBlind_Hover.svg"));
    EXPECT_FALSE(owned->styleSheet().contains(QLatin1String("menu-arrow")));
    owned->setHasDropdownToggle(true);
    const QString sheet = owned->styleSheet();
    EXPECT_TRUE(sheet.startsWith(QStringLiteral("QToolButton::menu-arrow {")));
    EXPECT_TRUE(sheet.contains(QLatin1String("QToolButton::menu-arrow:hover {")));
    EXPECT_FALSE(sheet.contains(QLatin1String("QToolButton::menu-arrow:pressed {")));
    EXPECT_EQ(sheet.count(QLatin1String(R"([primaryActionAreaHovered="true"])")), 2);
}

TEST_F(ThemedToolButtonsTest, TheOverflowButtonStaysBelowTheLastVisibleItem) {
    QWidget window;
    window.resize(120, 300);
    auto* bar = new ToolBar(&window);
    bar->setOrientation(Qt::Vertical);
    bar->setGeometry(0, 0, 100, 300);
    QToolButton* overflow = bar->extensionButton();
    ASSERT_NE(overflow, nullptr);
    EXPECT_EQ(overflow->height(), ToolBar::extensionExtent);
    EXPECT_EQ(overflow->toolTip(), QStringLiteral("show_options")) << "the key, as no translations run here";
    EXPECT_EQ(overflow->focusPolicy(), Qt::TabFocus);
    EXPECT_EQ(bar->style()->pixelMetric(QStyle::PM_ToolBarExtensionExtent), ToolBar::extensionExtent);
    std::vector<QWidget*> items;
    for (int i = 0; i < 6; ++i) {
        auto* item = new QWidget;
        item->setFixedSize(80, 80);
        bar->addWidget(item);
        items.push_back(item);
    }
    window.show();
    QApplication::processEvents();
    QTest::qWait(20);
    ASSERT_TRUE(overflow->isVisible()) << "six items of 80 px have no room in 300 px";
    const auto lastBottom = [&] {
        int bottom = -1;
        for (QWidget* item : items)
            if (item->isVisible())
                bottom = std::max(bottom, item->y() + item->height());
        return bottom;
    };
    EXPECT_EQ(overflow->y(), lastBottom() + bar->layout()->spacing());
    // Qt moving it back to the bar's end is undone at once.
    overflow->move(overflow->x(), 250);
    EXPECT_EQ(overflow->y(), lastBottom() + bar->layout()->spacing());

    // Nothing visible: it stays where it was put.
    for (QWidget* item : items)
        item->hide();
    overflow->move(overflow->x(), 7);
    EXPECT_EQ(overflow->y(), 7);
    ExtensionButtonRepositionFilter::reposition(bar, overflow);
    EXPECT_EQ(overflow->y(), 7);
}

// The icon filter shows the hover picture while the pointer is over a tool button and takes Enter,
// Leave and Show for itself; other objects and events pass.
TEST_F(ThemedToolButtonsTest, TheOverflowIconFollowsThePointer) {
    QToolButton button;
    ToolButtonIconFilter filter(image("callActionBarMerge.svg"), image("callActionBarMerge_Hover.svg"), nullptr);
    const QImage normal = QIcon(image("callActionBarMerge.svg")).pixmap(16, 16).toImage();
    const QImage hover = QIcon(image("callActionBarMerge_Hover.svg")).pixmap(16, 16).toImage();
    ASSERT_NE(normal, hover);
    button.installEventFilter(&filter);
    const auto shows = [&] { return button.icon().pixmap(16, 16).toImage(); };
    QEvent enter(QEvent::Enter), leave(QEvent::Leave), show(QEvent::Show), other(QEvent::FocusIn);
    EXPECT_TRUE(filter.eventFilter(&button, &enter));
    EXPECT_EQ(shows(), hover);
    EXPECT_TRUE(filter.eventFilter(&button, &leave));
    EXPECT_EQ(shows(), normal);
    EXPECT_TRUE(filter.eventFilter(&button, &show));
    EXPECT_FALSE(filter.eventFilter(&button, &other));
    QWidget plain;
    EXPECT_FALSE(filter.eventFilter(&plain, &enter));
}

} // namespace
