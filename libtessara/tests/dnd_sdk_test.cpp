// The do-not-disturb service as the SDK module wires it: started with the ContextFree stage over the
// real preference keys, its service-wide plan and the application's switch kept in settings.sxml
// across a restart. Each start is a process of its own over a temporary home, under a fixed-key store.

#include "dnd_test_support.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "shared/Context/ContextCallbacksService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/PreferenceKeys/SettingsStartup.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using Rurezizer::SdkServiceHolder;
using Rurezizer::Dnd::CheckResult;
using Rurezizer::Dnd::Filter;

const unsigned char masterSecret[] = "the do-not-disturb test's secret";

void startSdk() {
    auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
    Rurezizer::registerLibTessaraModule(registry);
    sdk_test::ScriptedModule<43>::slots = sdk_test::ScriptedSlots{
        .platformContextFree =
            [](krel::service_collection& b) {
                Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(
                    b, krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
            },
    };
    registry.registerModule<sdk_test::ScriptedModule<43>>(
        krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
    Rurezizer::PreferenceKeys::startSettings();
    // As the context does once the settings are loaded: the key set's streams start from here.
    auto callbacks = SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock();
    ASSERT_TRUE(callbacks);
    callbacks->onSoftphonePrefKeysReady();
}

bool saveSettings() {
    auto service = SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock();
    return service && service->settings()->save();
}

int result(Rurezizer::Dnd::Service& dnd) {
    auto event = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Call);
    event->accountId = krel::string(krel::string_ref("a1"));
    return static_cast<int>(dnd.checkIncomingEvent({10, 0, 0}, event));
}

TEST(DndInTheSdk, ThePlanAndTheSwitchAreKeptInTheSettings) {
    storage_test::TempFolder root;
    const std::string home = root / "home";
    std::filesystem::create_directories(home + "/run");
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
    const std::string night =
        "<doNotDisturb gmtOffsetInMinutes=\"60\"><dndEntry><enabled>1</enabled>"
        "<from>22:00</from><to>06:00</to><weekdays>31</weekdays></dndEntry></doNotDisturb>";
    sdk_test::inFreshProcess([&] {
        sdk_test::useHome(home);
        startSdk();
        auto dnd = SdkServiceHolder::get<Rurezizer::Dnd::Service>().lock();
        ASSERT_TRUE(dnd);
        Rurezizer::DndDataManager* global = dnd->getDndDataManager();
        ASSERT_NE(global, nullptr) << "started with its stage";
        EXPECT_EQ(global->count(), 0);
        // A consumer build: no business plans, several accounts allowed, no switch.
        EXPECT_EQ(result(*dnd), static_cast<int>(CheckResult::Skipped));
        dnd->setGlobalDndPlan(dnd_test::xml(night));
        EXPECT_EQ(global->count(), 1) << "refilled through the preference's stream";
        dnd->setImmediateDnd(true);
        EXPECT_TRUE(dnd->isImmediateDndActive(Filter::Local()));
        EXPECT_EQ(result(*dnd), static_cast<int>(CheckResult::ImmediateDnd));
        EXPECT_TRUE(saveSettings());
    });
    sdk_test::inFreshProcess([&] {
        sdk_test::useHome(home);
        startSdk();
        auto dnd = SdkServiceHolder::get<Rurezizer::Dnd::Service>().lock();
        ASSERT_TRUE(dnd);
        ASSERT_NE(dnd->getDndDataManager(), nullptr);
        ASSERT_EQ(dnd->getDndDataManager()->count(), 1);
        EXPECT_EQ(dnd_test::str(dnd->getDndDataManager()->entries()[0].from.view()), "22:00");
        EXPECT_EQ(dnd->getDndDataManager()->gmtOffsetInMinutes(), 60);
        EXPECT_TRUE(dnd->isDndActive(Filter::Local()));
        EXPECT_FALSE(dnd->toggleImmediateDnd());
        EXPECT_EQ(result(*dnd), static_cast<int>(CheckResult::Skipped));
        // No account store yet: every account is unknown and has no state.
        EXPECT_TRUE(dnd->getAccountsWithDnd(Filter::Local()).empty());
        EXPECT_FALSE(dnd->getAccountDnDPlan(Rurezizer::Account::AccountSelector()).has_value());
    });
}

} // namespace
