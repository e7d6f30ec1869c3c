/*
 * Derives a fixed-length key for a use case from a master secret with HKDF over SHA-256. deriveKey
 * extracts an intermediate key from the secret and a constant label, then expands it with the use
 * case's info text to the size keyLength gives. The info text alone separates the use cases, so a
 * new one needs its own text in infoOf as well as a length.
 */
#include "shared/Keychain/KeychainService.h"

#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_protocol_tls_prf.h"

#include <cstring>

namespace Rurezizer::Keychain {

namespace {

krel::array_const_ref<unsigned char> bytesOf(const char* text) {
    return krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text),
                                                static_cast<std::int32_t>(std::strlen(text)));
}

// The info texts are part of every stored key: changing one makes its store unreadable.
const char* infoOf(KeyUseCase useCase) {
    switch (useCase) {
    case KeyUseCase::Settings: return "settings.sxml AES-128 key";
    case KeyUseCase::Certificate: return "ssl.exceptions AES-128 key";
    }
    krel::throw_general_exception("Unknown key use case", KREL_LOCATION);
}

} // namespace

std::int32_t keyLength(KeyUseCase useCase) {
    switch (useCase) {
    case KeyUseCase::Settings: return 16;
    case KeyUseCase::Certificate: return 16;
    }
    krel::throw_general_exception("Unknown key use case", KREL_LOCATION);
}

void deriveKey(krel::array_const_ref<unsigned char> masterSecret, KeyUseCase useCase, krel::array<unsigned char>& key) {
    // An empty secret, like an unknown use case in infoOf, throws before the caller's key is
    // touched.
    if (masterSecret.empty())
        krel::throw_optional_is_null(KREL_LOCATION);
    const char* info = infoOf(useCase);
    auto prk = krel::protocol::tls::hkdf_extract(krel::hash::algorithm::sha256, bytesOf("Rurezizer key store"),
                                                 masterSecret);
    krel::hidden::bytes::wipe(key.data(), static_cast<std::size_t>(key.size()));
    key.clear();
    key.resize(keyLength(useCase));
    const krel::array_const_ref<unsigned char> parts[] = {bytesOf(info)};
    krel::protocol::tls::hkdf_expand(krel::hash::algorithm::sha256, krel::array_ref<unsigned char>(key.data(), key.size()),
                                     prk.view(), krel::array_const_ref<krel::array_const_ref<unsigned char>>(parts, 1));
    // The intermediate key would yield the keys of every use case under this secret, so it is
    // wiped.
    krel::hidden::bytes::wipe(prk.data(), static_cast<std::size_t>(prk.size()));
}

} // namespace Rurezizer::Keychain
