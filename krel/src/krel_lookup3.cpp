#include "krel_lookup3.h"

#include <cstring>

namespace krel::hash {

namespace {

constexpr std::uint32_t rot(std::uint32_t x, int k) noexcept { return (x << k) | (x >> (32 - k)); }

// Reads four bytes as a little-endian word whatever the address alignment.
inline std::uint32_t load_le32(const unsigned char* p) noexcept {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// clang-format off
inline void mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) noexcept {
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
}

inline void final_mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) noexcept {
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
}
// clang-format on

} // namespace

std::uint32_t lookup3(const void* data, std::size_t length, std::uint32_t initial_value) noexcept {
    const auto* k = static_cast<const unsigned char*>(data);
    std::uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<std::uint32_t>(length) + initial_value;

    while (length > 12) {
        a += load_le32(k);
        b += load_le32(k + 4);
        c += load_le32(k + 8);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }

    // The last 1 to 12 bytes, with the missing high bytes taken as zero. The reference code reads whole
    // words here on aligned input and masks the excess; that reads up to three bytes past the end of the
    // text, so the tail is gathered byte by byte instead (the value is the same).
    if (length == 0)
        return c;
    unsigned char tail[12] = {};
    std::memcpy(tail, k, length);
    a += load_le32(tail);
    if (length > 4)
        b += load_le32(tail + 4);
    if (length > 8)
        c += load_le32(tail + 8);
    final_mix(a, b, c);
    return c;
}

} // namespace krel::hash
