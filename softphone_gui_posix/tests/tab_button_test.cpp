// The side bar's tab button off screen: the unread badge by count, and the accessible interface a
// screen reader sees (a page tab, selected while its page is in front, pressed to switch to it).
#include "Gui/Common/TabButton/TabButton.h"
#include "app_test_support.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <optional>

namespace {

class TabButtonTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

TEST_F(TabButtonTest, TheBadgeShowsCountsUpTo99ThenCapsThemAndHidesTheRest) {
    TabButton button(Tab::Type::history(), krel::string("history"), QStringLiteral("History"), QString());
    button.show();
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
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::PageTab);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Contacts tab"));
    EXPECT_FALSE(accessible->state().selected);
    button.setSelected(true);
    EXPECT_TRUE(accessible->state().selected);
    QSignalSpy pressed(&button, &TabButton::buttonClicked);
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(pressed.count(), 1);
    QObject plain;
    EXPECT_EQ(tabButtonAccessibleFactory(QStringLiteral("TabButton"), &plain), nullptr);
}

} // namespace
