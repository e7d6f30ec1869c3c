#pragma once

// A started SDK for the tests of the context's own operations: the SDK module, a key store the test
// chooses (the fixed-secret one, or one that is locked for the history or for everything), HOME and
// every XDG folder in one temporary folder, the fake clock and the pump. Each start belongs in a
// fresh process (sdk_test::inFreshProcess), so that a later start over the same folder is a restart.

#include "keychain_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_message_pump.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "krel_time.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountService.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <cstdlib>
#include <functional>
#include <string>

namespace context_test {

enum class KeyStore { fixed, historyLocked, allLocked };

inline const unsigned char masterSecret[] = "the context start test's secret";

inline krel::array_const_ref<unsigned char> secret() {
    return {masterSecret, static_cast<std::int32_t>(sizeof masterSecret - 1)};
}

inline krel::xml::tree xml(const std::string& document) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(krel::string_ref(document))) << document;
    return t;
}

// A configuration whose "prefKeys" give the named defaults.
inline krel::xml::tree withDefaults(const std::vector<std::pair<std::string, std::string>>& defaults) {
    std::string document = "<config><prefKeys>";
    for (const auto& [name, value] : defaults)
        document += "<prop name='" + name + "' default='" + value + "'/>";
    return xml(document + "</prefKeys></config>");
}

struct Sdk {
    using Slot = std::function<void(krel::service_collection&)>;

    explicit Sdk(const std::string& home, KeyStore keys = KeyStore::fixed, Slot contextBound = {},
                 Slot platformContextFree = {}) {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"})
            ::setenv(name, home.c_str(), 1);
        auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
        Rurezizer::registerLibTessaraModule(registry);
        sdk_test::ScriptedModule<61>::slots = sdk_test::ScriptedSlots{
            .contextBound = std::move(contextBound),
            .platformContextFree =
                [keys, platformContextFree](krel::service_collection& b) {
                    if (platformContextFree)
                        platformContextFree(b);
                    if (keys == KeyStore::fixed) {
                        Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(b, secret());
                        return;
                    }
                    using Rurezizer::Keychain::UseCase;
                    // The same keys as the fixed store's, but the one the test locks raises as a
                    // store that cannot be read does.
                    b.register_service(
                        krel::service_definition::make<keychain_test::ScriptedKeychain, Rurezizer::Keychain::KeychainService>(
                            [keys] {
                                return krel::shared_ptr<krel::service_base>(krel::make_shared<keychain_test::ScriptedKeychain>(
                                    [keys](const UseCase& u) {
                                        if (keys == KeyStore::allLocked || u.kind() == UseCase::Kind::History)
                                            krel::raise(Rurezizer::Keychain::KeyRetrievalException("key store locked"),
                                                        KREL_LOCATION);
                                        return Rurezizer::Keychain::deriveLegacyKey(secret(), u);
                                    }));
                            }));
                },
        };
        registry.registerModule<sdk_test::ScriptedModule<61>>(
            krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
        callbacks = Rurezizer::SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock();
        callbacks->onInitialContextCreated();
    }
    ~Sdk() { Rurezizer::Context::destroyCurrent(); }

    Rurezizer::Context& start(const krel::xml::tree& configuration) {
        return Rurezizer::Context::create<Rurezizer::Context>(configuration);
    }

    static std::string dataPath() {
        const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
        return paths ? sdk_test::text(paths->getDataPath().to_string().view()) : std::string();
    }

    static Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys() {
        return Rurezizer::SdkServiceHolder::get<
                   Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>()
            .lock()
            ->keys();
    }

    krel::time::fake_clock clock; // before the pump: the loop reads it from the start
    krel::message_pump pump;
    krel::shared_ptr<Rurezizer::ContextCallbacksService> callbacks;
};

// An account service over the settings file's accounts, every stored one listed (imported ones
// included, as a service of an older layout did), that hands out copies only.
class SettingsAccounts : public Rurezizer::Account::AccountService {
public:
    static ::PreferenceKeys::Settings* settings() {
        return Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock()->settings();
    }
    // Services ask for the ids while the context's services start, when the service holder may not
    // be asked: the settings service comes through the dependencies instead.
    void acquire_dependencies(const krel::service_resolver* resolver) override {
        _settings = resolver->resolve<Rurezizer::PreferenceKeys::PrefKeySettingsService>();
    }
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override {
        krel::array<krel::stable_array<char>> ids;
        ::PreferenceKeys::Settings* held = heldSettings();
        for (int i = 0; i < held->accountCount(); ++i)
            ids.push_back(krel::stable_array<char>(held->accountIdAt(i).view()));
        return ids;
    }
    krel::shared_ptr<const Rurezizer::Account::Xml>
    getAccountSettings(const Rurezizer::Account::AccountSelector& account) override {
        const auto* stored = heldSettings()->accountById(Rurezizer::Account::selectorText(account).view());
        if (!stored)
            return {};
        return krel::shared_ptr<const Rurezizer::Account::Xml>(
            new Rurezizer::Account::Xml(stored->root(), Rurezizer::Account::Sources::defaults()));
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref, Rurezizer::Account::PropType,
                                                         const Rurezizer::Account::AccountSelector&) override {
        return {};
    }

protected:
    ::PreferenceKeys::Settings* heldSettings() const { return _settings.lock()->settings(); }

private:
    krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> _settings;
};

// A context whose collection makes no agent: what a test does whose accounts must never reach a
// network (a first start that only writes the settings file, say).
class NoAgentsContext : public Rurezizer::Context {
public:
    void createRegistratorAgents() override {
        Context::createRegistratorAgents();
        registratorAgents()->setSipAgentMaker(
            [](Registrator::Agents&, const Registrator::Account&) -> std::unique_ptr<Registrator::AgentBase> {
                return nullptr;
            });
    }
};

} // namespace context_test
