#pragma once

// How the media stack describes a speech codec to the RTP session: the audio codec-information
// interface (encoding name with clock rate, default payload number, display names, SDP format
// parameters written and read, the encoder-sharing key) and the encoder and decoder it creates; the
// codec description of the settings dump; the telephone-event payloads; finding a codec of a list by
// encoding name; the codec list built from static payload numbers.
//
// Codec objects never throw for what the network or the peer sends: malformed input gives 0 bytes,
// 0 samples or false, and malformed format parameters never fail a negotiation. Encoding names, MIME
// types and parameter names compare ignoring ASCII case, parameter values exactly.
//
// Threads: codec-information objects are immutable once made and may be shared by any threads. An
// encoder or decoder belongs to the audio path that created it and is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <span>

#include "Rtp_Common.h"
#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::sdp {
struct media_description;
} // namespace krel::sdp

namespace Rtp {

// The media-parameters record every codec operation reads and the reading of a peer's description
// narrows: the per-stream codec tuning record of the RTP settings.
using MediaParameters = CodecOptions;

namespace Bridge {

// One packet's encoder. The frame size (samples per packet) and the largest payload are fixed when
// the codec creates it from the negotiated packet time.
class IAudioEncoder {
public:
    IAudioEncoder(std::int32_t frameSize, std::int32_t maximumPayloadSize) noexcept
        : _frameSize(frameSize), _maximumPayloadSize(maximumPayloadSize) {}
    virtual ~IAudioEncoder();
    IAudioEncoder(const IAudioEncoder&) = delete;
    IAudioEncoder& operator=(const IAudioEncoder&) = delete;

    std::int32_t frameSize() const noexcept { return _frameSize; }
    std::int32_t maximumPayloadSize() const noexcept { return _maximumPayloadSize; }

    // A new encoder of the same configuration; each codec says whether its running state comes along.
    virtual std::unique_ptr<IAudioEncoder> audioEncoderClone() const = 0;
    // Encodes exactly one packet: `pcm` must hold frameSize() samples and `payload` room for
    // maximumPayloadSize() bytes, else nothing is encoded. Returns the payload length; 0 means that
    // nothing is to be sent (an encoder failure among the reasons).
    virtual std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) = 0;

private:
    std::int32_t _frameSize;
    std::int32_t _maximumPayloadSize;
};

// One stream's decoder.
class IAudioDecoder {
public:
    IAudioDecoder() = default;
    virtual ~IAudioDecoder();
    IAudioDecoder(const IAudioDecoder&) = delete;
    IAudioDecoder& operator=(const IAudioDecoder&) = delete;

    // Samples the payload decodes to; 0 when it cannot be decoded.
    virtual std::int32_t audioDecoderFrameSize(std::span<const std::uint8_t> payload) = 0;
    // Concealment: pcm.size() samples without a payload. True on success; the default conceals nothing.
    virtual bool audioDecoderDecode(std::span<std::int16_t> pcm);
    // Decodes one payload into the first audioDecoderFrameSize(payload) samples of `pcm` and returns
    // that count; 0 (nothing written) when `pcm` is too small or the payload cannot be decoded.
    virtual std::int32_t audioDecoderDecode(std::span<std::int16_t> pcm, std::span<const std::uint8_t> payload) = 0;
    // Samples of a lost packet that can be restored from the packet after it; the default is 0.
    virtual std::int32_t audioDecoderFrameSizeFromNextOne(std::span<const std::uint8_t> payload);
    // Restores the lost packet from `payload`, the one after it, into pcm.size() samples; the default
    // restores nothing and returns false.
    virtual bool audioDecoderDecodeLostPacketFromNextOne(std::span<std::int16_t> pcm,
                                                         std::span<const std::uint8_t> payload);
};

enum class MediaKind : std::int32_t { Unspecified = 0, Audio = 1, Video = 2 };

// What the settings dump shows of one codec.
struct CodecDescription {
    MediaKind Media = MediaKind::Unspecified;
    krel::array<char16_t> DisplayName;
    krel::array<char16_t> DisplayNameShort;
    std::int32_t BitsPerSecond = 0;
    krel::string PayloadNumber;
    std::int32_t SampleRateInHertz = 0; // audio only

    // Fills a "Codec" element of the dump with the attributes Media ("Unspecified", "Audio", "Video",
    // "!!!" for any other kind), DisplayName, DisplayNameShort (UTF-8), BitsPerSecond and
    // PayloadNumber; an audio codec gets an "AudioInfo" child with SampleRateInHertz, a video codec
    // an empty "VideoInfo" child.
    void writeXml(krel::xml::tree& codec) const;
};

// The RTP timestamp rate of an encoding name: the text after its first "/" as a whole signed 32-bit
// decimal integer, else 0 ("G722/8000" gives 8000, "AMR-WB" 0).
std::int32_t clockRateOfEncodingName(krel::string_ref encodingName) noexcept;

class IAudioCodecInfo : public ICommonCodecInfo {
public:
    // Cannot fail; the clock rate comes from the encoding name.
    IAudioCodecInfo(const char16_t* displayName, const char16_t* shortDisplayName, const char* encodingName,
                    const char* payloadNumber, std::int32_t bitsPerSecond, std::int32_t sampleRate);
    ~IAudioCodecInfo() override;

