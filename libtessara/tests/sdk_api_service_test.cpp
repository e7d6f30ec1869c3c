// The owner of the public interface's two objects: the preferences front end, made once, and the
// facade made on it.

#include "shared/SDK/Impl/SdkApiService_Impl.h"

#include "sdk_start_test_support.h"

#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Preferences.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"

#include <gtest/gtest.h>

namespace {

using Rurezizer::SdkApiService_Impl;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

TEST(SdkApiService, ThePreferencesAreMadeOnceAndTheFacadeOnThem) {
    SdkApiService_Impl service;
    EXPECT_EQ(service.preferences(), nullptr);
    EXPECT_FALSE(service.hasInstance());
    // The facade needs the preferences first: without them the call raises, and the next check
    // shows that no facade is left behind.
    EXPECT_EQ(sdk_test::raised([&] { service.createInstance(); }), "Preferences not created");
    EXPECT_FALSE(service.hasInstance());

    auto firstBuilder = krel::make_shared<KeyOverridesBuilder>();
    auto secondBuilder = krel::make_shared<KeyOverridesBuilder>();
    Rurezizer::Preferences* prefs = service.createPreferences(firstBuilder);
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(service.createPreferences(secondBuilder), prefs) << "the second builder is ignored";
    EXPECT_EQ(prefs->overrides().get(), firstBuilder.get());
    // A count of one means that only the local variable still holds the second builder.
    EXPECT_EQ(secondBuilder.use_count(), 1) << "and not kept";

    service.createInstance();
    ASSERT_TRUE(service.hasInstance());
    EXPECT_EQ(service.instance()->preferences(), prefs);
    // Rebuilt on the same front end.
    service.createInstance();
    ASSERT_TRUE(service.hasInstance());
    // The second createInstance keeps the preferences, so pointers to them stay good across a
    // rebuild.
    EXPECT_EQ(service.instance()->preferences(), prefs);

    // Ends both objects, not just the facade: the preferences go too.
    service.destroyInstance();
    EXPECT_FALSE(service.hasInstance());
    EXPECT_EQ(service.instance(), nullptr);
    EXPECT_EQ(service.preferences(), nullptr);
    // Back to one from the local variable alone, so the destroyed preferences let go of their
    // builder.
    EXPECT_EQ(firstBuilder.use_count(), 1);
}

TEST(SdkApiService, TheApplicationReachesTheFacadeThroughTheModule) {
    // The service holder and Rurezizer::instance() are reached without an object, so a process of
    // its own keeps their state from the other tests.
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        // Starting the module makes no facade; that takes the two create calls below, in that
        // order.
        EXPECT_EQ(Rurezizer::instance(), nullptr);
        const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock();
        ASSERT_TRUE(service);
        service->createPreferences(krel::make_shared<KeyOverridesBuilder>());
        service->createInstance();
        EXPECT_EQ(Rurezizer::instance(), service->instance());
        // The equality above would also hold for two null pointers, so this check gives it its
        // meaning.
        EXPECT_NE(Rurezizer::instance(), nullptr);
        service->destroyInstance();
        EXPECT_EQ(Rurezizer::instance(), nullptr);
    });
}

} // namespace
