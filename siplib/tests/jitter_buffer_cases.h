#pragma once

// Scripts of calls on the adaptive jitter buffer, shared by its tests and its fuzz target: a byte
// string read as a sequence of operations, each checked for the buffer's invariants.
//
// Encoding, one operation per leading byte (its low three bits; the high bits select the shrink mode
// of a new buffer when it is the first byte):
//   0 put:    sequence delta (int8), timestamp delta (uint16, little-endian, shifted left by the next
//             byte's low 4 bits), duration (uint8 × 4), payload size (uint8 × 64)
//   1 get     2 peek     3 update (int16 milliseconds, little-endian)     5 setStreamEnded
//   4 timestamp jump: the next four bytes (little-endian) are added to the running timestamp
//   6 forceShrinkJitterBuffer (uint16 × 16)     7 a burst of eight puts of contiguous packets
// Missing operand bytes read as 0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Rtp_AdaptiveJitterBuffer2.h"

namespace Rtp::test {

struct JitterScriptOwner final : AdaptiveJitterBuffer2::Owner {
    krel::string_ref jitterBufferLogOrigin() const noexcept override { return "Script/"; }
    bool jitterBufferLoggingEnabled() const noexcept override { return false; }
};

// Runs the script; returns the first broken invariant, or an empty text.
inline std::string runJitterScript(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    auto byte = [&]() -> std::uint32_t { return at < size ? data[at++] : 0; };
    JitterScriptOwner owner;
    const std::uint32_t shrinkMode = size > 0 && (data[0] & 0x80) ? 1 : 0;
    std::string broken;
    std::int64_t lastReceived = -1;
    std::uint32_t reportedReceived = 0;
    bool haveReported = false;
    AdaptiveJitterBuffer2 jb(owner, AdaptiveJitterBuffer2::Parameters::fromAccountSettings(8000, 8000, 30, 900, shrinkMode != 1),
                             [&](const AdaptiveJitterBuffer2&, unsigned int seq, AdaptiveJitterBuffer2::PacketStatus s) {
                                 if (s == AdaptiveJitterBuffer2::PacketStatus::Received) {
                                     reportedReceived = seq;
                                     haveReported = true;
                                 }
                             });
    // Sequence numbers stay in the range the receive path gives (16-bit numbers plus a wrap count).
    std::int64_t seq = 1000;
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> payload(255 * 64, 0x5A);
    auto put = [&](std::int32_t seqDelta, std::uint32_t tsDelta, std::uint32_t duration, std::uint32_t bytes) {
        seq = std::max<std::int64_t>(0, std::min<std::int64_t>(seq + seqDelta, 0x7FFFFFFF));
        timestamp += tsDelta;
        jb.put(krel::array_const_ref<std::uint8_t>(payload.data(), std::int32_t(bytes)), 0, timestamp, duration,
               std::uint32_t(seq));
    };
    while (at < size && broken.empty()) {
        const std::uint32_t op = byte() & 7;
        switch (op) {
        case 0: {
            const auto delta = std::int32_t(std::int8_t(byte()));
            std::uint32_t ts = byte();
            ts |= byte() << 8;
            ts <<= (byte() & 15);
            const std::uint32_t duration = byte() * 4;
            put(delta, ts, duration, byte() * 64);
            break;
        }
        case 1: {
            AdaptiveJitterBuffer2::PlayState state;
            haveReported = false;
            const auto* p = jb.get(state);
            if (p) {
                if (std::int64_t(p->sequenceNumber) <= lastReceived)
                    broken = "played out of order";
                if (!haveReported || reportedReceived != p->sequenceNumber)
                    broken = "a played packet was not reported Received";
                lastReceived = p->sequenceNumber;
            } else if (haveReported) {
                broken = "Received reported without a packet";
            }
            break;
        }
        case 2: {
            AdaptiveJitterBuffer2::PlayState state;
            const auto* p = jb.peek(state);
            if (p && std::int64_t(p->sequenceNumber) <= lastReceived)
                broken = "peek shows an old packet";
            break;
        }
        case 3: {
            std::uint32_t v = byte();
            v |= byte() << 8;
            jb.update(std::int16_t(v));
            if (jb.targetDelay() < jb.parameters().minDelay || jb.targetDelay() > jb.parameters().maxDelay)
                broken = "target outside the limits";
            break;
        }
        case 4: {
            std::uint32_t v = byte();
            v |= byte() << 8;
            v |= byte() << 16;
            v |= byte() << 24;
            timestamp += v;
            break;
        }
        case 5:
            jb.setStreamEnded();
            break;
        case 6: {
            std::uint32_t v = byte();
            v |= byte() << 8;
            jb.forceShrinkJitterBuffer(v * 16);
            break;
        }
        case 7:
            for (int i = 0; i < 8; ++i)
                put(1, 160, 160, 160);
            break;
        }
        if (jb.queueLength() > AdaptiveJitterBuffer2::MaxQueuedPackets)
            broken = "queue above its cap";
    }
    return broken;
}

// Scripts that reach every path: the gate, gaps and late packets, duplicates, both shrinks, the end of
// a stream, and hostile timestamps (repeated, wrapping, jumping by 2^31).
inline const std::vector<std::vector<std::uint8_t>>& jitterScripts() {
    static const std::vector<std::vector<std::uint8_t>> scripts = {
        // steady: 16 packets, then gets
        {0x07, 0x07, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
        // a gap of three, then a late packet
        {0x80, 3, 40, 0, 7, 7, 1, 1, 0, 4, 160, 0, 0, 40, 2, 1, 2, 1, 1, 0, 0xFD, 0, 0, 0, 40, 2, 1, 1, 1},
        // duplicates and repeated timestamps
        {0x00, 1, 0, 0, 0, 0, 40, 2, 0, 0, 0, 0, 0, 40, 2, 0, 0, 0, 0, 0, 40, 2, 1, 1, 1},
        // a jump of 2^31 in the middle of a stream, front dropping
        {0x87, 7, 4, 0, 0, 0, 0x80, 7, 7, 1, 1, 1, 6, 0, 0, 1, 1},
        // a timestamp wrap
        {0x04, 0x00, 0xF0, 0xFF, 0xFF, 7, 7, 1, 1, 1, 1, 1},
        // the end of a stream below the gate
        {0x00, 1, 160, 0, 0, 40, 2, 5, 1, 1, 1, 2},
        // thinning by hand, then more packets
        {0x07, 7, 6, 0, 0, 1, 1, 7, 1, 1, 1},
        // target updates: negative, huge, ordinary
        {0x03, 0x00, 0x80, 3, 0xFF, 0x7F, 3, 40, 0, 7, 1, 1},
    };
    return scripts;
}

} // namespace Rtp::test
