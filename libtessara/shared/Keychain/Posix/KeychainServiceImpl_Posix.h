// The key chain on Linux: the shared key chain whose legacy keys are bound to the user's master
// secret. Settings, SettingsHardcoded and History get the master secret's key of one base
// (deriveLegacyKey: the key the settings file has always been encrypted under); Certificate, which
// protects the stored TLS exceptions, is deriveKey's 16-byte key with the TLS-exceptions label of
// the default store, so it is also bound to this machine and application. Neither is ever stored.
//
// Registered (by the SDK module) in the platform step of the ContextFree stage under KeychainService;
// depends on what the shared key chain does, on posix::MasterSecretService and on
// KeyStoreService_Posix<Default> (weakly held).
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_shared_ptr.h"
#include "shared/Keychain/Impl/KeychainServiceImpl.h"
#include "shared/Keychain/Posix/KeyStoreService_Posix.h"

namespace Rurezizer::Keychain {

namespace posix {
class MasterSecretService;
}

class KeychainServiceImpl_Posix final : public KeychainServiceImpl {
public:
    KeychainServiceImpl_Posix();
    // Over the given services (tests, tools).
    KeychainServiceImpl_Posix(krel::weak_ptr<KeyStoreService<Default>> defaultStore,
                              krel::weak_ptr<KeyStoreService<NoBackup>> noBackupStore,
                              krel::weak_ptr<KeySaltService> salt,
                              krel::weak_ptr<KeyStoreService_Posix<Default>> boundStore,
                              krel::weak_ptr<posix::MasterSecretService> masterSecret);
    ~KeychainServiceImpl_Posix() override;

    static void registerService(krel::service_collection& bundle);

protected:
    // KeychainServiceImpl
    krel::optional<Key> retrieveKey(const UseCase& useCase, bool onlyExisting) override;
    Key legacyKey(const UseCase& useCase) override;

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::weak_ptr<KeyStoreService_Posix<Default>> _boundStore;
    krel::weak_ptr<posix::MasterSecretService> _masterSecret;
};

} // namespace Rurezizer::Keychain
