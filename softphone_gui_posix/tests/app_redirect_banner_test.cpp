// The transfer and forward banners of the application object: which banner kind a flow shows and
// withdraws, which texts its states tell in the notification bar, the cancel button (one turn of the
// core loop late), the same notices reaching a real main window's top banner and bar, and a flow of
// the running SDK's redirection manager shown and cancelled from the window.
#include "DesktopApplication.h"
#include "app_test_support.h"
#include "call_repository_test_support.h"
#include "delegate_sdk_test_support.h"
#include "key_translator_support.h"

#include "Gui/Common/NotificationBar/NotificationBarWidget.h"
#include "Gui/Common/TopBanner.h"
#include "Services/TopBanner/Impl/TopBannerServiceImpl.h"
#include "Gui/MainApplicationScreen.h"
#include "krel_message.h"
#include "krel_message_loop.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/EventHistory/Event.h"
#include "shared/SdkServiceHolder.h"

#include <QPropertyAnimation>

#include <gtest/gtest.h>

#include <QPushButton>

#include <string>
#include <vector>

namespace {

using Call::Redirection::RedirectState;
using Call::Redirection::RedirectType;
using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::Event;
using Rurezizer::EventHistory::EventType;
using Rurezizer::TopBanner::Request;
using Rurezizer::TopBanner::Type;

// The typed pointer is made from the raw one while the general pointer still holds the event, so
// the event outlives that local when the function returns. The downcast relies on an event created
// as a Call being a CallEvent.
CallEvent::Pointer aCall() {
    Event::Pointer event = Event::create(EventType::Call);
    return CallEvent::Pointer(static_cast<CallEvent*>(event.get()));
}

// What the application asked of the window, in order, as short lines.
struct Recorder {
    // Banner kinds and bar kinds are written as plain numbers, so "show 9" followed by "dismiss 9"
    // means that the banner put up is the one withdrawn.
    std::vector<std::string> lines;
    std::vector<Request> banners;
    std::vector<NotificationBarRequest> bars;
    // Cancels are counted apart from the lines, so the expected lists hold only what was asked of
    // the window.
    int cancels = 0;

    // The callbacks write into this recorder through its address, so the application must be given
    // another environment before the recorder is destroyed.
    DesktopApplication::RedirectEnvironment environment() {
        DesktopApplication::RedirectEnvironment e;
        e.showBanner = [this](Request request) {
            // The line and the stored copy come from one request, so the type is read before the
            // request is moved into the list.
            lines.push_back("show " + std::to_string(static_cast<int>(request.type)));
            banners.push_back(std::move(request));
        };
        e.dismissBanner = [this](Type type) { lines.push_back("dismiss " + std::to_string(static_cast<int>(type))); };
        e.showNotificationBar = [this](NotificationBarRequest request) {
            lines.push_back("bar " + request.message.toStdString());
            bars.push_back(std::move(request));
        };
        e.closeNotificationBar = [this](std::int32_t kind) { lines.push_back("close " + std::to_string(kind)); };
        e.cancelRedirect = [this] { ++cancels; };
        return e;
    }
};

// One redirect notice: a source notice (with or without its source call) or a state notice.
struct Notice {
    // Chooses the handler that deliver() calls. For a source notice the state is not passed on and
    // keeps its default.
    bool source;
    RedirectType type;
    bool withCall = true;
    RedirectState state = RedirectState::Inactive();
};
// Passing false for the call stands for a flow whose source call is gone, although its type is
// still named.
Notice sourceOf(RedirectType type, bool withCall = true) {
    return {true, type, withCall};
}
Notice stateOf(RedirectType type, RedirectState state) {
    return {false, type, true, state};
}

// The members are built in their written order, so the translation is in place before the
// application object is made. The recorder is destroyed before the application, which is why
// TearDown takes its callbacks out first.
class AppRedirectBannerTest : public ::testing::Test {
protected:
    void SetUp() override { app().setRedirectEnvironment(recorder.environment()); }
    void TearDown() override { app().setRedirectEnvironment(DesktopApplication::sdkRedirectEnvironment()); }

