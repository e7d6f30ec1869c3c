// The top banner off screen: each type's severity, dismiss button and default text as a table; the
// slide in, the replacement in place, the slide out and a new notice during it; the ignored repeat;
// the action then the dismiss; and a subscription that ends with its banner.
#include "Gui/Common/ElidedLabel/ElidedLabel.h"
#include "Gui/Common/TopBanner.h"
#include "Services/TopBanner/Impl/TopBannerServiceImpl.h"
#include "app_test_support.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Rurezizer::TopBanner::Action;
using Rurezizer::TopBanner::Request;
using Rurezizer::TopBanner::Type;

// Drives one banner inside a shown window and checks what its parts report after each setRequest.
// The fixture builds the application, the window and the banner in that order; tests make requests
// with request() and push the slide forward by hand with settled(), so nothing depends on the
// animation timer. Since withdrawing a notice only starts a slide-out, a test has to settle the
// banner before it checks the cleared state. The last test feeds the banner through a
// TopBannerServiceImpl instead, with dismissals going back to the service.
class TopBannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is constructed.
        application.emplace();
        window = std::make_unique<QWidget>();
        window->resize(500, 100);
        // The window owns the banner as its Qt parent, so this plain pointer holds only until the
        // window goes or a test deletes the banner.
        banner = new TopBanner(window.get());
        banner->setGeometry(0, 0, 500, 58);
        // isVisible() is true only when the parents are shown too, so without this the visibility
        // checks would fail whatever the banner did.
        window->show();
    }
    void TearDown() override {
        // Deletes the banner with the window, while the application the widgets need still exists.
        window.reset();
        application.reset();
    }

    static Request request(Type type, const char* text = nullptr) {
        Request r;
        r.type = type;
        if (text != nullptr)
            r.text = QString::fromUtf8(text);
        return r;
    }
    // Runs the slide to the given point of its time (to its end by default) without waiting for
    // the animation timer; true once nothing runs any more.
    bool settled(int atMs = TopBanner::animationMs) {
        // Setting a running animation to its full duration stops it and emits its finished signal
        // inside the call, so the banner's reaction has happened before this returns. The opacity
        // animation ends first here; the slide test also tries the other order.
        for (QPropertyAnimation* animation : {banner->opacityAnimation(), banner->positionAnimation()})
            if (animation->state() == QAbstractAnimation::Running)
                animation->setCurrentTime(atMs);
        // At a time short of the end the position animation is still running, so the result is
        // false.
        return banner->positionAnimation()->state() == QAbstractAnimation::Stopped;
    }
    // Joins the names of all the severity flags set on the card. A flag left over from an earlier
    // notice would give something like "errorinfo" and fail the comparison, and no flag gives an
    // empty string.
    std::string severity() const {
        std::string out;
        for (const char* p : {"error", "warning", "info"})
            if (banner->card()->property(p).toBool())
                out += p;
        return out;
    }

    std::optional<app_test::Application> application;
    std::unique_ptr<QWidget> window;
    TopBanner* banner = nullptr;
};

