#pragma once

// The SRTP and SRTCP packet transforms of one media stream (RFC 3711 for AES counter mode with
// HMAC-SHA1, RFC 6188 for its 192- and 256-bit keys, RFC 7714 for AES-GCM). A transform holds the
// session keys of both directions, for RTP and RTCP, and keeps no per-SSRC state: its owner
// (NetworkSrtp) supplies the RTP packet index and the outgoing SRTCP index and keeps the replay
// windows, which the transform only reads to refuse a replayed SRTCP packet.
//
// Session keys are derived once per key set (at construction, and again only when the key
// derivation rate moves the packet into a new key period); each set keeps its scheduled AES key,
// its keyed HMAC inner and outer states or its GCM context, so a packet costs only its own blocks.
// Packets are changed in place. An unprotect that fails leaves the packet's bytes, the keys and the
// key period as they were: a key set derived for the packet is used only tentatively and dropped
// unless the packet passes.
//
// MKI: the key material's MKI is appended to every outgoing packet and required on every incoming
// one (RFC 3711 section 3.1); an incoming packet whose MKI differs fails authentication.
//
// One thread at a time, under the lock that guards the owning NetworkSrtp. Every key byte is wiped
// when it is dropped.

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <variant>

#include "Rtp_NetworkSrtp.h"
#include "krel_aes.h"
#include "krel_hash_hmac.h"
#include "krel_hash_sha1.h"
#include "krel_srtp_crypto_suites.h"

namespace Rtp::Private {

class NetworkSrtp::Transform {
public:
    // The four key sets, in the order the transforms hold them.
    enum KeySet : std::int32_t { RtpSend = 0, RtpReceive = 1, RtcpSend = 2, RtcpReceive = 3 };

    virtual ~Transform();
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;

    // Encrypts the last payloadLength bytes of the packet and appends the MKI and the tag.
    virtual void protectRtp(krel::array<unsigned char>& packet, const PacketIndex& index, std::uint32_t ssrc,
                            std::int32_t payloadLength) = 0;
    // payload: a copy of everything after the RTP header of datagram. On Decrypted it is cut to the
    // plaintext; on any other result it is unchanged.
    [[nodiscard]] virtual Result unprotectRtp(krel::array<unsigned char>& payload, const PacketIndex& index,
                                              std::uint32_t ssrc, krel::array_const_ref<unsigned char> datagram) = 0;
    // Encrypts everything after the first 8 bytes and appends the E flag with the 31-bit index, the
    // MKI and the tag (the AEAD suites: tag, index word, MKI).
    virtual void protectRtcp(krel::array<unsigned char>& packet, std::uint32_t srtcpIndex, std::uint32_t ssrc) = 0;
    // srtcpIndex receives the packet's index once the length check has passed. On Decrypted the
    // packet is cut to the RTCP compound packet; on any other result it is unchanged.
    [[nodiscard]] virtual Result unprotectRtcp(std::uint32_t& srtcpIndex, krel::array<unsigned char>& packet,
                                               std::uint32_t ssrc, const ReplayWindow& window) = 0;

    std::int32_t profile() const noexcept { return _profile; }
    const krel::srtp::suite_parameters& parameters() const noexcept { return _parameters; }
    // The SRTP tag length of the profile: 4, 10 or 16.
    std::int32_t tagLength() const noexcept { return _tagLength; }
    const KeyMaterial& rtpKeys() const noexcept { return _rtpKeys; }
    // The RTCP key material when one was given, the RTP key material otherwise.
    const KeyMaterial& rtcpKeys() const noexcept { return *_rtcpKeysInUse; }
    const krel::string& label() const noexcept { return _label; }

    // RFC 3711 section 4.3.1 with the AES-CM PRF of section 4.3.3: n bytes of the session key for
    // this label and r (index DIV key derivation rate) into out. A 14-byte master salt is the
    // RFC's 112-bit salt; a 12-byte one (RFC 7714) is followed by two zero bytes, or preceded by
    // them when ignoreRfc7714Errata4938 is set.
    static void deriveSessionKey(krel::array_const_ref<unsigned char> masterKey,
                                 krel::array_const_ref<unsigned char> masterSalt, bool ignoreRfc7714Errata4938,
                                 std::uint8_t label, std::uint64_t r, unsigned char* out, std::int32_t n);

protected:
    Transform(KeyMaterial&& rtpKeys, krel::optional<KeyMaterial>&& rtcpKeys, krel::array_const_ref<char> ownerLabel,
              krel::array_const_ref<char> suiteName);

