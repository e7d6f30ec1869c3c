/*
 * Gathers speaker, noisy and clean microphone samples in three queues of 10 ms blocks and passes
 * them through the echo canceller. bufferSpeaker only queues played audio and limits the backlog;
 * process queues the microphone side, hands over the waiting speaker blocks and then turns each
 * ready microphone block into one output block. Exceptions are caught block by block, so a failure
 * in one direction stops neither the other nor the blocks that follow.
 */
#include "shared/WebRTC/AEC.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/WebRTC/LibraryException.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace WebRTC {

namespace {

krel::string_ref yesNo(bool on) {
    return on ? krel::string_ref("Yes") : krel::string_ref("No");
}

// The text of whatever a canceller raised, for the one Error line of a failing direction.
krel::string failureText() {
    krel::string text;
    try {
        // Rethrows the exception being handled to sort it by type. Call this only from inside a
        // catch block: with no exception active, a bare throw ends the program.
        throw;
    } catch (const krel::exception& e) {
        e.message(text);
    } catch (const std::exception& e) {
        text.append(krel::string_ref(e.what()));
    } catch (...) {
        text.append("unknown exception");
    }
    return text;
}

} // namespace

// Only ever grows, and growing replaces the storage: old samples are lost and the new ones start
// at zero. On a fresh buffer a request for 0 allocates nothing and leaves `samples` null.
void SampleBuffer::ensure(int n) {
    if (n <= capacity)
        return;
    samples = std::make_unique<std::int16_t[]>(static_cast<std::size_t>(n));
    capacity = n;
}

// 16000 Hz gives blocks of 160 samples and 44100 Hz gives 441; the floor of 1 keeps a rate below
// 100 from producing empty blocks.
AEC::AEC(int samplingRate, bool useNoiseSuppression)
    : _samplingRate(samplingRate), _blockSize(std::max(samplingRate / 100, 1)), _speaker(_blockSize),
      _noisyMike(_blockSize), _cleanMike(_blockSize), _useNoiseSuppression(useNoiseSuppression) {}

AEC::~AEC() {
    if (_idle.samples)
        std::fill_n(_idle.samples.get(), _idle.capacity, std::int16_t(0));
}

void AEC::addStatistics(krel::incident::hidden::log& s) const {
    s.add_field("Sampling Rate", _samplingRate);
    s.add_field("Block Size", _blockSize);
    s.add_field("Speaker Blocks", _speaker.count());
    s.add_field("Noisy Mike Blocks", _noisyMike.count());
    s.add_field("Clean Mike Blocks", _cleanMike.count());
    s.add_field("Buffer Speaker Count", _bufferSpeakerCount);
    s.add_field("Process Count", _processCount);
    s.add_field("Use Noise Suppression", yesNo(_useNoiseSuppression));
}

void AEC::bufferSpeaker(const std::int16_t* samples, int count) {
    // Tested before the counter rises, so the very first call logs, then every logInterval-th one
    // after it.
    if (_bufferSpeakerCount % logInterval == 0) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("WebRTC::AEC::bufferSpeaker");
            addStatistics(s);
        }
    }
    ++_bufferSpeakerCount;
    if (samples && count > 0)
        _speaker.pushSamples(samples, count);
    // Without this limit the queue would grow for as long as audio is played and nobody calls
    // process. The oldest blocks go first, keeping the most recent audio.
    while (_speaker.count() > speakerBacklogBlocks) {
        if (std::optional<Block> old = _speaker.takeOldest())
            _speaker.recycle(std::move(*old));
    }
}

void AEC::feedSpeaker(const Block& block) {
    try {
        bufferSpeakerData(block);
    } catch (...) {
        // Logged once, as a canceller that keeps failing would otherwise write an error for every
        // block; reset() does not clear the flag.
        if (!_speakerFailureLogged) {
            _speakerFailureLogged = true;
            if (auto s = krel::incident::log_error(KREL_LOCATION)) {
                s.message("WebRTC::AEC::process - speaker block not taken by the canceller\n%{}",
                          failureText());
                s.add_field("State", krel::string_ref("speaker"));
                addStatistics(s);
            }
        }
    }
}

