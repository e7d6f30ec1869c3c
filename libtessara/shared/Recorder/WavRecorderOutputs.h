// The WAV recorder outputs: 16-bit linear PCM at 16 kHz and G.711 mu-law at 8 kHz, one or two
// interleaved channels, behind a 58-byte header (RIFF, an 18-byte "fmt " chunk, "fact", "data").
// Until finish the header carries placeholder sizes (data 0x10000000, RIFF 0x10000032); finish
// rewrites it with the real sizes when the file can seek, so an unfinished or unseekable file keeps
// the placeholders.
#pragma once

#include <array>
#include <memory>

#include "shared/Recorder/RecorderOutput.h"

namespace Rurezizer::Recorder {

class WavOutputBase : public FileOutput {
public:
    static constexpr std::int32_t headerSize = 58;
    static constexpr std::uint32_t placeholderDataSize = 0x10000000u;

    ~WavOutputBase() override;

    // Output
    void finish() override;

    std::int32_t dataBytes() const noexcept { return _dataBytes; }
    const std::array<unsigned char, headerSize>& header() const noexcept { return _header; }

protected:
    // formatTag 1 (PCM) or 7 (mu-law); the header is written at once.
    WavOutputBase(std::int32_t channels, std::int32_t sampleRate, std::int32_t formatTag, std::int32_t bytesPerSample,
                  std::unique_ptr<krel::serializer> fileWriter);
    bool writeData(const void* bytes, std::int32_t count);

    std::int32_t _dataBytes = 0;
    std::array<unsigned char, headerSize> _header{};
    std::int32_t _channels;
    std::int32_t _blockAlign;
    std::int32_t _sampleRate;
};

class PCM16WAVOutput final : public WavOutputBase {
public:
    PCM16WAVOutput(std::int32_t channels, std::unique_ptr<krel::serializer> fileWriter);
    ~PCM16WAVOutput() override;
    // Output
    OutputFormat format() const override { return {16000, 16}; }
    std::uint32_t process() override;
};

class ULawWAVOutput final : public WavOutputBase {
public:
    ULawWAVOutput(std::int32_t channels, std::unique_ptr<krel::serializer> fileWriter);
    ~ULawWAVOutput() override;
    // Output
    OutputFormat format() const override { return {8000, 16}; }
    std::uint32_t process() override;
};

} // namespace Rurezizer::Recorder
