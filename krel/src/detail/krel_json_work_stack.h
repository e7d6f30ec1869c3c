#pragma once

// A last-in-first-out work list for the JSON models' iterative walks (reader, writer, copy, comparison).
//
// The first N entries live inside the object, so the common shallow document needs no allocation; deeper
// walks spill into a heap array. Only the operations a walk needs: push, pop, the top entry and the count.
// References to the top entry stay valid until the next push or pop.

#include "krel_array.h"

#include <cstdint>
#include <new>
#include <utility>

namespace krel::hidden {

template <class T, std::int32_t N> class json_work_stack {
public:
    json_work_stack() = default;
    json_work_stack(const json_work_stack&) = delete;
    json_work_stack& operator=(const json_work_stack&) = delete;

    ~json_work_stack() {
        while (_inline_count > 0)
            pop_inline();
    }

    std::int32_t size() const noexcept { return _inline_count + _spill.size(); }
    bool empty() const noexcept { return _inline_count == 0; }

    template <class... Args> T& push(Args&&... args) {
        if (_inline_count < N) {
            T* slot = ::new (static_cast<void*>(_inline + _inline_count * sizeof(T)))
                T(std::forward<Args>(args)...);
            ++_inline_count;
            return *slot;
        }
        _spill.push_back(T(std::forward<Args>(args)...));
        return _spill[_spill.size() - 1];
    }

    T& top() noexcept {
        if (_spill.size() > 0)
            return _spill[_spill.size() - 1];
        return *std::launder(reinterpret_cast<T*>(_inline + (_inline_count - 1) * sizeof(T)));
    }

    const T& top() const noexcept { return const_cast<json_work_stack*>(this)->top(); }

    void pop() noexcept {
        if (_spill.size() > 0)
            _spill.erase_back(1);
        else
            pop_inline();
    }

private:
    void pop_inline() noexcept {
        --_inline_count;
        std::launder(reinterpret_cast<T*>(_inline + _inline_count * sizeof(T)))->~T();
    }

    alignas(T) unsigned char _inline[N * sizeof(T)];
    std::int32_t _inline_count = 0;
    krel::array<T> _spill;
};

} // namespace krel::hidden
