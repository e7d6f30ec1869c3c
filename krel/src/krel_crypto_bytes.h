#pragma once

// Byte-level helpers shared by the hash and cipher code: fixed-width loads and stores in both byte
// orders, wiping, XOR of ranges, big-endian increments and a comparison whose time does not depend
// on the data.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krel::hidden::bytes {

inline std::uint32_t load_le32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint32_t load_be32(const unsigned char* p) { return __builtin_bswap32(load_le32(p)); }
inline std::uint64_t load_be64(const unsigned char* p) { return __builtin_bswap64(load_le64(p)); }
inline void store_le32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_le64(unsigned char* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
inline void store_be32(unsigned char* p, std::uint32_t v) { store_le32(p, __builtin_bswap32(v)); }
inline void store_be64(unsigned char* p, std::uint64_t v) { store_le64(p, __builtin_bswap64(v)); }

inline constexpr std::uint32_t rotl32(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline constexpr std::uint32_t rotr32(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline constexpr std::uint64_t rotl64(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }
inline constexpr std::uint64_t rotr64(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Overwrites memory with zeros in a way the compiler may not drop as a dead store.
void wipe(void* p, std::size_t n);

// Wipes an object's bytes (trivially copyable state such as arrays of words).
template <class T>
inline void wipe_object(T& object) {
    wipe(&object, sizeof object);
}

// dst[i] ^= src[i] for n bytes; the ranges may overlap.
void xor_bytes(unsigned char* dst, const unsigned char* src, std::size_t n);

// Adds one to the n-byte big-endian number at p; all 0xFF wraps to all zeros.
inline void increment_big_endian(unsigned char* p, std::size_t n) {
    for (std::size_t i = n; i-- > 0;)
        if (++p[i] != 0)
            break;
}

} // namespace krel::hidden::bytes
