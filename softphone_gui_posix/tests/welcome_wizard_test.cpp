// The desktop welcome wizard service: the configured pages from "initialWizardSteps", the page
// filters, the window's generation against a delayed close, and the status the preference keys'
// readiness sets.
#include "Services/WelcomeWizard/Impl/WelcomeWizardServiceImpl_Desktop.h"

#include "source_log_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Rurezizer::WelcomeWizardServiceImpl_Desktop;
using Rurezizer::WelcomeWizard::Status;
using Rurezizer::WW::PageType;
using Strings = std::vector<std::string>;

// Copies each name by pointer and length, without relying on a terminating zero. The temporaries
// from to_string() live until the emplace_back statement ends, so the pointer is valid while it is
// copied.
Strings names(const krel::array<PageType>& pages) {
    Strings out;
    for (const PageType& page : pages)
        out.emplace_back(page.to_string().data(), page.to_string().size());
    return out;
}

TEST(WelcomeWizardTest, TheConfiguredPagesComeFromTheSettingWithEndingLast) {
    struct Case {
        std::string steps;
        Strings pages;
        Strings warnings;
    };
    // The second case shows the parsing: "eula" matches without regard to case, " bogus " is
    // trimmed before it is reported, and the blank part after the last comma counts as an unknown
    // entry with an empty name. An empty setting is likewise one empty entry, so it gives one
    // warning and only "Ending" remains.
    const Case cases[] = {
        {"EULA", {"Eula", "Ending"}, {}},
        {"eula, bogus ,", {"Eula", "Ending"},
         {"Warning Unknown entry to get wizard page bogus", "Warning Unknown entry to get wizard page "}},
        {"", {"Ending"}, {"Warning Unknown entry to get wizard page "}},
        {"Custom1,AgeVerification", {"Custom1", "AgeVerification", "Ending"}, {}},
        {WelcomeWizardServiceImpl_Desktop::defaultWizardSteps,
         {"AgeVerification", "Eula", "DefaultApplication", "LocationPermission", "MicrophonePermission",
          "CameraPermission", "ScreenSharingPermission", "NotificationPermission", "ContactsPermission",
          "BluetoothPermission", "Ending"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.steps + "\"");
        // Created anew for each case and before the call, so that lines() holds only the warnings
        // of this case.
        desktop_test::SourceLog log("WelcomeWizardServiceImpl_Desktop.cpp");
        const auto pages = WelcomeWizardServiceImpl_Desktop::configuredPages(
            krel::string_ref(c.steps.data(), static_cast<std::int32_t>(c.steps.size())));
        EXPECT_EQ(names(pages), c.pages);
        EXPECT_EQ(log.lines(), c.warnings);
    }
}

// The service runs against the fixture's fields in place of the stored settings, the real window
// and the event queue. Tests set the fields, call make(), and then read what the service did from
// shown, statuses, destroyed and posted.
class WizardFixture : public ::testing::Test {
protected:
    // Builds a new service and starts it. The lambdas read the fields at the time of each call, so
    // a field changed after make() still takes effect. Calling it again replaces the previous
    // service.
    void make() {
        WelcomeWizardServiceImpl_Desktop::Dependencies d;
        d.storedVersion = [this] { return krel::string(krel::string_ref(stored.data(), static_cast<std::int32_t>(stored.size()))); };
        d.wizardSteps = [this] { return krel::string(krel::string_ref(steps.data(), static_cast<std::int32_t>(steps.size()))); };
        // The callback is stored and not run, so a test decides when the preference keys become
        // ready. The returned handle is empty, as there is no real subscription to end.
        d.observePrefKeysReady = [this](krel::callback<void()> callback) {
            prefKeysReady = std::make_shared<krel::callback<void()>>(std::move(callback));
            return krel::handle2();
        };
        // A page without an entry has level 2, which passes both thresholds, so a test only lists
        // the pages it wants to hold back.
        d.presenceLevel = [this](const PageType& page) {
            for (const auto& [p, level] : levels)
                if (p == page)
                    return level;
            return 2;
        };
        d.skipped = [this](const PageType& page) {
            for (const PageType& p : settled)
                if (p == page)
                    return true;
            return false;
        };
        // The window is just a flag: create sets it, destroy clears it and counts, and exists
        // reports it to the service.
        d.windows.exists = [this] { return window; };
        d.windows.destroy = [this] {
            window = false;
            ++destroyed;
        };
        d.windows.create = [this](Status status, const krel::array<PageType>& pages, krel::callback<void(bool)>,
                                  krel::callback<void()>, krel::callback<void()>) {
            window = true;
            shown.push_back(names(pages));
            statuses.push_back(status);
        };
        // Work is queued instead of run, which lets a test put other calls between the request for
        // a close and the close itself.
        d.post = [this](std::function<void()> work) { posted.push_back(std::move(work)); };
        service = krel::make_shared<WelcomeWizardServiceImpl_Desktop>(std::move(d));
        service->services_started();
    }
    // The queue is moved out and cleared before anything runs. Work that posts more work therefore
    // neither disturbs the loop nor runs in this round; it waits for the next call.
    void runPosted() {
        auto work = std::move(posted);
        posted.clear();
        for (auto& w : work)
            w();
    }

    std::string stored;
    std::string steps = "EULA,MicrophonePermission,CameraPermission";
    std::vector<std::pair<PageType, std::int32_t>> levels;
    std::vector<PageType> settled;
    bool window = false;
    int destroyed = 0;
    std::vector<Strings> shown;
    std::vector<Status> statuses;
    std::vector<std::function<void()>> posted;
    std::shared_ptr<krel::callback<void()>> prefKeysReady;
    // Declared last and so destroyed first: the service holds lambdas that read the fields above,
    // which must outlive it.
    krel::shared_ptr<WelcomeWizardServiceImpl_Desktop> service;
};

// A page stays when its presence reaches the run's threshold (2 for the configured wizard, 1 for
// pages asked for) and its question is not settled; Ending always stays in the configured wizard.
TEST_F(WizardFixture, PagesAreFilteredByPresenceAndTheirSettledQuestion) {
    struct Case {
        const char* name;
        std::vector<std::pair<PageType, std::int32_t>> levels;
        std::vector<PageType> settled;
        bool selected; // showWelcomeWizardPages with the three pages instead of the configured wizard
        Strings shown; // empty: no window
        bool resultAtOnce;
    };
    // A camera page of level 1 shows the two thresholds: the configured wizard needs 2 and drops
    // it, while a request for selected pages needs 1 and keeps it. With all levels 0 the
    // configured wizard still opens with "Ending", but a request with no page left opens no window
    // and answers at once.
    const Case cases[] = {
        {"all shown", {}, {}, false, {"Eula", "MicrophonePermission", "CameraPermission", "Ending"}, false},
        {"licence accepted", {}, {PageType::Eula()}, false, {"MicrophonePermission", "CameraPermission", "Ending"}, false},
        {"on request only", {{PageType::CameraPermission(), 1}}, {}, false, {"Eula", "MicrophonePermission", "Ending"}, false},
        {"never", {{PageType::Eula(), 0}, {PageType::MicrophonePermission(), 0}, {PageType::CameraPermission(), 0}},
         {}, false, {"Ending"}, false},
        {"asked for, on request", {{PageType::CameraPermission(), 1}}, {}, true,
         {"Eula", "MicrophonePermission", "CameraPermission"}, false},
        {"asked for, none applies", {{PageType::Eula(), 0}, {PageType::MicrophonePermission(), 0}},
         {PageType::CameraPermission()}, true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the recorded calls and the window flag are reset. A flag
        // left true would make the new service believe that a window is already open.
        levels = c.levels;
        settled = c.settled;
        shown.clear();
        statuses.clear();
        window = false;
        make();
        // An optional tells "not called yet" from "called with false". Only whether the callback
        // has run is compared, not its value.
        std::optional<bool> result;
        if (c.selected) {
            krel::array<PageType> pages;
            pages.push_back(PageType::Eula());
            pages.push_back(PageType::MicrophonePermission());
            pages.push_back(PageType::CameraPermission());
            service->showWelcomeWizardPages(pages, [&result](bool r) { result = r; });
        } else {
            service->showWelcomeWizard(Status::InitialRun, {}, {});
        }
        if (c.shown.empty()) {
            EXPECT_TRUE(shown.empty());
            EXPECT_EQ(service->getStatus(), Status::NotDetermined) << "the status does not change";
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0], c.shown);
            EXPECT_EQ(service->getStatus(), c.selected ? Status::SelectedPages : Status::InitialRun);
        }
        EXPECT_EQ(result.has_value(), c.resultAtOnce);
    }
}

