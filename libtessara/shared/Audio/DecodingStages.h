#pragma once

// Byte stages of the audio file chain (see AudioFilters.h) that decode what a source delivers into
// little-endian 16-bit PCM bytes: G.711 u-law, IMA4 ADPCM (34-byte packets of 64 samples) and MPEG
// audio Layer III.
//
// None owns its inner stage; the Layer III stage owns its decoder context and buffers. One thread at
// a time.
#include "AudioFilters.h"

#include <cstdint>
#include <memory>

namespace Player {

class Mp3FileSource;

// Reads n/2 coded bytes and expands them, in place in the caller's buffer, to n PCM bytes. Positions
// and lengths are the inner ones doubled.
class ULawToLinear final : public DataFilter {
public:
    explicit ULawToLinear(DataFilter* inner) noexcept : _inner(inner) {}

    // The sample of one u-law code: the G.711 decoded magnitude in 14-bit units scaled by 32767/8158
    // (truncating), negative for codes 0x00 ... 0x7F.
    static std::int16_t expand(std::uint8_t code) noexcept;

    // DataFilter
    std::int32_t read(unsigned char* buffer, std::int32_t count) override;
    std::int32_t seek(std::int32_t position) override;
    std::int32_t position() override;
    std::int32_t length() override;
    DurationResult duration() override;

private:
    DataFilter* _inner;
};

// IMA4 as CAF stores it: each 34-byte packet holds a big-endian header (predictor in the upper 9 bits,
// step index in the low 7) and 64 four-bit codes, low nibble first; two-channel data is decoded packet
// after packet in file order. Stops at the first incomplete packet. Positions are inner x 128 / 34.
class IMA4ToLinear final : public DataFilter {
public:
    static constexpr std::int32_t packetBytes = 34;
    static constexpr std::int32_t packetSamples = 64;

    explicit IMA4ToLinear(DataFilter* inner) noexcept : _inner(inner) {}

    // Decodes one packet into 64 samples.
    static void decodePacket(const unsigned char (&packet)[packetBytes], std::int16_t (&samples)[packetSamples]) noexcept;

    // DataFilter
    std::int32_t read(unsigned char* buffer, std::int32_t count) override;
    // To the packet boundary at or before `position`; the rest of the current packet is dropped.
    std::int32_t seek(std::int32_t position) override;
    std::int32_t position() override;
    std::int32_t length() override;

private:
    bool nextPacket();

    DataFilter* _inner;
    std::int16_t _samples[packetSamples] = {};
    // Samples of _samples already delivered; packetSamples when empty.
    std::int32_t _consumed = packetSamples;
};

// Layer III frames from an Mp3FileSource, one frame at a time when the decoded PCM does not cover a
// read. Input is buffered 32 KiB at a time (refilled below 2 KiB); bytes the decoder cannot use are
// skipped 4 at a time; a frame is given up after 511 attempts. read returns -1 when it has nothing to
// deliver and no frame can be decoded. Positions are PCM bytes estimated from the source's byte
// position at the first frame's bitrate.
class Mp3ToLinear final : public DataFilter {
public:
    static constexpr std::int32_t inputCapacity = 32768;
    static constexpr std::int32_t refillBelow = 2048;
    static constexpr std::int32_t pcmCapacity = 4608;
    static constexpr std::int32_t maxAttempts = 511;

    // The source must be valid and outlive the stage.
    explicit Mp3ToLinear(Mp3FileSource* source);
    ~Mp3ToLinear() override;
    Mp3ToLinear(const Mp3ToLinear&) = delete;
    Mp3ToLinear& operator=(const Mp3ToLinear&) = delete;

    // DataFilter
    std::int32_t read(unsigned char* buffer, std::int32_t count) override;
    // Empties both buffers and moves the source to the byte estimated for `position`; returns
    // position(). The decoder keeps its reservoir, so the first frame after a jump may be rough.
    std::int32_t seek(std::int32_t position) override;
    std::int32_t position() override;
    std::int32_t length() override;
    DurationResult duration() override;

private:
    struct Context;
    bool decodeFrame();
    std::int32_t toPcmBytes(std::int64_t sourceBytes) const noexcept;

    Mp3FileSource* _source;
    std::unique_ptr<Context> _context;
    std::int32_t _readOffset = 0;
    std::int32_t _fill = 0;
    std::int32_t _available = 0;
    std::int32_t _pcmOffset = 0;
};

} // namespace Player
