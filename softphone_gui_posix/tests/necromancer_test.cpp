// The restart service against recording neighbours: which intent each request announces, which
// alerts it shows, what confirming and cancelling do, how "resetModes" picks the path, the quit links
// of the smart-link service, and the failures (no backup, no shared reset, no updater, a
// "resetModes" word that names no mode). The theme folder goes without following a link out of it.
#include "Services/Lifecycle/Impl/NecromancerImpl.h"

#include "lifecycle_fakes_test_support.h"
#include "source_log_test_support.h"

#include "shared/SmartLink/Impl/SmartLinkServiceImpl.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using lifecycle_fakes::RecordingAlerts;
using lifecycle_fakes::RecordingTerminator;
using Rurezizer::Lifecycle::NecromancerImpl;
using Strings = std::vector<std::string>;

// Matches a part of a line, so callers can leave out whatever follows the text in the log. An
// empty text would match any line, so callers with an optional text must test for that first.
bool contains(const Strings& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class NecromancerTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }

    // Every neighbour present unless the test takes it away before calling make again.
    void make() {
        // The fixture lets go of the old service before it replaces the neighbours and clears the
        // lists. Tests call make once per case, so no case sees what an earlier one recorded.
        necromancer.reset();
        alerts = krel::make_shared<RecordingAlerts>();
        terminator = krel::make_shared<RecordingTerminator>();
        smartLinks = krel::make_shared<Rurezizer::SmartLink::SmartLinkServiceImpl>();
        intents.clear();
        steps.clear();
        // An optional neighbour is taken away by leaving its function unset, not by passing one
        // that fails. The service has to cope with the empty function.
        NecromancerImpl::Dependencies d;
        d.alerts = alerts;
        d.terminator = terminator;
        d.smartLinks = smartLinks;
        // The member is read when the service asks for it, not when make runs.
        d.resetModes = [this] { return krel::string(krel::string_ref(resetModes.data(), static_cast<std::int32_t>(resetModes.size()))); };
        if (withBackup)
            d.backupCurrentUser = [this](krel::one_shot_callback<void(bool)> done) {
                steps.push_back("backup");
                // The answer comes before the backup call returns, so a whole log-out runs inside
                // the request and tests can check the steps straight after it.
                done(backupSucceeds);
                return krel::handle2();
            };
        if (withSharedReset)
            d.sharedReset = [this](const Rurezizer::Reset::ResetMode& mode) {
                // The mode's own text ends up in the step, which gives "shared reset" or "shared
                // logout" and so shows which mode the service passed on.
                steps.push_back("shared " + std::string(mode.to_string().data(), mode.to_string().size()));
            };
        if (withUpdater) {
            // The callback is kept so that requestInstall can answer through it. The service must
            // therefore observe readiness before it requests the install, or an empty callback
            // would be called.
            d.observeInstallReadiness = [this](NecromancerImpl::ReadinessCallback callback) {
                readiness = callback;
                return krel::handle2();
            };
            // The answer is given at once, with updateReady as it stands at that moment, and a
            // second callback that reports true.
            d.requestInstall = [this] { readiness(updateReady, krel::callback<bool()>([] { return true; })); };
        }
        d.clearBadge = [this] { steps.push_back("badge"); };
        d.clearRegularSettings = [this] { steps.push_back("settings"); };
        d.clearThemeCaches = [this] { steps.push_back("theme caches"); };
        d.themeFolder = [this] { return themeFolder; };
        d.clearWebProfiles = [this] { steps.push_back("web"); };
        // The dependencies are moved into the service, so d must not be used after this line.
        // Later changes reach the service through the lambdas, which read the fixture's members.
        necromancer = krel::make_shared<NecromancerImpl>(std::move(d));
        // The service is started before a test sends it any request, and make repeats this for
        // every new instance.
        necromancer->services_started();
        // The handle has to be kept for as long as intents are wanted: resetting it ends the
        // subscription, as AReleasedObserverHearsNothing shows.
        observer = necromancer->observeTerminationIntents([this](Rurezizer::Termination::Intent intent) {
            // The suffix marks one kind of intent. None of the expected lists contains it, so a
            // reprovisioning has to announce plain "resetting" or "logging_out".
            intents.push_back(Rurezizer::Termination::intentName(intent) + std::string(intent.index() == 4 ? "+account" : ""));
        });
    }

    // The three "with" flags take effect only in make, so a test must set them before calling it.
    // The other settings here are read at the time of the request.
    std::string resetModes = "reset";
    bool withBackup = true;
    bool backupSucceeds = true;
    bool withSharedReset = true;
    bool withUpdater = false;
    bool updateReady = true;
    QString themeFolder;
    NecromancerImpl::ReadinessCallback readiness;

    krel::shared_ptr<RecordingAlerts> alerts;
    krel::shared_ptr<RecordingTerminator> terminator;
    krel::shared_ptr<Rurezizer::SmartLink::SmartLinkServiceImpl> smartLinks;
    krel::shared_ptr<NecromancerImpl> necromancer;
    krel::handle2 observer;
    Strings intents;
    Strings steps;
};

