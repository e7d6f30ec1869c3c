// The recorder of one call, or of any audio the media path monitors: it takes the captured
// (monitorFirst) and rendered (monitorSecond) blocks, brings each direction to the output's rate,
// and hands them to its mixer, from which the output's recording thread writes the file, summed
// into one channel (Mix) or as two interleaved channels (Interleave).
//
// States: Initial -start-> Recording -pause-> Paused -resume-> Recording; stop from Recording or
// Paused gives StoppedSuccess. A failed write on the recording thread moves Recording or Paused to
// StoppedFailure at once (a full disk never still shows Recording); the stop that follows then only
// ends the thread and closes the file. While paused, blocks are dropped, so the file continues with
// the audio after resume.
//
// Threads: start, pause, resume, stop and destruction on the owner's (main) thread; the monitor
// operations on the audio thread(s), one thread per direction; the state and the produced-sample
// count are atomic and readable from any thread. The owner takes the controller out of the voice
// unit's monitor list before it destroys it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "krel_sample_rate_converter.h"
#include "shared/Recorder/RecorderMixer.h"
#include "shared/Recorder/RecorderOutput.h"
#include "shared/Media/VoiceUnitMonitor.h"

namespace Rurezizer::Recorder {

// The sample layout of a block that the call object's taps get.
struct AudioFormat {
    std::int32_t sampleRate = 8000;
    std::int32_t channels = 1;
};

class Controller final : public VU::VoiceUnitMonitor {
public:
    enum class State : std::int32_t { Initial, Recording, Paused, Stopping, StoppedSuccess, StoppedFailure };
    static const char* stateName(State state) noexcept;

    // Takes the output (null gives a controller that never starts) and attaches the mixer to it.
    Controller(Mixer::Mode mode, std::unique_ptr<Output> output);
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // True when recording began (Initial only); false when the output's thread cannot start or the
    // output failed already (then StoppedFailure).
    bool start();
    bool pause();  // Recording only
    bool resume(); // Paused only
    // Marks the mixer's end in every state; from Recording or Paused stops for good (StoppedSuccess),
    // waits for the recording thread to drain the mixer and finish the file, and deletes the output.
    // After a failure it only ends the thread and deletes the output.
    void stop();

    State state() const noexcept { return _state.load(std::memory_order_acquire); }
    bool multichannel() const noexcept { return _mixer.mode() == Mixer::Mode::Interleave; }
    bool hasOutput() const noexcept { return _output != nullptr; }
    // The output's rate, kept after the output is gone; 0 without one.
    std::int32_t outputSampleRate() const noexcept { return _outputRate; }
    // Samples per channel the output has taken so far.
    std::uint64_t producedSamples() const noexcept { return _mixer.producedSamples(); }
    // producedSamples / outputSampleRate; 0 without an output.
    double durationSeconds() const noexcept;

    // VoiceUnitMonitor; always 0. Blocks arrive only while Recording; others are dropped, and so are
    // blocks with a rate of 0 or below, or one the converter cannot reach.
    std::int32_t monitorFirst(std::int32_t sampleRate, const std::int16_t* samples, std::int32_t count);
    std::int32_t monitorSecond(std::int32_t sampleRate, const std::int16_t* samples, std::int32_t count);
    // VU::VoiceUnitMonitor: the captured block is the first direction, the rendered one the second.
    std::int32_t onCapture(std::uint32_t sampleRate, const std::int16_t* samples, std::int32_t count) override {
        return monitorFirst(static_cast<std::int32_t>(sampleRate), samples, count);
    }
    std::int32_t onRender(std::uint32_t sampleRate, const std::int16_t* samples, std::int32_t count) override {
        return monitorSecond(static_cast<std::int32_t>(sampleRate), samples, count);
    }

    // Logs the change and stores the state.
    void setState(State next);

private:
    struct Direction {
        std::int32_t stream = 0;
        // Empty until the first block, so that the first block always sets the ratio up.
        std::optional<krel::dsp::sample_rate_converter> converter;
    };

    void feed(Direction& direction, std::int32_t sampleRate, const std::int16_t* samples, std::int32_t count);
    void onOutputFailure();

    std::atomic<State> _state{State::Initial};
    Mixer _mixer;
    MixerDeserializer _deserializer;
    Direction _first;
    Direction _second;
    std::unique_ptr<Output> _output;
    const std::int32_t _outputRate;
};

} // namespace Rurezizer::Recorder
