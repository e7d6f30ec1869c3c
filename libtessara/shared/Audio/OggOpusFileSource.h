#pragma once

// The Ogg Opus file source of the audio file chain (see AudioFilters.h): decodes an Ogg Opus file
// (RFC 7845) with libopus at 48 kHz and delivers interleaved 16-bit PCM bytes, looped or once.
//
// Construction indexes the file's pages: the first page must be a beginning-of-stream page with
// granule 0 holding one OpusHead packet (1 or 2 channels, the channel counts libopus's plain decoder
// takes); header pages (granule 0) are passed over; every other valid page is indexed with its body
// offset, granule position and lacing values; the walk stops at the first page that is not valid (bad
// capture pattern, short or CRC mismatch). The source is valid when at least one audio page was indexed
// and no page has the granule position -1.
//
// Reading decodes one packet at a time, only when the samples already decoded do not cover a read.
// A packet is decoded whole into a scratch of 120 ms (the longest Opus packet) and then copied into the
// sample ring, so no decoded sample is ever lost when the ring wraps; the ring holds a whole packet of
// the file's channels. After opening and after every seek the first pre-skip frames are dropped.
// Packets that libopus refuses (and empty ones) add no samples; reading goes on with the next. Packets
// are bounded (a packet whose lacing runs on past 256 KiB is skipped), and a read gives up after a
// whole pass over the file produces nothing, so a looping file of undecodable packets cannot spin.
//
// position, length and duration come from the granule positions (the pre-skip is not subtracted).
//
// Threads: read, seek and position take the source's lock; length and duration read only the page
// index, which never changes after construction.
#include "AudioFilters.h"

#include "krel_serializer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct OpusDecoder;

namespace Player {

struct OggPageEntry {
    // File offset of the page's first body byte.
    std::int64_t bodyOffset = 0;
    std::int64_t granulePosition = 0;
    // The page's segment table.
    std::vector<unsigned char> lacing;
};

class OggOpusFileSource final : public DataFilter {
public:
    static constexpr std::int32_t decodeRate = 48000;
    // The most samples per channel one Opus packet decodes to (120 ms at 48 kHz).
    static constexpr std::int32_t maxPacketFrames = 5760;
    static constexpr std::int32_t maxPacketBytes = 256 * 1024;

    OggOpusFileSource(krel::deserializer2 reader, std::int64_t totalSize, bool loop);
    ~OggOpusFileSource() override;
    OggOpusFileSource(const OggOpusFileSource&) = delete;
    OggOpusFileSource& operator=(const OggOpusFileSource&) = delete;

    bool isValid() const noexcept { return _valid; }
    std::int32_t channels() const noexcept { return _channels; }
    std::int32_t preSkip() const noexcept { return _preSkip; }
    const std::vector<OggPageEntry>& pages() const noexcept { return _pages; }

    // DataFilter
    std::int32_t read(unsigned char* buffer, std::int32_t count) override;
    // To the first page whose granule position reaches the frame of `position`; a position past the
    // last page changes nothing. Returns position(). The decoder keeps its state.
    std::int32_t seek(std::int32_t position) override;
    std::int32_t position() override;
    std::int32_t length() override;
    // The last granule position / 48 milliseconds.
    DurationResult duration() override;

private:
    struct DecoderDeleter {
        void operator()(OpusDecoder* decoder) const noexcept;
    };

    bool buildIndex();
    // The next whole packet into _packet; false at the end (or on a short read).
    bool nextPacket();
    // Moves up to `count` bytes out of the ring.
    std::int32_t deliver(unsigned char* buffer, std::int32_t count);
    // Decodes _packet into the scratch and appends what it gives to the ring, dropping pre-skip.
    // The number of samples added.
    std::int32_t decodePacket();
    std::int32_t positionLocked() const;
    std::int32_t lengthBytes() const;
    bool readerSeek(std::int64_t offset);
    std::int32_t readerRead(unsigned char* buffer, std::int32_t count);

    krel::deserializer2 _reader;
    krel::seekable* _seekable = nullptr;
    std::int64_t _totalSize;
    bool _valid = false;
    bool _loop;
    std::int32_t _channels = 0;
    std::int32_t _preSkip = 0;
    std::vector<OggPageEntry> _pages;
    // Lacing values over the whole index: bounds the walks that a looping file could make endless.
    std::int64_t _totalSegments = 0;

    // Guards everything below.
    mutable std::mutex _lock;
    std::int32_t _pageIndex = 0;
    std::int32_t _segmentIndex = 0;
    std::vector<unsigned char> _packet;
    bool _packetTooLong = false;
    // Interleaved samples; capacity fixed at construction.
    std::vector<std::int16_t> _ring;
    std::int32_t _ringRead = 0;
    std::int32_t _ringCount = 0;
    std::vector<std::int16_t> _scratch;
    std::int32_t _preSkipRemaining = 0;
    std::unique_ptr<OpusDecoder, DecoderDeleter> _decoder;
};

} // namespace Player
