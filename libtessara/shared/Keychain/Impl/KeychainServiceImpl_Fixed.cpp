#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"

namespace Rurezizer::Keychain {

KeychainServiceImpl_Fixed::KeychainServiceImpl_Fixed(krel::array_const_ref<unsigned char> masterSecret)
    : _masterSecret(masterSecret) {}

KeychainServiceImpl_Fixed::~KeychainServiceImpl_Fixed() = default;

void KeychainServiceImpl_Fixed::getKey(krel::array<unsigned char>& key, KeyUseCase useCase) {
    ++_requests;
    deriveKey(_masterSecret.view(), useCase, key);
}

} // namespace Rurezizer::Keychain
