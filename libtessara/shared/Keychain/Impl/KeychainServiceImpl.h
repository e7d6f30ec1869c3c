// The key store by use case over the two local key stores: generated keys of Provisioning live in the
// no-backup store, those of every other newer use case in the default store, under the use case's
// key name with its base name as group. Legacy keys come from legacyKey, which a platform replaces.
//
// Registered by a platform (the Linux key chain, KeychainServiceImpl_Posix) rather than by itself;
// depends on KeyStoreService<Default>, KeyStoreService<NoBackup> and KeySaltService, resolved in that
// order and weakly held.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/Keychain/KeySaltService.h"
#include "shared/Keychain/KeyStoreService.h"
#include "shared/Keychain/KeychainService.h"

namespace Rurezizer::Keychain {

class KeychainServiceImpl : public virtual KeychainService, public krel::service_base {
public:
    KeychainServiceImpl();
    // Over the given stores (tests, tools).
    KeychainServiceImpl(krel::weak_ptr<KeyStoreService<Default>> defaultStore,
                        krel::weak_ptr<KeyStoreService<NoBackup>> noBackupStore,
                        krel::weak_ptr<KeySaltService> salt);
    ~KeychainServiceImpl() override;

    // KeychainService
    krel::optional<Key> findKey(const UseCase& useCase) override;
    Key getKey(const UseCase& useCase) override;
    bool removeKey(const UseCase& useCase) override;
    void exportKeyStore(krel::array<unsigned char>& out) override;
    bool importKeyStore(krel::array_const_ref<unsigned char> data, bool validateOnly) override;
    void dropAllKeys() override;

    // The legacy key of the shared form: a fixed 16-byte base folded with every byte of the salt
    // (each key byte that differs from the salt byte is XORed with it). It depends on public values
    // only, so no platform of ours keeps data under it; the Linux key chain replaces it.
    static Key foldedLegacyKey(const UseCase& useCase, krel::string_ref salt);

protected:
    // The key of a use case: legacy keys from legacyKey, the others from their store (made there
    // unless `onlyExisting`).
    virtual krel::optional<Key> retrieveKey(const UseCase& useCase, bool onlyExisting);
    // A legacy use case's key; the shared form folds the key salt into a fixed base.
    virtual Key legacyKey(const UseCase& useCase);

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    template <class Tag> krel::optional<Key> fromStore(KeyStoreService<Tag>& store, const UseCase& useCase,
                                                       bool onlyExisting);

    krel::weak_ptr<KeyStoreService<Default>> _default;
    krel::weak_ptr<KeyStoreService<NoBackup>> _noBackup;
    krel::weak_ptr<KeySaltService> _salt;
};

} // namespace Rurezizer::Keychain
