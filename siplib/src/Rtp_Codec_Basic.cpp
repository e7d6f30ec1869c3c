#include "Rtp_Codec_Basic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gsm.h>

#include "Rtp_CodecInfo_p.h"
#include "Rtp_Codec_Plc.h"
#include "codecs/g711/g711_mulaw.h"
#include "codecs/g722/g722_core.h"
#include "codecs/g729a/g729a_core.h"
#include "codecs/ilbc/ilbc_core.h"
#include "krel_sdp.h"

namespace Rtp::Codec {

namespace {

// The packet time comes from the peer's ptime unless ours is enforced: a value outside this range
// would make packets no network carries, or buffers of any size, so it is bounded first.
constexpr std::int32_t minimumPacketTime = 1;
constexpr std::int32_t maximumPacketTime = 200;

std::int32_t packetTime(const MediaParameters& parameters) noexcept {
    return std::clamp(parameters.AudioPacketTimeInMilliSeconds, minimumPacketTime, maximumPacketTime);
}

// Whether an encoder's buffers fit the packet it was made for.
bool fits(const Bridge::IAudioEncoder& encoder, std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) {
    return encoder.frameSize() > 0 && pcm.size() >= static_cast<std::size_t>(encoder.frameSize()) &&
           payload.size() >= static_cast<std::size_t>(encoder.maximumPayloadSize());
}


// G.711 in either law: one code byte per sample, so a payload is one frame of any length; lost packets
// are concealed by the shared concealment, which learns from every decoded frame.
using G711EncodeSamples = std::size_t (*)(std::span<const std::int16_t>, std::span<std::uint8_t>) noexcept;
using G711DecodeSamples = std::size_t (*)(std::span<const std::uint8_t>, std::span<std::int16_t>) noexcept;

template <G711EncodeSamples encodeSamples> class G711Encoder final : public Bridge::IAudioEncoder {
public:
    explicit G711Encoder(std::int32_t frameSize) : IAudioEncoder(frameSize, frameSize) {}
    std::unique_ptr<Bridge::IAudioEncoder> audioEncoderClone() const override {
        return std::make_unique<G711Encoder>(frameSize());
    }
    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) override {
        if (!fits(*this, payload, pcm))
            return 0;
        const auto n = static_cast<std::size_t>(frameSize());
        return static_cast<std::int32_t>(encodeSamples(pcm.first(n), payload.first(n)));
    }
};

template <G711DecodeSamples decodeSamples> class G711Decoder final : public Bridge::IAudioDecoder {
public:
    std::int32_t audioDecoderFrameSize(std::span<const std::uint8_t> payload) override {
        return static_cast<std::int32_t>(std::min<std::size_t>(payload.size(), INT32_MAX));
    }
    bool audioDecoderDecode(std::span<std::int16_t> pcm) override { return _plc.conceal(pcm); }
    std::int32_t audioDecoderDecode(std::span<std::int16_t> pcm, std::span<const std::uint8_t> payload) override {
        const std::int32_t n = audioDecoderFrameSize(payload);
        if (n == 0 || pcm.size() < static_cast<std::size_t>(n))
            return 0;
        const auto count = static_cast<std::size_t>(n);
        decodeSamples(payload.first(count), pcm.first(count));
        _plc.update(pcm.first(count));
        return n;
    }

private:
    PacketLossConcealment _plc{8000};
};

} // namespace

// --- G.711 A-law ---------------------------------------------------------------------------------

