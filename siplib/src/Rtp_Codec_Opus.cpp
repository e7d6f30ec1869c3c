#include "Rtp_Codec_Opus.h"

#include <algorithm>
#include <cstdlib>

#include <opus.h>

#include "Rtp_CodecInfo_p.h"
#include "krel_incident.h"
#include "krel_number_text.h"
#include "krel_sdp.h"

namespace Rtp::Codec::Opus {

namespace {

constexpr std::int32_t minimumBitRate = 6000;
constexpr std::int32_t maximumBitRate = 510000;
// What an IP, UDP and RTP header take of the MTU.
constexpr std::int32_t packetOverhead = 40;
constexpr std::int32_t defaultMtu = 4096;

struct EncoderDeleter {
    void operator()(OpusEncoder* state) const noexcept { opus_encoder_destroy(state); }
};
struct DecoderDeleter {
    void operator()(OpusDecoder* state) const noexcept { opus_decoder_destroy(state); }
};

// The encoder controls, kept so that a clone gets the same ones.
struct Controls {
    std::int32_t sampleRate = 48000;
    bool setComplexity = false;
    std::int32_t complexity = 0;
    bool setBitRate = false;
    std::int32_t bitRate = 0;
    bool inbandFec = false;
    std::int32_t expectedPacketLoss = 0;
    bool dtx = false;
    bool vbr = true;
};

void warn(const char* message, std::int32_t code) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message(krel::string_ref(message));
        s.add_field("Error Code", errorCodeText(code).view());
    }
}

// A new libopus encoder with the controls applied; null when libopus refuses the rate.
std::unique_ptr<OpusEncoder, EncoderDeleter> makeEncoder(const Controls& c) {
    int error = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderDeleter> state(opus_encoder_create(c.sampleRate, 1, OPUS_APPLICATION_VOIP, &error));
    if (!state || error != OPUS_OK)
        return nullptr;
    OpusEncoder* e = state.get();
    if (c.setComplexity)
        opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(c.complexity));
    if (c.setBitRate)
        opus_encoder_ctl(e, OPUS_SET_BITRATE(c.bitRate));
    opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(c.inbandFec ? 1 : 0));
    opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(c.expectedPacketLoss));
    opus_encoder_ctl(e, OPUS_SET_DTX(c.dtx ? 1 : 0));
    opus_encoder_ctl(e, OPUS_SET_VBR(c.vbr ? 1 : 0));
    return state;
}

std::int32_t adjustPacketTime(std::int32_t milliseconds) noexcept {
    static constexpr std::int32_t durations[] = {10, 20, 40, 60};
    std::int32_t best = durations[0];
    for (std::int32_t d : durations)
        if (std::llabs(std::int64_t{d} - milliseconds) < std::llabs(std::int64_t{best} - milliseconds))
            best = d;
    return best;
}

} // namespace

krel::string errorCodeText(std::int32_t code) {
    static constexpr const char* names[] = {"OPUS_OK",       "OPUS_BAD_ARG",      "OPUS_BUFFER_TOO_SMALL",
                                            "OPUS_INTERNAL_ERROR", "OPUS_INVALID_PACKET", "OPUS_UNIMPLEMENTED",
                                            "OPUS_INVALID_STATE",  "OPUS_ALLOC_FAIL"};
    krel::decimal_text digits;
    krel::append_int(digits, code);
    krel::string text(digits.view());
    if (code <= 0 && code >= -7) {
        text.append(krel::string_ref("; "));
        text.append(krel::string_ref(names[-code]));
    }
    return text;
}

class Encoder final : public Bridge::IAudioEncoder {
public:
    Encoder(std::int32_t frameSize, std::int32_t maximumPayloadSize, const Controls& controls)
        : IAudioEncoder(frameSize, maximumPayloadSize), _controls(controls), _state(makeEncoder(controls)) {}

    // A fresh libopus state with the same controls: a copy that dropped them would send at libopus's
    // defaults (another bit rate, no FEC, no DTX, VBR) what was negotiated otherwise.
    std::unique_ptr<Bridge::IAudioEncoder> audioEncoderClone() const override {
        return std::make_unique<Encoder>(frameSize(), maximumPayloadSize(), _controls);
    }

    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) override {
        if (!_state || frameSize() <= 0 || pcm.size() < static_cast<std::size_t>(frameSize()) ||
            payload.size() < static_cast<std::size_t>(maximumPayloadSize()))
            return 0;
        const opus_int32 length =
            opus_encode(_state.get(), pcm.data(), frameSize(), payload.data(), maximumPayloadSize());
        if (length < 0) {
            // Nothing is sent: a made-up payload would reach the peer as a packet it cannot decode.
            warn("Rtp::Codec::Opus::Encoder::audioEncoderEncode\nopus_encode() failed.", length);
            return 0;
        }
        return length;
    }

