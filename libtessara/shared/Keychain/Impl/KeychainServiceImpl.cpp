/*
 * Routes each key request by use case to one of two weakly held stores or to a derivation. findKey
 * and getKey both go through retrieveKey, which sends legacy use cases to legacyKey and the rest
 * to fromStore, where a missing key is drawn at random and saved unless only existing keys are
 * wanted. The constructor or acquire_dependencies must set the stores and the salt service before
 * use; one that has gone raises an exception instead of passing for a missing key.
 */
#include "shared/Keychain/Impl/KeychainServiceImpl.h"

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_random_fortuna.h"

#include <cstring>

namespace Rurezizer::Keychain {

namespace {

constexpr const char sharedBaseA[] = "Rurezizer-Base-A";
constexpr const char sharedBaseB[] = "Rurezizer-Base-B";
// Sixteen characters and the terminator: foldedLegacyKey copies 16 bytes from either base, so a
// shorter text would be read past its end.
static_assert(sizeof sharedBaseA == 17 && sizeof sharedBaseB == 17);

// The reference does not keep the object alive. Callers pass lock() straight in, so the temporary
// owner lasts to the end of the full expression; a reference kept longer would lose that owner.
template <class T> T& locked(const krel::shared_ptr<T>& p) {
    if (!p)
        krel::throw_optional_is_null(KREL_LOCATION);
    return *p;
}

} // namespace

KeychainServiceImpl::KeychainServiceImpl() = default;

KeychainServiceImpl::KeychainServiceImpl(krel::weak_ptr<KeyStoreService<Default>> defaultStore,
                                         krel::weak_ptr<KeyStoreService<NoBackup>> noBackupStore,
                                         krel::weak_ptr<KeySaltService> salt)
    : _default(std::move(defaultStore)), _noBackup(std::move(noBackupStore)), _salt(std::move(salt)) {}

KeychainServiceImpl::~KeychainServiceImpl() = default;

void KeychainServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _default = resolver->resolve<KeyStoreService<Default>>();
    _noBackup = resolver->resolve<KeyStoreService<NoBackup>>();
    _salt = resolver->resolve<KeySaltService>();
}

krel::optional<Key> KeychainServiceImpl::findKey(const UseCase& useCase) {
    return retrieveKey(useCase, true);
}

Key KeychainServiceImpl::getKey(const UseCase& useCase) {
    krel::optional<Key> key = retrieveKey(useCase, false);
    if (!key.has_value())
        krel::throw_optional_is_null(KREL_LOCATION);
    return std::move(key.value());
}

bool KeychainServiceImpl::removeKey(const UseCase& useCase) {
    // This class never stores a legacy key, so there is no entry to remove. For the others true
    // also covers a name that had no entry.
    if (useCase.isLegacy())
        return false;
    const krel::string name = useCase.keyName();
    if (useCase.kind() == UseCase::Kind::Provisioning)
        return locked(_noBackup.lock()).removeEntry(name.view()) == WriteResult::Ok;
    return locked(_default.lock()).removeEntry(name.view()) == WriteResult::Ok;
}

void KeychainServiceImpl::exportKeyStore(krel::array<unsigned char>& out) {
    locked(_default.lock()).exportData(out);
}

bool KeychainServiceImpl::importKeyStore(krel::array_const_ref<unsigned char> data, bool validateOnly) {
    return locked(_default.lock()).importData(data, validateOnly);
}

void KeychainServiceImpl::dropAllKeys() {
    locked(_default.lock()).dropAll();
    locked(_noBackup.lock()).dropAll();
}

krel::optional<Key> KeychainServiceImpl::retrieveKey(const UseCase& useCase, bool onlyExisting) {
    if (useCase.isLegacy())
        return legacyKey(useCase);
    if (useCase.kind() == UseCase::Kind::Provisioning)
        return fromStore(locked(_noBackup.lock()), useCase, onlyExisting);
    return fromStore(locked(_default.lock()), useCase, onlyExisting);
}

template <class Tag>
krel::optional<Key> KeychainServiceImpl::fromStore(KeyStoreService<Tag>& store, const UseCase& useCase,
                                                   bool onlyExisting) {
    const krel::string name = useCase.keyName();
    const krel::string group = useCase.baseName();
    FindResult found = store.findEntry(name.view());
    if (found.kind == FindResult::Kind::Found)
        return std::move(found.value);
    if (found.kind == FindResult::Kind::EmptyName)
        throw KeyRetrievalException("Malformed key name");
    // Only NotFound may go on to generation: an unreadable file may still hold the key, and a new
    // one must not take its place.
    if (found.kind != FindResult::Kind::NotFound)
        throw KeyRetrievalException(krel::string::format(
            "The key %{} cannot be read: %{}", name.view(),
            found.reason.empty() ? krel::string_ref("the key store cannot be loaded") : found.reason.view()));
    if (onlyExisting)
        return {};
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Rurezizer::Keychain::KeychainServiceImpl::retrieveKey\nGenerating new key");
        s.add_field("keyName", name.view());
    }
    Key key;
    key.resize(32);
    krel::random::secure_bytes(key.data(), static_cast<std::size_t>(key.size()));
    // The key is returned only once the store has taken it; otherwise data could be encrypted
    // under a key that no later run can find.
    switch (store.setEntry(name.view(), key.view(), krel::optional<krel::string>(group))) {
    case WriteResult::Ok: return key;
    case WriteResult::EmptyName: throw KeyGenerationException("Malformed key name");
    default: throw KeyGenerationException(krel::string::format("Unexpected error for %{}", name.view()));
    }
}

Key KeychainServiceImpl::foldedLegacyKey(const UseCase& useCase, krel::string_ref salt) {
    const char* base = nullptr;
    switch (useCase.kind()) {
    // These three kinds share a base, so one salt gives them the same key.
    case UseCase::Kind::Settings:
    case UseCase::Kind::SettingsHardcoded:
    case UseCase::Kind::History: base = sharedBaseA; break;
    case UseCase::Kind::Certificate: base = sharedBaseB; break;
    default:
        throw KeyRetrievalException(
            krel::string::format("Use case %{} required not valid for legacy key", useCase.textForm()));
    }
    Key key(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(base), 16));
    // Each salt byte is applied to all 16 key bytes in turn. For the first base byte 'R' (0x52)
    // and the salt "ab", 0x52 ^ 0x61 gives 0x33, then 0x33 ^ 0x62 gives 0x51. Equal bytes would
    // XOR to 0 and are skipped, so no key byte becomes zero. An empty salt returns the base
    // unchanged.
    for (const char c : salt) {
        const auto s = static_cast<unsigned char>(c);
        for (std::int32_t i = 0; i < 16; ++i)
            if (key.data()[i] != s)
                key.data()[i] ^= s;
    }
    return key;
}

Key KeychainServiceImpl::legacyKey(const UseCase& useCase) {
    const krel::string salt = locked(_salt.lock()).getSalt();
    return foldedLegacyKey(useCase, salt.view());
}

} // namespace Rurezizer::Keychain
