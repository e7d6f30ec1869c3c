// A ring of a fixed number of slots that keeps the most recent elements: pushing into a full ring
// evicts the oldest. Element 0 is the newest, element size() - 1 the oldest. The log sinks keep
// their entries in it.
//
// Misuse raises krel::general_exception with the messages below; a slot found empty where the count
// says an element is raises krel::optional_is_null_exception (it cannot happen while the ring's own
// bookkeeping holds). A plain value: no locking, one thread at a time.
#pragma once

#include "krel_array.h"
#include "krel_exception.h"
#include "krel_optional.h"

#include <cstdint>
#include <utility>

namespace krel {

template <class T> class fixed_ring_buffer {
public:
    // "capacity must be >= 0".
    explicit fixed_ring_buffer(std::int32_t capacity) : _capacity(capacity), _newest(capacity - 1) {
        throw_general_exception_if(capacity < 0, "capacity must be >= 0", KREL_LOCATION);
        _slots.resize(capacity);
    }

    std::int32_t capacity() const noexcept { return _capacity; }
    std::int32_t size() const noexcept { return _count; }
    bool empty() const noexcept { return _count == 0; }

    // Stores the element as the newest; returns the evicted oldest one when the ring was full (the
    // element itself for a ring of capacity 0, which keeps nothing).
    optional<T> push_back(T value) {
        if (_capacity == 0)
            return optional<T>(std::move(value));
        _newest = wrap(_newest + 1);
        optional<T>& slot = _slots[_newest];
        if (_count < _capacity) {
            slot = std::move(value);
            ++_count;
            return {};
        }
        optional<T> evicted(std::move(slot));
        slot = std::move(value);
        return evicted;
    }

    // Takes the oldest element out. "buffer is empty".
    T pop_front() {
        throw_general_exception_if(_count == 0, "buffer is empty", KREL_LOCATION);
        optional<T>& slot = _slots[wrap(_newest - _count + 1)];
        T taken(std::move(slot.value()));
        slot.reset();
        --_count;
        return taken;
    }

    // Element i, 0 being the newest. "index must be >= 0", "index out of range".
    const T& at(std::int32_t i) const {
        throw_general_exception_if(i < 0, "index must be >= 0", KREL_LOCATION);
        throw_general_exception_if(i >= _count, "index out of range", KREL_LOCATION);
        return _slots[wrap(_newest - i)].value();
    }

    // The n oldest elements, oldest first. "count must be >= 0", "count out of range".
    array<T> copy_oldest(std::int32_t n) const {
        throw_general_exception_if(n < 0, "count must be >= 0", KREL_LOCATION);
        throw_general_exception_if(n > _count, "count out of range", KREL_LOCATION);
        array<T> out;
        out.reserve(n);
        for (std::int32_t k = 0; k < n; ++k)
            out.push_back(at(_count - 1 - k));
        return out;
    }

    // Keeps the newest min(n, size()) elements in their order. "new_capacity must be >= 0".
    void set_capacity(std::int32_t n) {
        throw_general_exception_if(n < 0, "new_capacity must be >= 0", KREL_LOCATION);
        if (n == _capacity)
            return;
        fixed_ring_buffer resized(n);
        const std::int32_t kept = _count < n ? _count : n;
        for (std::int32_t i = kept - 1; i >= 0; --i)
            (void)resized.push_back(at(i));
        swap(resized);
    }

    // Empties every slot.
    void clear() noexcept {
        for (optional<T>& slot : _slots.mutable_view())
            slot.reset();
        _count = 0;
        _newest = _capacity - 1;
    }

    void swap(fixed_ring_buffer& other) noexcept {
        std::swap(_capacity, other._capacity);
        std::swap(_newest, other._newest);
        std::swap(_count, other._count);
        _slots.swap(other._slots);
    }

private:
    // The non-negative remainder.
    std::int32_t wrap(std::int32_t i) const noexcept {
        const std::int32_t r = i % _capacity;
        return r < 0 ? r + _capacity : r;
    }

    std::int32_t _capacity;
    std::int32_t _newest;
    std::int32_t _count = 0;
    array<optional<T>> _slots;
};

} // namespace krel
