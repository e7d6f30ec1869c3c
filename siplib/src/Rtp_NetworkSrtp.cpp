#include "Rtp_NetworkSrtp.h"

#include <algorithm>
#include <cstring>

#include "Rtp_NetworkSrtpTransform.h"
#include "krel_crypto_bytes.h"
#include "krel_hash_sha1.h"
#include "krel_integer_text.h"

namespace Rtp::Private {

namespace {

namespace bytes = krel::hidden::bytes;

constexpr std::uint64_t sequenceMedian = 32768;

} // namespace

bool NetworkSrtp::ReplayWindow::isReplay(std::int64_t index) const noexcept {
    const std::int64_t d = index - base;
    return d < 0 || (d < size && flags[static_cast<std::size_t>(d)] != 0);
}

void NetworkSrtp::ReplayWindow::markSeen(std::int64_t index) noexcept {
    std::int64_t d = index - base;
    if (d >= size) {
        // Drop the accepted run at the front first, so the window keeps the oldest missing index
        // for as long as it can.
        std::int64_t n = 0;
        while (n < size && flags[static_cast<std::size_t>(n)] != 0)
            ++n;
        const auto shift = [&](std::int64_t by) {
            if (by >= size) {
                flags.fill(0);
            } else {
                std::memmove(flags.data(), flags.data() + by, static_cast<std::size_t>(size - by));
                std::memset(flags.data() + size - by, 0, static_cast<std::size_t>(by));
            }
            base += by;
        };
        if (n > 0)
            shift(n);
        if (index - base >= size)
            shift(index - base - (size - 1));
        d = index - base;
    }
    if (d >= 0)
        flags[static_cast<std::size_t>(d)] = 1;
}

template <class State>
NetworkSrtp::PacketIndex NetworkSrtp::estimateIndex(const State& state, std::uint16_t sequence) noexcept {
    const std::uint64_t seq = sequence;
    const std::uint64_t roc = state.rolloverCounter & 0xFFFFFFFFu;
    const std::uint64_t highest = state.initialised ? state.highestSequence : seq;
    PacketIndex out;
    out.rocGuess = 1;
    out.rolloverCounter = roc;
    if (highest < sequenceMedian) {
        // Under the first rollover counter no packet can come from before it: an index cannot be
        // negative, so a sequence number far above s_l is a packet ahead, not one from ROC 2^32-1.
        if (seq > highest && seq - highest > sequenceMedian && roc != 0) {
            out.rocGuess = 0;
            out.rolloverCounter = roc - 1;
        }
    } else if (highest - sequenceMedian > seq) {
        out.rocGuess = 2;
        out.rolloverCounter = (roc + 1) & 0xFFFFFFFFu;
    }
    out.index = out.rolloverCounter * 65536 + seq;
    return out;
}

template <class State>
void NetworkSrtp::commitIndex(State& state, const PacketIndex& index, std::uint16_t sequence) noexcept {
    if (!state.initialised) {
        state.initialised = true;
        state.highestSequence = sequence;
    }
    if (index.rocGuess == 1) {
        state.highestSequence = std::max<std::uint64_t>(state.highestSequence, sequence);
    } else if (index.rocGuess == 2) {
        state.highestSequence = sequence;
        state.rolloverCounter = index.rolloverCounter;
    }
}

template NetworkSrtp::PacketIndex NetworkSrtp::estimateIndex(const RtpReceiveState&, std::uint16_t) noexcept;
template NetworkSrtp::PacketIndex NetworkSrtp::estimateIndex(const RtpSendState&, std::uint16_t) noexcept;

NetworkSrtp::NetworkSrtp(KeyMaterial&& rtpKeys, krel::optional<KeyMaterial>&& rtcpKeys, bool ignoreRfc7714Errata4938,
                         krel::array_const_ref<char> ownerLabel) {
    _label = ownerLabel;
    krel::append_instance_tag(_label, "Srtp", reinterpret_cast<std::uintptr_t>(this));
    _transform = createTransform(std::move(rtpKeys), std::move(rtcpKeys), ignoreRfc7714Errata4938, _label);
}

NetworkSrtp::~NetworkSrtp() = default;

std::unique_ptr<NetworkSrtp::Transform> NetworkSrtp::createTransform(KeyMaterial&& rtpKeys,
                                                                     krel::optional<KeyMaterial>&& rtcpKeys,
                                                                     bool ignoreRfc7714Errata4938,
                                                                     krel::array_const_ref<char> ownerLabel) {
    if (rtpKeys.profile == 7 || rtpKeys.profile == 8)
        return std::make_unique<Transform_Aead_AesGcm>(std::move(rtpKeys), std::move(rtcpKeys),
                                                       ignoreRfc7714Errata4938, ownerLabel);
    if (rtpKeys.profile >= 1 && rtpKeys.profile <= 6)
        return std::make_unique<Transform_AesCm_HmacSha1>(std::move(rtpKeys), std::move(rtcpKeys), ownerLabel);
    return nullptr;
}

template <class State>
State* NetworkSrtp::findReceive(krel::array_map<std::uint32_t, State>& map, std::uint32_t ssrc) noexcept {
    return map.find(ssrc);
}

template <class State>
State& NetworkSrtp::insertReceive(krel::array_map<std::uint32_t, State>& map, std::uint32_t ssrc) {
    if (map.size() >= maxReceiveSsrcs) {
        std::int32_t oldest = 0;
        for (std::int32_t i = 1; i < map.size(); ++i)
            if (map.entry_at(i).second.lastUsed < map.entry_at(oldest).second.lastUsed)
                oldest = i;
        map.erase_at(oldest);
    }
    return map.set(ssrc, State{});
}

bool NetworkSrtp::protectRtp(krel::array<unsigned char>& packet, std::uint16_t sequence, std::uint32_t ssrc,
                             std::int32_t payloadLength) {
    if (!_transform)
        return false;
    RtpSendState& state = _rtpSend[ssrc];
    const PacketIndex index = estimateIndex(state, sequence);
    _transform->protectRtp(packet, index, ssrc, payloadLength);
    commitIndex(state, index, sequence);
    ++state.packetCount;
    return true;
}

NetworkSrtp::Result NetworkSrtp::unprotectRtp(krel::array<unsigned char>& payload, std::uint16_t sequence,
                                              std::uint32_t ssrc, krel::array_const_ref<unsigned char> datagram) {
    if (!_transform)
        return Result::NotSrtpPacket;
    // Everything is worked out on a copy and stored only once the tag has passed.
    RtpReceiveState* existing = findReceive(_rtpReceive, ssrc);
    RtpReceiveState state = existing ? *existing : RtpReceiveState{};
    const PacketIndex index = estimateIndex(state, sequence);
    // The replay test comes before any cryptography, so a replayed packet costs no decryption.
    if (state.window.isReplay(static_cast<std::int64_t>(index.index)))
        return Result::Replay;
    const Result result = _transform->unprotectRtp(payload, index, ssrc, datagram);
    if (result != Result::Decrypted)
        return result;
    commitIndex(state, index, sequence);
    state.window.markSeen(static_cast<std::int64_t>(index.index));
    state.lastUsed = ++_useCounter;
    if (!existing)
        existing = &insertReceive(_rtpReceive, ssrc);
    *existing = state;
    return result;
}

bool NetworkSrtp::protectRtcp(krel::array<unsigned char>& packet, std::uint32_t ssrc) {
    if (!_transform)
        return false;
    RtcpSendState& state = _rtcpSend[ssrc];
    _transform->protectRtcp(packet, static_cast<std::uint32_t>(state.nextIndex), ssrc);
    ++state.packetCount;
    state.nextIndex = (state.nextIndex + 1) & 0x7FFFFFFF;
    return true;
}

NetworkSrtp::Result NetworkSrtp::unprotectRtcp(krel::array<unsigned char>& packet, std::uint32_t ssrc) {
    if (!_transform)
        return Result::NotSrtpPacket;
    RtcpReceiveState* existing = findReceive(_rtcpReceive, ssrc);
    static const ReplayWindow fresh{};
    std::uint32_t srtcpIndex = 0;
    const Result result = _transform->unprotectRtcp(srtcpIndex, packet, ssrc, existing ? existing->window : fresh);
    if (result != Result::Decrypted)
        return result;
    if (!existing)
        existing = &insertReceive(_rtcpReceive, ssrc);
    existing->window.markSeen(srtcpIndex);
    existing->lastUsed = ++_useCounter;
    return result;
}

bool NetworkSrtp::isKeyExpired(std::uint32_t ssrc) const noexcept {
    if (!_transform)
        return false;
    if (const RtpSendState* rtp = _rtpSend.find(ssrc))
        if (static_cast<std::int64_t>(rtp->packetCount) >= _transform->rtpKeys().srtpLifetime)
            return true;
    if (const RtcpSendState* rtcp = _rtcpSend.find(ssrc))
        if (static_cast<std::int64_t>(rtcp->packetCount) >= _transform->rtcpKeys().srtcpLifetime)
            return true;
    return false;
}

krel::array_const_ref<char> NetworkSrtp::resultName(Result result) noexcept {
    switch (result) {
    case Result::Decrypted: return "Decrypted";
    case Result::NotSrtpPacket: return "Not SRTP Packet";
    case Result::AuthenticationFailure: return "Authentication Failure";
    case Result::Replay: return "Replay";
    }
    return "!!!";
}

std::array<unsigned char, 20> NetworkSrtp::keyMaterialDigest(const KeyMaterial& keys) {
    krel::hash::sha1::computer_optimized sha1;
    unsigned char word[8];
    const auto put32 = [&](std::uint32_t v) {
        bytes::store_be32(word, v);
        sha1.update(word, 4);
    };
    put32(4);
    put32(static_cast<std::uint32_t>(keys.profile));
    for (const krel::array<unsigned char>* field :
         {&keys.localMasterKey, &keys.localMasterSalt, &keys.remoteMasterKey, &keys.remoteMasterSalt, &keys.mki}) {
        put32(static_cast<std::uint32_t>(field->size()));
        sha1.update(field->data(), static_cast<std::size_t>(field->size()));
    }
    for (const std::int64_t value : {keys.srtpLifetime, keys.srtcpLifetime, keys.keyDerivationRate}) {
        put32(8);
        bytes::store_be64(word, static_cast<std::uint64_t>(value));
        sha1.update(word, 8);
    }
    std::array<unsigned char, 20> digest;
    sha1.finish(digest.data());
    return digest;
}

} // namespace Rtp::Private
