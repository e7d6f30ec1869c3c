// The 10 ms blocks of one audio stream of an echo canceller: samples pushed in chunks of any length
// are cut into blocks of a fixed length, and whole blocks wait, oldest first, for the canceller.
//
// Bounds: at most `limit` (64) whole blocks wait; a block completed while the queue is full is the one
// lost, so the older audio stays contiguous. A partial block waits for later samples; blocks are never
// padded. Buffers circulate between the waiting list and a pool, so in steady state nothing is
// allocated.
//
// Thread: `pushSamples` and `reset` are called by one caller at a time (the canceller's); the waiting
// list and the pool are guarded by the queue's own lock, held only while they are touched, so
// `takeOldest`, `recycle` and `count` may be called from another thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace WebRTC {

class BlockQueue {
public:
    using Block = std::vector<std::int16_t>;

    static constexpr int defaultLimit = 64;

    // blockLength >= 1 samples.
    explicit BlockQueue(int blockLength, int limit = defaultLimit);
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;

    // Appends n samples (n >= 0; samples may be null only when n is 0).
    void pushSamples(const std::int16_t* samples, int n);
    // The oldest whole block, or nothing.
    std::optional<Block> takeOldest();
    // Hands a taken block back for reuse.
    void recycle(Block block);
    // Whole blocks waiting.
    int count() const;
    // Drops the partial block and moves every waiting block into the pool.
    void reset();

    int blockLength() const noexcept { return _blockLength; }
    int limit() const noexcept { return _limit; }
    // Samples already in the block being filled.
    int fillPosition() const noexcept { return _fill; }

private:
    void completeBlock();

    const int _blockLength;
    const int _limit;
    mutable std::mutex _lock;
    // A ring of _limit slots: _head is the oldest, _count of them wait (lock).
    std::vector<Block> _ring;
    int _head = 0;
    int _count = 0;
    std::vector<Block> _pool; // lock
    Block _filling;
    int _fill = 0;
};

} // namespace WebRTC
