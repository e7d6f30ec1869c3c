#pragma once

// The desktop program's SDK modules over a temporary home, for the tests that start the SDK through
// the SDK delegate in a process of their own. The SDK's test helpers come before any Qt header: one
// of them has a member named "slots".
#include "app_test_support.h"
#include "keychain_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "delegate_test_support.h"

#include "Services/Call/Impl/CallManagerServiceImpl.h"
#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"
#include "gui/shared/Modules/GuiModule.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <cstdlib>
#include <functional>
#include <string>

namespace delegate_test {

using SharedKeysService =
    Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

inline const unsigned char masterSecret[] = "the desktop start test's secret";

enum class Keys { fixed, locked, real };

// The desktop program's modules as main registers them, over HOME and the XDG folders in `home`,
// with a key store of the test's choice in place of the desktop's (or the desktop's own), and the
// message loop pumped by the test.
struct DesktopSdk {
    explicit DesktopSdk(const std::string& home, Keys keys = Keys::fixed,
                        std::function<void(krel::service_collection&)> contextFree = {}) {
        app_test::pointHomeAt(home);
        auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
        Rurezizer::registerLibTessaraModule(registry);
        Rurezizer::registerGuiModule(registry);
        Rurezizer::registerGuiSoftphoneModule(registry);
        if (keys == Keys::real)
            return;
        // The SDK keeps the ZRTP cache's secret in the Secret Service when a session bus offers one:
        // not the developer's keyring, for a home that is gone after the test.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        KeysModule::keys = keys;
        KeysModule::contextFree = std::move(contextFree);
        registry.registerModule<KeysModule>(
            krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
    }

    // The test's key store, in the platform step of the ContextFree stage.
    class KeysRegistrar final : public Rurezizer::Modules::ServiceRegistrar {
    public:
        void registerContextFreeServices(krel::service_collection& b) override {
            if (KeysModule::contextFree)
                KeysModule::contextFree(b);
        }
        void registerPlatformContextFreeServices(krel::service_collection& b) override {
            // The screens start and act on calls through the desktop's call service.
            Rurezizer::Calls::CallManagerServiceImpl::registerService(b);
            const krel::array_const_ref<unsigned char> secret(masterSecret, sizeof masterSecret - 1);
            if (KeysModule::keys == Keys::fixed) {
                Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(b, secret);
                return;
            }
            // A key store that cannot be read, as a locked keyring is.
            b.register_service(krel::service_definition::make<keychain_test::ScriptedKeychain,
                                                              Rurezizer::Keychain::KeychainService>([] {
                return krel::shared_ptr<krel::service_base>(
                    krel::make_shared<keychain_test::ScriptedKeychain>(
                        [](const Rurezizer::Keychain::UseCase&) -> Rurezizer::Keychain::Key {
                            krel::raise(Rurezizer::Keychain::KeyRetrievalException("key store locked"),
                                        KREL_LOCATION);
                        }));
            }));
        }
    };
    class KeysModule final : public Rurezizer::Modules::Module {
    public:
        static inline Keys keys = Keys::fixed;
        // More services of the test's own for the ContextFree stage.
        static inline std::function<void(krel::service_collection&)> contextFree;
        krel::array_const_ref<char> name() const override { return "delegate-test-keys"; }
        krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar> createServiceRegistrar() const override {
            return krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar>(new KeysRegistrar);
        }
    };

    static std::string dataPath() {
        const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
        return paths ? str(paths->getPlatformDataPath().to_string().view()) : std::string();
    }
    static Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys() {
        return Rurezizer::SdkServiceHolder::get<SharedKeysService>().lock()->keys();
    }

    krel::message_pump pump;
};

} // namespace delegate_test
