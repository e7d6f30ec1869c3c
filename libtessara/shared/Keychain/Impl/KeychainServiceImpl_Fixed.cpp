/*
 * Answers key requests from a master secret and an in-memory map, without any file. getKey asks
 * findKey first and, on a miss, derives 32 bytes from the secret and the key's name and remembers
 * them in the map, which findKey, removeKey and dropAllKeys share. Removing a key therefore only
 * makes findKey miss it: the next getKey derives the same bytes again.
 */
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"

#include "krel_crypto_bytes.h"
#include "krel_protocol_tls_prf.h"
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
            // The service copies the secret while it is constructed, so the captured copy can be
            // wiped straight after; the lambda is mutable for that reason.
            krel::shared_ptr<krel::service_base> made(krel::make_shared<KeychainServiceImpl_Fixed>(secret.view()));
            krel::hidden::bytes::wipe(secret.data(), static_cast<std::size_t>(secret.size()));
            return made;
        }));
}

krel::optional<Key> KeychainServiceImpl_Fixed::findKey(const UseCase& useCase) {
    // Counts every lookup, a miss included; getKey is counted once, through its call here.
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
    // Made from the secret and the key's name rather than drawn: a test that restarts its services
    // with a new fixed store of the same secret finds the keys its stores were written under.
    const std::string name = "fixed key store: " + nameOf(useCase);
    // The length 19 leaves out the label's terminator. The label and the "fixed key store: "
    // prefix both enter the derivation, so changing either changes every key made here.
    auto prk = krel::protocol::tls::hkdf_extract(
        krel::hash::algorithm::sha256,
        krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("Rurezizer key store"), 19),
        _masterSecret.view());
    Key made;
    made.resize(32);
    const krel::array_const_ref<unsigned char> parts[] = {krel::array_const_ref<unsigned char>(
        reinterpret_cast<const unsigned char*>(name.data()), static_cast<std::int32_t>(name.size()))};
    krel::protocol::tls::hkdf_expand(krel::hash::algorithm::sha256, krel::array_ref<unsigned char>(made.data(), made.size()),
                                     prk.view(), krel::array_const_ref<krel::array_const_ref<unsigned char>>(parts, 1));
    krel::hidden::bytes::wipe(prk.data(), static_cast<std::size_t>(prk.size()));
    // Until this entry exists findKey reports the key as absent, although it could be derived.
    _generated[nameOf(useCase)] = made;
    return made;
}

bool KeychainServiceImpl_Fixed::removeKey(const UseCase& useCase) {
    if (useCase.isLegacy())
        return false;
    // A name that was never generated also gives true, in line with the stores' removeEntry.
    _generated.erase(nameOf(useCase));
    return true;
}

void KeychainServiceImpl_Fixed::exportKeyStore(krel::array<unsigned char>& out) {
    KeyStoreFile::wipe(out);
}

bool KeychainServiceImpl_Fixed::importKeyStore(krel::array_const_ref<unsigned char> data, bool) {
    // Checks the form only and leaves the map alone, whatever the flag. The empty payload that
    // exportKeyStore produces passes.
    return KeyStoreFile::isValidPayload(data);
}

void KeychainServiceImpl_Fixed::dropAllKeys() {
    _generated.clear();
}

} // namespace Rurezizer::Keychain
