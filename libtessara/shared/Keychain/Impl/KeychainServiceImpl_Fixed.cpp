#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"

#include "krel_crypto_bytes.h"
#include "krel_random_fortuna.h"
#include "shared/Keychain/KeyStoreFile.h"

namespace Rurezizer::Keychain {

namespace {

std::string nameOf(const UseCase& useCase) {
    const krel::string name = useCase.keyName();
    return std::string(name.data(), static_cast<std::size_t>(name.size()));
}

} // namespace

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

krel::optional<Key> KeychainServiceImpl_Fixed::findKey(const UseCase& useCase) {
    ++_requests;
    if (useCase.isLegacy())
        return deriveLegacyKey(_masterSecret.view(), useCase);
    const auto found = _generated.find(nameOf(useCase));
    if (found == _generated.end())
        return {};
    return found->second;
}

Key KeychainServiceImpl_Fixed::getKey(const UseCase& useCase) {
    if (krel::optional<Key> key = findKey(useCase); key.has_value())
        return std::move(key.value());
    Key made;
    made.resize(32);
    krel::random::secure_bytes(made.data(), static_cast<std::size_t>(made.size()));
    _generated[nameOf(useCase)] = made;
    return made;
}

bool KeychainServiceImpl_Fixed::removeKey(const UseCase& useCase) {
    if (useCase.isLegacy())
        return false;
    _generated.erase(nameOf(useCase));
    return true;
}

void KeychainServiceImpl_Fixed::exportKeyStore(krel::array<unsigned char>& out) {
    KeyStoreFile::wipe(out);
}

bool KeychainServiceImpl_Fixed::importKeyStore(krel::array_const_ref<unsigned char> data, bool) {
    return KeyStoreFile::isValidPayload(data);
}

void KeychainServiceImpl_Fixed::dropAllKeys() {
    _generated.clear();
}

} // namespace Rurezizer::Keychain
