#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"

#include "krel_crypto_bytes.h"

namespace Rurezizer::Keychain {

KeychainServiceImpl_Fixed::KeychainServiceImpl_Fixed(krel::array_const_ref<unsigned char> masterSecret)
    : _masterSecret(masterSecret) {}

KeychainServiceImpl_Fixed::~KeychainServiceImpl_Fixed() {
    krel::hidden::bytes::wipe(_masterSecret.data(), static_cast<std::size_t>(_masterSecret.size()));
}

void KeychainServiceImpl_Fixed::registerService(krel::service_collection& bundle,
                                                krel::array_const_ref<unsigned char> masterSecret) {
    krel::array<unsigned char> secret(masterSecret);
    bundle.register_service(krel::service_definition::make<KeychainServiceImpl_Fixed, KeychainService>(
        [secret = std::move(secret)]() mutable {
            krel::shared_ptr<krel::service_base> made(krel::make_shared<KeychainServiceImpl_Fixed>(secret.view()));
            krel::hidden::bytes::wipe(secret.data(), static_cast<std::size_t>(secret.size()));
            return made;
        }));
}

void KeychainServiceImpl_Fixed::getKey(krel::array<unsigned char>& key, KeyUseCase useCase) {
    ++_requests;
    deriveKey(_masterSecret.view(), useCase, key);
}

} // namespace Rurezizer::Keychain