// These lists are compared as whole vectors, so the order counts as well as the content. The
// shared reset comes last, after the local data has been cleared.
const Strings fullReset = {"badge", "settings", "theme caches", "web", "shared reset"};
// A log-out differs from a reset in two places: the backup runs before anything is cleared, and
// the shared step gets the logout mode.
const Strings fullLogout = {"backup", "badge", "settings", "theme caches", "web", "shared logout"};

// Requests that need no answer from the user.
TEST_F(NecromancerTest, EachRequestAnnouncesItsIntentAndAsksTheTerminator) {
    struct Case {
        const char* name;
        std::function<void(NecromancerImpl&)> request;
        Strings intents;
        Strings terminator;
        Strings steps;
    };
    // Passing false skips the question, so the request runs to its end inside the call. A quit and
    // a plain restart must leave the recorded steps empty, as they clear nothing.
    const Case cases[] = {
        {"soft quit", [](NecromancerImpl& n) { n.softQuit(); }, {"quitting"}, {"exit"}, {}},
        {"restart", [](NecromancerImpl& n) { n.restart(); }, {"restarting"}, {"restart"}, {}},
        {"log out without asking", [](NecromancerImpl& n) { n.logoutAndRestart(false); }, {"logging_out"}, {"restart"}, fullLogout},
        {"reset without asking", [](NecromancerImpl& n) { n.resetAndRestart(false); }, {"resetting"}, {"restart"}, fullReset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        c.request(*necromancer);
        EXPECT_EQ(intents, c.intents);
        EXPECT_EQ(terminator->calls, c.terminator);
        EXPECT_EQ(steps, c.steps);
        // A request that succeeds without asking shows no alert at all, not even to tell that it
        // is done.
        EXPECT_TRUE(alerts->alerts.empty());
    }
}

// Confirmed requests: nothing happens before the answer; "cancel" leaves everything untouched.
TEST_F(NecromancerTest, ConfirmationsRunTheRequestOnlyWhenConfirmed) {
    struct Case {
        const char* name;
        std::function<void(NecromancerImpl&)> request;
        std::string title;
        std::string confirm;
        Strings intents;
        Strings terminator;
        Strings steps;
    };
    Rurezizer::Provisioning::CloudAccount account;
    account.url = "vukzc://cloud/?user=u";
    // The account is captured by value, so each call hands over the same unchanged copy.
    const auto reprovision = [account](NecromancerImpl& n) { n.resetAndReprovision(account); };
    // The reprovisioning takes the reset path because resetModes still has its default, "reset".
    // It shares the alert, the intent and the steps with a plain reset and differs in the
    // terminator call, which carries the account's address.
    const Case cases[] = {
        {"log out", [](NecromancerImpl& n) { n.logoutAndRestart(true); }, "log_out_title", "log_out", {"logging_out"},
         {"restart"}, fullLogout},
        {"reset", [](NecromancerImpl& n) { n.resetAndRestart(true); }, "reset_app_title", "reset", {"resetting"},
         {"restart"}, fullReset},
        {"reprovision with reset", reprovision, "reset_app_title", "reset", {"resetting"},
         {"restartWith vukzc://cloud/?user=u"}, fullReset},
    };
    for (const Case& c : cases) {
        for (const bool confirmed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (confirmed ? ", confirmed" : ", cancelled"));
            make();
            c.request(*necromancer);
            // This has to stop the test when it fails, since the next lines index the first alert.
            ASSERT_EQ(alerts->alerts.size(), 1u);
            EXPECT_EQ(alerts->alerts[0].title, c.title);
            EXPECT_EQ(alerts->alerts[0].options, (Strings{c.confirm, "cancel"}));
            // The request has returned by now with its alert up, so whatever were recorded here
            // would have happened without the user's consent.
            EXPECT_TRUE(intents.empty());
            EXPECT_TRUE(steps.empty());
            // Choosing an option by its name stands for the user's click and runs the rest of the
            // request synchronously.
            alerts->choose(confirmed ? c.confirm : "cancel");
            EXPECT_EQ(intents, confirmed ? c.intents : Strings{});
            EXPECT_EQ(terminator->calls, confirmed ? c.terminator : Strings{});
            EXPECT_EQ(steps, confirmed ? c.steps : Strings{});
        }
    }
}