TEST_F(TopBannerTest, EachTypeHasItsSeverityDismissButtonAndDefaultText) {
    // Types are plain numbers so that the table can hold -1 and 12, which lie outside the 0 to 11
    // that have a default text. Both are expected to show as info, without a dismiss button.
    const struct {
        int type;
        const char* severity;
        bool dismiss;
    } cases[] = {{0, "error", false},  {1, "error", false},  {2, "info", true},   {3, "warning", true},
                 {4, "info", true},    {5, "warning", true}, {6, "info", true},   {7, "warning", true},
                 {8, "warning", true}, {9, "info", false},   {10, "info", false}, {11, "info", false},
                 {12, "info", false},  {-1, "info", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto type = static_cast<Type>(c.type);
        banner->setRequest(request(type));
        EXPECT_EQ(severity(), c.severity);
        // isHidden() looks at the widget's own flag and not at its parents, so the answer does not
        // depend on how far the banner's slide has come.
        EXPECT_EQ(!banner->dismissButton()->isHidden(), c.dismiss);
        EXPECT_EQ(!banner->actionsWidget()->isHidden(), c.dismiss) << "no action: the actions show with the dismiss";
        EXPECT_EQ(banner->messageLabel()->fullText(), TopBanner::defaultText(type));
        EXPECT_EQ(TopBanner::defaultText(type).isEmpty(), c.type < 0 || c.type > 11);
        // Withdraws the notice and finishes the slide-out, so each row starts from an empty banner
        // and not from a replacement in place.
        banner->setRequest({});
        ASSERT_TRUE(settled());
    }
}

TEST_F(TopBannerTest, ANoticeSlidesInIsReplacedInPlaceAndSlidesOut) {
    banner->setRequest(request(Type::CallPull, "Pull it"));
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->positionAnimation()->state(), QAbstractAnimation::Running);
    // A start at minus the card's height puts the card just above the banner's top edge.
    EXPECT_EQ(banner->positionAnimation()->startValue().toPoint().y(), -banner->card()->height());
    EXPECT_LT(banner->opacityEffect()->opacity(), 0.5);
    ASSERT_TRUE(settled());
    EXPECT_EQ(banner->card()->pos(), QPoint(8, 8));
    EXPECT_DOUBLE_EQ(banner->opacityEffect()->opacity(), 1.0);
    EXPECT_EQ(banner->messageLabel()->fullText(), QStringLiteral("Pull it"));
    EXPECT_EQ(banner->messageLabel()->toolTip(), QStringLiteral("Pull it"));

    // Another notice: new content, no animation.
    banner->setRequest(request(Type::NoNetworkConnection));
    EXPECT_EQ(banner->positionAnimation()->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(severity(), "error");
    EXPECT_EQ(banner->messageLabel()->fullText(), TopBanner::defaultText(Type::NoNetworkConnection));

    // Withdrawn: it slides out and only then hides and clears.
    banner->setRequest({});
    // Right after the withdrawal the slide-out has only started, so the banner must still be on
    // screen.
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->positionAnimation()->endValue().toPoint().y(), -banner->card()->height());
    ASSERT_TRUE(settled());
    EXPECT_FALSE(banner->isVisible());
    EXPECT_TRUE(banner->messageLabel()->fullText().isEmpty());
    EXPECT_EQ(severity(), "");

    // A notice during a slide-out comes back from where the card is.
    banner->setRequest(request(Type::CallPull));
    ASSERT_TRUE(settled());
    banner->setRequest({});
    // Stops the slide-out at half its time, and false confirms that it is still under way.
    EXPECT_FALSE(settled(TopBanner::animationMs / 2));
    const QPoint halfway = banner->card()->pos();
    const qreal faded = banner->opacityEffect()->opacity();
    banner->setRequest(request(Type::UpdateReadyToInstall));
    // The new slide has to start at the card's present height and opacity; starting again from
    // above the edge would make the card jump. The two bounds below prove that the card really was
    // between its resting place at 8 and its hidden place.
    EXPECT_EQ(banner->positionAnimation()->startValue().toPoint().y(), halfway.y());
    EXPECT_LT(halfway.y(), 8);
    EXPECT_GT(halfway.y(), -banner->card()->height());
    EXPECT_DOUBLE_EQ(banner->opacityEffect()->opacity(), faded);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->card()->pos(), QPoint(8, 8));

    // The slide's two animations end in either order: the hidden card is never left faded out.
    banner->setRequest(request(Type::CallPull));
    ASSERT_TRUE(settled());
    banner->setRequest({});
    banner->positionAnimation()->setCurrentTime(TopBanner::animationMs);
    // The banner may already have stopped the opacity animation when the position one ended, so it
    // is moved on only if it still runs.
    if (banner->opacityAnimation()->state() == QAbstractAnimation::Running)
        banner->opacityAnimation()->setCurrentTime(TopBanner::animationMs);
    EXPECT_FALSE(banner->isVisible());
    EXPECT_DOUBLE_EQ(banner->opacityEffect()->opacity(), 1.0);

    // Empty while hidden: reset at once.
    banner->setRequest({});
    ASSERT_TRUE(settled());
    banner->setRequest({});
    EXPECT_EQ(banner->positionAnimation()->state(), QAbstractAnimation::Stopped);
    EXPECT_FALSE(banner->isVisible());
}

