// The AEAD packet formats of SRTP and SRTCP (RFC 7714 sections 8 to 10) and AES-GCM under them.
#include "Rtp_NetworkSrtpTransform.h"

#include <cstring>

#include "krel_block_cipher_mode_of_operation_aead_gcm.h"
#include "krel_crypto_bytes.h"

namespace Rtp::Private {

namespace {

namespace bytes = krel::hidden::bytes;

using Aead = NetworkSrtp::Transform_Aead;

// RFC 7714 sections 8.1 and 9.1: 00 00 || SSRC || 48-bit index, XORed with the session salt.
void makeIv(unsigned char iv[12], const unsigned char salt[12], std::uint32_t ssrc, std::uint64_t index) {
    iv[0] = iv[1] = 0;
    bytes::store_be32(iv + 2, ssrc);
    for (int i = 0; i < 6; ++i)
        iv[11 - i] = static_cast<unsigned char>(index >> (8 * i));
    bytes::xor_bytes(iv, salt, 12);
}

// The GCM context of one session key, on AES-NI when the processor has it.
class AesGcmContext final : public Aead::Context {
public:
    using Accelerated = krel::block_cipher_mode_of_operation::aead::gcm_optimized1<krel::aes_x86_aes_ni>;
    using Portable = krel::block_cipher_mode_of_operation::aead::gcm_optimized1<krel::aes_optimized2>;

    AesGcmContext(const unsigned char* key, std::size_t keySize) {
        if (krel::aes_x86_aes_ni::is_supported())
            gcm.emplace<1>(key, keySize);
        else
            gcm.emplace<2>(key, keySize);
    }

