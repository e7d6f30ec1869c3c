// The notification bar's content: which buttons show, where the message sits, what a click runs, when
// the bar closes by itself and the width its owner places it by.
#include "Gui/Common/ElidedLabel/ElidedLabel.h"
#include "Gui/Common/NotificationBar/NotificationBarWidget.h"
#include "Gui/Common/ThemedControls/ThemedControls.h"
#include "Utils/QWidgetUtils.h"
#include "app_test_support.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <optional>

namespace {

class NotificationBarTest : public ::testing::Test {
protected:
    // The application is made before each test and dropped after its body has ended, so the
    // widgets, which are local to the body or children of a local window, are gone by then.
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    std::optional<app_test::Application> application;
};

// Both actions are set in any case; an empty title is what stands for "no button". The callbacks
// are empty, so a test that wants one adds it to the returned content.
Notification::Content content(const QString& primary, const QString& secondary, int showAvatar = 1) {
    Notification::Content c;
    c.message = QStringLiteral("A new version is ready to be installed");
    c.primaryAction = Notification::Action("go", primary, false, {});
    c.secondaryAction = Notification::Action("skip", secondary, false, {});
    c.showAvatar = showAvatar;
    return c;
}

// Gives null when no such button exists. Callers use the result directly, so a renamed button ends
// the test with a crash, not a failed check.
QPushButton* button(QWidget& bar, const char* name) {
    return bar.findChild<QPushButton*>(QString::fromLatin1(name));
}

TEST_F(NotificationBarTest, TitledActionsGetButtonsAndTheMessageIsPlacedByThem) {
    struct {
        const char* primary;
        const char* secondary;
        int avatar;
        bool actionShown;
        bool skipShown;
        Qt::Alignment alignment; // 0: left as it was
    } cases[] = {
        {"Install", "Later", 1, true, true, {}},
        {"Install", "", 0, true, false, Qt::AlignLeft},
        {"", "Later", 0, false, true, Qt::AlignLeft},
        {"", "", 0, false, false, Qt::AlignHCenter | Qt::AlignVCenter},
        {"", "", 1, false, false, {}},
    };
    QWidget window;
    // A child widget counts as visible only when its parents are shown too, so without this the
    // visibility checks below would fail.
    window.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.primary << "/" << c.secondary << "/" << c.avatar);
        NotificationBarWidget bar(content(QString::fromLatin1(c.primary), QString::fromLatin1(c.secondary), c.avatar),
                                  &window);
        bar.show();
        EXPECT_EQ(bar.height(), 70);
        EXPECT_EQ(button(bar, "actionButton")->isVisible(), c.actionShown);
        EXPECT_EQ(button(bar, "skipButton")->isVisible(), c.skipShown);
        EXPECT_EQ(button(bar, "actionButton")->text(), QString::fromLatin1(c.primary));
        auto* avatar = bar.findChild<ThemedLabel*>(QStringLiteral("companyAvatar"));
        EXPECT_EQ(avatar->isVisible(), c.avatar != 0);
        auto* message = bar.findChild<ElidedLabel*>(QStringLiteral("notificationMessage"));
        // The full text is compared because the label may shorten what it displays to fit its
        // width.
        EXPECT_EQ(message->fullText(), QStringLiteral("A new version is ready to be installed"));
        if (c.alignment != Qt::Alignment()) {
            EXPECT_EQ(message->alignment(), c.alignment);
        }
    }
}