// "resetModes" decides between the log-out and the reset path of a reprovisioning.
TEST_F(NecromancerTest, ResetModesChooseThePathOfAReprovisioning) {
    struct Case {
        std::string modes;
        std::string title;   // empty: no alert
        std::string logLine; // expected in the service's log
    };
    // Case and blanks around the comma do not matter, and log-out wins over reset in either order.
    // An empty text means that no mode is set, which is only a Debug line. One unreadable word
    // spoils the whole text: in "reset," the empty part after the comma counts as such a word, so
    // the valid "reset" before it is not used.
    const Case cases[] = {
        {"reset", "reset_app_title", ""},
        {"LOGOUT, reset", "log_out_title", ""},
        {"reset ,Logout", "log_out_title", ""},
        {"", "", "Debug No reset mode setup"},
        {"bogus", "", "Error The reset modes cannot be read"},
        {"reset,", "", "Error The reset modes cannot be read"},
    };
    Rurezizer::Provisioning::CloudAccount account;
    account.url = "vukzc://cloud/?user=u";
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.modes + "\"");
        resetModes = c.modes;
        make();
        // The level is lowered to debug because the line about a missing mode is logged there. The
        // log starts after make, so it covers the request alone.
        desktop_test::SourceLog log("NecromancerImpl.cpp", krel::incident::level::debug);
        necromancer->resetAndReprovision(account);
        EXPECT_EQ(alerts->titles(), c.title.empty() ? Strings{} : Strings{c.title});
        // The check is needed because an empty text would be looked for as a part of any line, and
        // would fail on an empty log.
        if (!c.logLine.empty()) {
            EXPECT_TRUE(contains(log.lines(), c.logLine));
        }
        // The log-out path is followed to its end here, since the confirmation test covers a
        // reprovisioning with reset only. The address must reach the terminator on this path too.
        if (c.title == "log_out_title") {
            alerts->choose("log_out");
            EXPECT_EQ(intents, Strings{"logging_out"});
            EXPECT_EQ(terminator->calls, Strings{"restartWith vukzc://cloud/?user=u"});
            EXPECT_EQ(steps, fullLogout);
        }
        // No question is open in these cases, so the empty lists mean that the request was
        // dropped, not that it waits for an answer.
        if (c.title.empty()) {
            EXPECT_TRUE(intents.empty());
            EXPECT_TRUE(steps.empty());
        }
    }
}

