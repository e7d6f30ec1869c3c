// The key store by use case: every encrypted store of the SDK asks here for a key of its own. Keys of
// the newer use cases are 32 random bytes made on first request and kept as entries of the local key
// stores (KeyStoreService.h); the four legacy use cases get a 16-byte key derived on every request and
// never kept. The default store can be exported (backup), imported (restore) and dropped (reset).
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array.h"
#include "krel_exception.h"
#include "krel_optional.h"
#include "shared/Keychain/UseCase.h"

#include <cstdint>

namespace Rurezizer::Keychain {

// Key bytes; wiped before their storage is released.
class Key {
public:
    Key() = default;
    explicit Key(krel::array_const_ref<unsigned char> bytes) : _bytes(bytes) {}
    Key(const Key& other) : _bytes(other._bytes) {}
    Key(Key&& other) noexcept : _bytes(std::move(other._bytes)) {}
    Key& operator=(const Key& other);
    Key& operator=(Key&& other) noexcept;
    ~Key();

    const unsigned char* data() const noexcept { return _bytes.data(); }
    unsigned char* data() noexcept { return _bytes.data(); }
    std::int32_t size() const noexcept { return _bytes.size(); }
    bool empty() const noexcept { return _bytes.empty(); }
    krel::array_const_ref<unsigned char> view() const noexcept { return _bytes.view(); }
    // Sets the length (new bytes are zero).
    void resize(std::int32_t n);

    friend bool operator==(const Key& a, const Key& b) noexcept { return a.view() == b.view(); }

private:
    void wipe() noexcept;
    krel::array<unsigned char> _bytes;
};

class KeyGenerationException : public krel::make_exception_type<krel::runtime_exception> {
public:
    using krel::make_exception_type<krel::runtime_exception>::make_exception_type;
};

class KeyRetrievalException : public krel::make_exception_type<krel::runtime_exception> {
public:
    using krel::make_exception_type<krel::runtime_exception>::make_exception_type;
};

class KeychainService {
public:
    virtual ~KeychainService() = default;

    // The key when it exists; never makes one. Legacy keys always exist.
    virtual krel::optional<Key> findKey(const UseCase& useCase) = 0;
    // The key, made and kept when it does not exist yet. Raises KeyGenerationException when a new key
    // cannot be kept, KeyRetrievalException when the store cannot be read, and
    // krel::optional_is_null_exception when no key can be had at all (the user's master secret is
    // unreachable).
    virtual Key getKey(const UseCase& useCase) = 0;
    // False at once for a legacy use case; otherwise removes the kept key and answers whether its
    // store was rewritten (also when it held no such key).
    virtual bool removeKey(const UseCase& useCase) = 0;
    // Replaces `out` with the plain payload of the default store; empty when it cannot be read.
    virtual void exportKeyStore(krel::array<unsigned char>& out) = 0;
    // Hands the bytes to the default store's import (KeyStoreService::importData).
    virtual bool importKeyStore(krel::array_const_ref<unsigned char> data, bool validateOnly) = 0;
    // Deletes the default and the no-backup store; legacy keys stay as they are.
    virtual void dropAllKeys() = 0;

protected:
    KeychainService() = default;
    KeychainService(const KeychainService&) = default;
    KeychainService& operator=(const KeychainService&) = default;
};

// The 16-byte legacy key of a use case derived from the user's master secret: HKDF-SHA256 (RFC 5869)
// with a salt naming the key store and an info text naming the key's base. Settings,
// SettingsHardcoded and History share one base, Certificate has its own. Raises
// krel::optional_is_null_exception for an empty master secret and KeyRetrievalException for a use
// case that is not legacy.
Key deriveLegacyKey(krel::array_const_ref<unsigned char> masterSecret, const UseCase& useCase);

} // namespace Rurezizer::Keychain
