// The common part of the echo-canceller wrappers (WebRTC::AEC3, WebRTC::AECM): speaker (far-end) and
// microphone (near-end) samples arrive in chunks of any length, are cut into 10 ms blocks and queued;
// each `process` first hands every waiting speaker block to the canceller, then runs every whole
// microphone block through it and returns the cleaned samples.
//
// Noise suppression: when on, each raw ("noisy") microphone block is paired with the caller's
// noise-suppressed ("clean") block of the same capture, and only pairs are processed; the canceller
// works on the clean block. Clean samples given while it is off wait in their queue (up to 64 blocks).
//
// Bounds: 64 blocks (640 ms) wait per queue; after each `bufferSpeaker` only the newest 15 speaker
// blocks (150 ms) are kept for the next `process`. In steady state nothing is allocated.
//
// Failures: nothing thrown by the canceller leaves `bufferSpeaker` or `process`, which run on the
// audio threads. A block the canceller cannot process is passed through as captured (the clean block
// when there is one), and the first such failure of each direction is logged at Error; the audio
// keeps flowing. Constructors and `configureEchoMode` (main thread) raise WebRTC::LibraryException.
//
// Thread: one caller at a time: `bufferSpeaker` from the render thread and `process` from the capture
// thread, both under the echo-canceller manager's lock; the counters, the flag and the canceller are
// not guarded here. The queues have their own locks, never held during a canceller or sink call.
#pragma once

#include "krel_noncopyable.h"
#include "shared/WebRTC/BlockQueue.h"
#include "shared/WebRTC/DiagnosticSink.h"

#include <cstdint>
#include <memory>

namespace krel::incident::hidden {
class log;
}

namespace WebRTC {

// The output buffer of `process`: capacity samples at `samples`. It only grows, and growing discards
// what it held.
struct SampleBuffer {
    std::unique_ptr<std::int16_t[]> samples;
    int capacity = 0;

    void ensure(int n);
};

class AEC : krel::noncopyable {
public:
    using Block = BlockQueue::Block;

    static constexpr int speakerBacklogBlocks = 15;
    // Every 100th call of `bufferSpeaker` and of `process` (the first included) logs at Debug.
    static constexpr std::int64_t logInterval = 100;

    virtual ~AEC();

    // Queues far-end samples (count >= 0); nothing reaches the canceller until `process`.
    void bufferSpeaker(const std::int16_t* samples, int count);

    // Queues near-end samples (clean ones only when cleanCount > 0), feeds the waiting speaker blocks,
    // then processes every whole microphone block (every pair when noise suppression is on) into
    // `output` from its start. Returns the samples written: a whole number of blocks. `delayMs` is the
    // caller's sound-card delay; `sink` may be null.
    int process(const std::int16_t* noisy, int noisyCount, const std::int16_t* clean, int cleanCount,
                SampleBuffer& output, int delayMs, DiagnosticSink* sink);

    // Logs the change; the queues are left as they are.
    void useNoiseSuppression(bool on);

    // Returns the waiting audio to the pools and drops partial blocks; counters and the noise
    // suppression flag stay. The wrappers also replace their canceller instance.
    virtual void reset();

    int samplingRate() const noexcept { return _samplingRate; }
    int blockSize() const noexcept { return _blockSize; }
    bool noiseSuppression() const noexcept { return _useNoiseSuppression; }
    std::int64_t bufferSpeakerCount() const noexcept { return _bufferSpeakerCount; }
    std::int64_t processCount() const noexcept { return _processCount; }
    int speakerBlocks() const { return _speaker.count(); }
    int noisyMikeBlocks() const { return _noisyMike.count(); }
    int cleanMikeBlocks() const { return _cleanMike.count(); }

protected:
    // samplingRate >= 100 Hz, so that a block holds a sample.
    AEC(int samplingRate, bool useNoiseSuppression);

    // One whole far-end block for the canceller. May raise.
    virtual void bufferSpeakerData(const Block& block) = 0;
    // One near-end block (clean may be null) into `out`, blockSize() samples. May raise; `out` is then
    // filled by the caller.
    virtual void processMikeData(const Block& noisy, const Block* clean, int delayMs, std::int16_t* out) = 0;

    // Adds the statistics fields ("Sampling Rate" ... "Use Noise Suppression") to a wanted statement.
    void addStatistics(krel::incident::hidden::log& statement) const;

private:
    void feedSpeaker(const Block& block);
    void processBlock(const Block& noisy, const Block* clean, int delayMs, std::int16_t* out);
    const std::int16_t* idlePattern(int n);

    const int _samplingRate;
    const int _blockSize;
    BlockQueue _speaker;
    BlockQueue _noisyMike;
    BlockQueue _cleanMike;
    std::int64_t _bufferSpeakerCount = 0;
    std::int64_t _processCount = 0;
    SampleBuffer _idle;
    bool _useNoiseSuppression;
    bool _speakerFailureLogged = false;
    bool _mikeFailureLogged = false;
};

} // namespace WebRTC