namespace PCMA {

std::uint8_t encodeSample(std::int16_t sample) noexcept {
    // Segment ends of the 13-bit magnitude.
    static constexpr std::int32_t segmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    std::int32_t value = sample / 8;
    std::uint8_t mask = 0xD5; // sign bit set for positive values, even bits inverted
    if (value < 0) {
        mask = 0x55;
        value = -value - 1;
    }
    std::int32_t segment = 0;
    while (segment < 8 && value > segmentEnd[segment])
        ++segment;
    if (segment >= 8)
        return static_cast<std::uint8_t>(0x7F ^ mask);
    std::int32_t code = segment << 4;
    code |= segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
    return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t decodeSample(std::uint8_t code) noexcept {
    const std::int32_t a = code ^ 0x55;
    std::int32_t t = (a & 0x0F) << 4;
    const std::int32_t segment = (a & 0x70) >> 4;
    if (segment == 0)
        t += 8;
    else
        t = (t + 0x108) << (segment - 1);
    return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

namespace {

std::size_t encodeSamples(std::span<const std::int16_t> pcm, std::span<std::uint8_t> codes) noexcept {
    const std::size_t n = std::min(pcm.size(), codes.size());
    for (std::size_t i = 0; i < n; ++i)
        codes[i] = encodeSample(pcm[i]);
    return n;
}

std::size_t decodeSamples(std::span<const std::uint8_t> codes, std::span<std::int16_t> pcm) noexcept {
    const std::size_t n = std::min(pcm.size(), codes.size());
    for (std::size_t i = 0; i < n; ++i)
        pcm[i] = decodeSample(codes[i]);
    return n;
}

} // namespace

Info::Info() : IAudioCodecInfo(u"G.711 A-law", u"A-law", "PCMA/8000", "8", 128000, 8000) {}

std::unique_ptr<Bridge::IAudioEncoder> Info::audioCodecInfoCreateEncoder(const MediaParameters& parameters) const {
    return std::make_unique<G711Encoder<encodeSamples>>(packetTime(parameters) * 8);
}

std::unique_ptr<Bridge::IAudioDecoder> Info::audioCodecInfoCreateDecoder(const MediaParameters&) const {
    return std::make_unique<G711Decoder<decodeSamples>>();
}

} // namespace PCMA

// --- G.711 µ-law ---------------------------------------------------------------------------------

namespace PCMU {

Info::Info() : IAudioCodecInfo(u"G.711 \u03bc-law", u"\u03bc-law", "PCMU/8000", "0", 128000, 8000) {}

std::unique_ptr<Bridge::IAudioEncoder> Info::audioCodecInfoCreateEncoder(const MediaParameters& parameters) const {
    return std::make_unique<G711Encoder<Codecs::mulaw_encode_samples>>(packetTime(parameters) * 8);
}

std::unique_ptr<Bridge::IAudioDecoder> Info::audioCodecInfoCreateDecoder(const MediaParameters&) const {
    return std::make_unique<G711Decoder<Codecs::mulaw_decode_samples>>();
}

} // namespace PCMU

// --- G.722 ---------------------------------------------------------------------------------------

namespace G722 {

namespace {

// The G.722 core's 64 kbit/s mode.
constexpr std::int32_t coreMode = 1;
// 2^ShiftValue must stay a usable 16-bit gain.
constexpr std::int32_t maximumShift = 14;

// The first half of the symmetric post filter (h[58 - k] = h[k]): a low-pass at -6 dB at 7 kHz that
// takes off what the upper sub-band folds back near the band edge.
constexpr float postFilterHalf[30] = {
    0.0f,           1.20578798e-05f, -4.67887585e-05f, 8.53644015e-05f, -8.77201892e-05f, 0.0f,
    0.000229619487f, -0.000627493893f, 0.00116741832f,  -0.00174744928f, 0.0021808492f,   -0.00221141917f,
    0.00155981863f, -9.0e-18f,        -0.00254505454f, 0.00590894697f,  -0.00961594004f,  0.0128707504f,
    -0.0146235218f, 0.0137142846f,    -0.00908152293f, 2.5e-17f,        0.0137008708f,    -0.0314904116f,
    0.0521051958f,  -0.0736552477f,   0.0938619599f,   -0.11039193f,    0.121227123f,     0.875000477f,
};

constexpr std::int32_t taps = 59;

float postFilterTap(std::int32_t k) noexcept {
    return postFilterHalf[k <= 29 ? k : 58 - k];
}

std::int16_t saturate(std::int32_t value) noexcept {
    return static_cast<std::int16_t>(std::clamp(value, -32768, 32767));
}

} // namespace

class Encoder final : public Bridge::IAudioEncoder {
public:
    Encoder(std::int32_t frameSize, std::int32_t inputDivisor)
        : IAudioEncoder(frameSize, frameSize / 2), _scratch(static_cast<std::size_t>(frameSize)),
          _inputDivisor(inputDivisor) {
        Codecs::g722_core_clear(&_core);
        Codecs::g722_core_reset_tx(&_core);
    }

    // The copy continues the running encoder: configuration, scratch and the whole core state.
    std::unique_ptr<Bridge::IAudioEncoder> audioEncoderClone() const override {
        auto copy = std::make_unique<Encoder>(frameSize(), _inputDivisor);
        copy->_scratch = _scratch;
        copy->_core = _core;
        return copy;
    }

    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) override {
        if (!fits(*this, payload, pcm))
            return 0;
        const auto n = static_cast<std::size_t>(frameSize());
        std::span<const std::int16_t> input = pcm.first(n);
        if (_inputDivisor != 1) {
            for (std::size_t i = 0; i < n; ++i)
                _scratch[i] = static_cast<std::int16_t>(pcm[i] / _inputDivisor);
            input = _scratch;
        }
        return static_cast<std::int32_t>(Codecs::g722_core_encode_block(&_core, input, payload.first(n / 2)));
    }

private:
    std::vector<std::int16_t> _scratch;
    std::int32_t _inputDivisor;
    Codecs::g722_core_state _core{};
};

class Decoder final : public Bridge::IAudioDecoder {
public:
    static constexpr std::int32_t squelchQuietSamples = 1600;

    explicit Decoder(const MediaParameters& parameters)
        : _gain(parameters.G722Implementation_ == G722Implementation::Itu
                    ? 2
                    : 1 << std::clamp(parameters.G722ShiftValue, 0, maximumShift)),
          _squelchEnabled(parameters.G722SquelchEnabled),
          _fixedGain(parameters.G722Implementation_ == G722Implementation::Itu) {
        Codecs::g722_core_clear(&_core);
        Codecs::g722_core_reset_rx(&_core);
    }

    std::int32_t audioDecoderFrameSize(std::span<const std::uint8_t> payload) override {
        return static_cast<std::int32_t>(std::min<std::size_t>(payload.size(), INT32_MAX / 2) * 2);
    }

    bool audioDecoderDecode(std::span<std::int16_t> pcm) override {
        if (!_plc.conceal(pcm))
            return false;
        if (_squelchEnabled)
            squelch(pcm);
        postFilter(pcm);
        return true;
    }

    std::int32_t audioDecoderDecode(std::span<std::int16_t> pcm, std::span<const std::uint8_t> payload) override {
        const std::int32_t n = audioDecoderFrameSize(payload);
        if (n == 0 || pcm.size() < static_cast<std::size_t>(n))
            return 0;
        const std::span<std::int16_t> out = pcm.first(static_cast<std::size_t>(n));
        Codecs::g722_core_decode_block(&_core, payload, out, coreMode);
        applyGain(out);
        _plc.update(out);
        if (_squelchEnabled)
            squelch(out);
        postFilter(out);
        return n;
    }

private:
    void applyGain(std::span<std::int16_t> samples) {
        if (_fixedGain) {
            for (std::int16_t& s : samples)
                s = saturate(s * 2);
            return;
        }
        for (std::int16_t& s : samples) {
            if (_gain <= 1)
                return;
            while (_gain > 1 && (s * _gain > 32767 || s * _gain < -32768))
                _gain /= 2;
            s = static_cast<std::int16_t>(s * _gain);
        }
    }

    void squelch(std::span<std::int16_t> samples) {
        std::int32_t peak = 0;
        for (std::int16_t s : samples)
            peak = std::max(peak, std::abs(static_cast<std::int32_t>(s)));
        if (peak > 5 * _gain) {
            _quietSamples = 0;
            _muted = false;
            return;
        }
        if (_quietSamples < squelchQuietSamples) {
            _quietSamples += static_cast<std::int32_t>(samples.size());
            if (_muted)
                std::fill(samples.begin(), samples.end(), std::int16_t{0});
            return;
        }
        if (!_muted) {
            // Fading the first muted block out avoids a click.
            const auto n = static_cast<std::int64_t>(samples.size());
            for (std::int64_t j = 0; j < n; ++j)
                samples[static_cast<std::size_t>(j)] =
                    static_cast<std::int16_t>(samples[static_cast<std::size_t>(j)] * (n - 1 - j) / n);
            _muted = true;
            return;
        }
        std::fill(samples.begin(), samples.end(), std::int16_t{0});
    }

    void postFilter(std::span<std::int16_t> samples) {
        // Output j is the filter over the 59 inputs before input j; the last 59 inputs carry over.
        // The taps run in the outer loop so that the compiler can take several outputs per
        // instruction; each output still adds its products tap by tap from 0, so the result is the
        // same, bit for bit, as one output at a time.
        const std::size_t n = samples.size();
        _filterInput.resize(static_cast<std::size_t>(taps) + n);
        _filterSum.assign(n, 0.0f);
        std::copy(_history.begin(), _history.end(), _filterInput.begin());
        for (std::size_t i = 0; i < n; ++i)
            _filterInput[static_cast<std::size_t>(taps) + i] = static_cast<float>(samples[i]) / 32768.0f;
        float* sum = _filterSum.data();
        const float* x = _filterInput.data();
        for (std::int32_t k = 0; k < taps; ++k) {
            const float h = postFilterTap(k);
            const float* xk = x + k;
            for (std::size_t j = 0; j < n; ++j)
                sum[j] += h * xk[j];
        }
        for (std::size_t j = 0; j < n; ++j) {
            const float scaled = std::round(sum[j] * 32768.0f);
            samples[j] = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
        }
        std::copy(_filterInput.begin() + static_cast<std::ptrdiff_t>(n),
                  _filterInput.begin() + static_cast<std::ptrdiff_t>(n) + taps, _history.begin());
    }

    std::int32_t _gain;
    bool _squelchEnabled;
    bool _fixedGain;
    bool _muted = false;
    std::int32_t _quietSamples = 0;
    Codecs::g722_core_state _core{};
    PacketLossConcealment _plc{16000};
    std::array<float, taps> _history{};
    // Scratch of the post filter, kept so that decoding allocates only for a longer packet.
    std::vector<float> _filterInput;
    std::vector<float> _filterSum;
};

Info::Info() : IAudioCodecInfo(u"G.722", u"G.722", "G722/8000", "9", 128000, 16000) {}

std::unique_ptr<Bridge::IAudioEncoder> Info::audioCodecInfoCreateEncoder(const MediaParameters& parameters) const {
    const std::int32_t divisor = parameters.G722Implementation_ == G722Implementation::Itu
                                     ? 2
                                     : 1 << std::clamp(parameters.G722ShiftValue, 0, maximumShift);
    return std::make_unique<Encoder>(packetTime(parameters) * 16, divisor);
}

std::unique_ptr<Bridge::IAudioDecoder> Info::audioCodecInfoCreateDecoder(const MediaParameters& parameters) const {
    return std::make_unique<Decoder>(parameters);
}

} // namespace G722

// --- G.729 Annex A -------------------------------------------------------------------------------

namespace G729a {

namespace {
constexpr auto frameSamples = static_cast<std::int32_t>(Codecs::g729a_frame_samples);
constexpr auto frameBytes = static_cast<std::int32_t>(Codecs::g729a_frame_bytes);
} // namespace

class Encoder final : public Bridge::IAudioEncoder {
public:
    explicit Encoder(std::int32_t frames) : IAudioEncoder(frames * frameSamples, frames * frameBytes), _frames(frames) {
        Codecs::g729a_core_init_encoder(_core);
    }
    // The copy starts a new core state.
    std::unique_ptr<Bridge::IAudioEncoder> audioEncoderClone() const override {
        return std::make_unique<Encoder>(_frames);
    }
    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) override {
        if (!fits(*this, payload, pcm))
            return 0;
        for (std::int32_t f = 0; f < _frames; ++f)
            Codecs::g729a_core_encode(
                pcm.subspan(static_cast<std::size_t>(f * frameSamples)).first<Codecs::g729a_frame_samples>(),
                payload.subspan(static_cast<std::size_t>(f * frameBytes)).first<Codecs::g729a_frame_bytes>(), _core);
        return maximumPayloadSize();
    }

private:
    std::int32_t _frames;
    Codecs::g729a_core_state _core{};
};

class Decoder final : public Bridge::IAudioDecoder {
public:
    Decoder() { Codecs::g729a_core_init_decoder(_core); }

