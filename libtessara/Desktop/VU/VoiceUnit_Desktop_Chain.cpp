// The voice unit's processing chain: what every block of the two audio threads goes through between
// the devices and the feeds.

#include "Desktop/VU/VoiceUnit_Desktop.h"

#include "shared/Audio/Pcm16Gain.h"

#include "krel_incident.h"
#include "krel_time.h"

#include <algorithm>
#include <cstring>

namespace Rurezizer::VU {

namespace {

bool chainLogging(AudioMode mode) noexcept {
    return SystemConfig::instance().audioDebugLogging.load() && mode == AudioMode::Call;
}

std::int32_t lastCountOf(const std::unique_ptr<krel::dsp::sample_rate_converter>& converter,
                         const VoiceUnit_Desktop::DeviceConfig::ConverterOutput& output) {
    return converter ? output.lastCount : 0;
}

} // namespace

std::int32_t VoiceUnit_Desktop::prepareFraming(DeviceConfig& config, std::int32_t blockFrames) {
    // The padded buffers count frames in 16 bits; a larger frame (a rate beyond 6.5 MHz) is no
    // device's, and is held to what they can count rather than wrapped.
    constexpr std::int32_t largest = 0xffff;
    if (config.IoFrameSize > largest)
        config.IoFrameSize = largest;
    const std::int32_t frame = config.IoFrameSize > 0 ? config.IoFrameSize : std::min(blockFrames, largest);
    if (frame <= 0)
        return 0;
    const auto granularity = static_cast<std::uint8_t>(std::min<std::uint32_t>(config.BitsPerSample, 0xff));
    if (config.inputPadded.frameSize() != static_cast<std::uint64_t>(frame))
        config.inputPadded.init(static_cast<std::uint16_t>(frame), granularity);
    if (config.outputPadded.frameSize() != static_cast<std::uint64_t>(frame))
        config.outputPadded.init(static_cast<std::uint16_t>(frame), granularity);
    return frame;
}

std::int32_t VoiceUnit_Desktop::convertStep(krel::dsp::sample_rate_converter& converter,
                                            DeviceConfig::ConverterOutput& out, const std::int16_t* samples,
                                            std::int32_t count) {
    if (count <= 0) {
        out.lastCount = 0;
        return 0;
    }
    const std::int32_t expected = std::max(converter.output_length(count), 0);
    if (out.samples.size() < static_cast<std::size_t>(expected))
        out.samples.resize(static_cast<std::size_t>(expected));
    out.lastCount = converter.process(krel::array_ref<std::int16_t>(out.samples.data(), expected),
                                      krel::array_const_ref<std::int16_t>(samples, count));
    return out.lastCount;
}

// --- capture ---

void VoiceUnit_Desktop::ioCapture(DeviceConfig& config, std::int16_t* samples, std::int32_t frames) {
    if (samples == nullptr || frames <= 0)
        return;
    std::int16_t* block = samples;
    const std::int32_t channels = config.ChannelCount;
    if (channels > 1) {
        if (config.workBuffer.size() < static_cast<std::size_t>(frames))
            config.workBuffer.resize(static_cast<std::size_t>(frames));
        // Rounded to the nearest, halves away from zero, so that a quiet stereo signal does not
        // drift toward minus one.
        for (std::int32_t i = 0; i < frames; ++i) {
            std::int32_t sum = 0;
            for (std::int32_t c = 0; c < channels; ++c)
                sum += samples[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) +
                               static_cast<std::size_t>(c)];
            config.workBuffer[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
                sum >= 0 ? (2 * sum + channels) / (2 * channels) : (2 * sum - channels) / (2 * channels));
        }
        block = config.workBuffer.data();
    }
    std::int32_t ignored = 0;
    callFeed(CaptureInput, block, frames, frames, ignored);

