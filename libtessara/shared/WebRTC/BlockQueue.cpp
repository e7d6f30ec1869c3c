#include "shared/WebRTC/BlockQueue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace WebRTC {

BlockQueue::BlockQueue(int blockLength, int limit)
    : _blockLength(std::max(blockLength, 1)), _limit(std::max(limit, 1)),
      _ring(static_cast<std::size_t>(_limit)), _filling(static_cast<std::size_t>(_blockLength)) {
    // The pool never holds more than every waiting block plus the few in use, so reserving that
    // much keeps its growth out of the audio path.
    _pool.reserve(static_cast<std::size_t>(_limit) + 4);
}

void BlockQueue::pushSamples(const std::int16_t* samples, int n) {
    while (n > 0) {
        const int take = std::min(n, _blockLength - _fill);
        std::memcpy(_filling.data() + _fill, samples, static_cast<std::size_t>(take) * sizeof(std::int16_t));
        _fill += take;
        samples += take;
        n -= take;
        if (_fill == _blockLength)
            completeBlock();
    }
}

void BlockQueue::completeBlock() {
    std::lock_guard<std::mutex> guard(_lock);
    if (_count < _limit) {
        _ring[static_cast<std::size_t>((_head + _count) % _limit)] = std::move(_filling);
        ++_count;
        _filling = Block();
    }
    // A full queue keeps its 64 older blocks: the completed one is overwritten as the next fill, which
    // costs no allocation.
    if (_filling.size() != static_cast<std::size_t>(_blockLength)) {
        if (!_pool.empty()) {
            _filling = std::move(_pool.back());
            _pool.pop_back();
        }
        if (_filling.size() != static_cast<std::size_t>(_blockLength))
            _filling = Block(static_cast<std::size_t>(_blockLength));
    }
    _fill = 0;
}

std::optional<BlockQueue::Block> BlockQueue::takeOldest() {
    std::lock_guard<std::mutex> guard(_lock);
    if (_count == 0)
        return std::nullopt;
    Block oldest = std::move(_ring[static_cast<std::size_t>(_head)]);
    _head = (_head + 1) % _limit;
    --_count;
    return oldest;
}

void BlockQueue::recycle(Block block) {
    std::lock_guard<std::mutex> guard(_lock);
    _pool.push_back(std::move(block));
}

int BlockQueue::count() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _count;
}

void BlockQueue::reset() {
    _fill = 0;
    std::lock_guard<std::mutex> guard(_lock);
    while (_count > 0) {
        _pool.push_back(std::move(_ring[static_cast<std::size_t>(_head)]));
        _head = (_head + 1) % _limit;
        --_count;
    }
}

} // namespace WebRTC
