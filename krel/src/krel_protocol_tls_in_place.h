#pragma once

// Room for one object of a small polymorphic family inside its owner (no allocation per record or per
// derivation): the PRF streams, finished-hash computers, record MAC computers, exporters and record
// ciphers each live in one of these.

#include "krel_noncopyable.h"

#include <cstddef>
#include <new>
#include <utility>

namespace krel::protocol::tls::detail {

template <class Base, std::size_t Size> class in_place_holder : private noncopyable {
public:
    in_place_holder() = default;
    ~in_place_holder() { reset(); }

    // Destroys the current object, then builds a T. When T's constructor throws, the holder is empty.
    template <class T, class... Args> T& emplace(Args&&... args) {
        static_assert(sizeof(T) <= Size, "the holder's room is too small for this type");
        static_assert(alignof(T) <= alignment, "the holder's alignment is too small for this type");
        reset();
        T* object = ::new (static_cast<void*>(_storage)) T(std::forward<Args>(args)...);
        _object = object;
        return *object;
    }
    void reset() noexcept {
        if (_object != nullptr) {
            Base* object = _object;
            _object = nullptr;
            object->~Base();
        }
    }

    Base* get() const noexcept { return _object; }
    Base& operator*() const noexcept { return *_object; }
    Base* operator->() const noexcept { return _object; }
    explicit operator bool() const noexcept { return _object != nullptr; }

    // For a clone into this holder's room.
    void* storage() noexcept { return _storage; }
    void adopt(Base* object) noexcept { _object = object; }

    static constexpr std::size_t alignment = 64;

private:
    alignas(alignment) unsigned char _storage[Size];
    Base* _object = nullptr;
};

} // namespace krel::protocol::tls::detail
