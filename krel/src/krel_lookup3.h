#pragma once

// Bob Jenkins' lookup3 hash (the little-endian, byte-wise "hashlittle" form): a fast, non-cryptographic
// 32-bit hash of a byte string. Used to pick the bucket of the process-wide shared-string cache.
//
// Pure functions: no state, safe from any thread, cannot fail. The value depends only on the bytes and
// the initial value, never on the address alignment of the input.

#include "krel_array.h"

#include <cstddef>
#include <cstdint>

namespace krel::hash {

// The lookup3 value of `length` bytes at `data` (may be null when length is 0) under `initial_value`.
std::uint32_t lookup3(const void* data, std::size_t length, std::uint32_t initial_value) noexcept;

inline std::uint32_t lookup3(array_const_ref<unsigned char> bytes, std::uint32_t initial_value) noexcept {
    return lookup3(bytes.data(), static_cast<std::size_t>(bytes.size()), initial_value);
}
inline std::uint32_t lookup3(array_const_ref<char> text, std::uint32_t initial_value) noexcept {
    return lookup3(text.data(), static_cast<std::size_t>(text.size()), initial_value);
}

} // namespace krel::hash