private:
    Controls _controls;
    std::unique_ptr<OpusEncoder, EncoderDeleter> _state;
};

class Decoder final : public Bridge::IAudioDecoder {
public:
    explicit Decoder(std::int32_t sampleRate) : _sampleRate(sampleRate) {
        int error = OPUS_OK;
        _state.reset(opus_decoder_create(sampleRate, 1, &error));
        if (error != OPUS_OK)
            _state.reset();
    }

    std::int32_t audioDecoderFrameSize(std::span<const std::uint8_t> payload) override {
        return samplesOf(payload, "Rtp::Codec::Opus::Decoder::audioDecoderFrameSize\n"
                                  "opus_decoder_get_nb_samples() failed.");
    }

    bool audioDecoderDecode(std::span<std::int16_t> pcm) override {
        if (!_state || pcm.empty() || pcm.size() > INT32_MAX)
            return false;
        const int count = static_cast<int>(pcm.size());
        const int n = opus_decode(_state.get(), nullptr, 0, pcm.data(), count, 0);
        if (n < 0) {
            warn("Rtp::Codec::Opus::Decoder::audioDecoderDecode\nopus_decode() without payload failed.", n);
            return false;
        }
        return n == count;
    }

    std::int32_t audioDecoderDecode(std::span<std::int16_t> pcm, std::span<const std::uint8_t> payload) override {
        const std::int32_t n =
            samplesOf(payload, "Rtp::Codec::Opus::Decoder::audioDecoderDecode\nopus_decoder_get_nb_samples() failed.");
        if (n == 0 || pcm.size() < static_cast<std::size_t>(n))
            return 0;
        const int decoded = opus_decode(_state.get(), payload.data(), static_cast<opus_int32>(payload.size()),
                                        pcm.data(), n, 0);
        if (decoded < 0) {
            warn("Rtp::Codec::Opus::Decoder::audioDecoderDecode\nopus_decode() with payload failed.", decoded);
            return 0;
        }
        return decoded;
    }

    std::int32_t audioDecoderFrameSizeFromNextOne(std::span<const std::uint8_t> payload) override {
        return audioDecoderFrameSize(payload);
    }

    bool audioDecoderDecodeLostPacketFromNextOne(std::span<std::int16_t> pcm,
                                                 std::span<const std::uint8_t> payload) override {
        const std::int32_t n = samplesOf(payload, "Rtp::Codec::Opus::Decoder::audioDecoderDecodeLostPacketFromNextOne\n"
                                                  "opus_decoder_get_nb_samples() failed.");
        if (n == 0 || pcm.size() < static_cast<std::size_t>(n))
            return false;
        const int decoded = opus_decode(_state.get(), payload.data(), static_cast<opus_int32>(payload.size()),
                                        pcm.data(), n, 1);
        if (decoded < 0) {
            warn("Rtp::Codec::Opus::Decoder::audioDecoderDecodeLostPacketFromNextOne\nopus_decode() failed.", decoded);
            return false;
        }
        return decoded == n;
    }

private:
    std::int32_t samplesOf(std::span<const std::uint8_t> payload, const char* failure) {
        if (!_state || payload.empty() || payload.size() > INT32_MAX)
            return 0;
        const int n = opus_decoder_get_nb_samples(_state.get(), payload.data(), static_cast<opus_int32>(payload.size()));
        if (n < 0) {
            warn(failure, n);
            return 0;
        }
        return n;
    }

    std::int32_t _sampleRate;
    std::unique_ptr<OpusDecoder, DecoderDeleter> _state;
};

Info::Info() : IAudioCodecInfo(u"Opus", u"Opus", "opus/48000", "103", 64000, 48000) {}

