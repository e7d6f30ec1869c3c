// The stand-by services: reached through the SDK's own registrations in their stages, every operation
// answers "nothing" however often and in whatever order it is called, before and after the stage has
// started; the elevation service hands out a new lock each time.

#include "shared/AppInterfaces/Impl/AppInterfaceServiceImpl_Empty.h"
#include "shared/CampaignTracking/Impl/CampaignTrackingServiceImpl_Empty.h"
#include "shared/CommandUri/Impl/CommandUriServiceImpl_Empty.h"
#include "shared/Diagnostics/Impl/DiagnosticsServiceImpl_Empty.h"
#include "shared/Elevation/Impl/ElevationServiceImpl_Empty.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/SettingsStartup.h"
#include "shared/RTC/ConferenceService.h"
#include "shared/RTC/Impl/RTCConferenceServiceImpl_Empty.h"
#include "shared/SSO/Impl/SSOSettingServiceImpl_Empty.h"
#include "shared/SdkServiceHolder.h"
#include "shared/WebService/Impl/LegacyProvisioningRequestServiceForWebServiceAgentImpl_Empty.h"

#include "private_home_test_support.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Rurezizer::SdkServiceHolder;

// Holds strong pointers, so the services stay alive while exercise uses them. The order of the
// members matters: both places that build the struct and the structured binding in exercise go by
// position.
struct ContextFreeServices {
    krel::shared_ptr<Rurezizer::CommandUri::CommandUriService> commands;
    krel::shared_ptr<Rurezizer::AppInterfaces::AppInterfaceService> app;
    krel::shared_ptr<Rurezizer::Diagnostics::DiagnosticsService> diagnostics;
    krel::shared_ptr<Rurezizer::SSO::SSOSettingService> sso;
    krel::shared_ptr<Rurezizer::WebService::LegacyProvisioningRequestServiceForWebServiceAgent> legacy;
    krel::shared_ptr<Rurezizer::CampaignTracking::CampaignTrackingService> campaign;
};

// A service that the holder does not have comes back as null here and is caught by the assertion
// at the top of exercise.
ContextFreeServices fromTheHolder() {
    return {SdkServiceHolder::get<Rurezizer::CommandUri::CommandUriService>().lock(),
            SdkServiceHolder::get<Rurezizer::AppInterfaces::AppInterfaceService>().lock(),
            SdkServiceHolder::get<Rurezizer::Diagnostics::DiagnosticsService>().lock(),
            SdkServiceHolder::get<Rurezizer::SSO::SSOSettingService>().lock(),
            SdkServiceHolder::get<Rurezizer::WebService::LegacyProvisioningRequestServiceForWebServiceAgent>().lock(),
            SdkServiceHolder::get<Rurezizer::CampaignTracking::CampaignTrackingService>().lock()};
}

// Every operation, twice over, in two orders.
void exercise(const ContextFreeServices& services) {
    // Binds by position, so these names have to follow the order of the struct's members.
    const auto& [commands, app, diagnostics, sso, legacy, campaign] = services;
    ASSERT_TRUE(commands && app && diagnostics && sso && legacy && campaign);
    // The second round repeats the same calls after the alert, the dialog and the reports of the
    // first, so a service that remembered anything from them would be found out.
    for (int round = 0; round < 2; ++round) {
        const krel::string_ref n("+4930123");
        for (const krel::string& uri : {commands->contactUri(n), commands->meetingUri(n), commands->callUri(n),
                                        commands->videoCallUri(n), commands->messageUri(n), commands->emailUri(n),
                                        commands->chatUri(n)})
            EXPECT_TRUE(uri.empty());
        for (bool supported : {commands->supportsContact(), commands->supportsCall(), commands->supportsVideoCall(),
                               commands->supportsMessage(), commands->supportsEmail(), commands->supportsChat(),
                               commands->supportsMeeting()})
            EXPECT_FALSE(supported);

        // Shared by the alert's action and the dialog's callback, and checked after the last call
        // to the app service. It shows that the callbacks are dropped, neither run at once nor run
        // by a later operation such as bringToFront. It lives for one round only.
        bool ran = false;
        Rurezizer::AppInterfaces::AppInterfaceService::AlertOption option;
        option.label = krel::string(krel::string_ref("OK"));
        option.action = krel::callback<void()>([&] { ran = true; });
        app->openFolder(krel::string_ref("/tmp"));
        // A result that converts to false means there is no open alert to hold on to; the select
        // dialog and the progress display answer likewise.
        EXPECT_FALSE(static_cast<bool>(app->showAlert(krel::string(krel::string_ref("t")), {}, option, {}, {})));
        EXPECT_FALSE(static_cast<bool>(app->showSelectDialog(
            krel::string_ref("pick"), krel::array<krel::string>{krel::string(krel::string_ref("a"))},
            krel::callback<void(std::int32_t)>([&](std::int32_t) { ran = true; }))));
        EXPECT_FALSE(static_cast<bool>(app->showProgress(krel::string_ref("wait"))));
        app->showNotification(krel::string_ref("t"), krel::string_ref("x"));
        EXPECT_FALSE(app->canOpenUrlScheme(krel::string_ref("https")));
        app->openUrlInBrowser({krel::string(krel::string_ref("https://example.org")), true, {}});
        app->bringToFront();
        EXPECT_FALSE(ran);

        // These return nothing, so the only thing tested is that they can be called at any time
        // and come back.
        diagnostics->reportBlockLookup(n, true);
        diagnostics->reportEvent(krel::string_ref("e"));
        diagnostics->reportValue(krel::string_ref("v"), krel::string_ref("1"));
        diagnostics->reportError(krel::string_ref("e"), krel::string_ref("m"));

        EXPECT_FALSE(sso->settings());
        EXPECT_TRUE(legacy->legacyProvisioningRequest(krel::string_ref("ws")).empty());
        EXPECT_FALSE(campaign->campaignTrackingUrl());
    }
}

