// The start-up launcher over the real welcome wizard service (with a recording wizard window host), a
// recording restart service and recording alerts: when the wizard runs, what quitting and finishing
// it do, termination intents during and after the wizard, and the restart offers of translation
// notices.
#include "Services/AppSequence/Impl/LauncherImpl.h"
#include "Services/WelcomeWizard/Impl/WelcomeWizardServiceImpl_Desktop.h"
#include "Gui/Updater/TerminateApplicationScreen.h"

#include "app_test_support.h"
#include "lifecycle_fakes_test_support.h"
#include "source_log_test_support.h"

#include "shared/WeakCallbackList.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using lifecycle_fakes::RecordingAlerts;
using Rurezizer::AppSequence::LauncherImpl;
using Rurezizer::WelcomeWizardServiceImpl_Desktop;
using Strings = std::vector<std::string>;

// Writes down the name of each requested action and carries out none of them, so a test can
// compare the exact sequence of calls. The bool and account arguments are dropped.
class RecordingNecromancer final : public Rurezizer::Lifecycle::Necromancer {
public:
    void softQuit() override { calls.push_back("softQuit"); }
    void installUpdate() override { calls.push_back("installUpdate"); }
    void restart() override { calls.push_back("restart"); }
    void logoutAndRestart(bool) override { calls.push_back("logout"); }
    void resetAndRestart(bool) override { calls.push_back("reset"); }
    void resetAndReprovision(const Rurezizer::Provisioning::CloudAccount&) override { calls.push_back("reprovision"); }
    krel::handle2 observeTerminationIntents(krel::callback<void(Rurezizer::Termination::Intent)> observer) override {
        return krel::handle2(_observers.add(std::move(observer)));
    }
    // Sends an intent straight to the observers without adding to calls, so calls holds just what
    // was requested through the interface.
    void announce(const Rurezizer::Termination::Intent& intent) { _observers.invokeAll(intent); }
    Strings calls;

private:
    Rurezizer::WeakCallbackList<void(Rurezizer::Termination::Intent)> _observers;
};

// Searches all widgets of the application, children included, so a screen is found whatever its
// parent is. Hidden screens count too, as long as they are not deleted.
std::vector<Rurezizer::Updater::TerminateApplicationScreen*> screens() {
    std::vector<Rurezizer::Updater::TerminateApplicationScreen*> found;
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* screen = qobject_cast<Rurezizer::Updater::TerminateApplicationScreen*>(widget))
            found.push_back(screen);
    return found;
}

class LauncherTest : public ::testing::Test {
protected:
    // The application comes first because widgets cannot be made without one. A test that needs
    // another setup changes the fields and calls make() again.
    void SetUp() override {
        application.emplace();
        make();
    }
    // The launcher goes first, since its callbacks reach into the fixture's windows, and the
    // application last, since widgets must not outlive it. Deletions requested through
    // deleteLater() need the explicit flush in between, as no event loop is left to deliver them.
    void TearDown() override {
        launcher.reset();
        wizard.reset();
        wizardWindow.reset();
        mainWindow.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        application.reset();
    }