    // ICommonCodecInfo
    krel::string_ref encodingName() const noexcept override { return _encodingName.view(); }
    void writeXml(krel::xml::tree& codec) const override;

    krel::array_const_ref<char16_t> displayName() const noexcept { return _displayName.view(); }
    krel::array_const_ref<char16_t> shortDisplayName() const noexcept { return _shortDisplayName.view(); }
    // The default payload type in decimal; it also names the codec in the platform's codec lists.
    krel::string_ref payloadNumber() const noexcept { return _payloadNumber.view(); }
    std::int32_t bitsPerSecond() const noexcept { return _bitsPerSecond; }
    std::int32_t clockRate() const noexcept { return _clockRate; }
    // The PCM rate the encoder takes and the decoder gives (16000 against clock rate 8000 for G.722).
    std::int32_t sampleRate() const noexcept { return _sampleRate; }
    CodecDescription description() const;

    // Stores this codec's fmtp text for `payloadNumber` in the description being written, replacing
    // an earlier entry; the default writes nothing.
    virtual void commonCodecInfoWriteFormatParameters(krel::sdp::media_description& media,
                                                      krel::string_ref payloadNumber,
                                                      const MediaParameters& parameters) const;
    // Narrows `parameters` by what the peer's description says of `payloadNumber`; the default reads nothing.
    virtual void commonCodecInfoReadFormatParameters(MediaParameters& parameters,
                                                     const krel::sdp::media_description& media,
                                                     krel::string_ref payloadNumber) const;
    // May change the name under which the peer's payload is matched; the default leaves it.
    virtual void commonCodecInfoQualifyEncodingName(krel::string& name, const krel::sdp::media_description& media,
                                                    krel::string_ref payloadNumber) const;
    // The packet time to write into an offer or answer for a wish of `milliseconds`; the default keeps it.
    virtual std::int32_t commonCodecInfoAdjustPacketTime(std::int32_t milliseconds) const;
    // The key suffix of encoders shared among streams: the packet time, "/", and the enforce flag as
    // 0 or 1 ("20/0").
    virtual krel::string commonCodecInfoEncoderKey(const MediaParameters& parameters) const;
    // The PCM rate for these parameters; the default is sampleRate().
    virtual std::int32_t audioCodecInfoSampleRate(const MediaParameters& parameters) const;
    virtual std::unique_ptr<IAudioEncoder> audioCodecInfoCreateEncoder(const MediaParameters& parameters) const = 0;
    virtual std::unique_ptr<IAudioDecoder> audioCodecInfoCreateDecoder(const MediaParameters& parameters) const = 0;

private:
    krel::array<char16_t> _displayName;
    krel::array<char16_t> _shortDisplayName;
    krel::string _encodingName;
    krel::string _payloadNumber;
    std::int32_t _bitsPerSecond;
    std::int32_t _clockRate;
    std::int32_t _sampleRate;
};

} // namespace Bridge

using AudioCodecList = krel::array<krel::shared_ptr<const Bridge::IAudioCodecInfo>>;

// The codec whose encoding name equals `encodingName` ignoring ASCII case (lengths equal), or null. An
// rtpmap text with a channel count ("opus/48000/2") is matched by its name and rate.
const Bridge::IAudioCodecInfo* findAudioCodec(const AudioCodecList& codecs, krel::string_ref encodingName) noexcept;

// The codec whose payload number text equals `payloadNumber` exactly, or null.
const Bridge::IAudioCodecInfo* findAudioCodecByPayloadNumber(const AudioCodecList& codecs,
                                                             krel::string_ref payloadNumber) noexcept;

// The key under which streams share one encoder: the encoding name in upper case, "/", and the
// matching codec's key suffix ("PCMU/8000/20/0"); the upper-case name alone when no codec matches.
krel::string audioEncoderKey(const AudioCodecList& codecs, krel::string_ref encodingName,
                             const MediaParameters& parameters);

// The telephone-event payloads offered beside the codecs, one per clock rate.
struct TelephoneEventPayload {
    std::int32_t ClockRate;
    const char* PayloadNumber;
    const char* EncodingName;
};
inline constexpr TelephoneEventPayload telephoneEventPayloads[] = {
    {8000, "101", "telephone-event/8000"},
    {16000, "120", "telephone-event/16000"},
    {48000, "121", "telephone-event/48000"},
};

namespace Codec {

// The codec of a static payload number: 0 PCMU, 3 GSM, 8 PCMA, 9 G722, 18 G729a, 102 iLBC, 103 Opus,
// 107 AMR-WB; null for any other number.
krel::shared_ptr<const Bridge::IAudioCodecInfo> createAudioCodecInfo(std::int32_t payloadNumber);
// The codecs of the numbers in list order; numbers without a codec are skipped.
AudioCodecList createAudioCodecList(std::span<const std::int32_t> payloadNumbers);

} // namespace Codec

} // namespace Rtp
