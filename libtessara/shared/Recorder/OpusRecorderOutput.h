// The Opus recorder output: 48 kHz, one or two channels, 20 ms frames (960 samples per channel)
// encoded with libopus (VOIP application, voice signal, constant bitrate, packets of at most 512
// bytes) into an Ogg Opus file. A frame only partly filled when the recording stops is not encoded.
// The end page is written when the output is destroyed.
#pragma once

#include <memory>
#include <vector>

#include "shared/Ogg/OggFileWriter.h"
#include "shared/Recorder/RecorderOutput.h"

struct OpusEncoder;

namespace Rurezizer::Recorder {

class OpusOutput final : public FileOutput {
public:
    static constexpr std::int32_t sampleRate = 48000;
    static constexpr std::int32_t frameSamples = 960;
    static constexpr std::int32_t maxPacket = 512;

    // channels is 1 or 2 (others are taken as 1); a bitrate libopus refuses leaves its default. A
    // failed head or tags page fails the output at once.
    OpusOutput(std::int32_t channels, std::int32_t bitrate, std::unique_ptr<krel::serializer> fileWriter);
    ~OpusOutput() override;

    // Output
    OutputFormat format() const override { return {sampleRate, 16}; }
    std::uint32_t process() override;

    // The samples (all channels counted) of the frames taken so far; recording thread, or after stop.
    std::uint64_t totalSamples() const noexcept { return _totalSamples; }

private:
    // Tests make encodings fail through it (_failEncodings).
    friend struct OpusOutputTestAccess;

    std::int32_t _channels;
    OpusEncoder* _encoder = nullptr;
    std::vector<std::int16_t> _frame;
    std::int32_t _frameFill = 0;
    std::uint64_t _totalSamples = 0;
    std::unique_ptr<OggFileWriter> _writer;
    unsigned char _packet[maxPacket] = {};
    // The next encodings that count as failed, as if libopus had refused them.
    std::int32_t _failEncodings = 0;
};

} // namespace Rurezizer::Recorder