    // Drops the previous round from the launcher down to the windows, then builds a new one.
    // withWizardWindow is read while building, so it has to be set before the call. restartNotices
    // is not reset and carries on across rounds.
    void make() {
        launcher.reset();
        wizard.reset();
        wizardWindow.reset();
        mainWindow.reset();
        // Emptied so that a round in which no wizard is created does not hold the callbacks of an
        // earlier one.
        onQuit = {};
        onFinished = {};
        storedVersions.clear();
        mainWindowShows = 0;
        necromancer = krel::make_shared<RecordingNecromancer>();
        alerts = krel::make_shared<RecordingAlerts>();

        WelcomeWizardServiceImpl_Desktop::Dependencies w;
        // Reads stored each time the service asks, instead of fixing its value here.
        w.storedVersion = [this] { return krel::string(krel::string_ref(stored.data(), static_cast<std::int32_t>(stored.size()))); };
        w.wizardSteps = [] { return krel::string("EULA"); };
        if (withWizardWindow) {
            w.windows.exists = [this] { return wizardWindow != nullptr; };
            w.windows.destroy = [this] { wizardWindow.reset(); };
            // Stands in for the real wizard window with a plain widget and keeps the quit and
            // finished callbacks, which the tests call in place of a user. The status, the pages
            // and the bool callback are not used.
            w.windows.create = [this](Rurezizer::WelcomeWizard::Status, const krel::array<Rurezizer::WW::PageType>&,
                                      krel::callback<void(bool)>, krel::callback<void()> quit, krel::callback<void()> finished) {
                wizardWindow = std::make_unique<QWidget>();
                wizardWindow->show();
                onQuit = quit;
                onFinished = finished;
            };
        }
        wizard = krel::make_shared<WelcomeWizardServiceImpl_Desktop>(std::move(w));

        LauncherImpl::Dependencies d;
        d.wizard = wizard;
        d.necromancer = necromancer;
        d.alerts = alerts;
        d.observeRestartNotice = [this](krel::callback<void()> callback) {
            return krel::handle2(restartNotices.add(std::move(callback)));
        };
        d.storeWizardVersion = [this](const krel::string& version) { storedVersions.push_back(lifecycle_fakes::text(version)); };
        d.wizardWindow = [this]() -> QWidget* { return wizardWindow.get(); };
        // Counts every request to show but creates the window just once, so mainWindowShows would
        // also reveal a second show of the same window.
        d.mainWindow.show = [this]() -> QWidget* {
            ++mainWindowShows;
            if (!mainWindow)
                mainWindow = std::make_unique<QWidget>();
            mainWindow->show();
            return mainWindow.get();
        };
        d.mainWindow.window = [this]() -> QWidget* { return mainWindow.get(); };
        launcher = krel::make_shared<LauncherImpl>(std::move(d));
        // Runs before any launch(), which is left to the tests so that they can act before the
        // start.
        launcher->services_started();
    }

    std::optional<app_test::Application> application;
    std::string stored;
    bool withWizardWindow = true;
    std::unique_ptr<QWidget> wizardWindow;
    std::unique_ptr<QWidget> mainWindow;
    int mainWindowShows = 0;
    krel::callback<void()> onQuit;
    krel::callback<void()> onFinished;
    Strings storedVersions;
    Rurezizer::WeakCallbackList<void()> restartNotices;
    krel::shared_ptr<RecordingNecromancer> necromancer;
    krel::shared_ptr<RecordingAlerts> alerts;
    krel::shared_ptr<WelcomeWizardServiceImpl_Desktop> wizard;
    krel::shared_ptr<LauncherImpl> launcher;
};

// The stored wizard version decides whether the wizard comes before the main window.
TEST_F(LauncherTest, TheWizardRunsUntilItsVersionIsStored) {
    struct Case {
        std::string stored;
        bool wizardShown;
    };
    // An empty or different version brings up the wizard. "ww22062022" counts as current although
    // its case differs, so the comparison ignores case.
    const Case cases[] = {{"", true}, {"ww22062022", false}, {"WW22062022", false}, {"WW01012020", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.stored + "\"");
        stored = c.stored;
        // Each case gets a new launcher and cleared records; otherwise the counts below would add
        // up over the cases.
        make();
        launcher->launch();
        EXPECT_EQ(wizardWindow != nullptr, c.wizardShown);
        EXPECT_EQ(mainWindowShows, c.wizardShown ? 0 : 1);
        if (c.wizardShown) {
            // Finishing has two effects, each exactly once: the main window is shown and the
            // current version is stored.
            onFinished();
            EXPECT_EQ(mainWindowShows, 1);
            EXPECT_EQ(storedVersions, Strings{"WW22062022"});
        }
    }
}

TEST_F(LauncherTest, QuittingTheWizardQuitsWithoutAMainWindow) {
    launcher->launch();
    ASSERT_NE(wizardWindow, nullptr);
    // With no version stored, the wizard stays due for the next start.
    onQuit();
    EXPECT_EQ(necromancer->calls, Strings{"softQuit"});
    EXPECT_EQ(mainWindowShows, 0);
    EXPECT_TRUE(storedVersions.empty());
}

// Until the wizard has a window, a due wizard is taken as done: the start goes on without storing its
// version, so that the wizard shows once it can.
TEST_F(LauncherTest, WithoutAWizardWindowTheStartGoesOnAndTheVersionStaysUnstored) {
    withWizardWindow = false;
    // SetUp has already built a service with window functions, so it has to be rebuilt for the
    // flag to count.
    make();
    launcher->launch();
    EXPECT_EQ(mainWindowShows, 1);
    EXPECT_TRUE(storedVersions.empty());
    EXPECT_EQ(wizard->getStatus(), Rurezizer::WelcomeWizard::Status::Completed);
}