TEST_F(NotificationBarTest, AClickClosesTheBarThenRunsItsCallbackAndATitleWithoutOneOnlyCloses) {
    QWidget window;
    window.show();
    int primary = 0;
    int secondary = 0;
    bool closedFirst = false;
    Notification::Content c = content(QStringLiteral("Install"), QStringLiteral("Later"));
    auto* bar = new NotificationBarWidget(c, &window);
    QPointer<NotificationBarWidget> guarded(bar);
    bar->show();
    // The callback is set after the first bar was built from this content, so that bar is deleted
    // and a second one built below. The lambda captures guarded by reference and therefore sees
    // the second bar when it runs.
    c.primaryAction.callback = [&] {
        ++primary;
        // At this point the bar must still exist and already be hidden, which proves that closing
        // comes before the callback.
        closedFirst = guarded && !guarded->isVisible();
        // The callback may replace the bar: deleting it here must be safe.
        delete guarded.data();
    };
    c.secondaryAction.callback = [&] { ++secondary; };
    delete bar;
    bar = new NotificationBarWidget(c, &window);
    guarded = bar;
    bar->show();
    button(*bar, "actionButton")->click();
    EXPECT_EQ(primary, 1);
    EXPECT_TRUE(closedFirst);
    // The pointer cleared itself because the callback deleted the bar in the middle of its own
    // click, and the click still returned.
    EXPECT_TRUE(guarded.isNull());

    bar = new NotificationBarWidget(c, &window);
    bar->show();
    button(*bar, "skipButton")->click();
    EXPECT_EQ(secondary, 1);
    // This callback deletes nothing, so the bar can still be asked here; the window owns it and
    // deletes it at the end.
    EXPECT_FALSE(bar->isVisible());

    NotificationBarWidget plain(content(QStringLiteral("Install"), QString()), &window);
    plain.show();
    button(plain, "actionButton")->click();
    EXPECT_FALSE(plain.isVisible());
    // The counters still hold the values from the earlier clicks, so this click ran neither of the
    // old callbacks.
    EXPECT_EQ(primary, 1);
    EXPECT_EQ(secondary, 1);
}

TEST_F(NotificationBarTest, ATimeOutClosesTheBarAndMinusOneKeepsIt) {
    QWidget window;
    window.show();
    Notification::Content timed = content(QStringLiteral("Install"), QString());
    timed.timeoutMs = 50;
    int ran = 0;
    timed.primaryAction.callback = [&] { ++ran; };
    NotificationBarWidget closing(timed, &window);
    // The copy keeps the title and the callback, so the two bars differ in the time-out alone.
    Notification::Content kept = timed;
    kept.timeoutMs = -1;
    NotificationBarWidget staying(kept, &window);
    closing.show();
    staying.show();
    QElapsedTimer timer;
    timer.start();
    // Timers fire only while events are processed. The loop ends as soon as the bar has closed,
    // normally soon after 50 ms, and the five seconds are just a limit for a failing run.
    while (closing.isVisible() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(closing.isVisible());
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_TRUE(staying.isVisible());
    EXPECT_EQ(ran, 0) << "a time-out runs no action";
}

TEST_F(NotificationBarTest, ThePreferredWidthAddsEveryShownPartInArialFifteen) {
    QFont arial(QStringLiteral("Arial"));
    arial.setPointSize(15);
    // The expected width is measured with the bar's own kind of helper and font, so the test does
    // not depend on the fonts of the machine.
    const auto w = [&](const QString& text) { return QWidgetUtils::textWidth(text, arial); };
    const QString message = QStringLiteral("A new version is ready to be installed");
    struct {
        const char* primary;
        const char* secondary;
        int avatar;
    } cases[] = {{"Install", "Later", 1}, {"Install", "", 0}, {"", "Later", 1}, {"", "", 0}};
    QWidget window;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.primary << "/" << c.secondary << "/" << c.avatar);
        const QString primary = QString::fromLatin1(c.primary);
        const QString secondary = QString::fromLatin1(c.secondary);
        NotificationBarWidget bar(content(primary, secondary, c.avatar), &window);
        // With no avatar and no button the sum is 10 + message + 20, and the closing 10 makes it
        // message + 40. With the avatar and both buttons the fixed part grows to 160: 90 up to the
        // message's end, 30 for each button and the final 10.
        int expected = 10 + (c.avatar != 0 ? 50 + 10 : 0) + w(message) + 20;
        if (!primary.isEmpty())
            expected += 10 + w(primary) + 20;
        if (!secondary.isEmpty())
            expected += 10 + w(secondary) + 20;
        // Neither the window nor the bar has been shown, so the width has to follow from the
        // content and not from which parts are visible on screen.
        EXPECT_EQ(bar.preferredWidth(), expected + 10);
    }
}

} // namespace