    const std::int32_t frame = prepareFraming(config, frames);
    std::int32_t done = 0;
    while (done < frames) {
        const std::int32_t piece = std::min(frame, frames - done);
        processCaptureFrame(config, block + done, piece);
        done += piece;
    }
    if (chainLogging(mode())) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("VoiceUnit_Desktop::ioCapture - samples processed");
            s.add_field("size", frames);
            s.add_field("ioFrameSize", config.IoFrameSize);
            s.add_field("restSize", frame > 0 ? frames % frame : 0);
            s.add_field("i", done);
            s.add_field("State", audioModeName(mode()));
        }
    }
    config.stats.Size += frames;
}

void VoiceUnit_Desktop::processCaptureFrame(DeviceConfig& config, std::int16_t* samples, std::int32_t count) {
    if (samples == nullptr || count <= 0)
        return;
    // Without a loop's frame size the block's caller (ioCapture / ioRender) chose one already.
    const std::int32_t frame =
        config.IoFrameSize <= 0 && config.inputPadded.frameSize() > 0
            ? static_cast<std::int32_t>(config.inputPadded.frameSize())
            : prepareFraming(config, count);
    if (count > frame) {
        // A caller's piece beyond a frame goes through frame by frame rather than overflowing the
        // buffer.
        for (std::int32_t at = 0; at < count; at += frame)
            processCaptureFrame(config, samples + at, std::min(frame, count - at));
        return;
    }
    FramePaddedBuffer& padded = config.inputPadded;
    padded.addData(samples, static_cast<std::uint64_t>(count));
    const bool whole = padded.holdsFrame();
    if (whole) {
        std::int16_t* frameSamples = padded.data();
        std::int32_t n = frame;
        if (monitorsMute(true, config.SampleRate, frameSamples, n))
            std::fill(frameSamples, frameSamples + n, std::int16_t{0});
        apply_pcm16_gain(frameSamples, n, config.Gain.load());
        std::int16_t* output = frameSamples;
        if (enhancementsActive(config)) {
            n = applyEnhancementsCapture(config, frameSamples, n);
            if (n >= 1)
                output = config.enhancedOutput.samples.get();
            else
                n = 0;
        }
        if (n > 0) {
            std::int32_t ignored = 0;
            const std::int64_t before = krel::time::performance_counter();
            callFeed(CaptureOutput, output, n, n, ignored);
            config.stats.TimeOutside += krel::time::performance_counter() - before;
        }
    }
    if (chainLogging(mode()))
        padded.logState("Capture");
    if (whole)
        padded.consumeFrame();
}

std::int32_t VoiceUnit_Desktop::applyEnhancementsCapture(DeviceConfig& config, const std::int16_t* samples,
                                                         std::int32_t count) {
    const SystemConfig& system = SystemConfig::instance();
    const std::int16_t* frame = samples;
    std::int32_t n = count;
    if (system.internalSampleRate.load() != static_cast<std::int32_t>(config.DeviceSampleRate) &&
        config.mResamplerTo16k) {
        n = convertStep(*config.mResamplerTo16k, config.to16kOutput, frame, n);
        frame = config.to16kOutput.samples.data();
    }
    const Suppressed suppressed = noiseSuppress(config, frame, n);
    const std::int32_t m = suppressed.count;
    std::int32_t r = 0;
    if (m > 0) {
        // A manager without a canceller (an unknown type) would give no samples at all, and the far
        // end would hear nothing for the whole call: the frame then goes out as suppressed.
        if (_aec && _aec->canceller() != nullptr) {
            std::lock_guard<std::mutex> guard(_aec->lock());
            r = _aec->process(suppressed.noisy, m, suppressed.clean, suppressed.clean ? m : 0, config.enhancedOutput,
                              static_cast<std::int16_t>(system.msSoundCardI2OLatency.load()), nullptr);
        } else {
            config.enhancedOutput.ensure(m);
            std::copy_n(suppressed.clean ? suppressed.clean : suppressed.noisy, m, config.enhancedOutput.samples.get());
            r = m;
        }
        if (chainLogging(mode())) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("VoiceUnit_Desktop::applyEnhancementsCapture - sizes");
                s.add_field("input size", count);
                s.add_field("NS size", m);
                s.add_field("output size", r);
                s.add_field("buffer capacity", config.enhancedOutput.capacity);
                s.add_field("out size - mResamplerTo16k", lastCountOf(config.mResamplerTo16k, config.to16kOutput));
                s.add_field("out size - mResamplerFrom16k",
                            lastCountOf(config.mResamplerFrom16k, config.from16kOutput));
                s.add_field("State", audioModeName(mode()));
            }
        }
    }
    config.enhancedCount = std::max(r, 0);
    return config.enhancedCount;
}

