// A sound file played as a tone generator: WAV, CAF, Ogg Opus and MP3 files (whatever the name says)
// decoded through the audio file chain (Audio/AudioFilters.h) to 16-bit mono at the file's own rate,
// then a speed stage, a reverse stage and, when the output rate differs, a sample-rate converter.
//
// Accepted files:
//   WAV       8000, 16000, 22050, 32000, 44100 or 48000 Hz; 1 or 2 channels; PCM 16-bit or u-law 8-bit
//   CAF       the same rates and channels; "lpcm" 16-bit, "ulaw" 8-bit or "ima4"
//   Ogg Opus  any valid file (decoded at 48000 Hz)
//   MP3       any valid file (its own rate and channels)
// Anything else, or a file that cannot be opened, gives a generator without a chain: valid, silent,
// length 0. Nothing raises to the caller; the reason is logged.
//
// Blocks: generate reads the chain until the block is full or the chain has nothing more, and fills
// what is left with silence, so a sequence that plays the file never hears stale samples after the
// end of a non-looping file. mixInto adds only the samples that were read.
//
// Thread: the one that pulls the audio; queries and setSpeed must be serialised with it.
#pragma once

#include "shared/Audio/AudioFilters.h"
#include "shared/ToneGenerator/ToneGenerator.h"

#include "krel_filesystem_path.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Rurezizer::Filesystem {
struct FileType;
}

namespace Player {
class Speed;
class Reverse;
class SampleRateConverter;
} // namespace Player

namespace ToneGenerator {

class WAVFileToneGenerator2 final : public Base {
public:
    // The file at `file`, at `sampleRate`; a looping generator starts the file again at its end.
    WAVFileToneGenerator2(std::int32_t sampleRate, const krel::filesystem2::path& file, bool loop);
    // A stream shared with other users (its read position too); each generator positions it for itself
    // when it is built. The stream must be able to seek.
    WAVFileToneGenerator2(std::int32_t sampleRate, krel::shared_ptr<krel::deserializer> stream, bool loop);
    ~WAVFileToneGenerator2() override;
    WAVFileToneGenerator2(const WAVFileToneGenerator2&) = delete;
    WAVFileToneGenerator2& operator=(const WAVFileToneGenerator2&) = delete;

    std::int16_t nextSample() override;
    void setSampleRate(float rate) override;
    std::int32_t generate(std::int16_t* samples, std::int32_t count) override;
    std::int32_t mixInto(std::int16_t* samples, std::int32_t count) override;

    // In output samples; 0 without a chain.
    std::int32_t playbackPosition();
    std::int32_t playbackLength();
    void seekPlayback(std::int32_t position);
    // What the chain's last stage reports, in milliseconds (0 without a chain).
    std::int64_t fileDuration();
    // Negative plays backwards; the factor is |v|, at most 32 (0 delivers nothing).
    void setSpeed(std::int32_t v);
    std::int32_t speed() const;

    bool hasChain() const noexcept { return !_stages.empty(); }
    // The decoded stream's rate; 0 without a chain.
    std::int32_t fileSampleRate() const noexcept { return _fileSampleRate; }
    // The converter's (output, input) factors, or (0, 0) when the chain has none.
    std::pair<std::int32_t, std::int32_t> converterFactors() const noexcept { return _converterFactors; }
    // The sample stages from the first to the output, for inspection.
    std::vector<const Player::SampleFilter*> stages() const;
    std::size_t decoderCount() const noexcept { return _decoders.size(); }

    // Whether the file can be played; logs why not.
    static bool isFileSupported(const krel::filesystem2::path& file);

private:
    void openFile(std::int32_t sampleRate, const krel::filesystem2::path& file, bool loop);
    void openStream(std::int32_t sampleRate, krel::shared_ptr<krel::deserializer> stream, bool loop);
    void buildChain(const Rurezizer::Filesystem::FileType& type, krel::deserializer2 reader, std::int64_t size,
                    std::int32_t sampleRate, bool loop);

    std::unique_ptr<Player::DataFilter> _source;
    std::vector<std::unique_ptr<Player::DataFilter>> _decoders;
    std::vector<std::unique_ptr<Player::SampleFilter>> _stages;
    std::int32_t _fileSampleRate = 0;
    Player::Speed* _speed = nullptr;
    Player::Reverse* _reverse = nullptr;
    Player::SampleRateConverter* _converter = nullptr;
    std::pair<std::int32_t, std::int32_t> _converterFactors{0, 0};
};

// Stein's binary greatest common divisor of |a| and |b|; gcd(0, b) = |b|.
std::uint32_t binaryGcd(std::int64_t a, std::int64_t b) noexcept;

} // namespace ToneGenerator