    std::int32_t audioDecoderFrameSize(std::span<const std::uint8_t> payload) override {
        return static_cast<std::int32_t>(std::min<std::size_t>(payload.size() / frameBytes, INT32_MAX / frameSamples)) *
               frameSamples;
    }
    bool audioDecoderDecode(std::span<std::int16_t> pcm) override {
        for (std::size_t at = 0; at + frameSamples <= pcm.size(); at += frameSamples)
            Codecs::g729a_core_decode_lost(pcm.subspan(at).first<Codecs::g729a_frame_samples>(), _core);
        return true;
    }
    std::int32_t audioDecoderDecode(std::span<std::int16_t> pcm, std::span<const std::uint8_t> payload) override {
        const std::int32_t n = audioDecoderFrameSize(payload);
        if (n == 0 || pcm.size() < static_cast<std::size_t>(n))
            return 0;
        for (std::int32_t f = 0; f < n / frameSamples; ++f)
            Codecs::g729a_core_decode(payload.subspan(static_cast<std::size_t>(f * frameBytes), frameBytes),
                                      pcm.subspan(static_cast<std::size_t>(f * frameSamples))
                                          .first<Codecs::g729a_frame_samples>(),
                                      _core);
        return n;
    }

private:
    Codecs::g729a_core_state _core{};
};

Info::Info() : IAudioCodecInfo(u"G.729A", u"G.729", "G729/8000", "18", 16000, 8000) {}

// Annex B silence suppression is never used, so the peer is told so.
void Info::commonCodecInfoWriteFormatParameters(krel::sdp::media_description& media, krel::string_ref payloadNumber,
                                                const MediaParameters&) const {
    Private::setFormatParameters(media, payloadNumber, "annexb=no");
}

std::unique_ptr<Bridge::IAudioEncoder> Info::audioCodecInfoCreateEncoder(const MediaParameters& parameters) const {
    return std::make_unique<Encoder>((packetTime(parameters) + 9) / 10);
}

std::unique_ptr<Bridge::IAudioDecoder> Info::audioCodecInfoCreateDecoder(const MediaParameters&) const {
    return std::make_unique<Decoder>();
}

} // namespace G729a

