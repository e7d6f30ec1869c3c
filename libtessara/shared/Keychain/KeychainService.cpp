#include "shared/Keychain/KeychainService.h"

#include "krel_crypto_bytes.h"
#include "krel_formatter.h"
#include "krel_protocol_tls_prf.h"

#include <algorithm>
#include <cstring>

namespace Rurezizer::Keychain {

namespace {

krel::array_const_ref<unsigned char> bytesOf(const char* text) {
    return krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text),
                                                static_cast<std::int32_t>(std::strlen(text)));
}

// The info texts are part of every key derived from them: changing one makes its stores unreadable.
// The first is the text the settings file has always been encrypted under.
constexpr const char* baseA = "settings.sxml AES-128 key";
constexpr const char* baseB = "TLS exceptions AES-128 key";

} // namespace

Key& Key::operator=(const Key& other) {
    if (this != &other) {
        wipe();
        _bytes = other._bytes;
    }
    return *this;
}

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        wipe();
        _bytes = std::move(other._bytes);
    }
    return *this;
}

Key::~Key() {
    wipe();
}

void Key::resize(std::int32_t n) {
    // A growing buffer would leave a copy of the bytes behind in the old storage.
    krel::array<unsigned char> grown;
    grown.resize(n);
    std::memcpy(grown.data(), _bytes.data(), static_cast<std::size_t>(std::min(n, _bytes.size())));
    wipe();
    _bytes = std::move(grown);
}

void Key::wipe() noexcept {
    krel::hidden::bytes::wipe(_bytes.data(), static_cast<std::size_t>(_bytes.size()));
    _bytes.clear();
}

Key deriveLegacyKey(krel::array_const_ref<unsigned char> masterSecret, const UseCase& useCase) {
    const char* info = nullptr;
    switch (useCase.kind()) {
    case UseCase::Kind::Settings:
    case UseCase::Kind::SettingsHardcoded:
    case UseCase::Kind::History: info = baseA; break;
    case UseCase::Kind::Certificate: info = baseB; break;
    default:
        throw KeyRetrievalException(
            krel::string::format("Use case %{} required not valid for legacy key", useCase.textForm()));
    }
    if (masterSecret.empty())
        krel::throw_optional_is_null(KREL_LOCATION);
    auto prk = krel::protocol::tls::hkdf_extract(krel::hash::algorithm::sha256, bytesOf("Rurezizer key store"),
                                                 masterSecret);
    Key key;
    key.resize(16);
    const krel::array_const_ref<unsigned char> parts[] = {bytesOf(info)};
    krel::protocol::tls::hkdf_expand(krel::hash::algorithm::sha256, krel::array_ref<unsigned char>(key.data(), key.size()),
                                     prk.view(), krel::array_const_ref<krel::array_const_ref<unsigned char>>(parts, 1));
    krel::hidden::bytes::wipe(prk.data(), static_cast<std::size_t>(prk.size()));
    return key;
}

} // namespace Rurezizer::Keychain
