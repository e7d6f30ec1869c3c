// The empty application interface, alone and under a default call handler.

#include "call_handler_fixture_test_support.h"
#include "krel_message_pump.h"
#include "shared/Call/EmptySoftphoneAppInterface.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace handler_test;

// ---- the empty application interface

TEST(EmptySoftphoneAppInterface, PermitsEverythingAndOpensNothingItCannot) {
    krel::message_pump pump;
    EmptySoftphoneAppInterface app;
    for (const char* text : {"", "123", "https://example.org", "app:x"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(app.copyNumber(krel::string(krel::string_ref(text))));
        EXPECT_TRUE(app.openUrl(krel::string(krel::string_ref(text))));
    }
    for (int kind = 0; kind <= 8; ++kind)
        EXPECT_TRUE(app.hasPermission(static_cast<PermissionKind>(kind)));
    EXPECT_FALSE(app.isDialActionPresented());
    EXPECT_FALSE(app.isAudioExternallyManaged());
    EXPECT_FALSE(app.composeMessage({}));

    // The continuation is dropped without being called; the events handed over are released (the
    // sanitizers see a release too many or too few).
    auto lifetime = krel::make_shared<int>(0);
    bool called = false;
    app.showPermissionMissingAlert({PermissionKind::Microphone}, krel::callback<bool()>([&called, lifetime] {
                                       called = true;
                                       return true;
                                   }));
    EXPECT_FALSE(called);
    EXPECT_EQ(lifetime.use_count(), 1);
    auto event = outgoingEvent("1");
    app.showWiFiAlert(event);
    app.alertForcedDialing(krel::string(), event, CallParameters());
    app.composeMessageTo(event);
    app.initiateCall(event, {});
}

TEST(EmptySoftphoneAppInterface, AContextWithoutAnApplicationNeverAsksForPermissions) {
    // The call-out checks of a headless context find nothing missing, so a call goes out.
    krel::message_pump pump;
    strings calls;
    FakeLocationEngine engine;
    EmptySoftphoneAppInterface app;
    auto repository = krel::make_shared<FakeRepository>();
    auto keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
    DefaultCallHandler::Services services;
    services.callRepository = repository;
    services.sharedKeys = keys;
    auto environment = std::make_unique<FakeEnvironment>(calls, engine);
    putAccount(environment->accounts, "acc", Registrator::Account(xml("<account id='acc'/>"), keys->keys()));
    DefaultCallHandler handler(&app, std::move(services), std::move(environment));
    Call::DesiredMedia video;
    video.sendVideo = true;
    auto event = outgoingEvent("1");
    event->setAttribute(krel::string_ref("locationPolicy"), krel::string_ref("required"));
    EXPECT_TRUE(handler.testCallOutAvailabilityForCallEvent(event, krel::string_ref("acc"), video,
                                                            DefaultCallHandler::PlaceCallProcedure([] { return true; })));
}

} // namespace
