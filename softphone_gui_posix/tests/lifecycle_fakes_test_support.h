// Recording stand-ins for the restart service's neighbours: the alert service (the test answers each
// alert by choosing an option), the terminator and an observer of termination intents.
#pragma once

#include "Services/Lifecycle/TerminationIntent.h"
#include "Services/Lifecycle/TerminatorService_Desktop.h"

#include "krel_shared_ptr.h"
#include "shared/AppInterfaces/AppInterfaceService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lifecycle_fakes {

// Replaces user-facing alerts and process-ending calls with in-memory records, so a test can drive
// code that asks the user something and then ends or restarts the program. The code under test
// raises an alert, the test picks an option by its label, the stored action runs, and whatever it
// asks of the terminator is appended as a string to compare. Strings are converted by data and
// size, so nothing depends on a terminating null.
inline std::string text(const krel::string& t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

class RecordingAlerts final : public Rurezizer::AppInterfaces::AppInterfaceService {
public:
    struct Alert {
        std::string title;
        std::string message;
        std::vector<std::string> options;
        // Runs parallel to options: actions[i] belongs to options[i], and may be empty.
        std::vector<krel::callback<void()>> actions;
        krel::weak_ptr<int> handle;
    };

    void bringToFront() override {}
    krel::handle2 showAlert(krel::optional<krel::string> title, krel::optional<krel::string> message,
                            krel::optional<AlertOption> first, krel::optional<AlertOption> second,
                            krel::optional<AlertOption> third) override {
        Alert alert;
        // An absent title is recorded as an empty string, so a test can't tell the two apart.
        alert.title = title ? text(*title) : std::string();
        alert.message = message ? text(*message) : std::string();
        // Absent options are skipped, not recorded as gaps: with only first and third given, third
        // lands at index 1.
        for (auto* option : {&first, &second, &third})
            if (*option) {
                alert.options.push_back(text((*option)->label));
                alert.actions.push_back((*option)->action);
            }
        auto token = krel::make_shared<int>(0);
        // Only a weak reference is kept, so the record itself never prolongs the token's life
        // beyond the handle given to the caller.
        alert.handle = token;
        alerts.push_back(std::move(alert));
        return krel::handle2(token);
    }
    krel::handle2 showSelectDialog(krel::string_ref, const krel::array<krel::string>&,
                                   krel::callback<void(std::int32_t)>) override {
        return {};
    }
    krel::handle2 showProgress(krel::string_ref) override { return {}; }
    void showNotification(krel::string_ref, krel::string_ref) override {}
    bool canOpenUrlScheme(krel::string_ref) override { return false; }
    void openUrlInBrowser(const UrlRequest&) override {}
    void openFolder(krel::string_ref) override {}

    // Chooses the option of the last alert with that label (its action, when it has one).
    void choose(const std::string& label) {
        ASSERT_FALSE(alerts.empty());
        // Earlier alerts can't be answered here; with duplicate labels the first match wins.
        Alert& last = alerts.back();
        for (std::size_t i = 0; i < last.options.size(); ++i)
            if (last.options[i] == label) {
                if (last.actions[i])
                    last.actions[i]();
                return;
            }
        FAIL() << "no option " << label;
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const Alert& alert : alerts)
            out.push_back(alert.title);
        return out;
    }

    std::vector<Alert> alerts;
};

// No override ends the process, so control returns to the caller and the test can go on to check
// the order of calls.
class RecordingTerminator final : public Rurezizer::Lifecycle::TerminatorService_Desktop {
public:
    void killProcess() override { calls.push_back("kill"); }
    void exitProcess() override { calls.push_back("exit"); }
    // The callback is dropped without being run.
    void exitAndInstallUpdate(krel::callback<bool()>) override { calls.push_back("exitAndInstall"); }
    void restartProcess() override { calls.push_back("restart"); }
    void restartProcessWithNewAccount(const Rurezizer::Provisioning::CloudAccount& account) override {
        calls.push_back("restartWith " + text(account.url));
    }
    std::vector<std::string> calls;
};

} // namespace lifecycle_fakes
