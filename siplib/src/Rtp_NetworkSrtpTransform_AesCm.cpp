// AES counter mode with HMAC-SHA1 (RFC 3711 sections 4.1.1 and 4.2, RFC 6188).
#include "Rtp_NetworkSrtpTransform.h"

#include <algorithm>
#include <cstring>

#include "krel_constant_time.h"
#include "krel_crypto_bytes.h"

namespace Rtp::Private {

namespace {

namespace bytes = krel::hidden::bytes;

using Self = NetworkSrtp::Transform_AesCm_HmacSha1;

// The SRTCP tag this side writes and first expects: 80 bits, also with the "_32" profiles.
constexpr std::int32_t rtcpTagLength = 10;

// (salt * 2^16) XOR (SSRC * 2^64) XOR (index * 2^16), RFC 3711 section 4.1.1.
void initialCounter(unsigned char counter[16], const unsigned char salt[14], std::uint32_t ssrc, std::uint64_t index) {
    std::memcpy(counter, salt, 14);
    counter[14] = counter[15] = 0;
    for (int i = 0; i < 4; ++i)
        counter[7 - i] ^= static_cast<unsigned char>(ssrc >> (8 * i));
    for (int i = 0; i < 8; ++i)
        counter[13 - i] ^= static_cast<unsigned char>(index >> (8 * i));
}

bool equalBytes(const unsigned char* a, const unsigned char* b, std::int32_t n) {
    return krel::constant_time_equal(krel::array_const_ref<unsigned char>(a, n),
                                     krel::array_const_ref<unsigned char>(b, n));
}

} // namespace

SrtpCounterCipher::SrtpCounterCipher(const unsigned char* key, std::size_t keySize) {
    if (krel::aes_x86_aes_ni::is_supported())
        _aes.emplace<1>(key, keySize);
    else
        _aes.emplace<2>(key, keySize);
}

void SrtpCounterCipher::xorKeystream(unsigned char counter[16], unsigned char* data, std::size_t size) const {
    const std::size_t whole = size / 16;
    const std::size_t rest = size % 16;
    const auto run = [&](const auto& aes) {
        if (whole != 0)
            aes.ctr128_xor(counter, data, data, whole);
        if (rest != 0) {
            unsigned char block[16];
            aes.encrypt_block(block, counter);
            bytes::xor_bytes(data + 16 * whole, block, rest);
            bytes::wipe_object(block);
        }
    };
    if (_aes.index() == 1)
        run(std::get<1>(_aes));
    else if (_aes.index() == 2)
        run(std::get<2>(_aes));
}

SrtpAesCmSessionKeys::SrtpAesCmSessionKeys(SrtpAesCmSessionKeys&& other) noexcept { *this = std::move(other); }

SrtpAesCmSessionKeys& SrtpAesCmSessionKeys::operator=(SrtpAesCmSessionKeys&& other) noexcept {
    if (this != &other) {
        period = other.period;
        encryptionKeyLength = other.encryptionKeyLength;
        std::memcpy(encryptionKey, other.encryptionKey, sizeof encryptionKey);
        std::memcpy(authenticationKey, other.authenticationKey, sizeof authenticationKey);
        std::memcpy(salt, other.salt, sizeof salt);
        hmac = std::move(other.hmac);
        cipher = std::move(other.cipher);
        other.cipher = SrtpCounterCipher();
        bytes::wipe_object(other.encryptionKey);
        bytes::wipe_object(other.authenticationKey);
        bytes::wipe_object(other.salt);
    }
    return *this;
}

SrtpAesCmSessionKeys::~SrtpAesCmSessionKeys() {
    bytes::wipe_object(encryptionKey);
    bytes::wipe_object(authenticationKey);
    bytes::wipe_object(salt);
}

Self::Transform_AesCm_HmacSha1(KeyMaterial&& rtpKeys, krel::optional<KeyMaterial>&& rtcpKeys,
                               krel::array_const_ref<char> ownerLabel)
    : TransformDriver(std::move(rtpKeys), std::move(rtcpKeys), false, ownerLabel, "AES_CM_HMAC_SHA1") {
    if (_parameters.authentication != krel::srtp::authentication_kind::hmac_sha1_80 &&
        _parameters.authentication != krel::srtp::authentication_kind::hmac_sha1_32)
        krel::throw_general_exception("not an AES-CM profile", KREL_LOCATION);
    deriveAll();
}

Self::~Transform_AesCm_HmacSha1() = default;

void Self::completeKeys(SessionKeys& keys, const Derivation& derivation) {
    derivation(Derivation::authentication, keys.authenticationKey, sizeof keys.authenticationKey);
    keys.hmac = std::make_unique<Hmac>(keys.authenticationKey, sizeof keys.authenticationKey);
    keys.cipher = CounterCipher(keys.encryptionKey, static_cast<std::size_t>(keys.encryptionKeyLength));
}

void Self::protectRtp(krel::array<unsigned char>& packet, const PacketIndex& index, std::uint32_t ssrc,
                      std::int32_t payloadLength) {
    SessionKeys& keys = sendingKeys(RtpSend, index.index);
    payloadLength = std::clamp<std::int32_t>(payloadLength, 0, packet.size());
    const std::int32_t size = packet.size();
    const std::int32_t mkiLength = _rtpKeys.mki.size();
    packet.resize(size + mkiLength + _tagLength);
    unsigned char* p = packet.data();
    unsigned char counter[16];
    initialCounter(counter, keys.salt, ssrc, index.index);
    keys.cipher.xorKeystream(counter, p + size - payloadLength, static_cast<std::size_t>(payloadLength));
    bytes::wipe_object(counter);
    writeMki(_rtpKeys, p + size);
    unsigned char roc[4], mac[20];
    bytes::store_be32(roc, static_cast<std::uint32_t>(index.rolloverCounter));
    keys.hmac->update(p, static_cast<std::size_t>(size)).update(roc, 4);
    keys.hmac->finish(mac);
    std::memcpy(p + size + mkiLength, mac, static_cast<std::size_t>(_tagLength));
    bytes::wipe_object(mac);
}

NetworkSrtp::Result Self::unprotectRtp(krel::array<unsigned char>& payload, const PacketIndex& index,
                                       std::uint32_t ssrc, krel::array_const_ref<unsigned char> datagram) {
    const std::int32_t mkiLength = _rtpKeys.mki.size();
    // An empty encrypted portion is a valid packet (RFC 3711 section 3.1): header, MKI and tag.
    if (payload.size() < mkiLength + _tagLength || datagram.size() < payload.size())
        return Result::NotSrtpPacket;
    const unsigned char* d = datagram.data();
    const std::int32_t authenticated = datagram.size() - mkiLength - _tagLength;
    // The MKI names the master key (RFC 3711 section 3.1); a packet under another one cannot be ours.
    if (!mkiMatches(_rtpKeys, d + authenticated))
        return Result::AuthenticationFailure;

    Receiving receiving = receivingKeys(RtpReceive, index.index);
    SessionKeys& keys = receiving.keys();

    unsigned char roc[4], mac[20];
    bytes::store_be32(roc, static_cast<std::uint32_t>(index.rolloverCounter));
    keys.hmac->update(d, static_cast<std::size_t>(authenticated)).update(roc, 4);
    keys.hmac->finish(mac);
    const bool ok = equalBytes(mac, d + datagram.size() - _tagLength, _tagLength);
    bytes::wipe_object(mac);
    if (!ok)
        return Result::AuthenticationFailure;

    payload.resize(payload.size() - mkiLength - _tagLength);
    unsigned char counter[16];
    initialCounter(counter, keys.salt, ssrc, index.index);
    keys.cipher.xorKeystream(counter, payload.data(), static_cast<std::size_t>(payload.size()));
    bytes::wipe_object(counter);
    receiving.keep();
    return Result::Decrypted;
}

void Self::protectRtcp(krel::array<unsigned char>& packet, std::uint32_t srtcpIndex, std::uint32_t ssrc) {
    const KeyMaterial& material = *_rtcpKeysInUse;
    srtcpIndex &= 0x7FFFFFFF;
    SessionKeys& keys = sendingKeys(RtcpSend, srtcpIndex);
    const std::int32_t size = packet.size();
    const std::int32_t mkiLength = material.mki.size();
    packet.resize(size + 4 + mkiLength + rtcpTagLength);
    unsigned char* p = packet.data();
    if (size > 8) {
        unsigned char counter[16];
        initialCounter(counter, keys.salt, ssrc, srtcpIndex);
        keys.cipher.xorKeystream(counter, p + 8, static_cast<std::size_t>(size - 8));
        bytes::wipe_object(counter);
    }
    // Every packet this side sends is encrypted: the E flag is always set.
    bytes::store_be32(p + size, 0x80000000u | srtcpIndex);
    writeMki(material, p + size + 4);
    unsigned char mac[20];
    keys.hmac->update(p, static_cast<std::size_t>(size + 4));
    keys.hmac->finish(mac);
    std::memcpy(p + size + 4 + mkiLength, mac, rtcpTagLength);
    bytes::wipe_object(mac);
}

NetworkSrtp::Result Self::unprotectRtcp(std::uint32_t& srtcpIndex, krel::array<unsigned char>& packet,
                                        std::uint32_t ssrc, const ReplayWindow& window) {
    const Result first = checkRtcp(rtcpTagLength, srtcpIndex, packet, ssrc, window);
    // A peer may follow the profile's 32-bit tag for SRTCP too; accept that as a second reading.
    if (_tagLength == 4 && (first == Result::NotSrtpPacket || first == Result::AuthenticationFailure))
        return checkRtcp(4, srtcpIndex, packet, ssrc, window);
    return first;
}

NetworkSrtp::Result Self::checkRtcp(std::int32_t tagLength, std::uint32_t& srtcpIndex,
                                    krel::array<unsigned char>& packet, std::uint32_t ssrc,
                                    const ReplayWindow& window) {
    const KeyMaterial& material = *_rtcpKeysInUse;
    const std::int32_t mkiLength = material.mki.size();
    const std::int32_t n = packet.size() - mkiLength - tagLength;
    // A receiver report without report blocks is the 8-byte header alone, with nothing to decrypt.
    if (n - 4 < 8)
        return Result::NotSrtpPacket;
    const unsigned char* p = packet.data();
    const std::uint32_t word = bytes::load_be32(p + n - 4);
    srtcpIndex = word & 0x7FFFFFFF;
    if (!mkiMatches(material, p + n))
        return Result::AuthenticationFailure;

    Receiving receiving = receivingKeys(RtcpReceive, srtcpIndex);
    SessionKeys& keys = receiving.keys();

    unsigned char mac[20];
    keys.hmac->update(p, static_cast<std::size_t>(n));
    keys.hmac->finish(mac);
    const bool ok = equalBytes(mac, p + packet.size() - tagLength, tagLength);
    bytes::wipe_object(mac);
    if (!ok)
        return Result::AuthenticationFailure;
    if (window.isReplay(srtcpIndex))
        return Result::Replay;

    packet.resize(n - 4);
    if ((word & 0x80000000u) != 0) {
        unsigned char counter[16];
        initialCounter(counter, keys.salt, ssrc, srtcpIndex);
        keys.cipher.xorKeystream(counter, packet.data() + 8, static_cast<std::size_t>(packet.size() - 8));
        bytes::wipe_object(counter);
    }
    receiving.keep();
    return Result::Decrypted;
}

} // namespace Rtp::Private
