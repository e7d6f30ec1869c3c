#pragma once

// Ogg pages (RFC 3533) and the Ogg encapsulation of Opus (RFC 7845) for call recordings: the writer
// that lays a stream of Opus packets out as a head page (OpusHead), a tags page (OpusTags), audio pages
// of about one second each and an end page; and the page reader and OpusHead check with which the
// player opens such files.
//
// Every page carries the serial number 0x42424242. Packets never continue across pages, so the
// writer sets no continuation flag; the reader takes any page and leaves continued packets to its
// caller (lastPacketContinues).
//
// Pages read are input from outside: a page is valid only when its capture pattern, segment table and
// body are complete and its CRC matches; a page holds at most 255 lacing values and so at most 65,025
// body bytes, whatever its header claims.
//
// Threads: none of its own. A writer is used by one thread at a time (the recording thread, with
// construction and close on the thread that owns the output while that thread is not running); a page
// likewise.

#include "krel_array.h"
#include "krel_serializer.h"

#include <cstdint>
#include <vector>

namespace Rurezizer {

class OggPage {
public:
    static constexpr std::int32_t headerSize = 27;
    static constexpr std::int32_t maxSegments = 255;
    // Header type bits.
    static constexpr std::uint8_t continuedPacket = 1;
    static constexpr std::uint8_t beginningOfStream = 2;
    static constexpr std::uint8_t endOfStream = 4;

    // An empty page with sequence number 0 (as reset(0)).
    OggPage();

    // "OggS", version 0, header type 0, granule 0, serial 0, the given sequence number, checksum 0 and
    // no segments; segments and body are emptied.
    void reset(std::uint32_t sequence);

    // Appends a whole packet with its lacing values (floor(L / 255) + 1 of them: 255 per full segment,
    // then L mod 255). 1 when added; 0, with the page unchanged, when the segment table would exceed
    // 255 entries.
    [[nodiscard]] std::int32_t addPacket(krel::array_const_ref<unsigned char> bytes);

    // Stores the CRC-32 of the Ogg standard over header (checksum field zero), segments and body.
    void updateChecksum();

    // updateChecksum, then the header, the segment table and the body in that order. True when the
    // sink took every byte; a sink that raises on failure (the file sinks do) raises through.
    [[nodiscard]] bool write(krel::serializer& sink);

    // Reads one page. False for a short header, segment table or body, a capture pattern other than
    // "OggS" or a checksum that does not match; the page is then left empty. Version, serial and
    // sequence number are not examined. Exceptions of the source raise through.
    [[nodiscard]] bool read(krel::deserializer& source);

    std::uint8_t version() const noexcept { return _header[4]; }
    std::uint8_t headerType() const noexcept { return _header[5]; }
    void setHeaderType(std::uint8_t type) noexcept { _header[5] = type; }
    std::uint64_t granulePosition() const noexcept;
    void setGranulePosition(std::uint64_t granule) noexcept;
    std::uint32_t serialNumber() const noexcept;
    void setSerialNumber(std::uint32_t serial) noexcept;
    std::uint32_t sequenceNumber() const noexcept;
    std::uint32_t checksum() const noexcept;

    krel::array_const_ref<unsigned char> header() const noexcept { return {_header, headerSize}; }
    krel::array_const_ref<unsigned char> segments() const noexcept;
    krel::array_const_ref<unsigned char> body() const noexcept;

    // The packets that the segment table lays out, in order, each a range of the body. The last one is
    // incomplete when lastPacketContinues (its final lacing value is 255).
    std::vector<krel::array_const_ref<unsigned char>> packets() const;
    bool lastPacketContinues() const noexcept { return !_segments.empty() && _segments.back() == 255; }

    // The CRC of the Ogg standard: polynomial 0x04C11DB7, initial value 0, not reflected, no final
    // inversion; `crc` carries an earlier part.
    static std::uint32_t crc(krel::array_const_ref<unsigned char> bytes, std::uint32_t crc = 0) noexcept;

private:
    unsigned char _header[headerSize];
    std::vector<unsigned char> _segments;
    std::vector<unsigned char> _body;
};

// The 19-byte OpusHead packet: version 1, the channel count, the pre-skip, the input rate, gain 0,
// mapping family 0.
std::vector<unsigned char> makeOpusHead(std::int32_t channels, std::int32_t samplingRate, std::uint16_t preSkip = 0);
// The 54-byte OpusTags packet: vendor "Tarvento" and the one comment "DESCRIPTION=Call Recording".
std::vector<unsigned char> makeOpusTags();
// True when the packet has at least 19 bytes and begins with "OpusHead".
bool parseOpusHead(krel::array_const_ref<unsigned char> packet) noexcept;
// The samples per channel at 48 kHz that an Opus packet decodes to, from its TOC byte and frame count
// (RFC 6716 section 3.1); 0 for an empty or malformed packet or one longer than 120 ms.
std::int32_t opusPacketSamples(krel::array_const_ref<unsigned char> packet) noexcept;

class OggFileWriter {
public:
    static constexpr std::uint32_t serialNumber = 0x42424242;
    // The samples at 48 kHz that a decoder drops at the start (RFC 7845 section 4.2): libopus's encoder
    // delay in the VOIP application (OPUS_GET_LOOKAHEAD). With none, the priming samples would be
    // played and players refuse the stream as implausible.
    static constexpr std::uint16_t defaultPreSkip = 312;

    // Writes the head page (sequence 0, beginning of stream) and the tags page (sequence 1), both with
    // granule position 0, and prepares the first audio page (sequence 2). The sink is not owned and must
    // outlive the writer. A failed write shows in failed(); a sink's exception raises through. preSkip
    // is the encoder's delay, which the granule positions include.
    OggFileWriter(krel::serializer& fileWriter, std::int32_t channels, std::int32_t samplingRate,
                  std::uint16_t preSkip = defaultPreSkip);

    // Adds a packet that starts at `granule` (samples per channel at 48 kHz). Once the current page
    // spans a second (granule − the last written page's granule ≥ samplingRate) that page is written
    // first with `granule` as its position, the end of its last packet. 1 when the packet was added,
    // 0 when it did not fit in the page's segment table (it is dropped) or the writer is closed. A
    // failed page write shows in failed().
    std::int32_t addOpusChunk(std::uint64_t granule, krel::array_const_ref<unsigned char> packet);

    // Writes the end page (end of stream) holding what is left, possibly no packet; its granule
    // position is where the last packet ends, so that players keep that packet's samples. Later calls
    // write nothing. True when every page of the file was written whole.
    [[nodiscard]] bool close();

    // True once any page write fell short.
    bool failed() const noexcept { return _failed; }

private:
    bool writePage(OggPage& page);

    krel::serializer& _fileWriter;
    OggPage _current;
    std::int32_t _samplingRate;
    std::uint64_t _lastGranule = 0;
    std::uint64_t _pageGranule = 0;
    // Samples of the last packet added, which the end page's position adds to where it starts.
    std::int32_t _lastPacketSamples = 0;
    bool _failed = false;
    bool _closed = false;
};

} // namespace Rurezizer