// --- GSM 06.10 -----------------------------------------------------------------------------------

namespace GSM {

namespace {

constexpr std::int32_t frameSamples = 160;
constexpr std::int32_t frameBytes = 33;

struct GsmStateDeleter {
    void operator()(gsm_state* state) const noexcept { gsm_destroy(state); }
};
using GsmState = std::unique_ptr<gsm_state, GsmStateDeleter>;

} // namespace

std::int32_t framesPerPacket(std::int32_t packetTimeInMilliSeconds) noexcept {
    return std::max(1, (packetTimeInMilliSeconds + 9) / 20);
}

class Encoder final : public Bridge::IAudioEncoder {
public:
    explicit Encoder(std::int32_t frames)
        : IAudioEncoder(frames * frameSamples, frames * frameBytes), _frames(frames), _gsm(gsm_create()) {}
    // The copy starts a new libgsm state.
    std::unique_ptr<Bridge::IAudioEncoder> audioEncoderClone() const override {
        return std::make_unique<Encoder>(_frames);
    }
    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) override {
        if (!_gsm || !fits(*this, payload, pcm))
            return 0;
        for (std::int32_t f = 0; f < _frames; ++f) {
            // libgsm takes its input through a pointer to mutable samples.
            gsm_signal frame[frameSamples];
            std::copy_n(pcm.data() + f * frameSamples, frameSamples, frame);
            gsm_encode(_gsm.get(), frame, payload.data() + f * frameBytes);
        }
        return maximumPayloadSize();
    }

private:
    std::int32_t _frames;
    GsmState _gsm;
};

