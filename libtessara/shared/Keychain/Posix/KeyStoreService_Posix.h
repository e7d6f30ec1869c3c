// The local key store on Linux with the one operation the platform adds: keys bound to this machine,
// this application and this user, derived anew on every call and never stored.
//
// Thread: any.
#pragma once

#include "krel_array.h"
#include "shared/Keychain/KeyStoreService.h"

namespace Rurezizer::Keychain {

// Labels of the derived keys. Each is part of every key derived with it and never changes.
inline constexpr const char masterKeyLabel[] = "masterKey";          // the key-store file key (128 bytes)
inline constexpr const char tlsExceptionsLabel[] = "tls-exceptions"; // the Certificate key (16 bytes)

template <class Tag> class KeyStoreService_Posix : public virtual KeyStoreService<Tag> {
public:
    // Fills the whole buffer with the key of the label and returns it; the buffer's length is part of
    // the derivation. Raises krel::optional_is_null_exception when the user's master secret cannot be
    // had, krel::runtime_exception when the machine or application identifier is unusable.
    virtual krel::array_ref<unsigned char> deriveKey(krel::array_ref<unsigned char> buffer,
                                                     krel::array_const_ref<char> label) = 0;

protected:
    KeyStoreService_Posix() = default;
};

namespace posix {

// The derivation: for a buffer of n bytes, byte i of the secret's first part is the application
// identifier's byte i mod L XOR the machine identifier's byte i mod 16 (its first 32 hexadecimal
// digits read as 16 bytes); the user's master secret follows. The key is the first n bytes of the
// TLS 1.2 PRF (RFC 5246 section 5, P_SHA256) of that secret, the label and an empty seed. The machine
// and application bind the key to one installation; the master secret is what keeps it secret, since
// both identifiers are public. Raises krel::runtime_exception for an empty application identifier or a
// machine identifier shorter than 32 characters, krel::optional_is_null_exception for an empty master
// secret.
void deriveMachineBoundKey(krel::array_ref<unsigned char> buffer, krel::array_const_ref<char> label,
                           krel::string_ref machineId, krel::string_ref applicationId,
                           krel::array_const_ref<unsigned char> masterSecret);

} // namespace posix

} // namespace Rurezizer::Keychain