// What this build lacks fails as a real failure would: an alert, an Error, nothing cleared, no intent
// (which would put up the termination screen over a program that runs on).
TEST_F(NecromancerTest, FailuresShowTheirAlertAndLeaveEverythingAsItWas) {
    struct Case {
        const char* name;
        bool backup, backupOk, sharedReset;
        std::function<void(NecromancerImpl&)> request;
        std::string alert;
        std::string error;
        Strings steps;
    };
    // The steps show how far a request got. A log-out without the shared reset has already made
    // its backup when it stops, but has cleared nothing. A reset in the same position records no
    // step. A missing backup function is reported exactly like a backup that answered false.
    const Case cases[] = {
        {"backup fails", true, false, true, [](NecromancerImpl& n) { n.logoutAndRestart(false); }, "log_out_failed_title",
         "Error Backup failed", {"backup"}},
        {"no cloud backup", false, true, true, [](NecromancerImpl& n) { n.logoutAndRestart(false); },
         "log_out_failed_title", "Error Backup failed", {}},
        {"no shared reset, log out", true, true, false, [](NecromancerImpl& n) { n.logoutAndRestart(false); },
         "log_out_failed_title", "Error Shared reset is not available", {"backup"}},
        {"no shared reset, reset", true, true, false, [](NecromancerImpl& n) { n.resetAndRestart(false); },
         "reset_failed_title", "Error Shared reset is not available", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags are set anew for every case, since the fixture object lives through the whole
        // loop and would otherwise keep the values of the case before.
        withBackup = c.backup;
        backupSucceeds = c.backupOk;
        withSharedReset = c.sharedReset;
        make();
        desktop_test::SourceLog log("NecromancerImpl.cpp");
        c.request(*necromancer);
        EXPECT_EQ(alerts->titles(), Strings{c.alert});
        // A failure alert offers a single option, so there is nothing to choose and no way on from
        // it to the request.
        EXPECT_EQ(alerts->alerts[0].options, Strings{"ok"});
        EXPECT_TRUE(contains(log.lines(), c.error));
        EXPECT_TRUE(intents.empty());
        EXPECT_TRUE(terminator->calls.empty());
        // For "backup fails" the list is just "backup": the step is recorded before the answer,
        // and the false answer ends the request there.
        EXPECT_EQ(steps, c.steps);
    }
}

// The update is announced only once the updater is ready: an announced intent puts up the
// termination screen, which nothing takes down if the program then runs on.
TEST_F(NecromancerTest, AnUpdateIsAnnouncedOnlyWhenTheUpdaterIsReady) {
    struct Case {
        const char* name;
        bool updater, ready;
        Strings intents, terminator;
    };
    // A missing updater and one that is not ready end alike, with an Error and no intent. In the
    // first case the two install functions are unset; in the second the readiness callback is
    // called with false.
    const Case cases[] = {
        {"ready", true, true, {"quitting"}, {"exitAndInstall"}},
        {"not ready", true, false, {}, {}},
        {"no updater", false, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        withUpdater = c.updater;
        updateReady = c.ready;
        make();
        desktop_test::SourceLog log("NecromancerImpl.cpp");
        necromancer->installUpdate();
        EXPECT_EQ(intents, c.intents);
        EXPECT_EQ(terminator->calls, c.terminator);
        // The Error must appear when the update is not ready and must be absent when it is, so one
        // comparison checks both directions.
        EXPECT_EQ(contains(log.lines(), "Error Failed to install update"), !c.ready);
    }
}

// Quit links reach the service through the smart-link service; a kill announces nothing.
TEST_F(NecromancerTest, QuitLinksQuitKillOrRestart) {
    struct Case {
        const char* link;
        bool handled;
        Strings intents, terminator;
    };
    // Two different links lead to a kill, "mode=force" and "forcequit". The mode word is compared
    // with its case, unlike the words in resetModes: "Restart" is not recognised, and the link is
    // reported as not handled instead of falling back to a plain quit.
    const Case cases[] = {
        {"app:?action=quit", true, {"quitting"}, {"exit"}},
        {"app:?action=quit&mode=force", true, {}, {"kill"}},
        {"app:?action=quit&mode=restart", true, {"restarting"}, {"restart"}},
        {"app:forcequit", true, {}, {"kill"}},
        {"app:?action=quit&mode=Restart", false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        make();
        EXPECT_EQ(smartLinks->process(c.link), c.handled);
        EXPECT_EQ(intents, c.intents);
        EXPECT_EQ(terminator->calls, c.terminator);
    }
    // Without the service the link is not handled.
    necromancer.reset();
    EXPECT_FALSE(smartLinks->process("app:?action=quit"));
}

TEST_F(NecromancerTest, AReleasedObserverHearsNothing) {
    Strings second;
    // This handle stays alive in the test, so the second observer shows that the intent was really
    // announced while the released one heard nothing.
    krel::handle2 secondHandle = necromancer->observeTerminationIntents(
        [&second](Rurezizer::Termination::Intent intent) { second.push_back(Rurezizer::Termination::intentName(intent)); });
    observer.reset();
    necromancer->restart();
    EXPECT_TRUE(intents.empty());
    EXPECT_EQ(second, Strings{"restarting"});
}

// The theme folder goes whole, but a link in it to a folder elsewhere is removed as a link: what it
// points to stays.
TEST_F(NecromancerTest, TheResetRemovesTheThemeFolderWithoutFollowingLinksOutOfIt) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const std::filesystem::path base = root.path().toStdString();
    // One folder lies inside the theme folder and one beside it, both with files in them, so the
    // test can tell a thorough removal from one that goes too far.
    std::filesystem::create_directories(base / "theme" / "prepared");
    std::filesystem::create_directories(base / "outside" / "nested");
    std::ofstream(base / "theme" / "prepared" / "sheet.qss") << "x";
    std::ofstream(base / "outside" / "keep.txt") << "keep";
    std::ofstream(base / "outside" / "nested" / "deep.txt") << "deep";
    // Two kinds of link are planted at different depths: one to a folder at the top of the theme
    // folder and one to a single file inside "prepared".
    std::filesystem::create_directory_symlink(base / "outside", base / "theme" / "linked");
    std::filesystem::create_symlink(base / "outside" / "keep.txt", base / "theme" / "prepared" / "file-link");
    themeFolder = QString::fromStdString((base / "theme").string());
    make();
    necromancer->resetAndRestart(false);
    EXPECT_FALSE(std::filesystem::exists(base / "theme"));
    EXPECT_TRUE(std::filesystem::exists(base / "outside" / "keep.txt"));
    // The nested file would be the first to go if the removal went down through the folder link,
    // so it is checked apart from the file next to it.
    EXPECT_TRUE(std::filesystem::exists(base / "outside" / "nested" / "deep.txt"));
    EXPECT_EQ(terminator->calls, Strings{"restart"});

    // The theme folder itself a link: the link goes, its target stays.
    std::filesystem::create_directory_symlink(base / "outside", base / "theme");
    make();
    necromancer->resetAndRestart(false);
    // symlink_status looks at the link itself. A plain exists would follow it, and would also
    // report false for a link left behind with its target gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(base / "theme")));
    EXPECT_TRUE(std::filesystem::exists(base / "outside" / "nested" / "deep.txt"));
}

} // namespace