// --- render ---

void VoiceUnit_Desktop::convertOverrideBlock(const DeviceConfig& config, std::int16_t* samples, std::int32_t frames) {
    const std::int32_t channels = std::max(config.ChannelCount, 1);
    const bool mute = config.IsMute.load();
    const bool asFloat = config.BitsPerSample == 32;
    if (!asFloat && channels == 2 && !mute)
        return;
    // The value of output channel c of frame i, read before anything of the frame is overwritten.
    auto value = [&](std::int32_t left, std::int32_t right, std::int32_t c) -> std::int32_t {
        if (mute)
            return 0;
        if (channels == 2)
            return c == 0 ? left : right;
        return (left + right) / 2;
    };
    auto convertFrame = [&](std::int32_t i) {
        const std::int32_t left = samples[2 * static_cast<std::size_t>(i)];
        const std::int32_t right = samples[2 * static_cast<std::size_t>(i) + 1];
        for (std::int32_t c = 0; c < channels; ++c) {
            const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) +
                                   static_cast<std::size_t>(c);
            if (asFloat) {
                const float f = static_cast<float>(value(left, right, c)) / 32767.0f;
                std::memcpy(reinterpret_cast<unsigned char*>(samples) + at * sizeof(float), &f, sizeof f);
            } else {
                samples[at] = static_cast<std::int16_t>(value(left, right, c));
            }
        }
    };
    // An output frame at least as wide as the two 16-bit input channels is written from the last
    // frame back, a narrower one (mono 16-bit) from the first on: either way no frame is overwritten
    // before it has been read.
    const std::size_t outputWidth = static_cast<std::size_t>(channels) * (asFloat ? sizeof(float) : sizeof(std::int16_t));
    if (outputWidth >= 2 * sizeof(std::int16_t)) {
        for (std::int32_t i = frames - 1; i >= 0; --i)
            convertFrame(i);
    } else {
        for (std::int32_t i = 0; i < frames; ++i)
            convertFrame(i);
    }
}

void VoiceUnit_Desktop::ioRender(DeviceConfig& config, std::int16_t* samples, std::int32_t frames) {
    if (samples == nullptr || frames <= 0)
        return;
    std::int32_t filled = 0;
    if (callFeed(RenderOverride, samples, frames, frames, filled)) {
        convertOverrideBlock(config, samples, frames);
        config.stats.Size += frames;
        return;
    }
    bool installed = false;
    {
        Probe& probe = _feeds[RenderSource];
        std::lock_guard<std::mutex> guard(probe.lock);
        installed = static_cast<bool>(probe.feed);
    }
    if (!installed) {
        config.stats.Size += frames;
        return;
    }

    const std::int32_t frame = prepareFraming(config, frames);
    if (config.workBuffer.size() < static_cast<std::size_t>(frame))
        config.workBuffer.resize(static_cast<std::size_t>(frame));
    std::int16_t* pulled = config.workBuffer.data();
    FramePaddedBuffer& queue = config.outputPadded;
    // The queue holds a few frames; a request beyond them is served in pieces that whole frames can
    // fill without overflowing it (a larger piece could never be filled and would keep the loop
    // pulling, or would drop queued audio).
    const auto piece = static_cast<std::int32_t>(
        std::max<std::int64_t>(1, static_cast<std::int64_t>(queue.size()) - frame + 1));
    const std::int32_t channels = std::max(config.ChannelCount, 1);
    bool gone = false;
    std::int32_t empty = 0;
    for (std::int32_t written = 0; written < frames;) {
        const std::int32_t want = std::min(piece, frames - written);
        while (!gone && empty < maxEmptyRenderPulls && queue.position() < static_cast<std::uint64_t>(want)) {
            std::int32_t got = 0;
            const std::int64_t before = krel::time::performance_counter();
            const bool called = callFeed(RenderSource, pulled, frame, frame, got);
            config.stats.TimeOutside += krel::time::performance_counter() - before;
            if (!called) {
                gone = true;
                break;
            }
            // A source that claims more than it was given room for is held to the room.
            got = std::clamp(got, 0, frame);
            if (got == 0) {
                ++empty;
                continue;
            }
            processRenderFrame(config, pulled, got);
        }
        // What the source could not give in time is silence; the block is never left half-written.
        const auto have = static_cast<std::int32_t>(std::min<std::uint64_t>(queue.position(), static_cast<std::uint64_t>(want)));
        const std::int16_t* queued = queue.data();
        const bool mute = config.IsMute.load();
        for (std::int32_t i = 0; i < want; ++i) {
            const std::int16_t v = mute || i >= have ? std::int16_t{0} : queued[i];
            std::int16_t* out = samples + static_cast<std::size_t>(written + i) * static_cast<std::size_t>(channels);
            std::fill(out, out + channels, v);
        }
        queue.consume(static_cast<std::uint64_t>(have));
        written += want;
    }
    config.stats.Size += frames;
}

