/*
 * Answers key requests by use case: a Certificate key is derived on the spot by the bound store,
 * while other kinds go to the shared key chain, for which legacyKey makes a key from the master
 * secret. Both paths lock a weakly held service for the length of the call and raise when it is
 * gone, so acquire_dependencies, or the constructor that takes the services, must come first.
 */
#include "shared/Keychain/Posix/KeychainServiceImpl_Posix.h"

#include "krel_exception.h"
#include "shared/Keychain/Posix/MasterSecretService_Posix.h"

namespace Rurezizer::Keychain {

KeychainServiceImpl_Posix::KeychainServiceImpl_Posix() = default;

KeychainServiceImpl_Posix::KeychainServiceImpl_Posix(krel::weak_ptr<KeyStoreService<Default>> defaultStore,
                                                     krel::weak_ptr<KeyStoreService<NoBackup>> noBackupStore,
                                                     krel::weak_ptr<KeySaltService> salt,
                                                     krel::weak_ptr<KeyStoreService_Posix<Default>> boundStore,
                                                     krel::weak_ptr<posix::MasterSecretService> masterSecret)
    : KeychainServiceImpl(std::move(defaultStore), std::move(noBackupStore), std::move(salt)),
      _boundStore(std::move(boundStore)), _masterSecret(std::move(masterSecret)) {}

KeychainServiceImpl_Posix::~KeychainServiceImpl_Posix() = default;

void KeychainServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<KeychainServiceImpl_Posix, KeychainService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<KeychainServiceImpl_Posix>()); }));
}

void KeychainServiceImpl_Posix::acquire_dependencies(const krel::service_resolver* resolver) {
    KeychainServiceImpl::acquire_dependencies(resolver);
    _masterSecret = resolver->resolve<posix::MasterSecretService>();
    _boundStore = resolver->resolve<KeyStoreService_Posix<Default>>();
}

krel::optional<Key> KeychainServiceImpl_Posix::retrieveKey(const UseCase& useCase, bool onlyExisting) {
    // onlyExisting has no bearing on a Certificate key: it is computed from its inputs on each
    // call, so there is no stored key to be missing.
    if (useCase.kind() != UseCase::Kind::Certificate)
        return KeychainServiceImpl::retrieveKey(useCase, onlyExisting);
    const krel::shared_ptr<KeyStoreService_Posix<Default>> store = _boundStore.lock();
    if (!store)
        krel::throw_optional_is_null(KREL_LOCATION);
    Key key;
    // The length is an input too: deriveKey mixes one byte per output byte into its secret, so
    // another length would give a different key, not a longer or shorter piece of this one.
    key.resize(16);
    store->deriveKey(krel::array_ref<unsigned char>(key.data(), key.size()),
                     krel::array_const_ref<char>(tlsExceptionsLabel, sizeof tlsExceptionsLabel - 1));
    return key;
}

Key KeychainServiceImpl_Posix::legacyKey(const UseCase& useCase) {
    const krel::shared_ptr<posix::MasterSecretService> master = _masterSecret.lock();
    if (!master)
        krel::throw_optional_is_null(KREL_LOCATION);
    return deriveLegacyKey(master->masterSecret(), useCase);
}

} // namespace Rurezizer::Keychain