// `clean` is null when noise suppression is off. `out` must have room for one block, and on
// failure all of it is overwritten, including anything the canceller had already written.
void AEC::processBlock(const Block& noisy, const Block* clean, int delayMs, std::int16_t* out) {
    try {
        processMikeData(noisy, clean, delayMs, out);
    } catch (...) {
        // The far end hears the capture as it was rather than an unwritten block.
        const Block& through = clean ? *clean : noisy;
        std::memcpy(out, through.data(), static_cast<std::size_t>(_blockSize) * sizeof(std::int16_t));
        if (!_mikeFailureLogged) {
            _mikeFailureLogged = true;
            if (auto s = krel::incident::log_error(KREL_LOCATION)) {
                s.message("WebRTC::AEC::process - microphone passed through unprocessed\n%{}", failureText());
                s.add_field("State", krel::string_ref("microphone"));
                addStatistics(s);
            }
        }
    }
}

// Returns the number of samples written, a multiple of the block size. At 16000 Hz, two ready
// blocks give 320.
int AEC::process(const std::int16_t* noisy, int noisyCount, const std::int16_t* clean, int cleanCount,
                 SampleBuffer& output, int delayMs, DiagnosticSink* sink) {
    if (_processCount % logInterval == 0) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("WebRTC::AEC::process");
            addStatistics(s);
        }
    }
    ++_processCount;

    if (noisy && noisyCount > 0)
        _noisyMike.pushSamples(noisy, noisyCount);
    if (clean && cleanCount > 0)
        _cleanMike.pushSamples(clean, cleanCount);
    // With suppression on, a noisy block needs its clean partner, so the shorter queue decides.
    // This also guarantees that the blocks taken in the loop below exist.
    int n = _noisyMike.count();
    if (_useNoiseSuppression)
        n = std::min(n, _cleanMike.count());

    // Played audio goes in before the capture that may contain its echo. This happens even when no
    // microphone block is ready, so the speaker queue is emptied on every call.
    while (std::optional<Block> block = _speaker.takeOldest()) {
        feedSpeaker(*block);
        if (sink)
            sink->onSpeakerData(block->data(), _blockSize);
        _speaker.recycle(std::move(*block));
    }

    // `output` is not even sized in this case, so the caller must go by the returned count.
    if (n == 0)
        return 0;
    output.ensure(n * _blockSize);
    for (int i = 0; i < n; ++i) {
        std::optional<Block> noisyBlock = _noisyMike.takeOldest();
        std::optional<Block> cleanBlock = _useNoiseSuppression ? _cleanMike.takeOldest() : std::nullopt;
        std::int16_t* out = output.samples.get() + static_cast<std::ptrdiff_t>(i) * _blockSize;
        processBlock(*noisyBlock, cleanBlock ? &*cleanBlock : nullptr, delayMs, out);
        if (sink) {
            sink->onNoisyMikeData(noisyBlock->data(), _blockSize);
            sink->onProcessedMikeData(out, _blockSize);
        }
        // A block is given back only after the canceller and the sink are done with its samples.
        _noisyMike.recycle(std::move(*noisyBlock));
        if (cleanBlock) {
            if (sink)
                sink->onCleanMikeData(cleanBlock->data(), _blockSize);
            _cleanMike.recycle(std::move(*cleanBlock));
        } else if (sink) {
            // With suppression off there is no clean block, so a filler stands in and the sink
            // still gets one clean block for each noisy one.
            sink->onCleanMikeData(idlePattern(_blockSize), _blockSize);
        }
    }
    return n * _blockSize;
}

const std::int16_t* AEC::idlePattern(int n) {
    // Filled once for the largest size asked for. The pattern repeats every 8 samples from the
    // start, index 9 giving pattern[1] = 1, so a shorter request can use the same buffer.
    if (_idle.capacity < n) {
        static constexpr std::int16_t pattern[8] = {0, 1, 2, 1, 0, -1, -2, -1};
        _idle.ensure(n);
        for (int k = 0; k < n; ++k)
            _idle.samples[static_cast<std::size_t>(k)] = pattern[k % 8];
    }
    return _idle.samples.get();
}

void AEC::useNoiseSuppression(bool on) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("WebRTC::AEC::useNoiseSuppression");
        addStatistics(s);
        s.add_field("---", krel::string_ref("---"));
        s.add_field("New Use Noise Suppression", yesNo(on));
    }
    // Assigned after logging, so the statistics above show the old setting. The queues are left
    // alone; the next process call pairs blocks by the new one.
    _useNoiseSuppression = on;
}

// Drops queued audio only: the call counters, the failure flags and the noise suppression setting
// keep their values.
void AEC::reset() {
    _speaker.reset();
    _noisyMike.reset();
    _cleanMike.reset();
}

} // namespace WebRTC
