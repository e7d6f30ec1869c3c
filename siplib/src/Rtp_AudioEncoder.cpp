#include "Rtp_AudioEncoder.h"

#include <algorithm>
#include <cstring>

#include "krel_exception.h"
#include "krel_incident.h"

namespace Rtp::Private::AudioIo {

namespace {

// The encoder's answer as bytes to send: anything outside 1..room is a failure to code the frame,
// and sending it (zero bytes, or bytes past the payload buffer) would put garbage on the wire.
std::int32_t payloadLength(std::int32_t encoded, std::int32_t room) noexcept {
    return encoded > 0 && encoded <= room ? encoded : 0;
}

std::span<std::uint8_t> bytes(krel::array<std::uint8_t>& a) noexcept {
    return {a.data(), static_cast<std::size_t>(a.size())};
}
std::span<const std::int16_t> samples(const krel::array<std::int16_t>& a) noexcept {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

std::unique_ptr<Bridge::IAudioEncoder> checked(std::unique_ptr<Bridge::IAudioEncoder> encoder,
                                               std::int32_t clockRate, std::int32_t sampleRate) {
    if (!encoder)
        krel::throw_general_exception("Audio encoder path without an encoder", KREL_LOCATION);
    if (clockRate <= 0 || sampleRate <= 0 || encoder->frameSize() <= 0 || encoder->maximumPayloadSize() < 0)
        krel::throw_general_exception(
            krel::string::format("Audio encoder path with clock rate %{}, sample rate %{}, frame size %{}, "
                                 "largest payload %{}",
                                 clockRate, sampleRate, encoder->frameSize(), encoder->maximumPayloadSize()),
            KREL_LOCATION);
    return encoder;
}

} // namespace

EncoderBasic::EncoderBasic(IPayloadSink& sink, std::int32_t clockRate, std::int32_t sampleRate,
                           std::unique_ptr<Bridge::IAudioEncoder> encoder)
    : _sink(sink), _clockRate(clockRate), _sampleRate(sampleRate),
      _encoder(checked(std::move(encoder), clockRate, sampleRate)),
      // The clock's frame duration is worked out in 64 bits: 60 ms at 48 kHz is 2880 samples, and
      // 2880 x 10^6 does not fit 32.
      _clock(MediaClock::forFrames(static_cast<std::uint32_t>(clockRate), static_cast<std::uint32_t>(sampleRate),
                                   static_cast<std::uint32_t>(_encoder->frameSize()))) {
    _frame.resize(_encoder->frameSize());
    _payload.resize(_encoder->maximumPayloadSize());
    _silence.resize(_encoder->maximumPayloadSize());
    _silenceLength = payloadLength(_encoder->audioEncoderEncode(bytes(_silence), samples(_frame)),
                                   _silence.size());
}

EncoderBasic::EncoderBasic(const EncoderBasic& other, std::unique_ptr<Bridge::IAudioEncoder> encoder)
    : _sink(other._sink), _clockRate(other._clockRate), _sampleRate(other._sampleRate), _encoder(std::move(encoder)),
      _frame(other._frame), _fill(other._fill), _silence(other._silence), _silenceLength(other._silenceLength),
      _clock(other._clock), _converter(other._converter), _converterBandwidth(other._converterBandwidth),
      _refusedBandwidth(other._refusedBandwidth), _lastBandwidth(other._lastBandwidth) {
    _payload.resize(other._payload.size());
    _converted.resize(other._converted.size());
}

// The buffers zero themselves as they are freed, so no captured speech stays behind in the heap.
EncoderBasic::~EncoderBasic() = default;

std::unique_ptr<IEncoder> EncoderBasic::audioEncoderBasicClone() const {
    std::unique_ptr<Bridge::IAudioEncoder> encoder = _encoder->audioEncoderClone();
    if (!encoder || encoder->frameSize() != _encoder->frameSize() ||
        encoder->maximumPayloadSize() != _encoder->maximumPayloadSize())
        return nullptr;
    return std::unique_ptr<IEncoder>(new EncoderBasic(*this, std::move(encoder)));
}

void EncoderBasic::audioDataSinkWrite(std::int32_t bandwidth, std::span<const std::int16_t> samples) {
    if (bandwidth <= 0)
        bandwidth = _sampleRate;
    _lastBandwidth = bandwidth;
    if (bandwidth == _sampleRate) {
        feed(samples.data(), static_cast<std::int32_t>(samples.size()));
        return;
    }
    const std::int32_t converted = convert(bandwidth, samples);
    if (converted >= 0)
        feed(_converted.data(), converted);
}

std::int32_t EncoderBasic::convert(std::int32_t bandwidth, std::span<const std::int16_t> samples) {
    if (bandwidth == _refusedBandwidth)
        return -1;
    if (!_converter || _converterBandwidth != bandwidth) {
        try {
            _converter.emplace(krel::dsp::make_resampling_ratio(_sampleRate, bandwidth));
            _converterBandwidth = bandwidth;
        } catch (const krel::exception& e) {
            _converter.reset();
            _converterBandwidth = 0;
            _refusedBandwidth = bandwidth;
            if (auto s = krel::incident::log_error(KREL_LOCATION)) {
                s.message("Rtp::Private::AudioIo::AudioIo::EncoderBasic::audioDataSinkWrite");
                s.details("\nInput bandwidth cannot be converted; its audio is not sent.");
                s.add_field("Input Bandwidth", bandwidth);
                s.add_field("Encoder Bandwidth", _sampleRate);
                krel::string reason;
                e.message(reason);
                s.add_field("Reason", reason.view());
            }
            return -1;
        }
    }
    const auto count = static_cast<std::int32_t>(samples.size());
    const std::int32_t room = _converter->output_length(count);
    if (room > _converted.size())
        _converted.resize(room);
    return _converter->process(_converted.mutable_view(), krel::array_const_ref<std::int16_t>(samples.data(), count));
}

void EncoderBasic::feed(const std::int16_t* samples, std::int32_t count) {
    const std::int32_t frameSize = _frame.size();
    while (count > 0) {
        const std::int32_t n = std::min(count, frameSize - _fill);
        std::memcpy(_frame.data() + _fill, samples, static_cast<std::size_t>(n) * sizeof(std::int16_t));
        _fill += n;
        samples += n;
        count -= n;
        if (_fill == frameSize)
            completeFrame();
    }
}

void EncoderBasic::completeFrame() {
    const std::uint32_t timestamp = _clock.mediaClockAdvanceFrame();
    if (_sink.payloadSinkReady()) {
        const std::int32_t n =
            payloadLength(_encoder->audioEncoderEncode(bytes(_payload), samples(_frame)), _payload.size());
        if (n != 0)
            _sink.payloadSinkWrite(false, timestamp, _payload.data(), n);
    }
    _sink.payloadSinkTick(false, timestamp, _silence.data(), _silenceLength, false);
    _fill = 0;
}

void EncoderBasic::audioDataSinkWriteDTMF(std::int32_t bandwidth, std::int8_t code, bool isEnd,
                                          std::int32_t sampleCount) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::AudioIo::AudioIo::EncoderBasic::audioDataSinkWriteDTMF");
        s.add_field("Code", std::int32_t{code});
        s.add_field("Is End", krel::string_ref(isEnd ? "Yes" : "No"));
        s.add_field("Bandwidth", bandwidth);
        s.add_field("Size", sampleCount);
    }
    const auto event = static_cast<std::uint8_t>(code);
    if (isEnd) {
        (void)_sink.payloadSinkWriteDTMF(_clock.mediaClockAdvance(1), event, true);
        return;
    }
    std::int64_t count = std::max<std::int32_t>(sampleCount, 0);
    if (bandwidth > 0 && bandwidth != _sampleRate)
        count = count * _sampleRate / bandwidth;
    const std::int32_t frameSize = _frame.size();
    while (count > 0) {
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, frameSize - _fill));
        std::fill_n(_frame.data() + _fill, n, std::int16_t{0});
        _fill += n;
        count -= n;
        if (_fill == frameSize) {
            (void)_sink.payloadSinkWriteDTMF(_clock.mediaClockAdvanceFrame(), event, false);
            _fill = 0;
        }
    }
}

} // namespace Rtp::Private::AudioIo
