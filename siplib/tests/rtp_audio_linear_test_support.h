#pragma once

// The audio hub's test codec and device: a linear "codec" whose payloads are the samples themselves,
// little-endian (so what a stream sends can be decoded back and searched for tones), a device that
// opens without running, and a Goertzel tone measure. Shared by the hub, conference and session tests.

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "Rtp_Audio.h"

namespace Rtp::test {

class LinearDecoder final : public Bridge::IAudioDecoder {
public:
    std::int32_t audioDecoderFrameSize(std::span<const std::uint8_t> payload) override {
        return static_cast<std::int32_t>(payload.size() / 2);
    }
    std::int32_t audioDecoderDecode(std::span<std::int16_t> pcm,
                                    std::span<const std::uint8_t> payload) override {
        const std::size_t n = payload.size() / 2;
        if (pcm.size() < n)
            return 0;
        for (std::size_t i = 0; i < n; ++i)
            pcm[i] = static_cast<std::int16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
        return static_cast<std::int32_t>(n);
    }
};

class LinearEncoder final : public Bridge::IAudioEncoder {
public:
    explicit LinearEncoder(std::int32_t frameSize) : IAudioEncoder(frameSize, 2 * frameSize) {}
    std::unique_ptr<IAudioEncoder> audioEncoderClone() const override {
        return std::make_unique<LinearEncoder>(frameSize());
    }
    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload,
                                    std::span<const std::int16_t> pcm) override {
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            payload[2 * i] = static_cast<std::uint8_t>(pcm[i]);
            payload[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(pcm[i]) >> 8);
        }
        return maximumPayloadSize();
    }
};

class LinearCodec final : public Bridge::IAudioCodecInfo {
public:
    LinearCodec(const char* name = "PCMU/8000", const char* number = "0", std::int32_t sampleRate = 8000)
        : IAudioCodecInfo(u"Linear", u"L", name, number, 64000, sampleRate) {}
    std::unique_ptr<Bridge::IAudioEncoder>
    audioCodecInfoCreateEncoder(const MediaParameters& p) const override {
        return std::make_unique<LinearEncoder>(sampleRate() * p.AudioPacketTimeInMilliSeconds / 1000);
    }
    std::unique_ptr<Bridge::IAudioDecoder>
    audioCodecInfoCreateDecoder(const MediaParameters&) const override {
        return std::make_unique<LinearDecoder>();
    }
};

class IdleDevice final : public Bridge::IAudioDevice {
public:
    struct Handle final : Bridge::IAudioDeviceHandle {};
    std::unique_ptr<Bridge::IAudioDeviceHandle> audioDeviceOpen(std::int32_t, Bridge::IAudioDataSink&,
                                                                Bridge::IAudioDataSource&) override {
        return std::make_unique<Handle>();
    }
};

// Amplitude of the `frequency` component of a block (1.0 for a full-scale sine), by Goertzel.
inline double toneLevel(const std::vector<std::int16_t>& x, double frequency, double rate) {
    if (x.empty())
        return 0;
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (const std::int16_t v : x) {
        const double s0 = v / 32768.0 + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// A tone (or, with frequency 0, the constant `amplitude`) generated block by block at any rate.
struct Tone {
    double frequency = 0;
    double amplitude = 6000;
    std::int64_t sample = 0;
    std::vector<std::int16_t> next(std::int32_t rate, std::int32_t n) {
        std::vector<std::int16_t> out(static_cast<std::size_t>(n));
        for (auto& v : out) {
            const double x = frequency == 0 ? amplitude
                                            : amplitude * std::sin(2 * std::numbers::pi * frequency *
                                                                   static_cast<double>(sample) / rate);
            v = static_cast<std::int16_t>(std::lround(x));
            ++sample;
        }
        return out;
    }
};

} // namespace Rtp::test
