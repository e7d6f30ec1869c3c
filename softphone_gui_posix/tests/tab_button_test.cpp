// The side bar's tab button off screen: the unread badge by count, and the accessible interface a
// screen reader sees (a page tab, selected while its page is in front, pressed to switch to it).
#include "Gui/Common/TabButton/TabButton.h"
#include "app_test_support.h"
#include "theme_test_support.h"

#include "Gui/Common/ActionAvatarLabel/ActionAvatarLabel.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace {

// Widgets need a live application, so it is made before the test body and reset after the body's
// stack-made buttons are gone.
class TabButtonTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

TEST_F(TabButtonTest, TheBadgeShowsCountsUpTo99ThenCapsThemAndHidesTheRest) {
    TabButton button(Tab::Type::history(), krel::string("history"), QStringLiteral("History"), QString());
    // A child widget does not count as visible until its window is shown, so without this the
    // badge would look hidden at every count.
    button.show();
    // One button takes these counts in turn, so the order matters: 0 after 7 and -5 after 99 hide
    // a badge that was showing, and the next positive count has to bring it back. The cap starts
    // just past 99: 99 stays "99" and 100 becomes "99+".
    const struct {
        int count;
        const char* text;
    } cases[] = {{7, "7"}, {0, ""}, {99, "99"}, {-5, ""}, {100, "99+"}, {1500, "99+"}, {1, "1"}};
    auto* badge = button.findChild<QLabel*>(QStringLiteral("notificationsCountLabel"));
    ASSERT_NE(badge, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        button.setNotificationCount(c.count);
        EXPECT_EQ(button.badgeText(), QString::fromLatin1(c.text));
        EXPECT_EQ(badge->isVisible(), c.count > 0);
    }
}

TEST_F(TabButtonTest, AScreenReaderSeesAPageTabThatPressesAndIsSelectedWithItsPage) {
    TabButton button(Tab::Type::contacts(), krel::string("contacts"), QStringLiteral("Contacts"), QString());
    button.setAccessibleName(QStringLiteral("Contacts tab"));
    button.show();
    // Qt keeps the interface in its own cache, so the test must not delete it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::PageTab);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Contacts tab"));
    EXPECT_FALSE(accessible->state().selected);
    // The interface obtained above is asked again after the change, which shows that it reads the
    // state from the button each time rather than keeping what it saw when it was made.
    button.setSelected(true);
    EXPECT_TRUE(accessible->state().selected);
    QSignalSpy pressed(&button, &TabButton::buttonClicked);
    // The tab is selected by now and the press still emits buttonClicked once, whereas activate()
    // stays silent on a selected tab, as the test of releases below shows.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(pressed.count(), 1);
    QObject plain;
    // The factory goes by the object and not just by the class name it is given: a plain QObject
    // offered as "TabButton" gets no interface.
    EXPECT_EQ(tabButtonAccessibleFactory(QStringLiteral("TabButton"), &plain), nullptr);
}

} // namespace