class Decoder final : public Bridge::IAudioDecoder {
public:
    Decoder() : _gsm(gsm_create()) {}

    std::int32_t audioDecoderFrameSize(std::span<const std::uint8_t> payload) override {
        if (!_gsm)
            return 0;
        return static_cast<std::int32_t>(std::min<std::size_t>(payload.size() / frameBytes, INT32_MAX / frameSamples)) *
               frameSamples;
    }
    bool audioDecoderDecode(std::span<std::int16_t> pcm) override {
        bool all = true;
        for (std::size_t at = 0; at + frameSamples <= pcm.size(); at += frameSamples)
            all = _plc.conceal(pcm.subspan(at, frameSamples)) && all;
        return all;
    }
    std::int32_t audioDecoderDecode(std::span<std::int16_t> pcm, std::span<const std::uint8_t> payload) override {
        const std::int32_t n = audioDecoderFrameSize(payload);
        if (n == 0 || pcm.size() < static_cast<std::size_t>(n))
            return 0;
        for (std::int32_t f = 0; f < n / frameSamples; ++f) {
            gsm_byte frame[frameBytes];
            std::copy_n(payload.data() + f * frameBytes, frameBytes, frame);
            const std::span<std::int16_t> out = pcm.subspan(static_cast<std::size_t>(f * frameSamples), frameSamples);
            // A frame without the GSM signature is not decoded by libgsm: it is concealed like a lost one.
            if (gsm_decode(_gsm.get(), frame, out.data()) != 0)
                _plc.conceal(out);
            else
                _plc.update(out);
        }
        return n;
    }

private:
    GsmState _gsm;
    PacketLossConcealment _plc{8000};
};

