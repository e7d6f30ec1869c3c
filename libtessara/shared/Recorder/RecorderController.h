// The recorder of one call: it takes the two channels of the call's audio (what the peer sends and
// what this side sends) from the media path and writes them to an output, either mixed into one
// channel or kept apart as two interleaved channels.
//
// This is the least the call object needs of it: the state machine, the two channel taps and the
// written-sample count; the encoders behind an output belong to the audio-file layer.
//
// Thread: start, pause, resume, stop and the queries run on the main thread; the taps run on the
// media thread. One mutex guards the state and the channel queues.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace Rurezizer::Recorder {

// The sample layout of a block handed to a tap.
struct AudioFormat {
    std::int32_t sampleRate = 8000;
    std::int32_t channels = 1;
};

// Where a recording's frames go. Written under the controller's lock, from the media thread.
class Output {
public:
    virtual ~Output();
    // The rate of the recording; frames handed to write are at this rate.
    virtual std::int32_t sampleRate() const = 0;
    // Frames of `channels` interleaved samples (1 mixed, 2 kept apart). False on a write failure,
    // which ends the recording as StoppedFailure.
    virtual bool write(std::span<const std::int16_t> frames, std::int32_t channels) = 0;
    // The last frames have been written.
    virtual bool finish() = 0;
};

class Controller {
public:
    enum class State : std::int32_t { Initial, Recording, Paused, Stopping, StoppedSuccess, StoppedFailure };

    // A null output gives a controller that never starts.
    Controller(bool multichannel, std::unique_ptr<Output> output);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Each succeeds only from the state its comment names.
    bool start();  // Initial
    bool pause();  // Recording
    bool resume(); // Paused
    // Ends the recording from any state but a stopped one; the output is finished.
    void stop();

    State state() const;
    bool multichannel() const noexcept { return _multichannel; }
    bool hasOutput() const noexcept { return _output != nullptr; }
    // The rate of the output; 0 without one.
    std::int32_t outputSampleRate() const;
    // Frames written to the output so far.
    std::int64_t samplesWritten() const;

    // The media path's taps: blocks of `format` accepted only while Recording (others are dropped).
    // A block whose rate is not the output's is dropped: the media path hands the recording rate.
    void writeFirstChannel(const AudioFormat& format, std::span<const std::int16_t> samples);
    void writeSecondChannel(const AudioFormat& format, std::span<const std::int16_t> samples);

private:
    void append(std::vector<std::int16_t>& queue, const AudioFormat& format, std::span<const std::int16_t> samples);
    // Writes the frames both channels have; under the lock.
    void drain();

    const bool _multichannel;
    std::unique_ptr<Output> _output;
    mutable std::mutex _lock;
    State _state = State::Initial;
    std::vector<std::int16_t> _first;
    std::vector<std::int16_t> _second;
    std::int64_t _written = 0;
};

} // namespace Rurezizer::Recorder
