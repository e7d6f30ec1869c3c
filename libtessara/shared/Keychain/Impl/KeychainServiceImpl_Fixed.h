// A key chain whose keys all derive from a master secret given at construction: the legacy ones as
// the real chain derives them, the others from the secret and the key's name (the same in every
// instance of one secret, until removed or dropped in this one): for tests, and for tools that read a
// store whose secret they were handed. Never fails.
//
// Not registered by the SDK: a module above it (a test's) registers it with registerService in its
// platform step of the ContextFree stage, which comes before the SDK's, so that it answers for
// KeychainService in place of the Linux key chain.
//
// Thread: any one at a time.
#pragma once

#include "krel_array.h"
#include "krel_service_locator.h"
#include "shared/Keychain/KeychainService.h"

#include <map>
#include <string>

namespace Rurezizer::Keychain {

class KeychainServiceImpl_Fixed final : public KeychainService, public krel::service_base {
public:
    explicit KeychainServiceImpl_Fixed(krel::array_const_ref<unsigned char> masterSecret);
    ~KeychainServiceImpl_Fixed() override;

    // Adds a definition under KeychainService whose service derives its keys from `masterSecret`.
    static void registerService(krel::service_collection& bundle, krel::array_const_ref<unsigned char> masterSecret);

    // KeychainService
    krel::optional<Key> findKey(const UseCase& useCase) override;
    Key getKey(const UseCase& useCase) override;
    bool removeKey(const UseCase& useCase) override;
    void exportKeyStore(krel::array<unsigned char>& out) override;
    bool importKeyStore(krel::array_const_ref<unsigned char> data, bool validateOnly) override;
    void dropAllKeys() override;

    // How many keys were handed out.
    int requests() const noexcept { return _requests; }

private:
    krel::array<unsigned char> _masterSecret;
    std::map<std::string, Key> _generated;
    int _requests = 0;
};

} // namespace Rurezizer::Keychain
