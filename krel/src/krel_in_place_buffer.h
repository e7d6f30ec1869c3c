#pragma once

// Raw storage for one object placed inside its owner.
//
// The buffer has alignment 1 and is Alignment - 1 bytes larger than the object it carries; the object
// lives at the first address inside the buffer that is a multiple of Alignment. Owners that embed it
// (optional, variant, callback, the in-place control block of shared pointers) therefore need no
// alignment of their own and can be packed into records and arrays without padding rules, at the cost
// of up to Alignment - 1 unused bytes and one rounding per access.
//
// The buffer never constructs or destroys anything itself; its owner decides when an object lives in it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace krel {

template <std::size_t Size, std::size_t Alignment>
class in_place_buffer {
    static_assert(Alignment > 0 && (Alignment & (Alignment - 1)) == 0, "alignment must be a power of two");
    static_assert(Size > 0, "an in-place buffer holds at least one byte");

public:
    static constexpr std::size_t object_size = Size;
    static constexpr std::size_t object_alignment = Alignment;
    static constexpr std::size_t byte_count = Size + Alignment - 1;

    // Address at which the object lives: the buffer's start rounded up to a multiple of Alignment.
    // Every access computes the same address, so it never depends on where the owner itself sits.
    void* address() noexcept {
        auto start = reinterpret_cast<std::uintptr_t>(&_bytes[0]);
        return reinterpret_cast<void*>((start + (Alignment - 1)) & ~std::uintptr_t(Alignment - 1));
    }
    const void* address() const noexcept { return const_cast<in_place_buffer*>(this)->address(); }

    // The object placed at address(); the caller guarantees that one lives there.
    template <typename T>
    T* as() noexcept {
        return std::launder(static_cast<T*>(address()));
    }
    template <typename T>
    const T* as() const noexcept {
        return std::launder(static_cast<const T*>(address()));
    }

    // Constructs a T at address(); the caller guarantees that nothing lives there yet.
    template <typename T, typename... Args>
    T* construct(Args&&... args) {
        static_assert(sizeof(T) <= Size && alignof(T) <= Alignment, "object does not fit the buffer");
        return ::new (address()) T(static_cast<Args&&>(args)...);
    }

    // Destroys the T living at address().
    template <typename T>
    void destroy() noexcept {
        as<T>()->~T();
    }

    void clear() noexcept { std::memset(_bytes, 0, byte_count); }

    unsigned char* bytes() noexcept { return _bytes; }
    const unsigned char* bytes() const noexcept { return _bytes; }

private:
    unsigned char _bytes[byte_count];
};

} // namespace krel
