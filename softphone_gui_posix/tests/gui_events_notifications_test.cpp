// The remote-control notices of the GUI events service reaching a freedesktop notification server
// (python3-dbusmock on a private bus) through the desktop's application interface: the hold, resume
// and answer requests of the call repository give one notification each, titled by its text, and
// none arrives before the SDK context is initialised or after it is destroyed.
#include "Services/AppInterfaces/Impl/AppInterfaceServiceImpl_Desktop.h"
#include "app_test_support.h"
#include "gui_events_test_support.h"
#include "lifecycle_test_support.h"
#include "toast_test_support.h"

#include "gui.softphone/shared/GuiEvents/Impl/GuiEventsServiceImpl.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using gui_events_test::FakeVerifier;
using gui_events_test::registerFake;
using gui_events_test::RemoteControlCalls;
using gui_events_test::TableTranslations;
using toast_test::waitForEvents;

// Drives the GUI events service with remote-control signals and reads back what a notification
// server on a private bus received. SetUp starts the application, the bus, the server and the
// toast scope in that order, then builds the service bundle around fakes. The test fires the
// signals of the shared calls object before, during and after an initialised softphone context,
// and waits for the bus each time before it counts notifications.
class GuiEventsNotifications : public lifecycle_test::LifecycleFixture {
protected:
    void SetUp() override {
        // The skip leaves application empty, and TearDown recognises a skipped test by that.
        if (!toast_test::dbusmockAvailable())
            GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
        application.emplace();
        bus.emplace();
        // The server and the scope below are both made from the bus, so the bus has to exist first
        // and go last.
        server.emplace(*bus);
        scope.emplace(bus->connection);
        translations->table = {{"remote_control_call_held_title", "Call held"},
                               {"remote_control_call_unheld_title", "Call resumed"},
                               {"remote_control_call_answered_title", "Call answered"}};
        // The fakes are the fixture's own shared members, so firing calls->hold in a test reaches
        // whoever subscribed through the bundle.
        build([&](krel::service_collection& bundle) {
            Rurezizer::AppInterfaces::AppInterfaceServiceImpl_Desktop::registerService(bundle);
            registerFake<TableTranslations, Rurezizer::Translations::TranslationsService>(bundle, translations);
            registerFake<FakeVerifier, Rurezizer::Net::CertificateVerifierService>(bundle, verifier);
            registerFake<RemoteControlCalls, Call::Repository>(bundle, calls);
            Rurezizer::GuiEventsServiceImpl::registerService(bundle);
        });
    }
    void TearDown() override {
        // GoogleTest runs TearDown after a skipped SetUp too; nothing was built then, so there is
        // nothing to take down.
        if (!application)
            return;
        // The base fixture goes first, while the bus is still up; the rest follows in the reverse
        // order of SetUp.
        LifecycleFixture::TearDown();
        scope.reset();
        server.reset();
        bus.reset();
        application.reset();
    }

    std::vector<QString> titles() {
        std::vector<QString> out;
        for (const toast_test::NotifyCall& call : server->notifyCalls())
            out.push_back(call.summary);
        return out;
    }

    std::optional<app_test::Application> application;
    std::optional<toast_test::PrivateBus> bus;
    std::optional<toast_test::NotificationServer> server;
    std::optional<toast_test::ToastBusScope> scope;
    krel::shared_ptr<TableTranslations> translations = krel::make_shared<TableTranslations>();
    krel::shared_ptr<FakeVerifier> verifier = krel::make_shared<FakeVerifier>();
    krel::shared_ptr<RemoteControlCalls> calls = krel::make_shared<RemoteControlCalls>();
};

TEST_F(GuiEventsNotifications, RemoteControlRequestsShowOneNotificationEachWhileAContextIsInitialised) {
    RemoteControlCalls::fire(calls->hold);
    // Waiting for outstanding toast calls gives a wrongly sent notification time to arrive, so the
    // empty list below means something.
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    EXPECT_TRUE(server->notifyCalls().empty()) << "no listener before the context";

    callbacks->onSoftphoneContextInitialized();
    RemoteControlCalls::fire(calls->hold);
    RemoteControlCalls::fire(calls->unhold);
    RemoteControlCalls::fire(calls->answer);
    // Both conditions are needed: three calls have reached the server, and the replies to them are
    // back.
    ASSERT_TRUE(waitForEvents([&] { return server->notifyCalls().size() >= 3 && toast_test::toastCallsAnswered(); }));
    EXPECT_EQ(titles(), (std::vector<QString>{"Call held", "Call resumed", "Call answered"}));
    const auto notified = server->notifyCalls();
    // The table holds titles only, so the expected body is the untranslated key itself.
    EXPECT_EQ(notified[0].body, QStringLiteral("remote_control_call_held_message"));

    callbacks->onSoftphoneContextDestroyed();
    RemoteControlCalls::fire(calls->hold);
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    // Still the three from before: the hold fired after the context was destroyed added none.
    EXPECT_EQ(server->notifyCalls().size(), 3u);
}

} // namespace
