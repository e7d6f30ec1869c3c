// The program's registrations reach the call and conference services of the GUI logic: the features
// with the ContextFree stage, the call control, telemetry and conference services with the
// ContextBound one, where the GUI logic's conference service stands in for the SDK's stand-by.

#include "gui.softphone/shared/Call/CallControlFeaturesService.h"
#include "gui.softphone/shared/Call/CallControlService.h"
#include "gui.softphone/shared/Call/TelemetryService.h"
#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"
#include "gui.softphone/shared/RTC/Impl/RTCConferenceServiceImpl.h"
#include "gui/shared/Modules/GuiModule.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/SettingsStartup.h"
#include "shared/RTC/ConferenceService.h"
#include "shared/SdkServiceHolder.h"

#include "private_home_test_support.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

namespace {

using Rurezizer::SdkServiceHolder;

TEST(CallServicesRegistration, TheModulesRegisterEveryServiceInItsStage) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
        Rurezizer::registerLibTessaraModule(registry);
        Rurezizer::registerGuiModule(registry);
        Rurezizer::registerGuiSoftphoneModule(registry);

        const auto features = SdkServiceHolder::get<Rurezizer::Call::CallControlFeaturesService>().lock();
        ASSERT_TRUE(features);
        EXPECT_TRUE(SdkServiceHolder::get<Rurezizer::Call::CallControlService>().expired()) << "a context's";
        // Before the settings have loaded the preference keys raise: nothing is on yet.
        EXPECT_FALSE(features->isForwardingEnabled(Rurezizer::Account::AccountSelector()));
        EXPECT_EQ(features->getCallFeatureLevel(Rurezizer::Account::AccountSelector()),
                  Rurezizer::Call::CallFeatureLevel::basic());

        Rurezizer::PreferenceKeys::startSettings();
        EXPECT_FALSE(features->isForwardingEnabled(Rurezizer::Account::AccountSelector()));
        EXPECT_EQ(features->getCallFeatureLevel(Rurezizer::Account::AccountSelector()),
                  Rurezizer::Call::CallFeatureLevel::basic());
        {
            SdkServiceHolder::StateChange change;
            SdkServiceHolder::instance().startContextBound(KREL_LOCATION);
        }
        {
            const auto calls = SdkServiceHolder::get<Rurezizer::Call::CallControlService>().lock();
            const auto telemetry = SdkServiceHolder::get<Rurezizer::Call::TelemetryService>().lock();
            const auto conference = SdkServiceHolder::get<Rurezizer::RTC::ConferenceService>().lock();
            ASSERT_TRUE(calls && telemetry && conference);
            EXPECT_NE(krel::dynamic_pointer_cast<Rurezizer::RTC::RTCConferenceServiceImpl>(conference),
                      nullptr);
            // No context: no call handler and no calls to act on.
            EXPECT_FALSE(calls->toggleHold(Rurezizer::Scopes::Types::CallScreenScope{krel::string("g"), {}}));
        }
        {
            SdkServiceHolder::StateChange change;
            SdkServiceHolder::instance().stopContextBound(KREL_LOCATION);
        }
    });
}

} // namespace