    // The key material a key set is derived from, and whether it sends.
    const KeyMaterial& keysOf(KeySet set) const noexcept { return set < RtcpSend ? _rtpKeys : *_rtcpKeysInUse; }
    static bool isSend(KeySet set) noexcept { return set == RtpSend || set == RtcpSend; }
    // r for a packet index under this key material: 0 unless its key derivation rate is positive.
    static std::uint64_t keyPeriod(const KeyMaterial& keys, std::uint64_t index) noexcept;
    // The key material's MKI written at `at`, and whether the bytes at `at` are that MKI (RFC 3711
    // section 3.1); without an MKI nothing is written and any bytes match.
    static void writeMki(const KeyMaterial& keys, unsigned char* at) noexcept {
        if (!keys.mki.empty())
            std::memcpy(at, keys.mki.data(), static_cast<std::size_t>(keys.mki.size()));
    }
    static bool mkiMatches(const KeyMaterial& keys, const unsigned char* at) noexcept {
        return keys.mki.empty() || std::memcmp(at, keys.mki.data(), static_cast<std::size_t>(keys.mki.size())) == 0;
    }

    // The derivation of one key set's session keys for one key period (RFC 3711 section 4.3.1),
    // with the label offsets of section 4.3.2.
    struct Derivation {
        enum Label : std::uint8_t { encryption = 0, authentication = 1, salting = 2 };
        krel::array_const_ref<unsigned char> masterKey;
        krel::array_const_ref<unsigned char> masterSalt;
        bool ignoreRfc7714Errata4938;
        std::uint8_t labelBase; // 0 for SRTP, 3 for SRTCP
        std::uint64_t period;

        void operator()(Label label, unsigned char* out, std::int32_t n) const {
            deriveSessionKey(masterKey, masterSalt, ignoreRfc7714Errata4938, static_cast<std::uint8_t>(labelBase + label),
                             period, out, n);
        }
    };
    Derivation derivationOf(KeySet set, std::uint64_t period, bool ignoreRfc7714Errata4938) const noexcept {
        const KeyMaterial& keys = keysOf(set);
        const bool send = isSend(set);
        return {send ? keys.localMasterKey : keys.remoteMasterKey, send ? keys.localMasterSalt : keys.remoteMasterSalt,
                ignoreRfc7714Errata4938, static_cast<std::uint8_t>(set < RtcpSend ? 0 : 3), period};
    }

    std::int32_t _profile;
    krel::srtp::suite_parameters _parameters;
    std::int32_t _tagLength;
    KeyMaterial _rtpKeys;
    krel::optional<KeyMaterial> _rtcpKeys;
    const KeyMaterial* _rtcpKeysInUse;
    krel::string _label;
};

// What the cipher families share around their packet formats: the four key sets, each derived for
// the key period of the packets it serves. A sending set moves to a packet's period at once; for an
// incoming packet of another period a set is derived only tentatively and kept once the packet
// passed, so that a forged packet cannot move the receiver's keys. Keys: a family's session keys
// (movable, with `period`, `encryptionKeyLength`, `encryptionKey` and `salt`), which completeKeys
// finishes once the encryption key and salt are derived.
template <class Keys>
class NetworkSrtp::TransformDriver : public NetworkSrtp::Transform {
protected:
    // The key set for one incoming packet.
    class Receiving {
    public:
        Receiving(const Receiving&) = delete;
        Receiving& operator=(const Receiving&) = delete;

        Keys& keys() noexcept { return *_keys; }
        // The packet passed: a set derived for it becomes the held one.
        void keep() {
            if (_keys == &_tentative)
                *_held = std::move(_tentative);
        }

    private:
        friend class TransformDriver;
        Receiving(TransformDriver& driver, KeySet set, std::uint64_t index) : _held(&driver._keys[set]), _keys(_held) {
            const std::uint64_t period = keyPeriod(driver.keysOf(set), index);
            if (period != _held->period) {
                _tentative = driver.derive(set, period);
                _keys = &_tentative;
            }
        }

        Keys* _held;
        Keys* _keys;
        Keys _tentative;
    };

    TransformDriver(KeyMaterial&& rtpKeys, krel::optional<KeyMaterial>&& rtcpKeys, bool ignoreRfc7714Errata4938,
                    krel::array_const_ref<char> ownerLabel, krel::array_const_ref<char> suiteName)
        : Transform(std::move(rtpKeys), std::move(rtcpKeys), ownerLabel, suiteName),
          _ignoreRfc7714Errata4938(ignoreRfc7714Errata4938) {}

