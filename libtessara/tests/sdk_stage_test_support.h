#pragma once

// Helpers of the tests that start the SDK's service stages through its module: the stages' stores
// take keys from the key store and write below the data root, so such a test gives them a fixed key
// store (registered by a module above the SDK, whose registration wins) and a private home.

#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "storage_test_support.h"

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include <cstdlib>

namespace sdk_test {

// Registers a key store whose keys all come from one fixed master secret.
inline void addFixedKeyStore(krel::service_collection& bundle) {
    using Rurezizer::Keychain::KeychainServiceImpl_Fixed;
    bundle.register_service(
        krel::service_definition::make<KeychainServiceImpl_Fixed, Rurezizer::Keychain::KeychainService>([] {
            static const unsigned char secret[] = "sdk stage test secret";
            return krel::shared_ptr<krel::service_base>(krel::make_shared<KeychainServiceImpl_Fixed>(
                krel::array_const_ref<unsigned char>(secret, sizeof secret - 1)));
        }));
}

// Points HOME and the XDG folders at a fresh folder for its lifetime (meant for a fresh process, whose
// environment no other test shares) and removes the folder at the end.
class PrivateHome {
public:
    PrivateHome() {
        for (const char* variable :
             {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
            ::setenv(variable, (_folder / variable).c_str(), 1);
    }

private:
    storage_test::TempFolder _folder;
};

} // namespace sdk_test
