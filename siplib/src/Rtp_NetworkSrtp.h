#pragma once

// The SRTP state of one media stream's network path (RFC 3711, RFC 7714 for AES-GCM): it owns the
// transform that does the cryptography (Rtp_NetworkSrtpTransform.h) and keeps, per SSRC, what the
// sender and the receiver must track: rollover counters and highest sequence numbers (RFC 3711
// Appendix A), 128-entry replay windows for incoming SRTP and SRTCP, the outgoing SRTCP index and
// the packet counts compared with the key's lifetimes.
//
// Every incoming packet is taken as hostile. A packet that fails (too short, wrong MKI, wrong tag,
// replayed) changes nothing: per-SSRC state is worked out on a copy and stored only after the tag
// has been checked, so a forged datagram cannot create an entry, move a rollover counter, a window
// or a key. The receive maps hold at most `maxReceiveSsrcs` entries each; beyond that the least
// recently used entry is dropped. The send maps are filled by our own sending only and never lose
// an entry: forgetting a send counter would reuse a keystream.
//
// No lock of its own: the network path calls every operation under the lock of the stream's shared
// network state, one call at a time. Packet failures are result codes, never exceptions. Key material
// whose profile is outside 1 to 8 makes an object with no transform (`hasTransform`): its protect
// operations return false and leave the packet alone (it must not be sent), and every unprotect
// reports NotSrtpPacket. Key material of a known profile whose keys or salts do not have the
// profile's lengths is a caller's fault: the constructor raises krel::general_exception.

#include <array>
#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace Rtp::Private {

class NetworkSrtp {
public:
    // The key record that SDES, DTLS-SRTP and ZRTP hand over, by moving it. Every array wipes its
    // bytes when it is freed. The same MKI is written on outgoing packets and required on incoming
    // ones; empty means that packets carry none.
    struct KeyMaterial {
        std::int32_t profile = 0; // 1 to 8, krel::srtp::crypto_suite
        krel::array<unsigned char> localMasterKey;
        krel::array<unsigned char> localMasterSalt;
        krel::array<unsigned char> remoteMasterKey;
        krel::array<unsigned char> remoteMasterSalt;
        krel::array<unsigned char> mki;
        std::int64_t srtpLifetime = std::int64_t{1} << 48;
        std::int64_t srtcpLifetime = std::int64_t{1} << 31;
        std::int64_t keyDerivationRate = 0; // 0: the session keys are derived once
    };

    enum class Result : std::int32_t {
        Decrypted = 0,
        NotSrtpPacket = 1,
        AuthenticationFailure = 2,
        Replay = 3,
    };

    // An RTP packet's index as the owner estimated it (RFC 3711 Appendix A).
    struct PacketIndex {
        std::int32_t rocGuess = 1;          // 0: ROC-1, 1: ROC, 2: ROC+1
        std::uint64_t rolloverCounter = 0;  // a 32-bit value
        std::uint64_t index = 0;            // rolloverCounter * 65536 + sequence number
    };

    // Indexes below `base` count as received; flag i is set when `base` + i was accepted. The window
    // stays anchored at the oldest missing index until a packet more than 127 beyond it arrives, so
    // it accepts exactly the unseen indexes no more than 127 below the highest one accepted.
    struct ReplayWindow {
        static constexpr std::int32_t size = 128;
        std::int64_t base = 0;
        std::array<unsigned char, size> flags{};

        bool isReplay(std::int64_t index) const noexcept;
        void markSeen(std::int64_t index) noexcept;
        friend bool operator==(const ReplayWindow&, const ReplayWindow&) = default;
    };

    struct RtpReceiveState {
        std::uint64_t rolloverCounter = 0;
        std::uint64_t highestSequence = 0;
        bool initialised = false;
        ReplayWindow window;
        std::uint64_t lastUsed = 0; // the object's use counter when the entry last accepted a packet
        friend bool operator==(const RtpReceiveState&, const RtpReceiveState&) = default;
    };
    struct RtpSendState {
        std::uint64_t rolloverCounter = 0;
        std::uint64_t highestSequence = 0;
        bool initialised = false;
        std::uint64_t packetCount = 0;
    };
    struct RtcpReceiveState {
        ReplayWindow window;
        std::uint64_t lastUsed = 0;
        friend bool operator==(const RtcpReceiveState&, const RtcpReceiveState&) = default;
    };
    struct RtcpSendState {
        std::uint64_t nextIndex = 0; // 31-bit
        std::uint64_t packetCount = 0;
    };

    class Transform;
    template <class Keys> class TransformDriver;
    class Transform_AesCm_HmacSha1;
    class Transform_Aead;
    class Transform_Aead_AesGcm;

