// The queue the message loops keep their entries in: a ring over a power-of-two array with
// free-running 32-bit read and write counters, so that slot = counter mod capacity stays right
// when the counters wrap. Grows by doubling, never shrinks; holds entries by value.
#pragma once

#include "krel_exception.h"
#include "krel_location.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace krel::hidden {

template <typename T>
class message_ring {
public:
    // `too_large` is the message of the exception thrown when the ring would pass 2^31 entries.
    explicit message_ring(const char* too_large) : _too_large(too_large), _slots(new T[initial_capacity]) {}

    std::uint32_t size() const noexcept { return _write - _read; }
    bool empty() const noexcept { return _write == _read; }
    std::uint32_t capacity() const noexcept { return _capacity; }

    void push_back(T&& value) {
        if (size() == _capacity)
            grow();
        _slots[_write & (_capacity - 1)] = std::move(value);
        ++_write;
    }

    T& front() noexcept { return _slots[_read & (_capacity - 1)]; }

    // Moves the oldest entry out; it is off the ring before the caller does anything with it.
    T take_front() noexcept {
        T value = std::move(_slots[_read & (_capacity - 1)]);
        _slots[_read & (_capacity - 1)] = T{};
        ++_read;
        return value;
    }

    // Entry at position i from the oldest.
    T& at(std::uint32_t i) noexcept { return _slots[(_read + i) & (_capacity - 1)]; }

    // Stable compaction: keeps the entries for which `match` is false in their order and moves the
    // others into `removed` (oldest first), for the caller to destroy once the ring is consistent.
    template <typename Match>
    void remove_if(Match match, std::vector<T>& removed) {
        std::uint32_t out = _read;
        for (std::uint32_t c = _read; c != _write; ++c) {
            T& slot = _slots[c & (_capacity - 1)];
            if (match(slot)) {
                removed.push_back(std::move(slot));
                slot = T{};
            } else {
                if (out != c) {
                    _slots[out & (_capacity - 1)] = std::move(slot);
                    slot = T{};
                }
                ++out;
            }
        }
        _write = out;
    }

    void swap(message_ring& other) noexcept {
        std::swap(_slots, other._slots);
        std::swap(_capacity, other._capacity);
        std::swap(_read, other._read);
        std::swap(_write, other._write);
    }

    // Test hook: starts the counters just below the 32-bit wrap so that wrapping is exercised.
    void set_counters_for_testing(std::uint32_t value) noexcept {
        if (empty())
            _read = _write = value;
    }

private:
    static constexpr std::uint32_t initial_capacity = 16;

    void grow() {
        if (_capacity == 0x80000000u)
            throw_general_exception(_too_large, KREL_LOCATION);
        const std::uint32_t bigger = _capacity * 2;
        std::unique_ptr<T[]> slots(new T[bigger]);
        for (std::uint32_t c = _read; c != _write; ++c)
            slots[c & (bigger - 1)] = std::move(_slots[c & (_capacity - 1)]);
        _slots = std::move(slots);
        _capacity = bigger;
    }

    const char* _too_large;
    std::unique_ptr<T[]> _slots;
    std::uint32_t _capacity = initial_capacity;
    std::uint32_t _read = 0;
    std::uint32_t _write = 0;
};

} // namespace krel::hidden
