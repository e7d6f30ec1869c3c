#pragma once

// File sources of the audio file chain (see AudioFilters.h): WAV, CAF and MP3 files read as the bytes of
// their audio payload. Linear 16-bit WAV and CAF data come out as PCM; u-law, IMA4 and MP3 data come
// out coded, for a decoding stage (DecodingStages.h) to turn into PCM. The Ogg Opus source, which
// decodes itself, is in OggOpusFileSource.h.
//
// Every file is taken as hostile. A source decides once, in its constructor, whether it is valid; an
// invalid source delivers nothing and its seek returns 0. Headers are checked before use: a short,
// truncated or malformed header makes the source invalid, never a read outside its buffers. Sizes a
// header declares are capped by the bytes the stream really holds after the payload's start (a WAV
// written while recording often declares 0 or 4 GiB), so that a looping source wraps where the audio
// ends instead of falling silent, and by 2^31 - 1 bytes.
//
// A source owns the reader it is given and needs its seekable side; without one it stays invalid.
// Reader failures (exceptions of a file stream) end the current operation as a short read.
//
// Reading and seeking (all three sources): a read at the end of a looping source starts again from the
// payload's start; a read never passes the payload's end. seek(p) of a looping source takes p modulo
// the payload size (negative p counting back from the end); a non-looping source clamps p to
// 0 ... size - 1.
#include "AudioFilters.h"

#include "krel_serializer.h"

#include <cstdint>

namespace Player {

// Common state and the payload reading of the WAV, CAF and MP3 sources.
class PayloadFileSource : public DataFilter {
public:
    bool isValid() const noexcept { return _valid; }
    bool isLooping() const noexcept { return _loop; }

    // DataFilter
    std::int32_t read(unsigned char* buffer, std::int32_t count) override;
    std::int32_t seek(std::int32_t position) override;
    std::int32_t position() override { return _position; }
    std::int32_t length() override { return _payloadSize; }

protected:
    PayloadFileSource(krel::deserializer2 reader, std::int64_t totalSize, bool loop);

    // Reader helpers that turn a failing stream into a short read or a failed move.
    // Bytes read, 0 after a failure.
    std::int32_t readSome(unsigned char* buffer, std::int32_t count);
    // True when exactly `count` bytes arrived.
    bool readExact(unsigned char* buffer, std::int32_t count);
    // True when the reader stands at `offset` (0 ... totalSize) afterwards.
    bool seekReader(std::int64_t offset);
    // The reader's offset, -1 when it cannot be told.
    std::int64_t readerOffset();

    // Marks the source valid with its payload; the size is capped as the header comment says.
    void setPayload(std::int64_t start, std::int64_t declaredSize);

    std::int64_t totalSize() const noexcept { return _totalSize; }
    // The reader itself, for header readers of their own; null without a stream.
    krel::deserializer* rawReader() noexcept { return _reader.get(); }
    krel::seekable* rawSeekable() noexcept { return _seekable; }

private:
    krel::deserializer2 _reader;
    krel::seekable* _seekable = nullptr;
    std::int64_t _totalSize;
    std::int64_t _payloadStart = 0;
    std::int32_t _payloadSize = 0;
    std::int32_t _position = 0;
    bool _valid = false;
    bool _loop;
};

// The "fmt " record of a WAV file, with the "data" chunk's place.
struct WAVFormat {
    std::uint32_t formatTag = 0;
    std::int16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t byteRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    // File offset of the data chunk's first byte.
    std::uint32_t dataOffset = 0;
    // The data chunk's declared size.
    std::uint32_t dataSize = 0;
};

// RIFF/WAVE: valid when a "fmt " chunk of at least 16 bytes comes before a "data" chunk.
class WAVFileSource final : public PayloadFileSource {
public:
    WAVFileSource(krel::deserializer2 reader, std::int64_t totalSize, bool loop);
    const WAVFormat& format() const noexcept { return _format; }

    // Whole seconds of the payload (payload size / byte rate) in milliseconds; undetermined when the
    // byte rate is 0 or the source is invalid.
    DurationResult duration() override;

private:
    WAVFormat _format;
};

// The audio description of a CAF file and the place of its data.
struct CAFDescription {
    double sampleRate = 0;
    std::uint32_t formatId = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    // File offset of the first audio byte (past the data chunk's 4-byte edit count).
    std::int64_t dataOffset = 0;
    // The data chunk's size less the edit count; -1 when the writer left the size open (the data runs
    // to the end of the file).
    std::int64_t dataSize = 0;

    // Reads a CAF header from `reader`, which stands at offset 0: the 8-byte file header ("caff"; the
    // version and flags are not checked), then chunks with 12-byte headers (type, big-endian 64-bit
    // size). True only when a "desc" chunk of at least 32 bytes came before the "data" chunk; the
    // reader then stands at dataOffset. A short read, a negative chunk size other than an open data
    // chunk, or the end of the stream gives false. Exceptions of the stream raise through.
    [[nodiscard]] bool read(krel::deserializer& reader, krel::seekable& seekable, std::int64_t totalSize);

    static constexpr std::uint32_t fourCC(const char (&code)[5]) noexcept {
        return (std::uint32_t(static_cast<unsigned char>(code[0])) << 24) |
               (std::uint32_t(static_cast<unsigned char>(code[1])) << 16) |
               (std::uint32_t(static_cast<unsigned char>(code[2])) << 8) | std::uint32_t(static_cast<unsigned char>(code[3]));
    }
};

// CAF: the data chunk's bytes. duration is not provided (status notProvided).
class CAFFileSource final : public PayloadFileSource {
public:
    CAFFileSource(krel::deserializer2 reader, std::int64_t totalSize, bool loop);
    const CAFDescription& description() const noexcept { return _description; }

private:
    CAFDescription _description;
};

// MP3: the bytes after an ID3v2 tag and any junk before the first Layer III frame, whose header gives
// the stream's rate, channels and bitrate. The payload runs from there to the end of the stream.
class Mp3FileSource final : public PayloadFileSource {
public:
    Mp3FileSource(krel::deserializer2 reader, std::int64_t totalSize, bool loop);

    std::int64_t startOffset() const noexcept { return _startOffset; }
    std::int32_t sampleRate() const noexcept { return _sampleRate; }
    std::int32_t channels() const noexcept { return _channels; }
    std::int32_t bitrate() const noexcept { return _bitrate; }

    // The ID3v2 tag's "TLEN" frame when there is one, else total size x 8000 / bitrate milliseconds;
    // undetermined when the first 10 bytes cannot be read. The reader's place is restored, so the
    // next read goes on where it would have.
    DurationResult duration() override;

private:
    std::int64_t _startOffset = 0;
    std::int32_t _sampleRate = 0;
    std::int32_t _channels = 0;
    std::int32_t _bitrate = 0;
};

} // namespace Player