    DesktopApplication& app() { return application.app(); }
    // Calls the application's handlers directly, without the loop, so whatever a notice causes at
    // once is recorded when this returns. A notice without its call is sent with a null pointer.
    void deliver(const Notice& notice) {
        const CallEvent::Pointer call = notice.withCall ? source : CallEvent::Pointer();
        if (notice.source)
            app().onRedirectSourceChanged({notice.type, call});
        else
            app().onRedirectStateChanged({notice.type, call, notice.state});
    }
    // Runs the core loop until the messages posted so far have run.
    void turnTheLoop() {
        // The exit message is queued behind those already posted, so work put off to the next turn
        // runs before the loop ends.
        krel::message_loop::post(krel::make_message([] { QCoreApplication::exit(0); }), 0, krel::message::mode::immediate,
                                 this, nullptr, KREL_LOCATION);
        // The application's exec() gives up after 20 seconds with -100, so a loop that is never
        // ended fails here instead of hanging. The assertion leaves only this helper, not the test
        // that called it.
        ASSERT_EQ(application.exec(), 0);
    }

    key_translator::KeyTranslatorScope translation;
    app_test::Application application;
    Recorder recorder;
    CallEvent::Pointer source = aCall();
};

// Each case feeds its notices in order and compares the whole list of requests, so an extra,
// missing or swapped request fails it. The order matters: a flow that succeeds or fails withdraws
// its banner before its outcome is told, while a cancelled one closes the bar first and then
// withdraws the banner.
TEST_F(AppRedirectBannerTest, FlowsShowTheirBannerKindAndTellTheirStates) {
    struct {
        const char* name;
        std::vector<Notice> notices;
        std::vector<std::string> expected;
    } cases[] = {
        {"a blind transfer that succeeds",
         {sourceOf(RedirectType::BlindTransfer()), stateOf(RedirectType::BlindTransfer(), RedirectState::InProgress()),
          stateOf(RedirectType::BlindTransfer(), RedirectState::Succeeded())},
         {"show 9", "bar transfer_in_progress", "dismiss 9", "bar transfer_completed"}},
        {"an attended transfer that fails",
         {sourceOf(RedirectType::AttendedTransfer()), stateOf(RedirectType::AttendedTransfer(), RedirectState::Failed())},
         {"show 10", "dismiss 10", "bar the_transfer_has_failed"}},
        {"a forward that fails",
         {sourceOf(RedirectType::Forward()), stateOf(RedirectType::Forward(), RedirectState::InProgress()),
          stateOf(RedirectType::Forward(), RedirectState::Failed())},
         {"show 11", "bar forward_in_progress", "dismiss 11", "bar the_forward_has_failed"}},
        {"a forward that succeeds", {stateOf(RedirectType::Forward(), RedirectState::Succeeded())},
         {"dismiss 11", "bar forward_completed"}},
        {"a source notice of no flow type withdraws all three kinds, shown or not",
         {sourceOf(RedirectType::None())},
         {"dismiss 9", "dismiss 10", "dismiss 11"}},
        {"a source notice without its call withdraws all three kinds",
         {sourceOf(RedirectType::BlindTransfer()), sourceOf(RedirectType::BlindTransfer(), false)},
         {"show 9", "dismiss 9", "dismiss 10", "dismiss 11"}},
        {"a cancel after the in-progress text closes the redirect bar kind and the banner",
         {sourceOf(RedirectType::BlindTransfer()), stateOf(RedirectType::BlindTransfer(), RedirectState::InProgress()),
          stateOf(RedirectType::BlindTransfer(), RedirectState::Cancelled())},
         {"show 9", "bar transfer_in_progress", "close 1", "dismiss 9"}},
        {"the states between the source and the progress tell nothing",
         {stateOf(RedirectType::BlindTransfer(), RedirectState::SourceAssigned()),
          stateOf(RedirectType::BlindTransfer(), RedirectState::TargetAssigned()),
          stateOf(RedirectType::BlindTransfer(), RedirectState::Inactive())},
         {}},
        {"the end of a flow of no type tells as a forward and withdraws no banner",
         {stateOf(RedirectType::None(), RedirectState::Succeeded()),
          stateOf(RedirectType::None(), RedirectState::Cancelled())},
         {"bar forward_completed", "close 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the lines start afresh for each case. The application object is shared, and the
        // stored bars pile up over the whole table for the check after the loop.
        recorder.lines.clear();
        for (const Notice& notice : c.notices)
            deliver(notice);
        EXPECT_EQ(recorder.lines, c.expected);
    }
    // Every text is a short call bar over the current view, shown while calls run.
    ASSERT_FALSE(recorder.bars.empty());
    // The table gives eight bars: two each from the blind transfer that succeeds and the forward
    // that fails, and one each from four other cases.
    for (const NotificationBarRequest& bar : recorder.bars) {
        SCOPED_TRACE(bar.message.toStdString());
        // This is the same number the cancelled cases expect in "close 1". If the two differed, a
        // cancelled flow would leave its in-progress text standing.
        EXPECT_EQ(bar.kind, 1);
        EXPECT_EQ(bar.displayTimeMs, 1500);
        EXPECT_EQ(bar.position, NotificationBarRequest::Top);
        EXPECT_EQ(bar.anchorMode, NotificationBarRequest::DetailsPane);
        EXPECT_EQ(bar.showDuringCalls, 1);
    }
    // Notices alone, even one of a cancelled state, do not ask for a cancel; that takes the
    // banner's action.
    EXPECT_EQ(recorder.cancels, 0);
}

TEST_F(AppRedirectBannerTest, TheBannersCancelAsksTheManagerOnTheNextTurnOfTheLoop) {
    deliver(sourceOf(RedirectType::Forward()));
    // Stops the test before front() is called on an empty list.
    ASSERT_EQ(recorder.banners.size(), 1u);
    // This refers into the recorder's list, so it holds only while no further banner is recorded;
    // the rest of the test delivers no other notice.
    const Request& banner = recorder.banners.front();
    EXPECT_FALSE(banner.text.has_value());
    ASSERT_TRUE(banner.action.has_value());
    EXPECT_EQ(banner.action->title, QStringLiteral("cancel"));
    ASSERT_TRUE(static_cast<bool>(banner.action->handler));

    // Calling the handler stands for the press of the button. It may only post the request: the
    // count is still 0 when it returns and becomes 1 once the loop has turned.
    banner.action->handler();
    EXPECT_EQ(recorder.cancels, 0) << "not while the press is delivered";
    turnTheLoop();
    EXPECT_EQ(recorder.cancels, 1);
    // The manager refuses a flow in progress: the banner stays until a state notice ends it.
    EXPECT_EQ(recorder.lines, std::vector<std::string>{"show 11"});
}

TEST_F(AppRedirectBannerTest, WithoutAWindowNothingIsShownAndACancelIsStillAsked) {
    // Only the cancel callback is set. The notices below pass through the places that would show a
    // banner, tell a text, close a bar and dismiss a banner, and each must cope with its callback
    // being unset, since calling an empty std::function throws.
    DesktopApplication::RedirectEnvironment bare;
    int cancels = 0;
    bare.cancelRedirect = [&] { ++cancels; };
    app().setRedirectEnvironment(std::move(bare));
    deliver(sourceOf(RedirectType::BlindTransfer()));
    deliver(stateOf(RedirectType::BlindTransfer(), RedirectState::InProgress()));
    deliver(stateOf(RedirectType::BlindTransfer(), RedirectState::Cancelled()));
    deliver(sourceOf(RedirectType::None()));
    // The recorder's callbacks were replaced as a whole, so nothing may reach it through the
    // earlier environment.
    EXPECT_TRUE(recorder.lines.empty());
    // A cancelled state reports what has already happened, so it must not be answered with another
    // request to cancel.
    EXPECT_EQ(cancels, 0);
}

// A withdrawn notice slides out before the banner hides: the slide is run to its end at once.
void finishSlide(TopBanner& banner) {
    // Setting a running animation to its full length ends it as if the time had passed, so what
    // follows its end happens without waiting. Animations that are not running are left alone,
    // which makes the call harmless when nothing slides.
    for (QPropertyAnimation* animation : {banner.opacityAnimation(), banner.positionAnimation()})
        if (animation->state() == QAbstractAnimation::Running)
            animation->setCurrentTime(TopBanner::animationMs);
}

TEST(TopBannerService, ShowsTheLowestKindAndKeepsOneRequestPerKind) {
    // One call on the service: show with the text, or dismiss, for which the text is not used.
    struct Step {
        bool show;
        Type type;
        const char* text;
    };
    struct {
        // The expected number is the kind that is current after the last step. With kinds 9 and 0
        // stored, 0 is current; once 0 is dismissed, 9 comes back without being shown again. In
        // the replacing case one dismissal must leave nothing: had both requests been kept, 11
        // would still be current.
        const char* name;
        std::vector<Step> steps;
        int expected; // -1: nothing current
    } cases[] = {
        {"nothing stored", {}, -1},
        {"a transfer prompt under a missing network waits behind it",
         {{true, Type::SelectBlindTransferTarget, ""}, {true, Type::NoNetwork, ""}}, 0},
        {"it shows again once the network returns",
         {{true, Type::SelectBlindTransferTarget, ""}, {true, Type::NoNetwork, ""}, {false, Type::NoNetwork, ""}}, 9},
        {"withdrawing a kind that is not stored changes nothing",
         {{true, Type::SelectCallForwardTarget, ""}, {false, Type::SelectBlindTransferTarget, ""}}, 11},
        {"a second request of a kind replaces the first",
         {{true, Type::SelectCallForwardTarget, "a"}, {true, Type::SelectCallForwardTarget, "b"},
          {false, Type::SelectCallForwardTarget, ""}},
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each case, so no stored request carries over to the next.
        Rurezizer::TopBannerServiceImpl service;
        // Declared before the subscription whose callback fills it, so the list is still there
        // when the handle is destroyed.
        std::vector<int> heard;
        const krel::handle2 listening = service.subscribe([&](const krel::optional<Request>& current) {
            heard.push_back(current ? static_cast<int>(current->type) : -1);
        });
        for (const Step& step : c.steps) {
            if (step.show)
                service.show(Request{step.type, QString::fromUtf8(step.text), {}});
            else
                service.dismiss(step.type);
        }
        const krel::optional<Request> current = service.current();
        EXPECT_EQ(current ? static_cast<int>(current->type) : -1, c.expected);
        // Equal sizes also mean that subscribing by itself tells nothing: the case without steps
        // expects an empty list. The case of the returning network hears 9, 0 and 9.
        EXPECT_EQ(heard.size(), c.steps.size()) << "every change is told, a vain withdrawal too";
        // The case without steps has heard nothing, and back() needs an element.
        if (!heard.empty()) {
            EXPECT_EQ(heard.back(), c.expected);
        }
    }
}

TEST_F(AppRedirectBannerTest, TheMainWindowShowsTheBannerWithItsCancelAndTheOutcomeInItsBar) {
    MainApplicationScreen window;
    window.initialize();
    window.resize(500, 630);
    // From here the application's requests go to this local window, so the environment has to be
    // replaced before the window is destroyed at the end of the test.
    app().setRedirectEnvironment(DesktopApplication::windowRedirectEnvironment(window));
    TopBanner* banner = window.topBannerWidget();
    ASSERT_NE(banner, nullptr);

    deliver(sourceOf(RedirectType::AttendedTransfer()));
    // Qt calls a child visible only when its parents are shown too. The test never calls show(),
    // so this also relies on initialize() having shown the window.
    EXPECT_TRUE(banner->isVisible());
    ASSERT_TRUE(banner->request().has_value());
    EXPECT_EQ(banner->request()->type, Type::SelectAttendedTransferTarget);
    EXPECT_TRUE(banner->actionButton()->isVisible());
    EXPECT_EQ(banner->actionButton()->text(), QStringLiteral("cancel"));
    EXPECT_FALSE(banner->dismissButton()->isVisible()) << "the prompt goes with its flow, not by hand";

    deliver(stateOf(RedirectType::AttendedTransfer(), RedirectState::InProgress()));
    // The bar widget may be null while there is no bar, so it is checked before its request is
    // read.
    ASSERT_NE(window.notificationBarWidget(), nullptr);
    EXPECT_EQ(window.notificationBarWidget()->request().message, QStringLiteral("transfer_in_progress"));

    deliver(stateOf(RedirectType::AttendedTransfer(), RedirectState::Cancelled()));
    // The withdrawn notice slides out, then the banner hides.
    EXPECT_FALSE(banner->request().has_value());
    finishSlide(*banner);
    EXPECT_FALSE(banner->isVisible());
    EXPECT_TRUE(window.notificationBarWidget() == nullptr || !window.notificationBarWidget()->isVisible())
        << "the in-progress text went with the cancelled flow";

    // A bar of another kind outlives a cancelled flow.
    NotificationBarRequest other;
    other.message = QStringLiteral("Registered");
    // Cancelling closes bars of kind 1, so a bar of kind 2 has to be left as it is.
    other.kind = 2;
    ASSERT_TRUE(window.showNotificationBar(other));
    // The banner is already down at this point, so this also covers a cancelled notice that finds
    // nothing to withdraw.
    deliver(stateOf(RedirectType::AttendedTransfer(), RedirectState::Cancelled()));
    ASSERT_NE(window.notificationBarWidget(), nullptr);
    EXPECT_TRUE(window.notificationBarWidget()->isVisible());
    EXPECT_EQ(window.notificationBarWidget()->request().message, QStringLiteral("Registered"));

    deliver(sourceOf(RedirectType::BlindTransfer()));
    deliver(stateOf(RedirectType::BlindTransfer(), RedirectState::Succeeded()));
    EXPECT_FALSE(banner->request().has_value());
    finishSlide(*banner);
    EXPECT_FALSE(banner->isVisible());
    // The outcome takes the place of the "Registered" text, although that bar is of another kind:
    // the kind protects a bar from being closed, not from being replaced.
    EXPECT_EQ(window.notificationBarWidget()->request().message, QStringLiteral("transfer_completed"));
    // Done here rather than left to TearDown, which runs only after the local window has been
    // destroyed.
    app().setRedirectEnvironment(recorder.environment());
}

// The SDK's own redirection manager: a blind transfer waiting for its target puts its banner up
// through the delegate's notices; the banner's cancel reaches the manager on the loop's next turn,
// which gives the held call back and takes the banner down.
TEST(AppRedirectBannerSdk, AWaitingTransferShowsItsBannerUntilItsCancelIsPressed) {
    // The delegate is one instance for the whole process, so its start and shutdown are kept in a
    // process of their own, away from the other tests.
    sdk_test::inFreshProcess([] {
        storage_test::TempFolder home;
        // The SDK's modules are registered before the application object, whose making locks them.
        delegate_test::DesktopSdk desktop(home.text());
        key_translator::KeyTranslatorScope translation;
        app_test::Application application;
        // The folder has to exist before the file can be written into it, and both are in place
        // before the delegate is initialized. The account's host is the loopback address, so the
        // test needs no server elsewhere.
        std::filesystem::create_directories(delegate_test::DesktopSdk::dataPath());
        storage_test::writeFile(delegate_test::DesktopSdk::dataPath() + "/provisioning.xml",
                                "<provisioning><accounts><account id=\"acc1\"><username>alice</username>"
                                "<password>secret</password><host>127.0.0.1:9</host><transport>udp</transport>"
                                "<listeningPort>0</listeningPort></account></accounts></provisioning>");
        char program[] = "softphone";
        char* argv[] = {program};
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv));
        {
            // This inner block makes the window and the locked manager and repository pointers go
            // before the SDK is shut down. The trace is declared first because the test call is
            // given it to write to.
            std::vector<std::string> trace;
            auto owned = std::make_unique<call_repository_test::TestCall>("g1", Call::State::Established, "alice", trace);
            owned->mFollowsHold = true;
            // The event is taken before the call is moved into the repository, as the local
            // pointer is null afterwards.
            const CallEvent::Pointer alice = owned->event();
            const auto repository = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
            ASSERT_TRUE(repository && repository->addCall(std::move(owned)));
            // Whatever adding the call has posted runs now, before the window takes part.
            desktop.pump.run_until_idle();
            MainApplicationScreen window;
            window.initialize();
            application.app().setRedirectEnvironment(DesktopApplication::windowRedirectEnvironment(window));
            TopBanner* banner = window.topBannerWidget();
            ASSERT_NE(banner, nullptr);
            const auto manager = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock();
            ASSERT_TRUE(manager);

            // Unlike the fixture's tests, this asks the manager itself, and the pump has to run
            // before its notice can reach the banner.
            manager->setBlindTransferSource(alice);
            desktop.pump.run_until_idle();
            ASSERT_TRUE(banner->request().has_value()) << ::testing::PrintToString(trace);
            EXPECT_EQ(banner->request()->type, Type::SelectBlindTransferTarget);
            EXPECT_TRUE(banner->isVisible());

            banner->actionButton()->click();
            EXPECT_TRUE(banner->isVisible()) << "the manager is asked on the next turn";
            // The click has only posted the request, so the manager still has its flow.
            EXPECT_EQ(manager->getFlowType(), RedirectType::BlindTransfer());
            // Running until idle covers both the posted cancel and the notices that follow from
            // it.
            desktop.pump.run_until_idle();
            EXPECT_EQ(manager->getFlowType(), RedirectType::None());
            EXPECT_FALSE(banner->request().has_value());
            finishSlide(*banner);
            EXPECT_FALSE(banner->isVisible());
            // The widget and the service behind it are checked separately: a request left in the
            // service could come up again later.
            EXPECT_FALSE(window.topBannerService().current().has_value());
            // The whole list is compared, so the call must be held once when it becomes the source
            // and given back once by the cancel.
            EXPECT_EQ(trace, (std::vector<std::string>{"hold alice", "unhold alice"}));
            // The window is still alive here, so the application lets go of it before it is
            // destroyed.
            application.app().setRedirectEnvironment(DesktopApplication::sdkRedirectEnvironment());
            // The call is removed while its trace still exists, and the pump then runs what the
            // removal has posted.
            repository->removeCall(alice);
            desktop.pump.run_until_idle();
        }
        SoftphoneDelegate::instance().shutdown();
    });
}

} // namespace
