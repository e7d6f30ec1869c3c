#pragma once

// The audio encoder path of one outgoing encoding: captured PCM is cut into codec frames, each frame
// is stamped from the stream's media clock, encoded and handed to the payload sink (the audio
// dispatcher that fans it out to the streams sharing the encoding); DTMF key presses become
// telephone-event reports (RFC 4733) on the same timeline.
//
// Per full frame, in this order: the clock advances by one frame; when the sink is ready the frame
// is encoded and a non-empty payload written (marker clear); then, always, the sink gets a tick with
// the payload of one silent frame (encoded once at construction), so that it can keep an idle stream
// open. A frame that the sink was not ready for is dropped unencoded, and a frame the encoder could
// not code sends nothing (no empty or zero-filled payload); in both cases the clock still advances
// and the tick still goes out, so the timeline stays continuous.
//
// Samples arriving at another rate than the encoder's are converted first (krel's resampler, one kept
// per input rate, its history joining the blocks). A rate the resampler cannot reach (a ratio with a
// prime factor above 7) is refused: the block is dropped, an error is logged once for that rate and
// failed() reports it, rather than encoding the samples at the wrong speed or taking the call down.
//
// No allocation happens per frame: the frame, payload and silence buffers are sized from the encoder
// at construction (the resampler's output buffer grows only with the largest block seen).
//
// Thread: the thread that delivers captured audio, inside the lock of the audio input/output that
// owns the object; the object takes no lock. Its media clock has a lock of its own, because RTCP
// reads it from the network thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "Rtp_AudioData.h"
#include "Rtp_CodecInfo.h"
#include "Rtp_MediaClock.h"
#include "Rtp_NetworkCommon.h"
#include "krel_array.h"
#include "krel_sample_rate_converter.h"

namespace Rtp::Private::AudioIo {

class IEncoder : public Bridge::IAudioDataSink {
public:
    // An owned copy that continues the same timeline; null when the codec cannot copy its encoder.
    virtual std::unique_ptr<IEncoder> audioEncoderBasicClone() const = 0;
    // The clock that stamps the payloads, for RTCP sender reports.
    virtual const IMediaClock& audioEncoderBasicMediaClock() const = 0;
};

class EncoderBasic final : public IEncoder {
public:
    // The sink is not owned and must outlive this object. clockRate: RTP timestamp units per second;
    // sampleRate: the encoder's PCM rate (16000 against 8000 for G.722). A null encoder, a rate that
    // is not positive or an encoder whose frame size is not positive is a programming error
    // (krel::general_exception).
    EncoderBasic(IPayloadSink& sink, std::int32_t clockRate, std::int32_t sampleRate,
                 std::unique_ptr<Bridge::IAudioEncoder> encoder);
    ~EncoderBasic() override;
    EncoderBasic(const EncoderBasic&) = delete;
    EncoderBasic& operator=(const EncoderBasic&) = delete;

    // --- Bridge::IAudioDataSink ---
    // A bandwidth that is not positive is taken as the encoder's own rate.
    void audioDataSinkWrite(std::int32_t bandwidth, std::span<const std::int16_t> samples) override;
    // The end report is stamped one unit after the last frame boundary, and the clock keeps that unit,
    // so each repeated end report (RFC 4733 section 2.5.1.4) is stamped one unit after the one before.
    // Otherwise the key press stands for sampleCount samples (at bandwidth, converted to the encoder's
    // rate; a negative count is none), fed into the frame as silence: each frame it fills gives one
    // event report stamped one frame on, and no audio payload and no tick.
    void audioDataSinkWriteDTMF(std::int32_t bandwidth, std::int8_t code, bool isEnd,
                                std::int32_t sampleCount) override;

    // --- IEncoder ---
    // Same sink, rates, frame contents, silence payload, resampler state and a copy of the clock.
    std::unique_ptr<IEncoder> audioEncoderBasicClone() const override;
    const IMediaClock& audioEncoderBasicMediaClock() const override { return _clock; }

    // Stamps the following frames on the other clock's timeline (see MediaClock::mediaClockFollow).
    void followTimelineOf(const IMediaClock& other) { _clock.mediaClockFollow(other); }

    // True while the samples last written came at a rate this path cannot convert.
    bool failed() const noexcept { return _refusedBandwidth != 0 && _lastBandwidth == _refusedBandwidth; }
    std::int32_t sampleRate() const noexcept { return _sampleRate; }
    std::int32_t frameSize() const noexcept { return _frame.size(); }

private:
    EncoderBasic(const EncoderBasic& other, std::unique_ptr<Bridge::IAudioEncoder> encoder);

    void feed(const std::int16_t* samples, std::int32_t count);
    void completeFrame();
    // Converts to the encoder's rate into _converted; returns the samples written, -1 when the rate is
    // refused.
    std::int32_t convert(std::int32_t bandwidth, std::span<const std::int16_t> samples);

    IPayloadSink& _sink;
    std::int32_t _clockRate;
    std::int32_t _sampleRate;
    std::unique_ptr<Bridge::IAudioEncoder> _encoder;
    krel::array<std::int16_t> _frame; // the encoder's frame size
    std::int32_t _fill = 0;
    krel::array<std::uint8_t> _payload; // the encoder's largest payload
    krel::array<std::uint8_t> _silence;
    std::int32_t _silenceLength = 0;
    MediaClock _clock;

    // The input side: the resampler for _converterBandwidth and its output block.
    std::optional<krel::dsp::sample_rate_converter> _converter;
    std::int32_t _converterBandwidth = 0;
    krel::array<std::int16_t> _converted;
    std::int32_t _refusedBandwidth = 0; // 0: none refused
    std::int32_t _lastBandwidth = 0;
};

} // namespace Rtp::Private::AudioIo
