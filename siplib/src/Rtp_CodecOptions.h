#pragma once

// The log form of the codec tuning record (CodecOptions, Rtp_Common.h) and the Opus presets that
// accounts choose by name.
//
// Constant tables and a writer without state: any thread.

#include "Rtp_Common.h"
#include "krel_string.h"

namespace krel::xml {
class tree;
} // namespace krel::xml

namespace Rtp {

// Writes every field but the one the log leaves out (Reserved) into `element`, normally one named
// "CodecOptions": the attribute MaximumTransmissionUnitInBytes, then the children "Audio", "Video"
// (with "Dimensions" and "BitRateInBitsPerSecond"), "Opus", "Amrwb", "H264" and "G722". Children and
// attributes are found by name or created, so a second write into the same element replaces the
// first. Numbers in decimal, flags "Yes"/"No", SquelchEnabled 0 or 1, Plc, the Opus bandwidth and
// the G.722 implementation by name (Rtp_MediaNames.h), Sps and Pps in upper-case hexadecimal.
krel::xml::tree& writeCodecOptionsXml(krel::xml::tree& element, const CodecOptions& options);

// The Opus settings of the account modes "nb", "wb" and "fb": bandwidth 8000, 16000 or 48000 Hz at
// 15500, 24000 or 64000 bit/s, the bit rate set, the complexity left to the encoder, 5 percent
// expected loss, in-band FEC, DTX and VBR on.
inline constexpr CodecOptions::Opus makeOpusPreset(std::int32_t bandwidth, std::int32_t bitRate) noexcept {
    CodecOptions::Opus preset;
    preset.Bandwidth = bandwidth;
    preset.SetComplexity = false;
    preset.Complexity = 0;
    preset.SetBitRate = true;
    preset.BitRateInBitsPerSecond = bitRate;
    preset.ExpectedPacketLossInPercents = 5;
    preset.UseInbandFec = true;
    preset.UseDtx = true;
    preset.UseVbr = true;
    return preset;
}
inline constexpr CodecOptions::Opus opusNarrowbandPreset = makeOpusPreset(8000, 15500);
inline constexpr CodecOptions::Opus opusWidebandPreset = makeOpusPreset(16000, 24000);
inline constexpr CodecOptions::Opus opusFullbandPreset = makeOpusPreset(48000, 64000);

// The preset an account's Opus mode names ("nb", "wb", "fb", ASCII case ignored); null for any
// other text.
const CodecOptions::Opus* opusPreset(krel::string_ref mode) noexcept;

} // namespace Rtp