TEST_F(TopBannerTest, ARepeatOfTheShownNoticeIsIgnoredWholeItsActionToo) {
    Request first = request(Type::NoNetworkConnection, "Offline");
    first.action = Action{QStringLiteral("Retry"), [] {}};
    banner->setRequest(first);
    Request again = request(Type::NoNetworkConnection, "Offline");
    again.action = Action{QStringLiteral("Settings"), [] {}};
    // Type and text match the shown notice, so the different action does not count as a change and
    // "Retry" stays.
    banner->setRequest(again);
    EXPECT_EQ(banner->actionButton()->text(), QStringLiteral("Retry"));
    // The same type without a text is another notice.
    banner->setRequest(request(Type::NoNetworkConnection));
    EXPECT_TRUE(banner->actionButton()->isHidden());
    EXPECT_TRUE(banner->actionsWidget()->isHidden()) << "no action and no dismiss: no actions area";
}

TEST_F(TopBannerTest, TheActionRunsAndThenTheTypeIsDismissed) {
    std::vector<std::string> log;
    banner->setDismissHandler([&](Type type) { log.push_back("dismiss " + std::to_string(static_cast<int>(type))); });
    Request r = request(Type::SelectAttendedTransferTarget);
    r.action = Action{QStringLiteral("cancel"), [&] {
                          // Logged before the withdrawal, so the log shows the order of action and
                          // dismissal.
                          log.push_back("action");
                          // The action withdraws its own notice: the banner stays sound.
                          banner->setRequest({});
                      }};
    banner->setRequest(r);
    EXPECT_FALSE(banner->actionButton()->isHidden());
    EXPECT_TRUE(banner->dismissButton()->isHidden());
    QTest::mouseClick(banner->actionButton(), Qt::LeftButton);
    // The type, 10, still reaches the dismiss handler although the action has cleared the request
    // by then. The type has no dismiss button, yet running its action dismisses it.
    EXPECT_EQ(log, (std::vector<std::string>{"action", "dismiss 10"}));

    log.clear();
    banner->setRequest(request(Type::ReprovisioningFailed));
    QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
    // Without an action, the dismiss button reports only the dismissal.
    EXPECT_EQ(log, (std::vector<std::string>{"dismiss 7"}));
}

TEST_F(TopBannerTest, TheSubscriptionEndsWithItsBanner) {
    Rurezizer::TopBannerServiceImpl service;
    // Shown before the banner follows the service, so follow() has to pick up the current notice
    // and not just later changes.
    service.show(request(Type::CannotUpdateTheme));
    // Closes the circle: a click on the button reaches the service, which then withdraws the
    // notice from its followers.
    banner->setDismissCallback([&](Type type) { service.dismiss(type); });
    banner->follow(service);
    EXPECT_EQ(banner->request()->type, Type::CannotUpdateTheme);
    service.show(request(Type::RegistrationFailed));
    EXPECT_EQ(banner->request()->type, Type::RegistrationFailed);
    EXPECT_TRUE(banner->dismissButton()->isHidden()) << "not dismissible";
    service.dismiss(Type::RegistrationFailed);
    // The service kept the earlier notice behind the newer one, so it comes back when that one is
    // dismissed.
    EXPECT_EQ(banner->request()->type, Type::CannotUpdateTheme);
    QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
    EXPECT_FALSE(service.current().has_value());

    int heard = 0;
    // A second listener shows that the service still publishes once the banner is gone. A count of
    // exactly 1 after the next show also means that subscribing with no current notice calls
    // nothing.
    krel::handle2 other = service.subscribe([&](const krel::optional<Request>&) { ++heard; });
    // If the banner's subscription outlived it, the show below would call into a deleted object.
    delete banner;
    banner = nullptr;
    service.show(request(Type::CallPull));
    EXPECT_EQ(heard, 1);
    // Dropping the handle ends the subscription, so the dismissal that follows is not counted.
    other = nullptr;
    service.dismiss(Type::CallPull);
    EXPECT_EQ(heard, 1);
}

} // namespace
