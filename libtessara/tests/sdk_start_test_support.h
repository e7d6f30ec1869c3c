#pragma once

// Starting the SDK module in a test process over a private home: the module's ContextFree stage
// under a fixed-key store, with the settings loaded and the shared keys' streams running, plus any
// services the test registers ahead of the module's own (they win: the first definition of an
// interface is the one in use).

#include "private_home_test_support.h"
#include "sdk_test_support.h"

#include "krel_array.h"
#include "krel_type_id.h"

#include "shared/Context/ContextCallbacksService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/SettingsStartup.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <functional>

namespace sdk_test {

using SharedKeysService =
    Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

// `before`: registrations of the test's own ContextFree services. Call once per (fresh) process.
inline void startSdkModule(std::function<void(krel::service_collection&)> before = {}) {
    static const unsigned char secret[] = "the SDK services' test secret";
    auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
    Rurezizer::registerLibTessaraModule(registry);
    ScriptedModule<71>::slots = ScriptedSlots{
        .contextFree = std::move(before),
        .platformContextFree =
            [](krel::service_collection& b) {
                Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(
                    b, krel::array_const_ref<unsigned char>(secret, sizeof secret - 1));
            },
    };
    registry.registerModule<ScriptedModule<71>>(
        krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
    Rurezizer::PreferenceKeys::startSettings();
    auto callbacks = Rurezizer::SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock();
    ASSERT_TRUE(callbacks);
    callbacks->onSoftphonePrefKeysReady();
}

inline Rurezizer::PreferenceKeys::LibtessaraSharedKeys& sharedKeys() {
    return Rurezizer::SdkServiceHolder::get<SharedKeysService>().lock()->keys();
}

} // namespace sdk_test
