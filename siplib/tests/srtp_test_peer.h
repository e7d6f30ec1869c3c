#pragma once

// The SRTP tests' and fuzz target's view into Rtp::Private::NetworkSrtp: a snapshot of every per-SSRC
// state (to show that a refused packet moves nothing), session keys installed straight into a
// transform (the RFC 7714 examples give session keys, not master keys), and the index the session
// would use for a packet.

#include <cstdint>
#include <vector>

#include "Rtp_NetworkSrtp.h"
#include "Rtp_NetworkSrtpTransform.h"

namespace Rtp::Private {

struct NetworkSrtpTestPeer {
    struct Snapshot {
        std::vector<std::pair<std::uint32_t, NetworkSrtp::RtpReceiveState>> rtpReceive;
        std::vector<std::pair<std::uint32_t, NetworkSrtp::RtcpReceiveState>> rtcpReceive;
        std::vector<std::uint64_t> sessionKeyPeriods;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    static Snapshot snapshot(const NetworkSrtp& srtp) {
        Snapshot out;
        for (const auto& e : srtp._rtpReceive)
            out.rtpReceive.emplace_back(e.first, e.second);
        for (const auto& e : srtp._rtcpReceive)
            out.rtcpReceive.emplace_back(e.first, e.second);
        if (auto* cm = dynamic_cast<const NetworkSrtp::Transform_AesCm_HmacSha1*>(srtp._transform.get()))
            for (const auto& k : cm->_keys)
                out.sessionKeyPeriods.push_back(k.period);
        if (auto* aead = dynamic_cast<const NetworkSrtp::Transform_Aead*>(srtp._transform.get()))
            for (const auto& k : aead->_keys)
                out.sessionKeyPeriods.push_back(k.period);
        return out;
    }

    static const NetworkSrtp::RtpReceiveState* rtpReceive(const NetworkSrtp& srtp, std::uint32_t ssrc) {
        return srtp._rtpReceive.find(ssrc);
    }
    static const NetworkSrtp::RtpSendState* rtpSend(const NetworkSrtp& srtp, std::uint32_t ssrc) {
        return srtp._rtpSend.find(ssrc);
    }
    static const NetworkSrtp::RtcpReceiveState* rtcpReceive(const NetworkSrtp& srtp, std::uint32_t ssrc) {
        return srtp._rtcpReceive.find(ssrc);
    }
    static NetworkSrtp::RtcpSendState* rtcpSend(NetworkSrtp& srtp, std::uint32_t ssrc) {
        return srtp._rtcpSend.find(ssrc);
    }
    static std::int32_t rtpReceiveCount(const NetworkSrtp& srtp) { return srtp._rtpReceive.size(); }
    static std::int32_t rtcpReceiveCount(const NetworkSrtp& srtp) { return srtp._rtcpReceive.size(); }
    static NetworkSrtp::Transform& transform(NetworkSrtp& srtp) { return *srtp._transform; }

    // The index unprotectRtp would use for this packet now.
    static NetworkSrtp::PacketIndex receiveIndex(const NetworkSrtp& srtp, std::uint32_t ssrc, std::uint16_t sequence) {
        const NetworkSrtp::RtpReceiveState* state = srtp._rtpReceive.find(ssrc);
        return NetworkSrtp::estimateIndex(state ? *state : NetworkSrtp::RtpReceiveState{}, sequence);
    }
    template <class State> static NetworkSrtp::PacketIndex estimate(const State& state, std::uint16_t sequence) {
        return NetworkSrtp::estimateIndex(state, sequence);
    }

    // Replaces one key set of an AEAD transform with this session key and salt.
    static void setAeadSessionKey(NetworkSrtp::Transform& transform, NetworkSrtp::Transform::KeySet set,
                                  const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& salt) {
        auto& aead = dynamic_cast<NetworkSrtp::Transform_Aead&>(transform);
        NetworkSrtp::Transform_Aead::AeadSessionKeys keys;
        keys.encryptionKeyLength = static_cast<std::int32_t>(key.size());
        std::copy(key.begin(), key.end(), keys.encryptionKey);
        std::copy(salt.begin(), salt.end(), keys.salt);
        keys.context = aead.makeContext(keys.encryptionKey, key.size());
        aead._keys[set] = std::move(keys);
    }
    // Replaces one key set of an AES-CM transform with these session keys.
    static void setAesCmSessionKeys(NetworkSrtp::Transform& transform, NetworkSrtp::Transform::KeySet set,
                                    const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& auth,
                                    const std::vector<std::uint8_t>& salt) {
        auto& cm = dynamic_cast<NetworkSrtp::Transform_AesCm_HmacSha1&>(transform);
        NetworkSrtp::Transform_AesCm_HmacSha1::SessionKeys keys;
        keys.encryptionKeyLength = static_cast<std::int32_t>(key.size());
        std::copy(key.begin(), key.end(), keys.encryptionKey);
        std::copy(auth.begin(), auth.end(), keys.authenticationKey);
        std::copy(salt.begin(), salt.end(), keys.salt);
        keys.hmac = std::make_unique<NetworkSrtp::Transform_AesCm_HmacSha1::Hmac>(keys.authenticationKey, 20);
        keys.cipher = NetworkSrtp::Transform_AesCm_HmacSha1::CounterCipher(keys.encryptionKey, key.size());
        cm._keys[set] = std::move(keys);
    }
    // The session keys of an AES-CM key set: encryption key, authentication key, salt.
    static std::vector<std::uint8_t> aesCmSessionKeys(NetworkSrtp::Transform& transform,
                                                      NetworkSrtp::Transform::KeySet set) {
        auto& cm = dynamic_cast<NetworkSrtp::Transform_AesCm_HmacSha1&>(transform);
        const auto& k = cm._keys[set];
        std::vector<std::uint8_t> out(k.encryptionKey, k.encryptionKey + k.encryptionKeyLength);
        out.insert(out.end(), k.authenticationKey, k.authenticationKey + 20);
        out.insert(out.end(), k.salt, k.salt + 14);
        return out;
    }
};

} // namespace Rtp::Private
