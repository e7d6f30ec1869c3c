// The call redirection manager as the SDK module wires it: registered in the context's stage, it
// subscribes to the context's call repository once the services have started and gives up its keyed
// registrations when the context is destroyed. Each case runs in a fresh process (the module
// registry and the service holder are process-wide) over a private home.
#include "private_home_test_support.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include "krel_message_pump.h"
#include "krel_xml_tree.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/Impl/CallRedirectionManagerImpl.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <string>
#include <utility>
#include <vector>

namespace {

using Rurezizer::SdkServiceHolder;
using strings = std::vector<std::string>;

const unsigned char masterSecret[] = "the redirection manager's secret";

// A repository registered ahead of the module's, recording the keyed registrations (the call
// handler the context makes registers too).
class Calls final : public Call::Repository {
public:
    static inline std::vector<std::pair<std::string, const void*>> trace;

    // What was done with the key of `owner`, in order.
    static strings by(const void* owner) {
        strings out;
        for (const auto& [what, key] : trace)
            if (key == owner)
                out.push_back(what);
        return out;
    }

    krel::handle2 subscribeToCallStateChanged(CallStateCallback) override {
        ++subscriptions;
        return krel::make_handle2([] { --subscriptions; });
    }
    void addChangeCallback(const void* key, ChangeCallback) override { trace.emplace_back("add change", key); }
    void removeChangeCallback(const void* key) override { trace.emplace_back("remove change", key); }
    void addTransferResultCallback(const void* key, TransferResultCallback) override {
        trace.emplace_back("add result", key);
    }
    void removeTransferResultCallback(const void* key) override { trace.emplace_back("remove result", key); }
    krel::array<Listed> listCalls() override { return {}; }

    static inline int subscriptions = 0;
};

TEST(CallRedirectionInTheSdk, FollowsTheContextsRepositoryUntilTheContextGoes) {
    sdk_test::inFreshProcess([] {
        sdk_test::PrivateHome home;
        krel::message_pump pump;
        auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
        Rurezizer::registerLibTessaraModule(registry);
        sdk_test::ScriptedModule<61>::slots = sdk_test::ScriptedSlots{
            .contextBound =
                [](krel::service_collection& b) {
                    b.register_service(krel::service_definition::make<Calls, Call::Repository>(
                        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Calls>()); }));
                },
            .platformContextFree =
                [](krel::service_collection& b) {
                    Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(
                        b, krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
                },
        };
        registry.registerModule<sdk_test::ScriptedModule<61>>(
            krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
        SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock()->onInitialContextCreated();
        krel::xml::tree configuration;
        ASSERT_TRUE(configuration.parse(krel::string_ref("<config/>")));
        Rurezizer::Context::create<Rurezizer::Context>(configuration);
        pump.run_until_idle();

        const auto manager = SdkServiceHolder::get<Call::Redirection::Manager>().lock();
        ASSERT_TRUE(manager);
        auto* impl = dynamic_cast<Call::Redirection::ManagerImpl*>(manager.get());
        ASSERT_TRUE(impl);
        EXPECT_EQ(manager->getState(), Call::Redirection::RedirectState::Inactive());
        EXPECT_EQ(Calls::by(impl), (strings{"add change", "add result"}));
        EXPECT_GE(Calls::subscriptions, 1);
        Rurezizer::Context::destroyCurrent();
        pump.run_until_idle();
        EXPECT_EQ(Calls::by(impl), (strings{"add change", "add result", "remove change", "remove result"}));
    });
}

} // namespace
