// A key store that derives every key from a master secret given at construction: for tests, and for
// tools that read a store whose secret they were handed. Never fails.
//
// Not registered by the SDK: a module above it (a test's) registers it with registerService in its
// platform step of the ContextFree stage, which comes before the SDK's, so that it answers for
// KeychainService in place of the Linux key store.
//
// Thread: any one at a time.
#pragma once

#include "krel_array.h"
#include "krel_service_locator.h"
#include "shared/Keychain/KeychainService.h"

namespace Rurezizer::Keychain {

class KeychainServiceImpl_Fixed final : public KeychainService, public krel::service_base {
public:
    explicit KeychainServiceImpl_Fixed(krel::array_const_ref<unsigned char> masterSecret);
    ~KeychainServiceImpl_Fixed() override;

    // Adds a definition under KeychainService whose service derives its keys from `masterSecret`.
    static void registerService(krel::service_collection& bundle, krel::array_const_ref<unsigned char> masterSecret);

    // KeychainService
    void getKey(krel::array<unsigned char>& key, KeyUseCase useCase) override;

    // How many keys were handed out.
    int requests() const noexcept { return _requests; }

private:
    krel::array<unsigned char> _masterSecret;
    int _requests = 0;
};

} // namespace Rurezizer::Keychain