// A close asked for before a new window was made leaves the new window alone.
TEST_F(WizardFixture, AStaleCloseLeavesTheNewerWindowAlone) {
    make();
    service->showWelcomeWizard(Status::InitialRun, {}, {});
    // This only posts the close. The next call replaces the window while that work is still
    // waiting in the queue.
    service->closeWelcomeWizard();
    service->showWelcomeWizard(Status::Rerun, {}, {});
    EXPECT_EQ(destroyed, 1) << "the first window made way for the second";
    // The close that runs now was meant for the first window, so it must do nothing: the count
    // stays 1, and the status stays that of the second run.
    runPosted();
    EXPECT_TRUE(window);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(service->getStatus(), Status::Rerun);

    // The same close without a newer window in between does take effect, which shows that the
    // check above didn't pass merely because closing never works.
    service->closeWelcomeWizard();
    runPosted();
    EXPECT_FALSE(window);
    EXPECT_EQ(service->getStatus(), Status::Completed);
    // Without a window a close does nothing at all.
    service->closeWelcomeWizard();
    // An empty queue shows that the close is turned down when it is asked for, and not only later
    // when posted work runs.
    EXPECT_TRUE(posted.empty());
}

TEST_F(WizardFixture, ReadyKeysCompleteAWizardThatIsNotDue) {
    struct Case {
        std::string stored;
        Status after;
    };
    // Only the first stored value counts as a wizard already done. The last one is one digit
    // short, 9 characters against 10, and so leaves the status undetermined, as does an empty
    // value.
    const Case cases[] = {{"ww22062022", Status::Completed}, {"", Status::NotDetermined}, {"WW2206202", Status::NotDetermined}};
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.stored + "\"");
        stored = c.stored;
        make();
        std::vector<bool> complete;
        // Subscribed before the keys become ready, so the change is seen. The handle has to be
        // kept for the iteration, and the vector is declared before it because the subscription
        // writes into it.
        krel::handle2 watch = service->initialProvisioningCompleteOnBelt().subscribe([&complete](const bool& v) { complete.push_back(v); });
        ASSERT_TRUE(prefKeysReady);
        (*prefKeysReady)();
        EXPECT_EQ(service->getStatus(), c.after);
        // Ready keys alone never open a window, also when the wizard has not been completed.
        EXPECT_TRUE(shown.empty());
        EXPECT_EQ(complete.back(), c.after == Status::Completed);
    }
}

} // namespace
