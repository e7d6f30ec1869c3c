/*
 * Runs 16-bit audio through a noise suppression core that works only on 10 ms frames at 8000 or
 * 16000 Hz. The streaming class queues what arrives, converts it to the core's rate if needed,
 * suppresses the whole frames and converts them back, while a second queue keeps the raw input so
 * that both come out in equal numbers. The two classes for received streams rewrite a single frame
 * in place, one at the core's own rate, the other by way of 16000 Hz. Core and converters keep
 * history between calls, so they are reset together.
 */
#include "shared/VQE/WebRtcNoiseSuppressors.h"

#include "krel_exception.h"
#include "krel_incident.h"

#include <algorithm>
#include <cstring>

namespace Rurezizer::VQE {

namespace {

constexpr std::int32_t coreRate16k = 16000;
// 10 ms at 16000 Hz: 16000 / 100 = 160 samples.
constexpr std::int32_t frame16k = 160;

// The output rate comes first, here and in make_resampling_ratio; swapping the two would invert
// the conversion.
krel::dsp::sample_rate_converter converter(std::int32_t outputRate, std::int32_t inputRate) {
    return krel::dsp::sample_rate_converter(krel::dsp::make_resampling_ratio(outputRate, inputRate));
}

// Returns the number of samples really written, which may differ from the announced one, so
// callers must use or check the result. `out` is overwritten from its start.
std::int32_t convert(krel::dsp::sample_rate_converter& c, const std::int16_t* in, std::int32_t n,
                     WebRTC::SampleBuffer& out, std::int32_t atLeast = 0) {
    const std::int32_t announced = c.output_length(n);
    // The floor of 1 keeps the buffer non-null even when the converter announces no output;
    // `atLeast` lets a caller insist on room for a full frame.
    out.ensure(std::max({announced, atLeast, 1}));
    return c.process(krel::array_ref<std::int16_t>(out.samples.get(), out.capacity),
                     krel::array_const_ref<std::int16_t>(in, n));
}

void append(std::vector<std::int16_t>& to, const std::int16_t* from, std::int32_t n) {
    to.insert(to.end(), from, from + n);
}

// Moves the first n samples of the queue into `out` (grown as needed).
void takeFront(std::vector<std::int16_t>& queue, std::int32_t n, WebRTC::SampleBuffer& out) {
    // n must not exceed the queue's size. Growing `out` discards its old contents, which are
    // overwritten here anyway.
    out.ensure(std::max(n, 1));
    std::copy_n(queue.begin(), n, out.samples.get());
    queue.erase(queue.begin(), queue.begin() + n);
}

} // namespace

// --- streaming (outgoing) ---

std::int32_t WebRtcStreamingNoiseSuppressor::nsRateFor(std::int32_t inputRate) noexcept {
    if (inputRate == 8000 || inputRate == 16000)
        return inputRate;
    // 6000 gives 8000 and 11025 gives 16000, both conversions upwards that keep the whole band;
    // 48000 also gives 16000 and loses what lies above 8 kHz.
    return inputRate <= 8000 ? 8000 : 16000;
}

namespace {

// Checked before the core exists: a rate of 0 or below would otherwise reach the converters as a
// meaningless ratio.
std::int32_t checkedInputRate(std::int32_t rate) {
    if (rate <= 0)
        krel::raise(krel::runtime_exception("Unsupported input sample rate"), KREL_LOCATION);
    return rate;
}

} // namespace

// Members are initialised in the order the class declares them, so the rate check runs first and
// _resampling and _core read rates that are already set. Moving _core ahead of the rates in the
// class would break this.
WebRtcStreamingNoiseSuppressor::WebRtcStreamingNoiseSuppressor(std::int32_t inputRate, std::int32_t policy)
    : _inputRate(checkedInputRate(inputRate)), _nsRate(nsRateFor(inputRate)), _resampling(_inputRate != _nsRate),
      _core(_nsRate, policy) {
    // The converters exist exactly when _resampling is true; process and reset dereference them
    // under that same flag.
    if (_resampling) {
        _down.emplace(converter(_nsRate, _inputRate));
        _up.emplace(converter(_inputRate, _nsRate));
    }
    if (_nsRate < _inputRate) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("WebRtcStreamingNoiseSuppressor: input band-limited for NS");
            s.add_field("Input rate", _inputRate);
            s.add_field("NS rate", _nsRate);
        }
    }
}