    // Most SSRCs each receive map keeps.
    static constexpr std::int32_t maxReceiveSsrcs = 64;

    // Both key materials are moved in and handed on to the transform, whose class follows the RTP
    // key material's profile: 7 or 8 AES-GCM, 1 to 6 AES-CM with HMAC-SHA1, anything else none.
    // ownerLabel prefixes the log label.
    NetworkSrtp(KeyMaterial&& rtpKeys, krel::optional<KeyMaterial>&& rtcpKeys, bool ignoreRfc7714Errata4938,
                krel::array_const_ref<char> ownerLabel);
    ~NetworkSrtp();
    NetworkSrtp(const NetworkSrtp&) = delete;
    NetworkSrtp& operator=(const NetworkSrtp&) = delete;

    // Builds the transform for the key material's profile; null for a profile outside 1 to 8.
    static std::unique_ptr<Transform> createTransform(KeyMaterial&& rtpKeys, krel::optional<KeyMaterial>&& rtcpKeys,
                                                      bool ignoreRfc7714Errata4938,
                                                      krel::array_const_ref<char> ownerLabel);

    bool hasTransform() const noexcept { return _transform != nullptr; }
    const krel::string& label() const noexcept { return _label; }

    // Protects an outgoing RTP packet (header and payload, the payload being its last payloadLength
    // bytes) in place: the packet grows by the MKI and the tag. False (packet unchanged) without a
    // transform.
    [[nodiscard]] bool protectRtp(krel::array<unsigned char>& packet, std::uint16_t sequence, std::uint32_t ssrc,
                    std::int32_t payloadLength);
    // Checks and decrypts an incoming SRTP packet. payload is a modifiable copy of everything after
    // the RTP header of datagram (ciphertext, MKI, tag); sequence and ssrc come from that header. On
    // Decrypted the payload holds the plaintext; otherwise it and every state are as they were. A
    // replay is refused before any cryptography.
    [[nodiscard]] Result unprotectRtp(krel::array<unsigned char>& payload, std::uint16_t sequence, std::uint32_t ssrc,
                                      krel::array_const_ref<unsigned char> datagram);
    // Protects an outgoing RTCP compound packet in place; ssrc is the stream's own sending SSRC. False
    // (packet unchanged) without a transform.
    [[nodiscard]] bool protectRtcp(krel::array<unsigned char>& packet, std::uint32_t ssrc);
    // Checks and decrypts an incoming SRTCP packet in place; ssrc is the sender SSRC (bytes 4 to 7).
    [[nodiscard]] Result unprotectRtcp(krel::array<unsigned char>& packet, std::uint32_t ssrc);

    // Whether this SSRC has protected as many RTP packets as the key's SRTP lifetime allows, or as
    // many RTCP packets as the SRTCP lifetime allows. False for an SSRC that has sent nothing.
    bool isKeyExpired(std::uint32_t ssrc) const noexcept;

    // "Decrypted", "Not SRTP Packet", "Authentication Failure", "Replay"; "!!!" for other values.
    static krel::array_const_ref<char> resultName(Result result) noexcept;
    // SHA-1 over the key material's fields (numbers big-endian, each array after its 32-bit length):
    // the RTP session hands SDES keys over again only when this digest changes.
    static std::array<unsigned char, 20> keyMaterialDigest(const KeyMaterial& keys);

private:
    friend struct NetworkSrtpTestPeer;

    // RFC 3711 Appendix A for a state with `rolloverCounter`, `highestSequence` and `initialised`:
    // the index of a packet with this sequence number. The state is not changed; commitIndex applies
    // the update once the packet has been accepted (or protected).
    template <class State> static PacketIndex estimateIndex(const State& state, std::uint16_t sequence) noexcept;
    template <class State> static void commitIndex(State& state, const PacketIndex& index, std::uint16_t sequence) noexcept;

    template <class State> State* findReceive(krel::array_map<std::uint32_t, State>& map, std::uint32_t ssrc) noexcept;
    template <class State> State& insertReceive(krel::array_map<std::uint32_t, State>& map, std::uint32_t ssrc);

    krel::string _label;
    std::unique_ptr<Transform> _transform;
    krel::array_map<std::uint32_t, RtpReceiveState> _rtpReceive;
    krel::array_map<std::uint32_t, RtpSendState> _rtpSend;
    krel::array_map<std::uint32_t, RtcpReceiveState> _rtcpReceive;
    krel::array_map<std::uint32_t, RtcpSendState> _rtcpSend;
    // Counts accepted packets; the receive entries' lastUsed values come from it.
    std::uint64_t _useCounter = 0;
};

} // namespace Rtp::Private
