// The key store: keys for the encrypted stores of the SDK, each built at run time from the user's master
// secret for one use case, so that no key is ever stored.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array.h"

#include <cstdint>

namespace Rurezizer::Keychain {

enum class KeyUseCase : std::int32_t {
    // The AES-128 key of the settings file (settings.sxml): 16 bytes.
    Settings = 0,
    // The AES-128 key of the certificate exceptions file (ssl.exceptions): 16 bytes.
    Certificate = 8,
};

class KeychainService {
public:
    virtual ~KeychainService() = default;

    // Fills `key` with the key of the use case (replacing what it held). Raises
    // krel::optional_is_null_exception when no key can be produced (the store is locked, unreachable
    // or was dismissed, its record is unreadable); a new master secret is never made in that case.
    virtual void getKey(krel::array<unsigned char>& key, KeyUseCase useCase) = 0;

protected:
    KeychainService() = default;
    KeychainService(const KeychainService&) = default;
    KeychainService& operator=(const KeychainService&) = default;
};

// The key length of a use case.
std::int32_t keyLength(KeyUseCase useCase);

// The key of the use case derived from the master secret: HKDF-SHA256 (RFC 5869) with a salt naming
// the key store and an info text naming the use case, so that keys of different use cases are
// unrelated. Raises krel::optional_is_null_exception for an empty master secret.
void deriveKey(krel::array_const_ref<unsigned char> masterSecret, KeyUseCase useCase, krel::array<unsigned char>& key);

} // namespace Rurezizer::Keychain