    // The sending set for a packet of this index (the SRTP packet index or the SRTCP index).
    Keys& sendingKeys(KeySet set, std::uint64_t index) {
        Keys& keys = _keys[set];
        const std::uint64_t period = keyPeriod(keysOf(set), index);
        if (period != keys.period)
            keys = derive(set, period);
        return keys;
    }
    // The set an incoming packet of this index is checked with; keep() it once the packet passed.
    Receiving receivingKeys(KeySet set, std::uint64_t index) { return Receiving(*this, set, index); }

    // Derives the four key sets for the first key period; the most derived class calls it, once
    // completeKeys can run.
    void deriveAll() {
        for (std::int32_t set = RtpSend; set <= RtcpReceive; ++set)
            _keys[set] = derive(static_cast<KeySet>(set), 0);
    }
    // What the family keeps beyond the encryption key and salt, derived or scheduled into `keys`.
    virtual void completeKeys(Keys& keys, const Derivation& derivation) = 0;

    Keys _keys[4];

private:
    Keys derive(KeySet set, std::uint64_t period) {
        const Derivation derivation = derivationOf(set, period, _ignoreRfc7714Errata4938);
        Keys keys;
        keys.period = period;
        keys.encryptionKeyLength = derivation.masterKey.size();
        derivation(Derivation::encryption, keys.encryptionKey, keys.encryptionKeyLength);
        derivation(Derivation::salting, keys.salt, static_cast<std::int32_t>(sizeof keys.salt));
        completeKeys(keys, derivation);
        return keys;
    }

    bool _ignoreRfc7714Errata4938;
};

// AES with its round keys scheduled, AES-NI when the processor has it.
class SrtpCounterCipher {
public:
    SrtpCounterCipher() = default;
    SrtpCounterCipher(const unsigned char* key, std::size_t keySize);
    // XORs the keystream AES(counter), AES(counter + 1), ... over size bytes (counter as one
    // 128-bit big-endian number; it is consumed).
    void xorKeystream(unsigned char counter[16], unsigned char* data, std::size_t size) const;

private:
    std::variant<std::monostate, krel::aes_x86_aes_ni::encryptor, krel::aes_optimized2::encryptor> _aes;
};

// The session keys of one AES-CM key set.
struct SrtpAesCmSessionKeys {
    using Hmac = krel::hash::hmac::computer<krel::hash::sha1::computer_optimized>;

    SrtpAesCmSessionKeys() = default;
    SrtpAesCmSessionKeys(SrtpAesCmSessionKeys&&) noexcept;
    SrtpAesCmSessionKeys& operator=(SrtpAesCmSessionKeys&&) noexcept;
    ~SrtpAesCmSessionKeys();

    std::uint64_t period = 0; // r of the derivation
    std::int32_t encryptionKeyLength = 0;
    unsigned char encryptionKey[32] = {};
    unsigned char authenticationKey[20] = {};
    unsigned char salt[14] = {};
    std::unique_ptr<Hmac> hmac; // keyed with authenticationKey
    SrtpCounterCipher cipher;   // keyed with encryptionKey
};

// Profiles 1 to 6: AES counter mode (128, 192 or 256-bit keys) with HMAC-SHA1 tags of 10 or 4 bytes
// (SRTCP always writes 10; RFC 4568 section 6.2).
class NetworkSrtp::Transform_AesCm_HmacSha1 final : public NetworkSrtp::TransformDriver<SrtpAesCmSessionKeys> {
public:
    using Hmac = SrtpAesCmSessionKeys::Hmac;
    using CounterCipher = SrtpCounterCipher;
    using SessionKeys = SrtpAesCmSessionKeys;

    Transform_AesCm_HmacSha1(KeyMaterial&& rtpKeys, krel::optional<KeyMaterial>&& rtcpKeys,
                             krel::array_const_ref<char> ownerLabel);
    ~Transform_AesCm_HmacSha1() override;

    void protectRtp(krel::array<unsigned char>& packet, const PacketIndex& index, std::uint32_t ssrc,
                    std::int32_t payloadLength) override;
    [[nodiscard]] Result unprotectRtp(krel::array<unsigned char>& payload, const PacketIndex& index, std::uint32_t ssrc,
                                      krel::array_const_ref<unsigned char> datagram) override;
    void protectRtcp(krel::array<unsigned char>& packet, std::uint32_t srtcpIndex, std::uint32_t ssrc) override;
    [[nodiscard]] Result unprotectRtcp(std::uint32_t& srtcpIndex, krel::array<unsigned char>& packet,
                                       std::uint32_t ssrc, const ReplayWindow& window) override;

private:
    friend struct NetworkSrtpTestPeer;

