#include "Rtp_NetworkSrtpTransform.h"

#include <cstring>

#include "krel_block_cipher_selector.h"
#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_integer_text.h"

namespace Rtp::Private {

namespace {

krel::srtp::crypto_suite suiteOf(std::int32_t profile) {
    return profile >= 1 && profile <= 8 ? static_cast<krel::srtp::crypto_suite>(profile)
                                        : krel::srtp::crypto_suite::none;
}

} // namespace

NetworkSrtp::Transform::Transform(KeyMaterial&& rtpKeys, krel::optional<KeyMaterial>&& rtcpKeys,
                                  krel::array_const_ref<char> ownerLabel, krel::array_const_ref<char> suiteName)
    : _profile(rtpKeys.profile),
      _parameters(krel::srtp::parameters_of(suiteOf(rtpKeys.profile))),
      _tagLength(krel::srtp::authentication_tag_length(_parameters.authentication)),
      _rtpKeys(std::move(rtpKeys)),
      _rtcpKeys(std::move(rtcpKeys)),
      _rtcpKeysInUse(_rtcpKeys.has_value() ? &*_rtcpKeys : &_rtpKeys) {
    if (_parameters.cipher == krel::srtp::cipher_kind::none)
        krel::throw_general_exception("SRTP profile outside 1 to 8", KREL_LOCATION);
    // Keys of the wrong length would be read past their end or silently cut: refuse them at once,
    // since every key exchange knows the profile's lengths.
    const auto check = [&](const KeyMaterial& keys) {
        const std::int32_t keyLength = _parameters.master_key_length;
        const std::int32_t saltLength = _parameters.master_salt_length;
        if (keys.localMasterKey.size() != keyLength || keys.remoteMasterKey.size() != keyLength ||
            keys.localMasterSalt.size() != saltLength || keys.remoteMasterSalt.size() != saltLength)
            krel::throw_general_exception("SRTP master key or salt of the wrong length", KREL_LOCATION);
        if (keys.mki.size() > 255)
            krel::throw_general_exception("SRTP MKI longer than 255 bytes", KREL_LOCATION);
    };
    check(_rtpKeys);
    if (_rtcpKeys.has_value()) {
        if (_rtcpKeys->profile != _profile)
            krel::throw_general_exception("SRTCP key material of another profile", KREL_LOCATION);
        check(*_rtcpKeys);
    }
    _label = ownerLabel;
    krel::append_instance_tag(_label, suiteName, reinterpret_cast<std::uintptr_t>(this));
}

NetworkSrtp::Transform::~Transform() = default;

std::uint64_t NetworkSrtp::Transform::keyPeriod(const KeyMaterial& keys, std::uint64_t index) noexcept {
    return keys.keyDerivationRate > 0 ? index / static_cast<std::uint64_t>(keys.keyDerivationRate) : 0;
}

void NetworkSrtp::Transform::deriveSessionKey(krel::array_const_ref<unsigned char> masterKey,
                                              krel::array_const_ref<unsigned char> masterSalt,
                                              bool ignoreRfc7714Errata4938, std::uint8_t label, std::uint64_t r,
                                              unsigned char* out, std::int32_t n) {
    // The counter block x * 2^16 of RFC 3711 section 4.3.3: the salt in bytes 0 to 13, the label
    // XORed into byte 7 and r (48 bits) into bytes 8 to 13.
    unsigned char block[16] = {};
    const std::int32_t saltLength = masterSalt.size();
    std::int32_t at = 14 - saltLength; // aligned at the end of the 112-bit salt
    if (saltLength == 12 && !ignoreRfc7714Errata4938)
        at = 0; // RFC 7714 errata 4938: the 96-bit salt is followed by two zero bytes
    if (saltLength > 14)
        krel::throw_general_exception("SRTP master salt longer than 14 bytes", KREL_LOCATION);
    std::memcpy(block + at, masterSalt.data(), static_cast<std::size_t>(saltLength));
    block[7] ^= label;
    for (int i = 0; i < 6; ++i)
        block[13 - i] ^= static_cast<unsigned char>(r >> (8 * i));
    krel::hidden::block_cipher_runtime_selector<krel::aes_x86_aes_ni, krel::aes_optimized2>::encryptor aes(
        masterKey.data(), static_cast<std::size_t>(masterKey.size()));
    unsigned char stream[16];
    for (std::int32_t done = 0; done < n; done += 16) {
        aes.encrypt_block(stream, block);
        std::memcpy(out + done, stream, static_cast<std::size_t>(std::min<std::int32_t>(16, n - done)));
        krel::hidden::bytes::increment_big_endian(block, 16);
    }
    krel::hidden::bytes::wipe_object(stream);
    krel::hidden::bytes::wipe_object(block);
}

} // namespace Rtp::Private