void VoiceUnit_Desktop::processRenderFrame(DeviceConfig& config, std::int16_t* samples, std::int32_t count) {
    if (samples == nullptr || count <= 0)
        return;
    // Without a loop's frame size the block's caller (ioCapture / ioRender) chose one already.
    const std::int32_t frame =
        config.IoFrameSize <= 0 && config.inputPadded.frameSize() > 0
            ? static_cast<std::int32_t>(config.inputPadded.frameSize())
            : prepareFraming(config, count);
    if (count > frame) {
        for (std::int32_t at = 0; at < count; at += frame)
            processRenderFrame(config, samples + at, std::min(frame, count - at));
        return;
    }
    FramePaddedBuffer& padded = config.inputPadded;
    padded.addData(samples, static_cast<std::uint64_t>(count));
    const bool whole = padded.holdsFrame();
    if (whole) {
        std::int16_t* frameSamples = padded.data();
        const AudioMode current = mode();
        if (current != AudioMode::Dtmf && current != AudioMode::Ringtone)
            apply_pcm16_gain(frameSamples, frame, config.Gain.load());
        if (enhancementsActive(config))
            applyEnhancementsRender(config, frameSamples, frame);
        // After the far-end copy: a muted render still lets the canceller hear what the far end sent.
        if (monitorsMute(false, config.SampleRate, frameSamples, frame))
            std::fill(frameSamples, frameSamples + frame, std::int16_t{0});
        config.outputPadded.addData(frameSamples, static_cast<std::uint64_t>(frame));
    }
    if (chainLogging(mode()))
        padded.logState("Render");
    if (whole)
        padded.consumeFrame();
}

void VoiceUnit_Desktop::applyEnhancementsRender(DeviceConfig& config, const std::int16_t* samples, std::int32_t count) {
    const std::int16_t* block = samples;
    std::int32_t n = count;
    if (config.mResamplerTo16k) {
        n = convertStep(*config.mResamplerTo16k, config.to16kOutput, block, n);
        block = config.to16kOutput.samples.data();
    }
    if (_aec && _aec->canceller() != nullptr && n > 0) {
        std::lock_guard<std::mutex> guard(_aec->lock());
        _aec->bufferSpeaker(block, n);
    }
    if (config.mResamplerFrom16k) {
        n = convertStep(*config.mResamplerFrom16k, config.from16kOutput, block, n);
        block = config.from16kOutput.samples.data();
    }
    if (chainLogging(mode())) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("VoiceUnit_Desktop::applyEnhancementsRender - sizes");
            s.add_field("size", n);
            s.add_field("buffer capacity", config.enhancedOutput.capacity);
            s.add_field("out size - mResamplerTo16k", lastCountOf(config.mResamplerTo16k, config.to16kOutput));
            s.add_field("out size - mResamplerFrom16k", lastCountOf(config.mResamplerFrom16k, config.from16kOutput));
            s.add_field("State", audioModeName(mode()));
        }
    }
}

} // namespace Rurezizer::VU