    void completeKeys(SessionKeys& keys, const Derivation& derivation) override;
    Result checkRtcp(std::int32_t tagLength, std::uint32_t& srtcpIndex, krel::array<unsigned char>& packet,
                     std::uint32_t ssrc, const ReplayWindow& window);
};

// A cipher context scheduled for one AEAD session key.
class SrtpAeadContext {
public:
    virtual ~SrtpAeadContext();
};

// The session keys of one AEAD key set.
struct SrtpAeadSessionKeys {
    SrtpAeadSessionKeys() = default;
    SrtpAeadSessionKeys(SrtpAeadSessionKeys&&) noexcept;
    SrtpAeadSessionKeys& operator=(SrtpAeadSessionKeys&&) noexcept;
    ~SrtpAeadSessionKeys();

    std::uint64_t period = 0;
    std::int32_t encryptionKeyLength = 0;
    unsigned char encryptionKey[32] = {};
    unsigned char salt[12] = {};
    std::unique_ptr<SrtpAeadContext> context;
};

// The AEAD packet formats of RFC 7714 (IVs, additional data, tag and MKI placement); the cipher is
// left to the two virtual operations and the context each key set keeps.
class NetworkSrtp::Transform_Aead : public NetworkSrtp::TransformDriver<SrtpAeadSessionKeys> {
public:
    static constexpr std::int32_t aeadTagLength = 16;

    using Context = SrtpAeadContext;
    using AeadSessionKeys = SrtpAeadSessionKeys;

    using ByteRange = krel::array_const_ref<unsigned char>;

    void protectRtp(krel::array<unsigned char>& packet, const PacketIndex& index, std::uint32_t ssrc,
                    std::int32_t payloadLength) override;
    [[nodiscard]] Result unprotectRtp(krel::array<unsigned char>& payload, const PacketIndex& index, std::uint32_t ssrc,
                                      krel::array_const_ref<unsigned char> datagram) override;
    void protectRtcp(krel::array<unsigned char>& packet, std::uint32_t srtcpIndex, std::uint32_t ssrc) override;
    [[nodiscard]] Result unprotectRtcp(std::uint32_t& srtcpIndex, krel::array<unsigned char>& packet,
                                       std::uint32_t ssrc, const ReplayWindow& window) override;

    // Encrypts size bytes of data in place under the key set and writes the 16-byte tag; the
    // additional data is the concatenation of the aadCount ranges.
    virtual void aeadEncrypt(AeadSessionKeys& keys, const unsigned char iv[12], unsigned char* data, std::size_t size,
                             unsigned char* tag, const ByteRange* aad, std::size_t aadCount) = 0;
    // Decrypts in place only when the tag matches; true then. The data is untouched otherwise.
    [[nodiscard]] virtual bool aeadDecrypt(AeadSessionKeys& keys, const unsigned char iv[12], unsigned char* data,
                                           std::size_t size, const unsigned char* tag, const ByteRange* aad,
                                           std::size_t aadCount) = 0;

protected:
    Transform_Aead(KeyMaterial&& rtpKeys, krel::optional<KeyMaterial>&& rtcpKeys, bool ignoreRfc7714Errata4938,
                   krel::array_const_ref<char> ownerLabel);
    ~Transform_Aead() override;
    virtual std::unique_ptr<Context> makeContext(const unsigned char* key, std::size_t keySize) = 0;

private:
    friend struct NetworkSrtpTestPeer;

    void completeKeys(AeadSessionKeys& keys, const Derivation& derivation) override;
};

// Profiles 7 and 8: AES-GCM with 128- or 256-bit keys, AES-NI and carry-less GHASH when present.
class NetworkSrtp::Transform_Aead_AesGcm final : public NetworkSrtp::Transform_Aead {
public:
    Transform_Aead_AesGcm(KeyMaterial&& rtpKeys, krel::optional<KeyMaterial>&& rtcpKeys, bool ignoreRfc7714Errata4938,
                          krel::array_const_ref<char> ownerLabel);
    ~Transform_Aead_AesGcm() override;

    void aeadEncrypt(AeadSessionKeys& keys, const unsigned char iv[12], unsigned char* data, std::size_t size,
                     unsigned char* tag, const ByteRange* aad, std::size_t aadCount) override;
    [[nodiscard]] bool aeadDecrypt(AeadSessionKeys& keys, const unsigned char iv[12], unsigned char* data,
                                   std::size_t size, const unsigned char* tag, const ByteRange* aad,
                                   std::size_t aadCount) override;

protected:
    std::unique_ptr<Context> makeContext(const unsigned char* key, std::size_t keySize) override;
};

} // namespace Rtp::Private
