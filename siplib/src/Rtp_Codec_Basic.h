#pragma once

// The narrow-band and wide-band speech codecs bound to the codec interfaces: G.711 A-law (coded here)
// and µ-law, G.722 at 64 kbit/s, G.729 Annex A, GSM 06.10 full rate (libgsm) and iLBC. Each has an
// Info (the encoding, its fmtp, the encoder and decoder it creates), an Encoder that packs a whole
// number of codec frames into one payload, and a Decoder that unpacks them. Only whole frames of a
// received payload are decoded; trailing bytes that do not fill a frame are ignored, and a payload
// without a whole frame decodes to nothing and leaves the decoder as it was.
//
// Frames per packet follow the media parameters' packet time p (integer divisions):
//   PCMA, PCMU  one frame of p x 8 samples, p x 8 bytes
//   G722        one frame of p x 16 samples (16 kHz), p x 8 bytes
//   G729a       (p + 9) / 10 frames of 80 samples, 10 bytes each; fmtp "annexb=no"
//   GSM         p / 20 rounded to the nearer whole number (a half rounds down), at least 1, frames
//               of 160 samples, 33 bytes each
//   ILBCA       one frame of 240 samples (50 bytes) when p is 30, else 160 samples (38 bytes);
//               fmtp "mode=20" or "mode=30"
// PCMA, PCMU, GSM and G.722 conceal lost packets with the shared concealment (Rtp_Codec_Plc.h), which
// delays good audio by 3.75 ms; G.729A and iLBC with their cores' own concealment.
//
// Threads and failures as in Rtp_CodecInfo.h.

#include <cstdint>
#include <memory>

#include "Rtp_CodecInfo.h"

namespace Rtp::Codec {

namespace PCMA {

// The G.711 A-law code of a sample: the 13-bit value is the sample divided by 8 truncating toward
// zero, so that -7..-1 code like 0 (0xD5).
std::uint8_t encodeSample(std::int16_t sample) noexcept;
// The 16-bit value of a code (the 13-bit value shifted left by 3): 0xD5 gives +8, 0x55 -8.
std::int16_t decodeSample(std::uint8_t code) noexcept;

class Info final : public Bridge::IAudioCodecInfo {
public:
    Info();
    std::unique_ptr<Bridge::IAudioEncoder> audioCodecInfoCreateEncoder(const MediaParameters& parameters) const override;
    std::unique_ptr<Bridge::IAudioDecoder> audioCodecInfoCreateDecoder(const MediaParameters& parameters) const override;
};

} // namespace PCMA

namespace PCMU {

class Info final : public Bridge::IAudioCodecInfo {
public:
    Info();
    std::unique_ptr<Bridge::IAudioEncoder> audioCodecInfoCreateEncoder(const MediaParameters& parameters) const override;
    std::unique_ptr<Bridge::IAudioDecoder> audioCodecInfoCreateDecoder(const MediaParameters& parameters) const override;
};

} // namespace PCMU

namespace G722 {

// Level handling from the media parameters: with the ITU implementation the encoder halves every
// sample and the decoder doubles it with saturation; otherwise the encoder divides by 2^ShiftValue and
// the decoder starts with that gain and halves it, for good, whenever a sample would overflow, until
// it is 1. With SquelchEnabled the decoder fades out and then mutes after 1600 quiet samples (peak at
// most 5 x gain). Decoded and concealed audio passes a 59-tap low-pass post filter (-6 dB at 7 kHz).
class Info final : public Bridge::IAudioCodecInfo {
public:
    Info();
    std::unique_ptr<Bridge::IAudioEncoder> audioCodecInfoCreateEncoder(const MediaParameters& parameters) const override;
    std::unique_ptr<Bridge::IAudioDecoder> audioCodecInfoCreateDecoder(const MediaParameters& parameters) const override;
};

} // namespace G722

namespace G729a {

class Info final : public Bridge::IAudioCodecInfo {
public:
    Info();
    void commonCodecInfoWriteFormatParameters(krel::sdp::media_description& media, krel::string_ref payloadNumber,
                                              const MediaParameters& parameters) const override;
    std::unique_ptr<Bridge::IAudioEncoder> audioCodecInfoCreateEncoder(const MediaParameters& parameters) const override;
    std::unique_ptr<Bridge::IAudioDecoder> audioCodecInfoCreateDecoder(const MediaParameters& parameters) const override;
};

} // namespace G729a

namespace GSM {

class Info final : public Bridge::IAudioCodecInfo {
public:
    Info();
    std::unique_ptr<Bridge::IAudioEncoder> audioCodecInfoCreateEncoder(const MediaParameters& parameters) const override;
    std::unique_ptr<Bridge::IAudioDecoder> audioCodecInfoCreateDecoder(const MediaParameters& parameters) const override;
};

// Frames per packet for a packet time: p / 20 rounded to the nearer whole number, a half down, at least 1.
std::int32_t framesPerPacket(std::int32_t packetTimeInMilliSeconds) noexcept;

} // namespace GSM

namespace ILBCA {

class Info final : public Bridge::IAudioCodecInfo {
public:
    Info();
    // "mode=20" when the packet time is below 30, else "mode=30".
    void commonCodecInfoWriteFormatParameters(krel::sdp::media_description& media, krel::string_ref payloadNumber,
                                              const MediaParameters& parameters) const override;
    // The packet time stays 20 only when it is 20 and the peer's mode is 20; otherwise it becomes 30.
    // The peer's mode is its first "mode" parameter when that is 20 or 30, else the nearer of 20 and
    // 30 to its ptime (25 gives 30), else 30.
    void commonCodecInfoReadFormatParameters(MediaParameters& parameters, const krel::sdp::media_description& media,
                                             krel::string_ref payloadNumber) const override;
    std::unique_ptr<Bridge::IAudioEncoder> audioCodecInfoCreateEncoder(const MediaParameters& parameters) const override;
    std::unique_ptr<Bridge::IAudioDecoder> audioCodecInfoCreateDecoder(const MediaParameters& parameters) const override;
};

} // namespace ILBCA

} // namespace Rtp::Codec