Info::Info() : IAudioCodecInfo(u"GSM (RPE-LTP)", u"GSM", "GSM/8000", "3", 26400, 8000) {}

std::unique_ptr<Bridge::IAudioEncoder> Info::audioCodecInfoCreateEncoder(const MediaParameters& parameters) const {
    return std::make_unique<Encoder>(framesPerPacket(packetTime(parameters)));
}

std::unique_ptr<Bridge::IAudioDecoder> Info::audioCodecInfoCreateDecoder(const MediaParameters&) const {
    return std::make_unique<Decoder>();
}

} // namespace GSM

// --- iLBC ----------------------------------------------------------------------------------------

namespace ILBCA {

namespace {

std::int32_t modeOf(const MediaParameters& parameters) noexcept {
    return parameters.AudioPacketTimeInMilliSeconds == 30 ? 30 : 20;
}

} // namespace

class Encoder final : public Bridge::IAudioEncoder {
public:
    explicit Encoder(std::int32_t mode)
        : IAudioEncoder(Codecs::ilbc_mode(mode).frame_length, Codecs::ilbc_mode(mode).bytes_per_frame), _mode(mode) {
        Codecs::ilbc_encoder_init(_core, mode);
    }
    // The copy starts a new core state in the same mode.
    std::unique_ptr<Bridge::IAudioEncoder> audioEncoderClone() const override {
        return std::make_unique<Encoder>(_mode);
    }
    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) override {
        if (!fits(*this, payload, pcm))
            return 0;
        Codecs::ilbc_encode_frame(payload.first(static_cast<std::size_t>(maximumPayloadSize())),
                                  pcm.first(static_cast<std::size_t>(frameSize())), _core);
        return maximumPayloadSize();
    }

private:
    std::int32_t _mode;
    Codecs::ilbc_encoder_state _core{};
};

