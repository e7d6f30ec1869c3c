// The facade's settings area over a running SDK context: edition-specific values in the settings
// store, one settings pass for a run of writes, the two settings notifications, and the context's
// settings-changed slot, which each facade takes over and gives up only while it still holds it.

#include "sdk_observer_test_support.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "context_start_test_support.h"

#include "context_test_access.h"
#include "shared/Interface/Preferences.h"
#include "shared/Interface/Settings.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SDK/SdkApiService.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Rurezizer::Context;
using Rurezizer::Implementation;
using Rurezizer::Observer;
using Rurezizer::Preferences;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

// Counts the settings notifications; the rest does nothing.
class SettingsObserver : public sdk_test::QuietObserver {
public:
    int settingsChanged = 0;
    std::vector<std::string> accountsChanged;
    // Run from onSettingsChanged; kept outside, since it may end this observer.
    const std::function<void()>* onSettings = nullptr;


    void onSettingsChanged() override {
        ++settingsChanged;
        if (onSettings)
            (*onSettings)();
    }
    void onAccountSettingsChanged(const krel::string& accountId) override {
        accountsChanged.push_back(sdk_test::text(accountId.view()));
    }
};

// A started context, and the SDK API service with its preferences front end made.
struct Started {
    explicit Started(const std::string& home)
        : sdk(home), context(sdk.start(context_test::xml("<config/>"))),
          service(Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock()) {
        service->createPreferences(krel::make_shared<KeyOverridesBuilder>());
    }

    // A new facade of the service, observed by the returned observer (owned by the facade).
    SettingsObserver& facadeWithObserver() {
        service->createInstance();
        auto* observer = new SettingsObserver();
        service->instance()->setObserver(observer);
        return *observer;
    }

    static ::PreferenceKeys::Settings& store() {
        return *Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock()->settings();
    }

    context_test::Sdk sdk;
    Context& context;
    krel::shared_ptr<Rurezizer::SdkApiService> service;
};

TEST(SdkSettingsInterface, SpecificValuesLiveInTheStoreAndARunOfWritesMakesOneSettingsPass) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        SettingsObserver& observer = started.facadeWithObserver();
        Rurezizer::Instance::Settings& settings = *started.service->instance()->settings;

        // Reading a name never set gives the empty text and leaves its empty node, asking for no pass.
        EXPECT_EQ(sdk_test::text(settings.getSpecificValue("TarventoDesktop", "never")), "");
        const krel::xml::tree& section = Started::store().specificNode("TarventoDesktop");
        const std::int32_t index = section.find_node_index("never");
        ASSERT_GE(index, 0);
        EXPECT_TRUE(section.nodes[index].data.empty());
        started.sdk.pump.run_until_idle();
        EXPECT_EQ(observer.settingsChanged, 0);

        settings.setSpecificValue("TarventoDesktop", "first", "1");
        settings.setSpecificValue("TarventoDesktop", "second", "two");
        settings.setSpecificValue("TarventoDesktop", "first", "one");
        started.sdk.pump.run_until_idle();
        EXPECT_EQ(observer.settingsChanged, 1);
        EXPECT_EQ(sdk_test::text(settings.getSpecificValue("TarventoDesktop", "first")), "one");
        EXPECT_EQ(sdk_test::text(settings.getSpecificValue("TarventoDesktop", "second")), "two");
        EXPECT_EQ(sdk_test::text(Started::store().specificNode("TarventoDesktop").nodes[index].data.view()), "")
            << "other names keep their nodes";
        EXPECT_EQ(settings.getPreferences(), started.service->preferences());
    });
}

