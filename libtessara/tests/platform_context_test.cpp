// The desktop's platform context on Linux: its key overrides, its unlimited accounts and the choice
// of location engine by the two location policies.

#include "Desktop/Context/SoftphoneContext_Platform.h"

#include "location_test_support.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"

#include "shared/Context/ContextCallbacksService.h"
#include "shared/Location/LocationEngine.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include "krel_message_pump.h"
#include "krel_time.h"
#include "krel_xml_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Rurezizer::Context;
using Rurezizer::PlatformContext;
using storage_test::str;

// The platform context with the system's location service on the test's bus.
class TestPlatformContext final : public PlatformContext {
public:
    explicit TestPlatformContext(std::string busAddress) : _busAddress(std::move(busAddress)) {}

protected:
    std::unique_ptr<Rurezizer::LocationEngine> makeSystemLocationEngine() override {
        Rurezizer::posix::LocationEngine_Posix::Config config;
        config.busAddress = storage_test::kstring(_busAddress);
        return std::make_unique<Rurezizer::posix::LocationEngine_Posix>(std::move(config));
    }

private:
    std::string _busAddress;
};

krel::xml::tree configurationWith(const std::string& locationPolicy, const std::string& regLocationPolicy) {
    const std::string text = "<config><prefKeys><prop name=\"locationPolicy\" default=\"" + locationPolicy +
                             "\"/><prop name=\"regLocationPolicy\" default=\"" + regLocationPolicy +
                             "\"/></prefKeys></config>";
    krel::xml::tree tree;
    EXPECT_TRUE(tree.parse(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()))));
    return tree;
}

// Each case runs in a forked child. GDBus's worker thread does not survive a fork, so this test needs a
// process that has not used GDBus before it, as ctest gives every test.
TEST(PlatformContext, TheLocationPoliciesChooseTheEngine) {
    if (!location_test::haveBusTools())
        GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
    location_test::FakeLocationService fake;
    const struct {
        const char* locationPolicy;
        const char* regLocationPolicy;
        bool busReachable;
        bool systemEngine;
    } cases[] = {
        {"none", "none", true, false},
        {"optional", "none", true, true},
        {"none", "required", true, true},
        {"required,optional", "none", true, true},
        // Wanted, but the system's bus is out of reach: the context still starts, with the empty engine.
        {"optional", "none", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locationPolicy) + "/" + c.regLocationPolicy + (c.busReachable ? "" : " no bus"));
        const std::string address = c.busReachable ? fake.address : "unix:path=/nonexistent/bus";
        sdk_test::inFreshProcess([&] {
            const sdk_test::PrivateHome home;
            krel::time::fake_clock clock;
            krel::message_pump pump;
            Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
            auto& context = Context::create<TestPlatformContext>(
                configurationWith(c.locationPolicy, c.regLocationPolicy), address);
            Rurezizer::LocationEngine* engine = context.locationEngine();
            ASSERT_NE(engine, nullptr);
            EXPECT_EQ(engine->isSupported(), c.systemEngine);
            EXPECT_EQ(engine->status(), Rurezizer::LocationEngine::Status::Stopped);
            EXPECT_EQ(context.maxAccounts(), 2147483647);

            // The desktop has no dial-action lists: both default to the empty text.
            const auto keys = Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PreferenceKeysService<
                Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>()
                                  .lock();
            ASSERT_TRUE(keys);
            EXPECT_EQ(str(keys->keys().contactListDialActions.getCurrentValue()), "");
            EXPECT_EQ(str(keys->keys().contactListDialActionsSmart.getCurrentValue()), "");
            Context::destroyCurrent();
        });
    }
}

// The shared context alone makes the empty engine, which supports and delivers nothing.
TEST(PlatformContext, TheSharedContextsEngineIsTheEmptyOne) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        krel::time::fake_clock clock;
        krel::message_pump pump;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        struct Shared final : Context {};
        auto& context = Context::create<Shared>(configurationWith("always", "always"));
        Rurezizer::LocationEngine* engine = context.locationEngine();
        ASSERT_NE(engine, nullptr);
        EXPECT_FALSE(engine->isSupported());
        int called = 0;
        Rurezizer::LocationEngine::SubscriptionOptions options;
        options.callback = [&](const krel::optional<Rurezizer::Location>&) { ++called; };
        EXPECT_FALSE(engine->subscribeForLocationChanges(&called, std::move(options)));
        EXPECT_FALSE(engine->location());
        EXPECT_EQ(engine->status(), Rurezizer::LocationEngine::Status::Stopped);
        pump.run_until_idle();
        EXPECT_EQ(called, 0);
        Context::destroyCurrent();
    });
}

} // namespace