class Decoder final : public Bridge::IAudioDecoder {
public:
    explicit Decoder(std::int32_t mode)
        : _samplesPerFrame(Codecs::ilbc_mode(mode).frame_length), _bytesPerFrame(Codecs::ilbc_mode(mode).bytes_per_frame) {
        Codecs::ilbc_decoder_init(_core, mode, 1);
    }

    std::int32_t audioDecoderFrameSize(std::span<const std::uint8_t> payload) override {
        const std::size_t frames = payload.size() / static_cast<std::size_t>(_bytesPerFrame);
        return static_cast<std::int32_t>(std::min<std::size_t>(frames, INT32_MAX / 240)) * _samplesPerFrame;
    }
    bool audioDecoderDecode(std::span<std::int16_t> pcm) override {
        const auto frame = static_cast<std::size_t>(_samplesPerFrame);
        for (std::size_t at = 0; at + frame <= pcm.size(); at += frame)
            Codecs::ilbc_decode_frame(pcm.subspan(at, frame), {}, _core, Codecs::ilbc_frame_kind::lost);
        return true;
    }
    std::int32_t audioDecoderDecode(std::span<std::int16_t> pcm, std::span<const std::uint8_t> payload) override {
        const std::int32_t n = audioDecoderFrameSize(payload);
        if (n == 0 || pcm.size() < static_cast<std::size_t>(n))
            return 0;
        const auto frame = static_cast<std::size_t>(_samplesPerFrame);
        const auto bytes = static_cast<std::size_t>(_bytesPerFrame);
        for (std::size_t f = 0; f < static_cast<std::size_t>(n) / frame; ++f)
            Codecs::ilbc_decode_frame(pcm.subspan(f * frame, frame), payload.subspan(f * bytes, bytes), _core,
                                      Codecs::ilbc_frame_kind::received);
        return n;
    }

private:
    std::int32_t _samplesPerFrame;
    std::int32_t _bytesPerFrame;
    Codecs::ilbc_decoder_state _core{};
};

Info::Info() : IAudioCodecInfo(u"iLBC", u"iLBC", "ILBC/8000", "102", 20100, 8000) {}

void Info::commonCodecInfoWriteFormatParameters(krel::sdp::media_description& media, krel::string_ref payloadNumber,
                                                const MediaParameters& parameters) const {
    Private::setFormatParameters(media, payloadNumber,
                                 parameters.AudioPacketTimeInMilliSeconds < 30 ? "mode=20" : "mode=30");
}

void Info::commonCodecInfoReadFormatParameters(MediaParameters& parameters, const krel::sdp::media_description& media,
                                               krel::string_ref payloadNumber) const {
    std::int32_t peerMode = 30;
    const Private::PeerFormat format(media, payloadNumber);
    krel::optional<std::int32_t> mode;
    if (format.isAudio("iLBC"))
        if (const auto text = format.parameter("mode"))
            mode = Private::parseWholeInt32(*text);
    if (mode.has_value() && (*mode == 20 || *mode == 30))
        peerMode = *mode;
    else if (const auto ptime = Private::parseWholeInt32(media.attributes.ptime.view()))
        peerMode = *ptime < 25 ? 20 : 30;
    parameters.AudioPacketTimeInMilliSeconds = parameters.AudioPacketTimeInMilliSeconds == 20 && peerMode == 20 ? 20 : 30;
}

std::unique_ptr<Bridge::IAudioEncoder> Info::audioCodecInfoCreateEncoder(const MediaParameters& parameters) const {
    return std::make_unique<Encoder>(modeOf(parameters));
}

std::unique_ptr<Bridge::IAudioDecoder> Info::audioCodecInfoCreateDecoder(const MediaParameters& parameters) const {
    return std::make_unique<Decoder>(modeOf(parameters));
}

} // namespace ILBCA

} // namespace Rtp::Codec
