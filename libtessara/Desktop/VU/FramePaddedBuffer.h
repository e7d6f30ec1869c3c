// Turns audio blocks of any size into whole processing frames (and queues processed frames for a
// device): samples are appended at the end, frames are taken from the start. It holds four frames,
// rounded up to a multiple of four times the granularity; when more arrives than fits, the oldest
// samples are dropped with a warning, so the newest always fit and the storage never grows after
// `init`.
//
// Errors: addData raises krel::general_exception for absent samples
// ("FramePaddedBuffer::addData: data == nullptr") and for more samples than the buffer holds
// ("FramePaddedBuffer::addData: size > mSize"); the voice unit's chain never asks either.
//
// Thread: one thread at a time (the audio thread of its direction); no lock.
#pragma once

#include "krel_string.h"

#include <cstdint>
#include <vector>

namespace Rurezizer::VU {

class FramePaddedBuffer {
public:
    // Empties the buffer and sizes it for `frameSize` samples per frame. The storage always holds
    // the whole size afterwards (also for granularity 0), so every sample counted is stored.
    void init(std::uint16_t frameSize, std::uint8_t granularity);
    void addData(const std::int16_t* samples, std::uint64_t size);
    // Drops up to one frame from the start.
    void consumeFrame() noexcept;
    // Drops up to `count` samples from the start.
    void consume(std::uint64_t count) noexcept;
    // Debug "FramePaddedBuffer info" with the label and the three counters.
    void logState(krel::string_ref label) const;

    const std::int16_t* data() const noexcept { return _storage.data(); }
    std::int16_t* data() noexcept { return _storage.data(); }
    std::uint64_t frameSize() const noexcept { return mFrameSize; }
    std::uint64_t size() const noexcept { return mSize; }
    std::uint64_t position() const noexcept { return mPosition; }
    std::uint64_t capacity() const noexcept { return _storage.size(); }
    bool holdsFrame() const noexcept { return mFrameSize > 0 && mPosition >= mFrameSize; }

private:
    std::uint64_t mFrameSize = 0;
    std::uint64_t mSize = 0;
    std::uint64_t mPosition = 0;
    std::vector<std::int16_t> _storage;
};

} // namespace Rurezizer::VU