namespace {

// Under the built-in theme's application style sheet: each tab takes its own rule by object name.
class ThemedTabButtonTest : public ThemeTest {
protected:
    // The base set-up runs first, and the refresh comes before a test builds any tab, so the tabs
    // meet the theme already in place.
    void SetUp() override {
        ThemeTest::SetUp();
        resources().refresh(false);
    }
};

// Reads the sheet of the inner button, not of the tab itself. It holds the address of the picture
// being shown, which is how the tests tell one state from another.
QString sheetOf(const TabButton& tab) {
    return tab.form().button->styleSheet();
}

TEST_F(ThemedTabButtonTest, EachTabTakesItsOwnPicturesAndSizesFromTheStyleSheet) {
    // The picture stem is listed apart from the id because the two can differ: "keypad" uses
    // "dialpad", "browser3" uses "custom_fourth" and "history" uses "recents", while
    // "server_history" keeps its own name. The keypad is also the row with a larger icon and an
    // exact height.
    const struct {
        Tab::Type type;
        const char* id;
        const char* objectName;
        const char* stem;
        int icon;
        int height; // 0: the form's bounds
    } tabs[] = {{Tab::Type::keypad(), "keypad", "keypadTab", "dialpad", 48, 97},
                {Tab::Type::server_history(), "server_history", "server_historyTab", "server_history", 32, 0},
                {Tab::Type::browser3(), "browser3", "browser3Tab", "custom_fourth", 32, 0},
                {Tab::Type::history(), "history", "historyTab", "recents", 32, 0}};
    for (const auto& t : tabs) {
        SCOPED_TRACE(t.id);
        TabButton tab(t.type, krel::string(krel::string_ref(t.id)), QStringLiteral("Caption"), QString());
        tab.show();
        // Style and layout changes may still be queued after show(), so the events are processed
        // before any size is read.
        QApplication::processEvents();
        // The object name is the id with "Tab" added, "keypad" giving "keypadTab". The style sheet
        // finds its rule by it, so changing the pattern would cost the tab its own pictures and
        // sizes.
        EXPECT_EQ(tab.objectName(), QString::fromLatin1(t.objectName));
        EXPECT_EQ(tab.form().button->size(), QSize(t.icon, t.icon));
        const QString stem = QStringLiteral("desktopth_icon_side_panel_tab_") + QString::fromLatin1(t.stem);
        // For the history row the three keys are the stem "desktopth_icon_side_panel_tab_recents"
        // followed by "_default", "_hovered" and "_selected".
        EXPECT_EQ(tab.defaultImageKey(), stem + QStringLiteral("_default"));
        EXPECT_EQ(tab.hoverImageKey(), stem + QStringLiteral("_hovered"));
        EXPECT_EQ(tab.selectedImageKey(), stem + QStringLiteral("_selected"));
        if (t.height != 0) {
            EXPECT_EQ(tab.height(), t.height);
        } else {
            EXPECT_GE(tab.height(), 81);
            EXPECT_GE(tab.width(), 96);
            EXPECT_LE(tab.width(), 112);
        }
    }
}

// Normal, hovered and selected each show their own picture; a selected tab ignores the pointer, and
// a theme change re-applies the state it is in.
TEST_F(ThemedTabButtonTest, StatesShowTheirPicturesAndATabInFrontIgnoresThePointer) {
    TabButton tab(Tab::Type::contacts(), krel::string("contacts"), QStringLiteral("Contacts"), QString());
    tab.show();
    QApplication::processEvents();
    // Asks Resources for the expected address, so the test follows the theme's own lookup instead
    // of a fixed path.
    const auto url = [](const char* state) {
        return Resources::instance().getImageFileAsUrl(
            QStringLiteral("desktopth_icon_side_panel_tab_contacts_") + QString::fromLatin1(state), QString());
    };
    // QString::contains() is true for an empty string, so an empty address would let the picture
    // checks below pass without proving anything.
    ASSERT_FALSE(url("default").isEmpty());
    // sendEvent() delivers directly and returns after the tab has handled the event, so the sheet
    // can be read on the next line and no real pointer is involved.
    const auto send = [&](QEvent::Type type) {
        QEvent event(type);
        QApplication::sendEvent(&tab, &event);
    };
    // Starts with a Leave to put the tab in its normal state, wherever the real pointer happens to
    // be.
    send(QEvent::Leave);
    EXPECT_TRUE(sheetOf(tab).contains(url("default")));
    send(QEvent::Enter);
    EXPECT_TRUE(sheetOf(tab).contains(url("hovered")));
    tab.setSelected(true);
    EXPECT_TRUE(sheetOf(tab).contains(url("selected")));
    EXPECT_TRUE(tab.form().button->property("selected").toBool());
    // Kept for two comparisons: pointer events must leave both sheets exactly as they are, and the
    // title must look different once the tab is deselected.
    const QString selectedSheet = sheetOf(tab);
    const QString selectedTitle = tab.form().title->styleSheet();
    send(QEvent::Enter);
    send(QEvent::Leave);
    EXPECT_EQ(sheetOf(tab), selectedSheet);
    EXPECT_EQ(tab.form().title->styleSheet(), selectedTitle);

    tab.onApplicationThemeUpdated();
    EXPECT_TRUE(sheetOf(tab).contains(url("selected")));
    // The last pointer event sent was a Leave, so the tab falls back to the default picture and
    // not to the hovered one.
    tab.setSelected(false);
    EXPECT_TRUE(sheetOf(tab).contains(url("default")));
    EXPECT_NE(tab.form().title->styleSheet(), selectedTitle);
}

// A left release on a tab that is not in front asks for it, wherever it lands (the caption too); a
// right release is taken and does nothing; a tab in front asks only through its inner button and
// its badge.
TEST_F(ThemedTabButtonTest, ReleasesAskForTheTabWhileItIsNotInFront) {
    TabButton tab(Tab::Type::history(), krel::string("history"), QStringLiteral("History"), QString());
    tab.show();
    QApplication::processEvents();
    QSignalSpy clicked(&tab, &TabButton::buttonClicked);
    // The caption's centre in the tab's coordinates, for the clicks sent to the tab itself; clicks
    // sent to the caption use the caption's own.
    const QPoint onCaption = tab.form().title->mapTo(&tab, tab.form().title->rect().center());
    QTest::mouseClick(tab.form().title, Qt::RightButton, {}, tab.form().title->rect().center());
    EXPECT_EQ(clicked.count(), 0);
    QTest::mouseClick(tab.form().title, Qt::LeftButton, {}, tab.form().title->rect().center());
    EXPECT_EQ(clicked.count(), 1);
    QTest::mouseClick(&tab, Qt::LeftButton, {}, onCaption);
    EXPECT_EQ(clicked.count(), 2);
    // Asks for the tab without a mouse event. It follows the same rule as a release: it counts
    // here, and does nothing once the tab is selected.
    tab.activate();
    EXPECT_EQ(clicked.count(), 3);

    tab.setSelected(true);
    // Neither this click nor activate() adds to the count, which stays at 3. The inner button then
    // takes it to 4 and the badge to 5.
    QTest::mouseClick(&tab, Qt::LeftButton, {}, onCaption);
    tab.activate();
    EXPECT_EQ(clicked.count(), 3);
    tab.form().button->click();
    EXPECT_EQ(clicked.count(), 4);
    // The badge is hidden at a count of zero, so it needs a positive one before it can be clicked.
    tab.setNotificationCount(3);
    QTest::mouseClick(tab.form().notificationsCountLabel, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 5);
}

} // namespace