TEST(SdkSettingsInterface, AccountSettingsChangesReachTheObserverOnlyWhileOneIsRegistered) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        started.service->createInstance();
        Rurezizer::Instance* facade = started.service->instance();
        started.sdk.callbacks->onAccountSettingsChanged(krel::string("dropped"));

        auto* observer = new SettingsObserver();
        facade->setObserver(observer);
        started.sdk.callbacks->onAccountSettingsChanged(krel::string("acc-1"));
        EXPECT_EQ(observer->accountsChanged, (std::vector<std::string>{"acc-1"})) << "nothing was kept for it";

        // Cleared: nothing reaches the old one, which is gone.
        facade->setObserver(nullptr);
        started.sdk.callbacks->onAccountSettingsChanged(krel::string("acc-2"));
        started.service->destroyInstance();
        // The facade's subscription ended with it.
        started.sdk.callbacks->onAccountSettingsChanged(krel::string("acc-3"));
    });
}

TEST(SdkSettingsInterface, TheContextsSettingsSlotIsClearedOnlyByItsInstaller) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        Preferences& preferences = *started.service->preferences();
        auto pass = [&] {
            started.context.requestSettingsChangedPass();
            started.sdk.pump.run_until_idle();
        };

        auto first = std::make_unique<Implementation>(&preferences);
        auto* firstObserver = new SettingsObserver();
        first->setObserver(firstObserver);
        auto second = std::make_unique<Implementation>(&preferences);
        auto* secondObserver = new SettingsObserver();
        second->setObserver(secondObserver);
        pass();
        EXPECT_EQ(firstObserver->settingsChanged, 0) << "installing replaced the first facade's callback";
        EXPECT_EQ(secondObserver->settingsChanged, 1);

        first.reset();
        EXPECT_TRUE(Rurezizer::ContextTestAccess::settingsPasses(started.context).installed())
            << "the first facade had nothing left to clear";
        pass();
        EXPECT_EQ(secondObserver->settingsChanged, 2);

        second.reset();
        EXPECT_FALSE(Rurezizer::ContextTestAccess::settingsPasses(started.context).installed());
        pass(); // reaches no destroyed facade

        // An empty callback clears the slot; the number of an installation that was replaced clears
        // nothing.
        int calls = 0;
        const std::uint64_t replaced = started.context.setSettingsChangedCallback(krel::callback<void()>([&] { ++calls; }));
        EXPECT_EQ(started.context.setSettingsChangedCallback(krel::callback<void()>()), 0u);
        EXPECT_FALSE(Rurezizer::ContextTestAccess::settingsPasses(started.context).installed());
        const std::uint64_t current = started.context.setSettingsChangedCallback(krel::callback<void()>([&] { ++calls; }));
        started.context.clearSettingsChangedCallback(replaced);
        EXPECT_TRUE(Rurezizer::ContextTestAccess::settingsPasses(started.context).installed());
        pass();
        EXPECT_EQ(calls, 1);
        started.context.clearSettingsChangedCallback(current);
        EXPECT_FALSE(Rurezizer::ContextTestAccess::settingsPasses(started.context).installed());
    });
}

// The application may end the SDK's facade from inside the notification; the slot's callback goes
// with the facade while it runs.
TEST(SdkSettingsInterface, AnObserverMayEndTheFacadeFromTheSettingsNotification) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        SettingsObserver& observer = started.facadeWithObserver();
        const std::function<void()> endTheFacade = [&] { started.service->destroyInstance(); };
        observer.onSettings = &endTheFacade;
        started.context.requestSettingsChangedPass();
        started.sdk.pump.run_until_idle();
        EXPECT_FALSE(started.service->hasInstance());
        EXPECT_FALSE(Rurezizer::ContextTestAccess::settingsPasses(started.context).installed());
    });
}

TEST(SdkSettingsInterface, WithoutTheSettingsStoreSpecificValuesRaise) {
    Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
    Implementation facade(&preferences);
    EXPECT_EQ(sdk_test::raised([&] { (void)facade.settings->getSpecificValue("S", "a"); }),
              "Settings store not available");
    EXPECT_EQ(sdk_test::raised([&] { facade.settings->setSpecificValue("S", "a", "1"); }),
              "Settings store not available");
}

} // namespace
