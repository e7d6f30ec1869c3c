#pragma once

// AMR-WB (ITU-T G.722.2) bound to the codec interfaces, with the RTP payload format of RFC 4867 in
// both its forms: octet-aligned (a CMR byte, one table-of-contents byte per frame, each frame's speech
// bits padded to whole bytes) and bandwidth-efficient (4 CMR bits, 6-bit table-of-contents entries and
// the speech bits of all frames packed back to back). We send 23.85 kbit/s (mode 8) without DTX and no
// mode request (CMR 15), in frames of 20 ms, PacketTimeInMilliSeconds / 20 of them per packet.
//
// Format parameters: we write "octet-align=1;max-red=0" or "octet-align=0;max-red=0"; we adopt the
// peer's form ("octet-align" exactly "1" is octet-aligned, anything else bandwidth-efficient). A peer's
// payload that asks for what we do not do (a mode-set other than "0,1,2,3,4,5,6,7,8", crc or
// robust-sorting other than "0", any interleaving) gets "/Unsupported" appended to its encoding name
// so that it matches nothing.
//
// Payloads from the network: the table of contents is read up to its last entry (at most 10); a
// payload whose table runs off its end, or has more entries, has no frames. A frame is handed to the
// codec core only when the payload still holds all the bits its frame type needs; at the first one
// that does not, decoding stops and the rest of the packet's samples are silence. Frames without
// speech bits (no data, lost, reserved types) are concealed for their 20 ms without ending the packet.
//
// Threads and failures as in Rtp_CodecInfo.h.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "Rtp_CodecInfo.h"

namespace Rtp::Codec::Amrwb {

inline constexpr std::int32_t maximumFramesPerPacket = 10;
inline constexpr std::int32_t frameSamples = 320;
// Header byte and the largest speech frame, with room to spare.
inline constexpr std::int32_t maximumStorageFrameBytes = 72;
// No frame type has more speech bits; a bandwidth-efficient entry asking for more is malformed.
inline constexpr std::int32_t maximumFrameBits = 552;

// One frame in the codec core's storage form: the header byte (FT in bits 6..3, Q in bit 2) and the
// speech bits, most significant first, padded with zero bits to whole bytes.
struct StorageFrame {
    std::array<std::uint8_t, maximumStorageFrameBytes> bytes{};
    // Header byte and speech bytes of the frame's type.
    std::int32_t size() const noexcept;
};

// The content of one RFC 4867 payload.
struct Payload {
    std::uint8_t codecModeRequest = 15;
    std::int32_t frameCount = 0;
    std::array<StorageFrame, maximumFramesPerPacket> frames{};
};

// Table-of-contents entries of a payload (1 to 10), or 0 when it has none, runs off its end or has more.
std::int32_t countFrames(std::span<const std::uint8_t> payload, bool octetAligned) noexcept;
// Reads a payload: the CMR and, in order, every frame whose bits the payload still holds (stopping
// at the first that it does not). Returns countFrames(); `out.frameCount` is how many frames were
// read whole.
std::int32_t unpackPayload(std::span<const std::uint8_t> payload, bool octetAligned, Payload& out) noexcept;
// Writes the CMR and the first frameCount frames (F set on all but the last) and returns the length;
// 0, with nothing written, when there are no frames, more than 10, or `out` is too small.
std::int32_t packPayload(const Payload& payload, bool octetAligned, std::span<std::uint8_t> out) noexcept;

class CommonInfo : public Bridge::IAudioCodecInfo {
public:
    CommonInfo();
    void commonCodecInfoWriteFormatParameters(krel::sdp::media_description& media, krel::string_ref payloadNumber,
                                              const MediaParameters& parameters) const override;
    void commonCodecInfoReadFormatParameters(MediaParameters& parameters, const krel::sdp::media_description& media,
                                             krel::string_ref payloadNumber) const override;
    void commonCodecInfoQualifyEncodingName(krel::string& name, const krel::sdp::media_description& media,
                                            krel::string_ref payloadNumber) const override;
};

class Info final : public CommonInfo {
public:
    // Frames per packet n = PacketTimeInMilliSeconds / 20, at least 1; frame size n x 320; largest
    // payload n x 70 + 1.
    std::unique_ptr<Bridge::IAudioEncoder> audioCodecInfoCreateEncoder(const MediaParameters& parameters) const override;
    std::unique_ptr<Bridge::IAudioDecoder> audioCodecInfoCreateDecoder(const MediaParameters& parameters) const override;
};

} // namespace Rtp::Codec::Amrwb