void Info::commonCodecInfoWriteFormatParameters(krel::sdp::media_description& media, krel::string_ref payloadNumber,
                                                const MediaParameters& parameters) const {
    const CodecOptions::Opus& o = parameters.Opus_;
    krel::string fmtp("maxplaybackrate=");
    const auto appendNumber = [&](std::int32_t value) {
        krel::decimal_text digits;
        krel::append_int(digits, value);
        fmtp.append(digits.view());
    };
    appendNumber(o.Bandwidth);
    if (o.SetBitRate && o.BitRateInBitsPerSecond >= minimumBitRate && o.BitRateInBitsPerSecond <= maximumBitRate) {
        fmtp.append(krel::string_ref(";maxaveragebitrate="));
        appendNumber(o.BitRateInBitsPerSecond);
    }
    if (o.UseInbandFec)
        fmtp.append(krel::string_ref(";useinbandfec=1"));
    if (o.UseDtx)
        fmtp.append(krel::string_ref(";usedtx=1"));
    if (!o.UseVbr)
        fmtp.append(krel::string_ref(";cbr=1"));
    Private::setFormatParameters(media, payloadNumber, fmtp.view());
}

void Info::commonCodecInfoReadFormatParameters(MediaParameters& parameters, const krel::sdp::media_description& media,
                                               krel::string_ref payloadNumber) const {
    const Private::PeerFormat format(media, payloadNumber);
    if (!format.isAudio("opus"))
        return;
    CodecOptions::Opus& o = parameters.Opus_;
    std::int32_t rate = 48000;
    if (const auto playback = format.parameter("maxplaybackrate")) {
        // A value that is not a number leaves 48000 and keeps the coded bandwidth from being consulted.
        if (const auto v = Private::parseWholeInt32(*playback))
            rate = *v <= 8000 ? 8000 : *v <= 16000 ? 16000 : 48000;
    } else if (const auto coded = format.parameter("maxcodedaudiobandwidth")) {
        if (krel::equals_nocase(*coded, "nb"))
            rate = 8000;
        else if (krel::equals_nocase(*coded, "wb"))
            rate = 16000;
    }
    o.Bandwidth = std::min(o.Bandwidth, rate);
    if (const auto text = format.parameter("maxaveragebitrate"))
        if (const auto v = Private::parseWholeInt32(*text); v && *v >= minimumBitRate && *v <= maximumBitRate) {
            o.SetBitRate = true;
            o.BitRateInBitsPerSecond = *v;
        }
    o.UseInbandFec = o.UseInbandFec && format.parameterIs("useinbandfec", "1");
    o.UseDtx = o.UseDtx && format.parameterIs("usedtx", "1");
    if (format.parameterIs("cbr", "1"))
        o.UseVbr = false;
}

std::int32_t Info::commonCodecInfoAdjustPacketTime(std::int32_t milliseconds) const {
    return adjustPacketTime(milliseconds);
}

std::int32_t Info::audioCodecInfoSampleRate(const MediaParameters& parameters) const {
    return parameters.Opus_.Bandwidth;
}

std::unique_ptr<Bridge::IAudioEncoder> Info::audioCodecInfoCreateEncoder(const MediaParameters& parameters) const {
    const CodecOptions::Opus& o = parameters.Opus_;
    Controls c;
    c.sampleRate = o.Bandwidth;
    c.setComplexity = o.SetComplexity;
    c.complexity = o.Complexity;
    c.setBitRate = o.SetBitRate;
    c.bitRate = o.BitRateInBitsPerSecond;
    c.inbandFec = o.UseInbandFec;
    c.expectedPacketLoss = o.ExpectedPacketLossInPercents;
    c.dtx = o.UseDtx;
    c.vbr = o.UseVbr;
    const std::int64_t frameSize =
        std::int64_t{adjustPacketTime(parameters.AudioPacketTimeInMilliSeconds)} * o.Bandwidth / 1000;
    const std::int32_t mtu =
        parameters.MaximumTransmissionUnitInBytes <= 0 ? defaultMtu : parameters.MaximumTransmissionUnitInBytes;
    return std::make_unique<Encoder>(static_cast<std::int32_t>(std::clamp<std::int64_t>(frameSize, 0, INT32_MAX)),
                                     std::max(mtu - packetOverhead, 0), c);
}

std::unique_ptr<Bridge::IAudioDecoder> Info::audioCodecInfoCreateDecoder(const MediaParameters& parameters) const {
    return std::make_unique<Decoder>(parameters.Opus_.Bandwidth);
}

} // namespace Rtp::Codec::Opus
