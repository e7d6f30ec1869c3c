#pragma once

// Scripts that drive an audio decoder path as a hostile sender and an irregular audio device would:
// packets whose numbers, timestamps, sources and payload bytes come from the script (or real coded
// frames of a tone, so that the codec decodes as well), reads of any capacity and required count, and
// resets. Shared by the decoder path tests (the seeds must hold) and the libFuzzer target.
//
// Script: byte 0 picks the codec (0 PCMU, 1 G.722, 2 Opus; bits 2-3 the concealment policy); then
// operations, each an opcode byte (low two bits) and its arguments:
//   0 raw packet:   sequence step (int8), timestamp step (int8, x 40 units), source (0-3), length, bytes
//   1 coded packet: sequence step (int8), timestamp step (int8, x 40 units), source (0-3), frame index
//   2 read:         capacity / 8, required / 8
//   3 reset
//
// Properties, after every operation:
//  - a read writes at most its capacity and at least min(required, capacity) samples;
//  - at most ten runs, none holding more than the jitter buffer's packet cap;
//  - the published receiver statistics are those of the oldest run (its source and packet duration).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Rtp_AudioDecoder.h"
#include "Rtp_CodecInfo.h"

namespace Rtp::test {

inline std::string runDecoderScript(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return {};
    static const std::int32_t payloadNumbers[] = {0, 9, 103};
    const std::int32_t payloadNumber = payloadNumbers[data[0] % 3];
    MediaParameters parameters;
    parameters.AudioPlc = static_cast<Plc>((data[0] >> 2) % 3);
    parameters.Opus_.UseInbandFec = true;
    const auto info = Codec::createAudioCodecInfo(payloadNumber);
    const std::int32_t sampleRate = info->audioCodecInfoSampleRate(parameters);
    const std::int32_t clockRate = info->clockRate();

    // Ten frames of a tone, coded once per script.
    std::vector<std::vector<std::uint8_t>> coded;
    {
        auto encoder = info->audioCodecInfoCreateEncoder(parameters);
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(encoder->frameSize()));
        std::vector<std::uint8_t> out(static_cast<std::size_t>(encoder->maximumPayloadSize()));
        for (int f = 0; f < 10; ++f) {
            for (std::size_t i = 0; i < pcm.size(); ++i)
                pcm[i] = static_cast<std::int16_t>((f % 3) * 4000 * ((i / 8) % 2 ? 1 : -1));
            const std::int32_t n = encoder->audioEncoderEncode(out, pcm);
            coded.emplace_back(out.begin(), out.begin() + n);
        }
    }

    Private::AudioDecoderShared shared;
    Private::AudioDecoderBasic path(shared, clockRate, sampleRate, parameters, {},
                                    info->audioCodecInfoCreateDecoder(parameters));
    std::uint32_t sequence = 1000;
    std::uint32_t timestamp = 50000;
    std::int64_t now = 1'700'000'000'000'000;
    std::size_t at = 1;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    std::vector<std::int16_t> block;

    while (at < size) {
        const std::uint8_t op = next() & 3;
        now += 10000;
        if (op == 0 || op == 1) {
            sequence += static_cast<std::uint32_t>(static_cast<std::int8_t>(next()));
            timestamp += static_cast<std::uint32_t>(static_cast<std::int8_t>(next())) * 40u;
            const std::uint32_t ssrc = 0x1000u + (next() & 3u);
            std::vector<std::uint8_t> payload;
            if (op == 0) {
                const std::size_t length = next();
                for (std::size_t i = 0; i < length && at < size; ++i)
                    payload.push_back(next());
            } else {
                payload = coded[next() % coded.size()];
            }
            Private::ReceivedRtpPacket p;
            p.extendedSequence = sequence;
            p.timestamp = timestamp;
            p.ssrc = ssrc;
            p.payload = payload.data();
            p.payloadLength = static_cast<std::int32_t>(payload.size());
            p.arrivalUs = now;
            path.packetSinkWrite(p);
        } else if (op == 2) {
            const std::int32_t capacity = next() * 8;
            const std::int32_t required = next() * 8;
            block.assign(static_cast<std::size_t>(capacity), 0);
            const std::int32_t n = path.audioDataSourceRead(sampleRate, block.data(), capacity, required,
                                                            krel::time::to_ntp(krel::time::timestamp{now}));
            if (n > capacity)
                return "a read wrote more than its capacity";
            if (n < std::min(required, capacity))
                return "a read wrote less than it was required to";
        } else {
            path.audioDataSourceReset();
        }

        const auto& queue = path.jitterBufferQueue();
        if (queue.entryCount() > Private::AudioDecoderBasic::MaxJitterBuffers)
            return "more than ten runs";
        for (std::int32_t i = 0; i < queue.entryCount(); ++i)
            if (queue.entry(i).queuedPackets > AdaptiveJitterBuffer2::MaxQueuedPackets)
                return "a run holds more than the packet cap";
        if (queue.entryCount() > 0) {
            const auto published = shared.statisticsSnapshot().published;
            const auto oldest = queue.entry(0);
            if (!published.has_value() || published->ssrc != oldest.ssrc ||
                published->packetDurationMs !=
                    static_cast<std::uint32_t>(oldest.frameSize * 1000 / sampleRate))
                return "the published statistics are not the oldest run's";
        }
    }
    return {};
}

// Seeds: a steady call, loss and reordering, a source change, garbage payloads, resets, and reads of
// odd sizes, for each codec.
inline std::vector<std::vector<std::uint8_t>> decoderScripts() {
    std::vector<std::vector<std::uint8_t>> scripts;
    for (std::uint8_t codec = 0; codec < 3; ++codec) {
        for (std::uint8_t policy = 0; policy < 3; ++policy) {
            std::vector<std::uint8_t> s = {static_cast<std::uint8_t>(codec | (policy << 2))};
            const std::uint8_t step = codec == 2 ? 24 : 4; // 20 ms in units of 40
            for (int i = 0; i < 30; ++i) {
                // Every seventh packet is lost, every eleventh arrives after its successor.
                const bool lost = i % 7 == 6;
                s.insert(s.end(), {1, 1, static_cast<std::uint8_t>(step), 0, static_cast<std::uint8_t>(i)});
                if (lost)
                    s.insert(s.end(), {1, 1, static_cast<std::uint8_t>(step), 0, 3});
                s.insert(s.end(), {2, 20, 20});
            }
            // A new source, a garbage payload, a short read, a reset, and more audio.
            s.insert(s.end(), {1, 1, static_cast<std::uint8_t>(step), 2, 5, 0, 1, 1, 0, 3, 0xFF, 0x80, 0x01});
            s.insert(s.end(),
                     {2, 1, 0, 3, 2, 40, 40, 1, 1, static_cast<std::uint8_t>(step), 2, 6, 2, 255, 0});
            scripts.push_back(std::move(s));
        }
    }
    return scripts;
}

} // namespace Rtp::test
