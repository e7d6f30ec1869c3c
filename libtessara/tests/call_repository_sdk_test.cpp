// The call repository as the SDK module wires it: the registered service, its reset condition with
// the SDK's reset conditions, and its part in the application's termination. Each case runs in a
// fresh process (the module registry and the service holder are process-wide) over a private home.
#include "call_repository_test_support.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include "krel_message_pump.h"
#include "krel_xml_tree.h"
#include "shared/Call/Impl/CallRepositoryImpl.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Reset/ResetConditionRepository.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace {

using namespace call_repository_test;
using Rurezizer::SdkServiceHolder;
using log_test::str;

// The literal's terminating zero is part of the array, so sizeof is one more than the text;
// startSdk takes that one off when it passes the range to the keychain registration.
const unsigned char masterSecret[] = "the call repository's secret";

// Starts the SDK's stages and a context; `contextBound` may register ahead of the module's services.
void startSdk(sdk_test::ScriptedSlots::Slot contextBound) {
    auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
    Rurezizer::registerLibTessaraModule(registry);
    // The slots are a static member, one set per instantiation, so they are filled before
    // registerModule below and under the same number, 57: another number would name another type
    // with slots of its own.
    sdk_test::ScriptedModule<57>::slots = sdk_test::ScriptedSlots{
        .contextBound = std::move(contextBound),
        .platformContextFree =
            [](krel::service_collection& b) {
                Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(
                    b, krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
            },
    };
    registry.registerModule<sdk_test::ScriptedModule<57>>(
        krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
    SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock()->onInitialContextCreated();
    krel::xml::tree configuration;
    // A failed ASSERT returns from this helper only: no context is created, and the calling case
    // runs on to its own assertions.
    ASSERT_TRUE(configuration.parse(krel::string_ref("<config/>")));
    Rurezizer::Context::create<Rurezizer::Context>(configuration);
}

TEST(CallRepositoryInTheSdk, TheModuleRegistersTheRepository) {
    sdk_test::inFreshProcess([] {
        // Locals are destroyed in reverse order, the pump before the home; the context is
        // destroyed by hand at the end of the case, while both still exist.
        sdk_test::PrivateHome home;
        krel::message_pump pump;
        startSdk({});
        pump.run_until_idle();
        const auto repository = SdkServiceHolder::get<Call::Repository>().lock();
        ASSERT_TRUE(repository);
        // The contextBound slot was left empty, so the repository found here comes from the
        // regular registration, and the cast pins the class behind the interface.
        EXPECT_TRUE(dynamic_cast<Call::RepositoryImpl*>(repository.get()));
        EXPECT_EQ(Call::activeCallCount(*repository), 0);
        const auto conditions = SdkServiceHolder::get<Rurezizer::Reset::ResetConditionRepository>().lock();
        ASSERT_TRUE(conditions);
        EXPECT_TRUE(conditions->check(Rurezizer::Reset::ResetMode::reset())) << "no call holds a reset back";
        Rurezizer::Context::destroyCurrent();
    });
}

TEST(CallRepositoryInTheSdk, LiveCallsHoldResetBackAndAreHungUpAtTermination) {
    sdk_test::inFreshProcess([] {
        sdk_test::PrivateHome home;
        krel::message_pump pump;
        // Static, so that the two lambdas below can name it without a capture and the repository's
        // reference to it stays valid for the rest of the process.
        static Trace trace;
        startSdk([](krel::service_collection& b) {
            b.register_service(krel::service_definition::make<Repo, Call::Repository>(
                [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Repo>(trace)); }));
        });
        pump.run_until_idle();
        // dynamic_cast passes null through, so the one check covers both a missing service and a
        // repository of another class than the one registered above.
        auto* repo = dynamic_cast<Repo*>(SdkServiceHolder::get<Call::Repository>().lock().get());
        ASSERT_TRUE(repo);
        repo->add("a", "g1@s1");
        // b is terminated but not removed, so it is still a live record: the refusals and the
        // hangup below must pass over it because of its state.
        repo->add("b", "g2@s1").mState = Call::State::Terminated;
        pump.run_until_idle();

        const auto conditions = SdkServiceHolder::get<Rurezizer::Reset::ResetConditionRepository>().lock();
        ASSERT_TRUE(conditions);
        for (const auto& mode : {Rurezizer::Reset::ResetMode::reset(), Rurezizer::Reset::ResetMode::logout()}) {
            const auto outcome = conditions->check(mode);
            ASSERT_FALSE(outcome);
            EXPECT_EQ(str(outcome.error()), "Call a is not in terminal state");
        }

        const auto lifecycle = SdkServiceHolder::get<Application::Lifecycle>().lock();
        ASSERT_TRUE(lifecycle);
        trace.clear();
        // No pump run stands between this call and the trace check, so the hangup has to happen
        // inside enqueueTerminate, not on a later loop turn.
        ASSERT_TRUE(lifecycle->enqueueTerminate(60000));
        EXPECT_EQ(trace, (Trace{"hangup a Application will terminate"}));
        EXPECT_FALSE(lifecycle->applicationDidTerminate()) << "the live call is not over yet";
        // The recorded hangup leaves the test call's state as it was, so the case ends the call by
        // hand; termination and reset then both go ahead.
        repo->calls.at("a")->mState = Call::State::Terminated;
        EXPECT_TRUE(lifecycle->applicationDidTerminate());
        EXPECT_TRUE(conditions->check(Rurezizer::Reset::ResetMode::reset()));
        Rurezizer::Context::destroyCurrent();
    });
}

} // namespace