// Example at 16000 Hz, without conversion: a first block of 200 samples gives 160 out and leaves
// 40 waiting in both _pending and _unprocessed; a second block of 200 makes 240, so again 160 go
// out and 80 wait. An empty block gives empty spans, since each call leaves at least one of the
// two output queues drained.
StreamingNoiseSuppressorOutput WebRtcStreamingNoiseSuppressor::process(std::span<const std::int16_t> input) {
    _outputCount = 0;
    _unprocessedCount = 0;
    if (!input.empty()) {
        const auto n = static_cast<std::int32_t>(input.size());
        append(_unprocessed, input.data(), n);
        if (_resampling) {
            const std::int32_t got = convert(*_down, input.data(), n, _downBlock);
            append(_pending, _downBlock.samples.get(), got);
        } else {
            append(_pending, input.data(), n);
        }
        const std::int32_t frame = _core.frameSamples();
        // Integer division rounds down to whole frames: 400 waiting samples with a frame of 160
        // give 320, and 80 stay queued.
        const std::int32_t whole = static_cast<std::int32_t>(_pending.size()) / frame * frame;
        if (whole > 0) {
            takeFront(_pending, whole, _framesIn);
            _framesOut.ensure(whole);
            // The result of processFrame can be ignored: a refused frame is copied to the output
            // as it came, so every frame of _framesOut is filled.
            for (std::int32_t at = 0; at < whole; at += frame)
                _core.processFrame(_framesIn.samples.get() + at, _framesOut.samples.get() + at);
            if (_resampling) {
                const std::int32_t got = convert(*_up, _framesOut.samples.get(), whole, _upBlock);
                append(_processed, _upBlock.samples.get(), got);
            } else {
                append(_processed, _framesOut.samples.get(), whole);
            }
        }
    }
    // Only what both queues can supply goes out. A surplus on either side, such as raw samples
    // whose converted partners are still held back, waits, so the nth suppressed sample always
    // leaves with the nth raw one.
    const auto m = static_cast<std::int32_t>(std::min(_processed.size(), _unprocessed.size()));
    if (m > 0) {
        takeFront(_processed, m, _output);
        takeFront(_unprocessed, m, _unprocessedOutput);
        _outputCount = m;
        _unprocessedCount = m;
        // The sink gets pointers into the member buffers, which the next call overwrites, so it
        // must copy whatever it wants to keep.
        if (_sink) {
            NoiseSuppressorDiagnosticFrame frame;
            frame.direction = NoiseSuppressorDiagnosticFrame::outgoing;
            frame.sampleRate = _inputRate;
            frame.input = _unprocessedOutput.samples.get();
            frame.inputCount = m;
            frame.output = _output.samples.get();
            frame.outputCount = m;
            _sink->frameProcessed(frame);
        }
    }
    StreamingNoiseSuppressorOutput out;
    if (m > 0) {
        out.processed = {_output.samples.get(), static_cast<std::size_t>(m)};
        out.unprocessed = {_unprocessedOutput.samples.get(), static_cast<std::size_t>(m)};
    }
    return out;
}

// Queues, core and converters have to start over together: samples left in just one queue would
// shift the pairing of raw and suppressed audio for good. The sink stays set.
void WebRtcStreamingNoiseSuppressor::reset() {
    _pending.clear();
    _unprocessed.clear();
    _processed.clear();
    _outputCount = 0;
    _unprocessedCount = 0;
    _core.reset();
    if (_resampling) {
        _down->reset();
        _up->reset();
    }
}

// --- incoming at the stream's rate ---

WebRtcIncomingNoiseSuppressor::WebRtcIncomingNoiseSuppressor(std::int32_t sampleRate, std::int32_t policy,
                                                             NoiseSuppressorDiagnosticSink* sink)
    : _core(sampleRate, policy), _sampleRate(sampleRate), _sink(sink) {
    // The frame size never changes, so sizing both buffers here spares the media thread any
    // allocation for them.
    _unprocessed.ensure(_core.frameSamples());
    _processed.ensure(_core.frameSamples());
}