// An intent during the wizard stops the sequence: the screen comes over the wizard and finishing the
// wizard later shows no main window. The first intent's screen stays; a second is logged.
TEST_F(LauncherTest, TheFirstIntentPutsUpTheOnlyTerminationScreen) {
    launcher->launch();
    ASSERT_NE(wizardWindow, nullptr);
    // Starts before the first intent, so the exact comparison of lines below also shows that the
    // first intent added none.
    desktop_test::SourceLog log("LauncherImpl.cpp");
    necromancer->announce(Rurezizer::Termination::Restart{});
    ASSERT_EQ(screens().size(), 1u);
    EXPECT_EQ(screens()[0]->parentWidget(), wizardWindow.get());
    EXPECT_EQ(screens()[0]->text(), QStringLiteral("restarting"));
    EXPECT_TRUE(screens()[0]->isVisible());

    necromancer->announce(Rurezizer::Termination::SoftQuit{});
    EXPECT_EQ(screens().size(), 1u);
    EXPECT_EQ(screens()[0]->text(), QStringLiteral("restarting"));
    EXPECT_EQ(log.lines(), Strings{"Warning TerminateApplicationScreen already shown, ignoring new request Intent=quitting"});

    // The wizard's callback still works after the intent; it is the launcher that no longer goes
    // on to the main window.
    onFinished();
    EXPECT_EQ(mainWindowShows, 0);
}

TEST_F(LauncherTest, AnIntentAfterTheStartComesOverTheMainWindow) {
    // With the current version stored, launch() goes straight to the main window, and the screen
    // has to take that as its parent instead of a wizard.
    stored = "WW22062022";
    make();
    launcher->launch();
    ASSERT_NE(mainWindow, nullptr);
    Rurezizer::Provisioning::CloudAccount account;
    necromancer->announce(Rurezizer::Termination::ResetAndReprovision{account});
    ASSERT_EQ(screens().size(), 1u);
    EXPECT_EQ(screens()[0]->parentWidget(), mainWindow.get());
    EXPECT_EQ(screens()[0]->text(), QStringLiteral("resetting"));
}

// Translation notices offer a restart once the main window exists; an answered offer is let go.
TEST_F(LauncherTest, TranslationNoticesOfferARestartOnceTheMainWindowExists) {
    // Before the start, nobody listens yet.
    restartNotices.invokeAll();
    EXPECT_TRUE(alerts->alerts.empty());

    launcher->launch(); // the wizard: the watch starts after the main window
    restartNotices.invokeAll();
    EXPECT_TRUE(alerts->alerts.empty());
    onFinished();
    ASSERT_NE(mainWindow, nullptr);

    // Two notices make two separate offers; the second neither replaces the first nor is dropped
    // while the first is open.
    restartNotices.invokeAll();
    restartNotices.invokeAll();
    ASSERT_EQ(alerts->alerts.size(), 2u);
    EXPECT_EQ(alerts->alerts[0].title, "requires_app_restart");
    EXPECT_EQ(alerts->alerts[0].message, "new_translations_available");
    EXPECT_EQ(alerts->alerts[0].options, (Strings{"restart", "cancel"}));
    EXPECT_EQ(launcher->openRestartOffers(), 2);

    // The answer goes to the newest alert, index 1, as the expired handle below shows. The older
    // offer stays open, and cancelling requests no restart.
    alerts->choose("cancel");
    // Lets the event loop run before the count is read, so an answered offer may be released after
    // its own callback has returned.
    QCoreApplication::processEvents();
    EXPECT_EQ(launcher->openRestartOffers(), 1);
    EXPECT_TRUE(alerts->alerts[1].handle.expired()) << "the answered offer is let go";
    EXPECT_FALSE(alerts->alerts[0].handle.expired());
    EXPECT_TRUE(necromancer->calls.empty());

    // Takes the answered alert off the record, so that the next choice reaches the offer that is
    // still open.
    alerts->alerts.pop_back();
    alerts->choose("restart");
    QCoreApplication::processEvents();
    EXPECT_EQ(necromancer->calls, Strings{"restart"});
    EXPECT_EQ(launcher->openRestartOffers(), 0);
}

} // namespace
