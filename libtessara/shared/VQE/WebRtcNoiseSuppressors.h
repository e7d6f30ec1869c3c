// The noise suppressors the factory service hands out, each around one WebRtcNsCore (which only
// works at 8000 or 16000 Hz on 10 ms frames):
//
// - WebRtcStreamingNoiseSuppressor, for captured audio: blocks of any length at any positive rate.
//   Rates other than 8000 and 16000 are converted to 8000 (rates up to 8000) or 16000 (above) and
//   back, so audio above 8 kHz is band-limited by the suppression (logged once, Info). Whole frames
//   are suppressed; the remainder waits for the next block, so output lags input by less than a
//   frame plus the converters' delay. A rate of 0 or below is refused at construction.
// - WebRtcIncomingNoiseSuppressor, for a received stream at 8000 or 16000 Hz: one 10 ms frame in
//   place per call.
// - WebRtcResamplingIncomingNoiseSuppressor, for a received stream at 32000, 44100 or 48000 Hz:
//   each 10 ms frame goes to 16000 Hz, is suppressed and comes back. When a conversion does not give
//   the expected count the frame passes unchanged, the processor starts afresh, and the first
//   mismatch of each stage is logged (Warning).
//
// Errors: constructors raise krel::runtime_exception (the core's messages, and "Unsupported input
// sample rate" for the streaming suppressor) or krel::general_exception from a converter that
// cannot be made. Processing never raises, except that a core that cannot be reset after a
// mismatch raises out of processFrame, as the streaming suppressor's reset does.
//
// Allocation: buffers grow to the largest block seen and are reused.
//
// Thread: one thread at a time (the capture thread, or the stream's media thread); the sink is
// called on it, inside process / processFrame.
#pragma once

#include "Rtp_Audio.h"
#include "shared/VQE/StreamingNoiseSuppressor.h"
#include "shared/VQE/WebRtcNsCore.h"
#include "shared/WebRTC/AEC.h"

#include "krel_sample_rate_converter.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Rurezizer::VQE {

class WebRtcStreamingNoiseSuppressor final : public IStreamingNoiseSuppressor {
public:
    WebRtcStreamingNoiseSuppressor(std::int32_t inputRate, std::int32_t policy);

    // IStreamingNoiseSuppressor
    StreamingNoiseSuppressorOutput process(std::span<const std::int16_t> input) override;
    void setDiagnosticSink(NoiseSuppressorDiagnosticSink* sink) override { _sink = sink; }
    void reset() override;

    std::int32_t inputRate() const noexcept { return _inputRate; }
    std::int32_t nsRate() const noexcept { return _nsRate; }
    bool resampling() const noexcept { return _resampling; }

    // The rate the core runs at for an input rate.
    static std::int32_t nsRateFor(std::int32_t inputRate) noexcept;

private:
    std::int32_t _inputRate;
    std::int32_t _nsRate;
    bool _resampling;
    WebRtcNsCore _core;
    std::optional<krel::dsp::sample_rate_converter> _down;
    std::optional<krel::dsp::sample_rate_converter> _up;
    std::vector<std::int16_t> _pending;     // at the NS rate, less than a frame between calls
    std::vector<std::int16_t> _unprocessed; // at the input rate, not yet handed back
    std::vector<std::int16_t> _processed;   // at the input rate, not yet handed back
    WebRTC::SampleBuffer _downBlock;
    WebRTC::SampleBuffer _framesIn;
    WebRTC::SampleBuffer _framesOut;
    WebRTC::SampleBuffer _upBlock;
    WebRTC::SampleBuffer _output;
    std::int32_t _outputCount = 0;
    WebRTC::SampleBuffer _unprocessedOutput;
    std::int32_t _unprocessedCount = 0;
    NoiseSuppressorDiagnosticSink* _sink = nullptr;
};

class WebRtcIncomingNoiseSuppressor final : public Rtp::Bridge::IAudioFrameProcessor {
public:
    WebRtcIncomingNoiseSuppressor(std::int32_t sampleRate, std::int32_t policy, NoiseSuppressorDiagnosticSink* sink);

    // Rtp::Bridge::IAudioFrameProcessor
    std::int32_t audioFrameProcessorFrameSize() override { return _core.frameSamples(); }
    void audioFrameProcessorProcess(std::int16_t* frame) override;

private:
    WebRtcNsCore _core;
    std::int32_t _sampleRate;
    NoiseSuppressorDiagnosticSink* _sink;
    WebRTC::SampleBuffer _unprocessed;
    WebRTC::SampleBuffer _processed;
};

class WebRtcResamplingIncomingNoiseSuppressor final : public Rtp::Bridge::IAudioFrameProcessor {
public:
    WebRtcResamplingIncomingNoiseSuppressor(std::int32_t sampleRate, std::int32_t policy,
                                            NoiseSuppressorDiagnosticSink* sink);
    // With the given converters in place of the stream rate's (down: to 16000 Hz, up: back).
    WebRtcResamplingIncomingNoiseSuppressor(std::int32_t sampleRate, std::int32_t policy,
                                            NoiseSuppressorDiagnosticSink* sink, krel::dsp::sample_rate_converter down,
                                            krel::dsp::sample_rate_converter up);

    // Rtp::Bridge::IAudioFrameProcessor
    std::int32_t audioFrameProcessorFrameSize() override { return _frameSamples; }
    void audioFrameProcessorProcess(std::int16_t* frame) override;

private:
    void mismatch(bool downsample, std::int32_t expected, std::int32_t actual);

    std::int32_t _frameSamples;
    std::int32_t _sampleRate;
    WebRtcNsCore _core;
    krel::dsp::sample_rate_converter _down;
    krel::dsp::sample_rate_converter _up;
    NoiseSuppressorDiagnosticSink* _sink;
    WebRTC::SampleBuffer _unprocessed;
    WebRTC::SampleBuffer _frame16k;
    WebRTC::SampleBuffer _suppressed16k;
    WebRTC::SampleBuffer _upFrame;
    bool _downsampleMismatchReported = false;
    bool _upsampleMismatchReported = false;
};

} // namespace Rurezizer::VQE