    std::variant<std::monostate, Accelerated, Portable> gcm;
};

} // namespace

SrtpAeadContext::~SrtpAeadContext() = default;

SrtpAeadSessionKeys::SrtpAeadSessionKeys(SrtpAeadSessionKeys&& other) noexcept { *this = std::move(other); }

SrtpAeadSessionKeys& SrtpAeadSessionKeys::operator=(SrtpAeadSessionKeys&& other) noexcept {
    if (this != &other) {
        period = other.period;
        encryptionKeyLength = other.encryptionKeyLength;
        std::memcpy(encryptionKey, other.encryptionKey, sizeof encryptionKey);
        std::memcpy(salt, other.salt, sizeof salt);
        context = std::move(other.context);
        bytes::wipe_object(other.encryptionKey);
        bytes::wipe_object(other.salt);
    }
    return *this;
}

SrtpAeadSessionKeys::~SrtpAeadSessionKeys() {
    bytes::wipe_object(encryptionKey);
    bytes::wipe_object(salt);
}

Aead::Transform_Aead(KeyMaterial&& rtpKeys, krel::optional<KeyMaterial>&& rtcpKeys, bool ignoreRfc7714Errata4938,
                     krel::array_const_ref<char> ownerLabel)
    : TransformDriver(std::move(rtpKeys), std::move(rtcpKeys), ignoreRfc7714Errata4938, ownerLabel, "AEAD_AES_GCM") {
    if (_parameters.authentication != krel::srtp::authentication_kind::gcm_128)
        krel::throw_general_exception("not an AEAD profile", KREL_LOCATION);
}

Aead::~Transform_Aead() = default;

void Aead::completeKeys(AeadSessionKeys& keys, const Derivation&) {
    keys.context = makeContext(keys.encryptionKey, static_cast<std::size_t>(keys.encryptionKeyLength));
}

void Aead::protectRtp(krel::array<unsigned char>& packet, const PacketIndex& index, std::uint32_t ssrc,
                      std::int32_t payloadLength) {
    AeadSessionKeys& keys = sendingKeys(RtpSend, index.index);
    payloadLength = std::clamp<std::int32_t>(payloadLength, 0, packet.size());
    const std::int32_t size = packet.size();
    const std::int32_t mkiLength = _rtpKeys.mki.size();
    packet.resize(size + aeadTagLength + mkiLength);
    unsigned char* p = packet.data();
    unsigned char iv[12];
    makeIv(iv, keys.salt, ssrc, index.index);
    const ByteRange header(p, size - payloadLength);
    aeadEncrypt(keys, iv, p + size - payloadLength, static_cast<std::size_t>(payloadLength), p + size, &header, 1);
    writeMki(_rtpKeys, p + size + aeadTagLength);
}

NetworkSrtp::Result Aead::unprotectRtp(krel::array<unsigned char>& payload, const PacketIndex& index,
                                       std::uint32_t ssrc, krel::array_const_ref<unsigned char> datagram) {
    const std::int32_t mkiLength = _rtpKeys.mki.size();
    const std::int32_t c = payload.size() - mkiLength - aeadTagLength;
    // An empty encrypted portion is a valid packet: the tag then covers the header alone.
    if (c < 0 || datagram.size() < payload.size())
        return Result::NotSrtpPacket;
    if (!mkiMatches(_rtpKeys, payload.data() + c + aeadTagLength))
        return Result::AuthenticationFailure;

    Receiving receiving = receivingKeys(RtpReceive, index.index);
    AeadSessionKeys& keys = receiving.keys();
    unsigned char iv[12];
    makeIv(iv, keys.salt, ssrc, index.index);
    const ByteRange header(datagram.data(), datagram.size() - payload.size());
    if (!aeadDecrypt(keys, iv, payload.data(), static_cast<std::size_t>(c), payload.data() + c, &header, 1))
        return Result::AuthenticationFailure;
    payload.resize(c);
    receiving.keep();
    return Result::Decrypted;
}

void Aead::protectRtcp(krel::array<unsigned char>& packet, std::uint32_t srtcpIndex, std::uint32_t ssrc) {
    const KeyMaterial& material = *_rtcpKeysInUse;
    srtcpIndex &= 0x7FFFFFFF;
    AeadSessionKeys& keys = sendingKeys(RtcpSend, srtcpIndex);
    const std::int32_t size = packet.size();
    const std::int32_t mkiLength = material.mki.size();
    packet.resize(size + aeadTagLength + 4 + mkiLength);
    unsigned char* p = packet.data();
    unsigned char* word = p + size + aeadTagLength;
    bytes::store_be32(word, 0x80000000u | srtcpIndex);
    unsigned char iv[12];
    makeIv(iv, keys.salt, ssrc, srtcpIndex);
    const std::int32_t headerLength = std::min<std::int32_t>(8, size);
    const ByteRange aad[2] = {ByteRange(p, headerLength), ByteRange(word, 4)};
    aeadEncrypt(keys, iv, p + headerLength, static_cast<std::size_t>(size - headerLength), p + size, aad, 2);
    writeMki(material, word + 4);
}

NetworkSrtp::Result Aead::unprotectRtcp(std::uint32_t& srtcpIndex, krel::array<unsigned char>& packet,
                                        std::uint32_t ssrc, const ReplayWindow& window) {
    const KeyMaterial& material = *_rtcpKeysInUse;
    const std::int32_t mkiLength = material.mki.size();
    const std::int32_t m = packet.size() - mkiLength;
    const std::int32_t b = m - aeadTagLength - 4;
    // A receiver report without report blocks is the 8-byte header alone, with nothing to decrypt.
    if (b < 8)
        return Result::NotSrtpPacket;
    unsigned char* p = packet.data();
    const std::uint32_t word = bytes::load_be32(p + m - 4);
    srtcpIndex = word & 0x7FFFFFFF;
    if (!mkiMatches(material, p + m))
        return Result::AuthenticationFailure;
    // The GCM decryptor writes the plaintext as it checks the tag; refusing a replay first (RFC 3711
    // section 3.3, step 5) keeps a refused packet's bytes as they came and costs no cryptography.
    if (window.isReplay(srtcpIndex))
        return Result::Replay;

    Receiving receiving = receivingKeys(RtcpReceive, srtcpIndex);
    AeadSessionKeys& keys = receiving.keys();
    unsigned char iv[12];
    makeIv(iv, keys.salt, ssrc, srtcpIndex);
    const bool encrypted = (word & 0x80000000u) != 0;
    // Unencrypted SRTCP (E clear) authenticates the whole RTCP part as additional data.
    const ByteRange aad[2] = {ByteRange(p, encrypted ? 8 : b), ByteRange(p + m - 4, 4)};
    unsigned char* data = p + 8;
    const std::size_t dataSize = encrypted ? static_cast<std::size_t>(b - 8) : 0;
    if (!aeadDecrypt(keys, iv, data, dataSize, p + b, aad, 2))
        return Result::AuthenticationFailure;
    packet.resize(b);
    receiving.keep();
    return Result::Decrypted;
}

NetworkSrtp::Transform_Aead_AesGcm::Transform_Aead_AesGcm(KeyMaterial&& rtpKeys,
                                                          krel::optional<KeyMaterial>&& rtcpKeys,
                                                          bool ignoreRfc7714Errata4938,
                                                          krel::array_const_ref<char> ownerLabel)
    : Transform_Aead(std::move(rtpKeys), std::move(rtcpKeys), ignoreRfc7714Errata4938, ownerLabel) {
    deriveAll();
}

NetworkSrtp::Transform_Aead_AesGcm::~Transform_Aead_AesGcm() = default;

std::unique_ptr<Aead::Context> NetworkSrtp::Transform_Aead_AesGcm::makeContext(const unsigned char* key,
                                                                              std::size_t keySize) {
    return std::make_unique<AesGcmContext>(key, keySize);
}

void NetworkSrtp::Transform_Aead_AesGcm::aeadEncrypt(AeadSessionKeys& keys, const unsigned char iv[12],
                                                     unsigned char* data, std::size_t size, unsigned char* tag,
                                                     const ByteRange* aad, std::size_t aadCount) {
    auto& context = static_cast<AesGcmContext&>(*keys.context);
    std::visit(
        [&](auto& gcm) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(gcm)>, std::monostate>) {
                // Cannot fail: the IV is 12 bytes and the tag 16.
                const bool sealed = gcm.encrypt(iv, 12, data, size, tag, aeadTagLength, aad, aadCount);
                (void)sealed;
            }
        },
        context.gcm);
}

bool NetworkSrtp::Transform_Aead_AesGcm::aeadDecrypt(AeadSessionKeys& keys, const unsigned char iv[12],
                                                     unsigned char* data, std::size_t size, const unsigned char* tag,
                                                     const ByteRange* aad, std::size_t aadCount) {
    auto& context = static_cast<AesGcmContext&>(*keys.context);
    return std::visit(
        [&](auto& gcm) -> bool {
            if constexpr (std::is_same_v<std::decay_t<decltype(gcm)>, std::monostate>)
                return false;
            else
                return gcm.decrypt(iv, 12, data, size, tag, aeadTagLength, aad, aadCount);
        },
        context.gcm);
}

} // namespace Rtp::Private