// Walks through both stages: the services that need no context are there as soon as the module is
// registered, while the conference service appears only once the context-bound stage has started.
TEST(InertServices, TheSdkModuleRegistersThemInTheirStages) {
    sdk_test::inFreshProcess([] {
        // Set up before the module is registered, so that the settings started below use this
        // home.
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        exercise(fromTheHolder());
        // The conference service belongs to a context.
        EXPECT_TRUE(SdkServiceHolder::get<Rurezizer::RTC::ConferenceService>().expired());
        // The settings are started ahead of the context-bound stage; the services exercised above
        // did not need them.
        Rurezizer::PreferenceKeys::startSettings();
        {
            // Confined to the inner block, so the change is over before the next line asks the
            // holder for a service.
            SdkServiceHolder::StateChange change;
            SdkServiceHolder::instance().startContextBound(KREL_LOCATION);
        }
        auto conference = SdkServiceHolder::get<Rurezizer::RTC::ConferenceService>().lock();
        ASSERT_TRUE(conference);
        EXPECT_FALSE(conference->isInConference());
        // The same operations once more, now with the second stage running, to show that its start
        // changes none of the answers.
        exercise(fromTheHolder());
        // Released before the stage is stopped, so that the test does not keep the conference
        // service alive beyond its stage.
        conference.reset();
        {
            SdkServiceHolder::StateChange change;
            SdkServiceHolder::instance().stopContextBound(KREL_LOCATION);
        }
    });
}

// Made here and never started by a locator: the answers do not wait for services_started.
TEST(InertServices, AnswerBeforeAnyStart) {
    // Built directly from the implementations, with neither registry nor holder, so this test
    // needs no fresh process. The order is that of the members of ContextFreeServices.
    exercise({krel::make_shared<Rurezizer::CommandUri::CommandUriServiceImpl_Empty>(),
              krel::make_shared<Rurezizer::AppInterfaces::AppInterfaceServiceImpl_Empty>(),
              krel::make_shared<Rurezizer::Diagnostics::DiagnosticsServiceImpl_Empty>(),
              krel::make_shared<Rurezizer::SSO::SSOSettingServiceImpl_Empty>(),
              krel::make_shared<Rurezizer::WebService::LegacyProvisioningRequestServiceForWebServiceAgentImpl_Empty>(),
              krel::make_shared<Rurezizer::CampaignTracking::CampaignTrackingServiceImpl_Empty>()});
}

// Claims to be in a room and counts the requests to leave, so a service that consulted it would
// give itself away through isInConference or through the count.
struct Controller final : Rurezizer::RTC::ControllerInterface {
    bool isInRoom() override { return true; }
    void leaveRoom() override { ++left; }
    int left = 0;
};

TEST(InertServices, ConferencingIsNeverEnabledAndKeepsNoController) {
    Rurezizer::RTC::RTCConferenceServiceImpl_Empty service;
    const auto controller = krel::make_shared<Controller>();
    using Rurezizer::RTC::ControllerInterface;
    // The controller is handed over as a weak pointer, so registering it must not prolong its
    // life.
    const krel::handle2 registration = service.registerController(
        Rurezizer::RTC::ConferenceController{krel::weak_ptr<ControllerInterface>(controller)});
    EXPECT_FALSE(static_cast<bool>(registration));
    // Proves only that no strong reference was kept. That the service does not use a weak one
    // either follows from the next checks: the controller says it is in a room, yet isInConference
    // is false, and leaving the conference leaves its count at 0.
    EXPECT_EQ(controller.use_count(), 1);
    EXPECT_FALSE(service.isInConference());
    EXPECT_FALSE(service.isConferencingEnabled());
    service.leaveConference();
    EXPECT_EQ(controller->left, 0);

    // Each new watcher hears false once, and only once.
    const krel::belts::belt<bool> enabled = service.isConferencingEnabledOnBelt();
    // Several watchers in turn, to show that the value is not used up by the first one.
    for (int watcher = 0; watcher < 3; ++watcher) {
        std::vector<bool> heard;
        // The value has to arrive during subscribe, as no pump runs here. The handle is declared
        // after the vector and therefore destroyed before it, so the subscription ends while its
        // target still exists.
        krel::handle2 h = enabled.subscribe([&](const bool& v) { heard.push_back(v); });
        EXPECT_EQ(heard, std::vector<bool>{false});
    }
}

// The first two requests use the same text, so a service that shared locks by name would return
// equal pointers.
TEST(InertServices, EveryElevationIsANewLockWithoutEffect) {
    Rurezizer::Elevation::ElevationServiceImpl_Empty elevation;
    const auto a = elevation.acquireElevation(krel::string_ref("GET https://example.org"));
    const auto b = elevation.acquireElevation(krel::string_ref("GET https://example.org"));
    const auto c = elevation.acquireTimedElevation(KREL_LOCATION, krel::time::duration::from_seconds(5));
    ASSERT_TRUE(a && b && c);
    // All three locks are still held while they are compared, so different addresses really mean
    // different objects and not memory used again.
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(b.get(), c.get());
    // The caller is the sole owner: the service keeps no reference of its own to the lock.
    EXPECT_EQ(a.use_count(), 1);
}

} // namespace
