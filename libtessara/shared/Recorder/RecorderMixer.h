// The recorder's block buffer: each stream (one per direction of a call) is cut into blocks of
// blockLength samples, and pull turns the streams into one output stream, either summed into one
// channel (Mix) or interleaved one channel per stream (Interleave).
//
// A pull waits for a complete block of every stream, unless the streams have drifted more than maxLag
// complete blocks apart (a silent direction) or markEnd was called: then it is forced, and a stream
// that has less contributes silence.
//
// Blocks are recycled through a free pool; after warm-up pushes and pulls allocate nothing.
//
// Threads: push runs on the audio thread(s), pull on the recording thread, the rest on the owner's
// thread; every operation takes the stream lock, then (inside it) the pool lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace Rurezizer::Recorder {

using Block = std::vector<std::int16_t>;

class Mixer {
public:
    enum class Mode : std::int32_t { Mix = 0, Interleave = 1 };

    Mixer(Mode mode, std::int32_t blockLength = 160, std::int32_t maxLag = 32);
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    Mode mode() const noexcept { return _mode; }
    std::int32_t blockLength() const noexcept { return _blockLength; }

    // A new empty stream in the first free slot; its index.
    std::int32_t addStream();
    // Appends samples to a stream; an unknown index drops them.
    void push(std::int32_t stream, const std::int16_t* samples, std::int32_t count);
    // The next output block (blockLength samples in Mix, streams x blockLength interleaved in
    // Interleave), or null when none is due. Hand it back with releaseBlock.
    std::unique_ptr<Block> pull();
    // An empty block with room for `capacity` samples, from the pool when it has one.
    std::unique_ptr<Block> acquireBlock(std::int32_t capacity);
    void releaseBlock(std::unique_ptr<Block> block);
    // From now on every pull is forced, so that the streams drain completely.
    void markEnd();

    // Samples per channel handed out by pull so far; any thread.
    std::uint64_t producedSamples() const noexcept { return _produced.load(std::memory_order_relaxed); }

private:
    using Queue = std::deque<std::unique_ptr<Block>>;

    // A pooled block keeps its old samples (the caller sets them all); takes only the pool lock.
    std::unique_ptr<Block> acquireLocked(std::int32_t capacity);
    std::int32_t completeBlocks(const Queue& queue) const noexcept;
    std::unique_ptr<Block> mixBlocks(bool forced);
    std::unique_ptr<Block> interleaveBlocks(bool forced);
    // Finds the longest and shortest head among the streams considered; false when a pull is not due.
    bool heads(bool forced, std::size_t& longest, std::size_t& shortestLength) const;

    std::mutex _poolLock;
    std::vector<std::unique_ptr<Block>> _freeBlocks; // guarded by _poolLock
    std::mutex _streamLock;
    std::vector<std::unique_ptr<Queue>> _streams; // guarded by _streamLock
    const std::int32_t _blockLength;
    const std::int32_t _maxLag;
    std::atomic<std::uint64_t> _produced{0};
    const Mode _mode;
    std::atomic<bool> _ended{false};
};

} // namespace Rurezizer::Recorder