// `frame` must hold one full frame, 80 samples at 8000 Hz or 160 at 16000 Hz.
void WebRtcIncomingNoiseSuppressor::audioFrameProcessorProcess(std::int16_t* frame) {
    const std::int32_t n = _core.frameSamples();
    if (_sink)
        std::copy_n(frame, n, _unprocessed.samples.get());
    _core.processFrame(frame, _processed.samples.get());
    if (_sink) {
        NoiseSuppressorDiagnosticFrame d;
        d.direction = NoiseSuppressorDiagnosticFrame::incoming;
        d.sampleRate = _sampleRate;
        d.input = _unprocessed.samples.get();
        d.inputCount = n;
        d.output = _processed.samples.get();
        d.outputCount = n;
        _sink->frameProcessed(d);
    }
    // Also right after a refused frame: _processed then holds the input, and the stream's audio
    // stays as it was.
    std::copy_n(_processed.samples.get(), n, frame);
}

// --- incoming through 16 kHz ---

WebRtcResamplingIncomingNoiseSuppressor::WebRtcResamplingIncomingNoiseSuppressor(
    std::int32_t sampleRate, std::int32_t policy, NoiseSuppressorDiagnosticSink* sink)
    : WebRtcResamplingIncomingNoiseSuppressor(sampleRate, policy, sink, converter(coreRate16k, sampleRate),
                                              converter(sampleRate, coreRate16k)) {}

WebRtcResamplingIncomingNoiseSuppressor::WebRtcResamplingIncomingNoiseSuppressor(
    std::int32_t sampleRate, std::int32_t policy, NoiseSuppressorDiagnosticSink* sink,
    krel::dsp::sample_rate_converter down, krel::dsp::sample_rate_converter up)
    : _frameSamples(sampleRate / 100), _sampleRate(sampleRate), _core(coreRate16k, policy), _down(std::move(down)),
      _up(std::move(up)), _sink(sink) {
    // 44100 / 100 gives 441 samples; a rate below 100 divides down to 0 and is refused.
    if (_frameSamples <= 0)
        krel::raise(krel::runtime_exception("Unsupported input sample rate"), KREL_LOCATION);
    _unprocessed.ensure(_frameSamples);
    _frame16k.ensure(frame16k);
    _suppressed16k.ensure(frame16k);
    _upFrame.ensure(_frameSamples);
}

// At 48000 Hz the counts run 480, 160, 160, 480. `frame` is written only by the last line, so
// either early return leaves the received audio untouched.
void WebRtcResamplingIncomingNoiseSuppressor::audioFrameProcessorProcess(std::int16_t* frame) {
    if (_sink)
        std::copy_n(frame, _frameSamples, _unprocessed.samples.get());
    const std::int32_t down = convert(_down, frame, _frameSamples, _frame16k, frame16k);
    // The core reads exactly 160 samples; after a shorter conversion it would take in stale ones
    // from an earlier frame.
    if (down != frame16k)
        return mismatch(true, frame16k, down);
    _core.processFrame(_frame16k.samples.get(), _suppressed16k.samples.get());
    const std::int32_t up = convert(_up, _suppressed16k.samples.get(), frame16k, _upFrame, _frameSamples);
    if (up != _frameSamples)
        return mismatch(false, _frameSamples, up);
    // Reached only by frames that made it through both conversions; the sink never sees one that
    // was passed through on a mismatch.
    if (_sink) {
        NoiseSuppressorDiagnosticFrame d;
        d.direction = NoiseSuppressorDiagnosticFrame::incoming;
        d.sampleRate = _sampleRate;
        d.input = _unprocessed.samples.get();
        d.inputCount = _frameSamples;
        d.output = _upFrame.samples.get();
        d.outputCount = _frameSamples;
        _sink->frameProcessed(d);
    }
    std::copy_n(_upFrame.samples.get(), _frameSamples, frame);
}

// Each stage has its own flag and neither is ever cleared, so an instance logs at most two of
// these warnings however many frames fail.
void WebRtcResamplingIncomingNoiseSuppressor::mismatch(bool downsample, std::int32_t expected, std::int32_t actual) {
    bool& reported = downsample ? _downsampleMismatchReported : _upsampleMismatchReported;
    if (!reported) {
        reported = true;
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Incoming WebRTC noise suppressor resampling count mismatch; passing frame through");
            s.add_field("Stage", krel::string_ref(downsample ? "downsample" : "upsample"));
            s.add_field("Expected samples", expected);
            s.add_field("Actual samples", actual);
            s.add_field("Input sample rate", _frameSamples * 100);
        }
    }
    // Done on every mismatch, logged or not, so that the next frame meets no history from the
    // broken one.
    _core.reset();
    _down.reset();
    _up.reset();
}

} // namespace Rurezizer::VQE
