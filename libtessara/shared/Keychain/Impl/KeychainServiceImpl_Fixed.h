// A key store that derives every key from a master secret given at construction: for tests, and for
// tools that read a store whose secret they were handed. Never fails.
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

    // KeychainService
    void getKey(krel::array<unsigned char>& key, KeyUseCase useCase) override;

    // How many keys were handed out.
    int requests() const noexcept { return _requests; }

private:
    krel::array<unsigned char> _masterSecret;
    int _requests = 0;
};

} // namespace Rurezizer::Keychain
