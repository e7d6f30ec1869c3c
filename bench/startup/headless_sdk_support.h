// The headless SDK as the whole-process benchmarks start it: the SDK's modules, a key chain whose
// keys derive from a fixed secret (a benchmark has no desktop key store to unlock, as the headless
// tests have none), the folders under one home, and a context whose collection makes no agent for
// the first start, which only writes the accounts.
#pragma once

#include "krel_xml_tree.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Modules/Module.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <stdlib.h>

namespace headless_sdk {

inline const unsigned char masterSecret[] = "the benchmarks' secret";

class KeysRegistrar final : public Rurezizer::Modules::ServiceRegistrar {
public:
    void registerPlatformContextFreeServices(krel::service_collection& b) override {
        Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(
            b, krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
    }
};
class KeysModule final : public Rurezizer::Modules::Module {
public:
    krel::array_const_ref<char> name() const override { return "bench-keys"; }
    krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar> createServiceRegistrar() const override {
        return krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar>(new KeysRegistrar);
    }
};

class NoAgentsContext final : public Rurezizer::Context {
public:
    void createRegistratorAgents() override {
        Context::createRegistratorAgents();
        registratorAgents()->setSipAgentMaker(
            [](Registrator::Agents&, const Registrator::Account&) -> std::unique_ptr<Registrator::AgentBase> {
                return nullptr;
            });
    }
};

// A document the benchmark wrote itself; one it cannot read ends the process.
inline krel::xml::tree parsed(const std::string& text) {
    krel::xml::tree t;
    if (!t.parse(krel::string_ref(text))) {
        std::fprintf(stderr, "unreadable document: %s\n", text.c_str());
        std::_Exit(2);
    }
    return t;
}

inline void startSdk(const std::string& home) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME",
                             "XDG_CONFIG_HOME"})
        ::setenv(name, home.c_str(), 1);
    auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
    Rurezizer::registerLibTessaraModule(registry);
    registry.registerModule<KeysModule>(krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
    Rurezizer::SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock()->onInitialContextCreated();
}

} // namespace headless_sdk
