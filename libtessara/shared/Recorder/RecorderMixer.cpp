/*
 * Cuts each stream's 16-bit samples into a queue of blocks and joins the front blocks into one
 * output block. push fills the queues; pull decides under the stream lock whether output is due,
 * then mixBlocks or interleaveBlocks takes one head from each stream that has one. Used heads
 * return to the pool, except the one that becomes the mixed result. Only a queue's last block can
 * be short, and the counting in pull depends on that.
 */
#include "shared/Recorder/RecorderMixer.h"

#include <algorithm>
#include <limits>

namespace Rurezizer::Recorder {

// A block length of at least 1 keeps the loop in push advancing; with 0 it would take nothing and
// never end.
Mixer::Mixer(Mode mode, std::int32_t blockLength, std::int32_t maxLag)
    : _blockLength(std::max(blockLength, 1)), _maxLag(std::max(maxLag, 0)), _mode(mode) {}

// The index is what push expects and also the stream's channel in interleaved output. A new stream
// is empty, so unforced pulls wait for its first complete block.
std::int32_t Mixer::addStream() {
    std::lock_guard<std::mutex> guard(_streamLock);
    for (std::size_t i = 0; i < _streams.size(); ++i) {
        if (!_streams[i]) {
            _streams[i] = std::make_unique<Queue>();
            return static_cast<std::int32_t>(i);
        }
    }
    _streams.push_back(std::make_unique<Queue>());
    return static_cast<std::int32_t>(_streams.size() - 1);
}

std::unique_ptr<Block> Mixer::acquireBlock(std::int32_t capacity) {
    std::unique_ptr<Block> block = acquireLocked(capacity);
    block->clear();
    return block;
}

// Takes the pool lock itself, so the caller must not hold it; holding the stream lock is fine.
// Allocation happens outside the pool lock.
std::unique_ptr<Block> Mixer::acquireLocked(std::int32_t capacity) {
    std::unique_ptr<Block> block;
    {
        std::lock_guard<std::mutex> guard(_poolLock);
        if (!_freeBlocks.empty()) {
            block = std::move(_freeBlocks.back());
            _freeBlocks.pop_back();
        }
    }
    if (!block)
        block = std::make_unique<Block>();
    block->reserve(static_cast<std::size_t>(std::max(capacity, 0)));
    return block;
}

void Mixer::releaseBlock(std::unique_ptr<Block> block) {
    if (!block)
        return;
    std::lock_guard<std::mutex> guard(_poolLock);
    _freeBlocks.push_back(std::move(block));
}

void Mixer::markEnd() { _ended.store(true, std::memory_order_release); }

void Mixer::push(std::int32_t stream, const std::int16_t* samples, std::int32_t count) {
    if (!samples || count <= 0)
        return;
    std::lock_guard<std::mutex> guard(_streamLock);
    if (stream < 0 || static_cast<std::size_t>(stream) >= _streams.size() || !_streams[stream])
        return;
    Queue& queue = *_streams[stream];
    const std::size_t length = static_cast<std::size_t>(_blockLength);
    std::size_t left = static_cast<std::size_t>(count);
    // Filling the tail first keeps short blocks at the end of the queue: with blocks of 160, a
    // tail of 100 and 200 new samples, 60 top it up and 140 start a new block.
    if (!queue.empty() && queue.back()->size() < length) {
        const std::size_t take = std::min(left, length - queue.back()->size());
        queue.back()->insert(queue.back()->end(), samples, samples + take);
        samples += take;
        left -= take;
    }
    while (left > 0) {
        std::unique_ptr<Block> block = acquireLocked(_blockLength);
        const std::size_t take = std::min(left, length);
        block->assign(samples, samples + take);
        queue.push_back(std::move(block));
        samples += take;
        left -= take;
    }
}

std::int32_t Mixer::completeBlocks(const Queue& queue) const noexcept {
    if (queue.empty())
        return 0;
    // Only the tail can be short: three blocks with 40 of 160 samples in the last count as 2.
    const auto count = static_cast<std::int32_t>(queue.size());
    return queue.back()->size() < static_cast<std::size_t>(_blockLength) ? count - 1 : count;
}

std::unique_ptr<Block> Mixer::pull() {
    std::lock_guard<std::mutex> guard(_streamLock);
    std::int32_t least = std::numeric_limits<std::int32_t>::max();
    std::int32_t most = 0;
    bool any = false;
    for (const auto& queue : _streams) {
        if (!queue)
            continue;
        any = true;
        const std::int32_t complete = completeBlocks(*queue);
        least = std::min(least, complete);
        most = std::max(most, complete);
    }
    if (!any)
        return nullptr;
    // With a maxLag of 32, streams holding 33 and 0 complete blocks force a pull, while 32 and 0
    // still wait. A forced pull also takes a short head, and the rest of its block becomes
    // silence.
    const bool forced = _ended.load(std::memory_order_acquire) || most - least > _maxLag;
    if (least <= 0 && !forced)
        return nullptr;
    std::unique_ptr<Block> block = _mode == Mode::Interleave ? interleaveBlocks(forced) : mixBlocks(forced);
    if (block) {
        const std::size_t perChannel =
            _mode == Mode::Interleave ? block->size() / std::max<std::size_t>(_streams.size(), 1) : block->size();
        _produced.fetch_add(perChannel, std::memory_order_relaxed);
    }
    return block;
}

// Call with the stream lock held. Unforced, one empty queue or short head is enough for false.
// Forced, empty queues are passed over: heads of 160 and 40 beside an empty queue give the first
// as longest and 40 as shortest.
bool Mixer::heads(bool forced, std::size_t& longest, std::size_t& shortestLength) const {
    const std::size_t length = static_cast<std::size_t>(_blockLength);
    bool found = false;
    std::size_t longestLength = 0;
    shortestLength = 0;
    for (std::size_t i = 0; i < _streams.size(); ++i) {
        const Queue* queue = _streams[i].get();
        if (!queue)
            continue;
        if (queue->empty()) {
            if (!forced)
                return false;
            continue;
        }
        const std::size_t head = queue->front()->size();
        if (!forced && head != length)
            return false;
        if (!found || head > longestLength) {
            longest = i;
            longestLength = head;
        }
        shortestLength = found ? std::min(shortestLength, head) : head;
        found = true;
    }
    if (!found || longestLength == 0)
        return false;
    return forced || shortestLength == length;
}

std::unique_ptr<Block> Mixer::mixBlocks(bool forced) {
    std::size_t longest = 0;
    std::size_t shortest = 0;
    if (!heads(forced, longest, shortest))
        return nullptr;
    // The longest head becomes the result, so no extra block is needed. No head exceeds the block
    // length, so the padded result has room for the others.
    std::unique_ptr<Block> result = std::move(_streams[longest]->front());
    _streams[longest]->pop_front();
    result->resize(static_cast<std::size_t>(_blockLength), 0);
    for (std::size_t i = 0; i < _streams.size(); ++i) {
        Queue* queue = _streams[i].get();
        if (i == longest || !queue || queue->empty())
            continue;
        std::unique_ptr<Block> other = std::move(queue->front());
        queue->pop_front();
        for (std::size_t j = 0; j < other->size(); ++j) {
            // Summed in 32 bits and clamped after each added stream: 30000 + 10000 gives 32767
            // instead of wrapping to a negative value.
            const std::int32_t sum = std::int32_t((*result)[j]) + std::int32_t((*other)[j]);
            (*result)[j] = static_cast<std::int16_t>(std::clamp<std::int32_t>(
                sum, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
        }
        std::lock_guard<std::mutex> pool(_poolLock);
        _freeBlocks.push_back(std::move(other));
    }
    return result;
}

std::unique_ptr<Block> Mixer::interleaveBlocks(bool forced) {
    std::size_t longest = 0;
    std::size_t shortest = 0;
    if (!heads(forced, longest, shortest))
        return nullptr;
    const std::size_t channels = _streams.size();
    const std::size_t length = static_cast<std::size_t>(_blockLength);
    std::unique_ptr<Block> result = acquireLocked(static_cast<std::int32_t>(channels * length));
    // Zeros only where a stream has less than a block (a forced pull): a full pull overwrites all.
    bool allFull = true;
    for (const auto& queue : _streams)
        allFull = allFull && queue && !queue->empty() && queue->front()->size() == length;
    if (allFull)
        result->resize(channels * length);
    else
        result->assign(channels * length, 0);
    std::int16_t* out = result->data();
    // The slot index is the channel number, so a stream without a head keeps its channel, filled
    // with silence. With two channels, sample 2 of stream 1 lands at 1 + 2 * 2 = 5.
    for (std::size_t s = 0; s < channels; ++s) {
        Queue* queue = _streams[s].get();
        if (!queue || queue->empty())
            continue;
        std::unique_ptr<Block> head = std::move(queue->front());
        queue->pop_front();
        const std::int16_t* in = head->data();
        const std::size_t n = head->size();
        for (std::size_t j = 0; j < n; ++j)
            out[s + j * channels] = in[j];
        std::lock_guard<std::mutex> pool(_poolLock);
        _freeBlocks.push_back(std::move(head));
    }
    return result;
}

} // namespace Rurezizer::Recorder
