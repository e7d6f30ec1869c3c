#include "krel_ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace krel {

ring_buffer::ring_buffer(ring_buffer&& other) noexcept
    : _begin(std::exchange(other._begin, nullptr)), _last(std::exchange(other._last, nullptr)),
      _read(std::exchange(other._read, nullptr)), _write(std::exchange(other._write, nullptr)) {}

ring_buffer& ring_buffer::operator=(ring_buffer&& other) noexcept {
    if (this != &other) {
        release();
        _begin = std::exchange(other._begin, nullptr);
        _last = std::exchange(other._last, nullptr);
        _read = std::exchange(other._read, nullptr);
        _write = std::exchange(other._write, nullptr);
    }
    return *this;
}

ring_buffer::~ring_buffer() {
    release();
}

void ring_buffer::release() noexcept {
    if (_begin) {
        hidden::secure_zero(_begin, block_size());
        delete[] _begin;
    }
    _begin = _last = _read = _write = nullptr;
}

std::size_t ring_buffer::size() const noexcept {
    if (_write >= _read)
        return static_cast<std::size_t>(_write - _read);
    return block_size() - static_cast<std::size_t>(_read - _write);
}

array_const_ref<std::uint8_t> ring_buffer::readable() const noexcept {
    if (_read == _write)
        return {};
    const std::uint8_t* end = _write > _read ? _write : _last + 1;
    return {_read, static_cast<std::int32_t>(end - _read)};
}

// Takes bytes in at most two runs: up to the end of the block when the content wraps, then from the
// start of the block up to the write end. A null destination skips.
std::size_t ring_buffer::take(std::uint8_t* destination, std::size_t n) noexcept {
    std::size_t done = 0;
    if (_write < _read) {
        const std::size_t run = std::min(n, static_cast<std::size_t>(_last - _read) + 1);
        if (destination)
            std::memcpy(destination, _read, run);
        done = run;
        _read += run;
        if (_read > _last)
            _read = _begin;
    }
    if (done < n && _read < _write) {
        const std::size_t run = std::min(n - done, static_cast<std::size_t>(_write - _read));
        if (destination)
            std::memcpy(destination + done, _read, run);
        done += run;
        _read += run;
    }
    return done;
}

std::size_t ring_buffer::read(array_ref<std::uint8_t> destination) noexcept {
    if (destination.size() <= 0)
        return 0;
    return take(destination.data(), static_cast<std::size_t>(destination.size()));
}

ring_buffer& ring_buffer::skip(std::size_t n) noexcept {
    take(nullptr, n);
    return *this;
}

bool ring_buffer::write(array_const_ref<std::uint8_t> source) {
    const std::size_t n = source.size() > 0 ? static_cast<std::size_t>(source.size()) : 0;
    if (n == 0)
        return true;
    const std::size_t held = size();
    const std::size_t capacity = block_size();
    const std::size_t room = capacity == 0 ? 0 : capacity - 1 - held;
    if (room < n) {
        // The block never exceeds the library's signed 32-bit allocation limit.
        if (n > std::size_t{0x7FFFFFFE} - held)
            throw_capacity_too_large(KREL_LOCATION);
        const std::size_t new_size = held + n + 1;
        auto* block = new std::uint8_t[new_size];
        take(block, held);
        release();
        _begin = _read = block;
        _write = block + held;
        _last = block + held + n;
    }
    const std::uint8_t* from = source.data();
    std::size_t left = n;
    // The tail ends one byte early while read sits at the block's start, so write never lands on read.
    std::size_t tail = static_cast<std::size_t>(_last - _write) + 1;
    if (_read == _begin)
        tail -= 1;
    const std::size_t run = std::min(left, tail);
    std::memcpy(_write, from, run);
    _write += run;
    if (_write > _last)
        _write = _begin;
    from += run;
    left -= run;
    if (left > 0 && _write < _read) {
        std::memcpy(_write, from, left);
        _write += left;
    }
    return true;
}

} // namespace krel
