/*
 * Computes the CRC one byte at a time from a table built at compile time.
 */
#include "krel_hash_crc32.h"

#include <array>

namespace krel::hash {
namespace {

// Entry i is the register after eight shifts starting from i: 128 reaches 1 after seven, and the
// eighth yields 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320 ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr auto table = make_table();

} // namespace

crc32& crc32::update(const unsigned char* data, std::size_t size) {
    std::uint32_t r = _register;
    for (std::size_t i = 0; i < size; ++i)
        r = table[(r ^ data[i]) & 0xFF] ^ (r >> 8);
    _register = r;
    return *this;
}

} // namespace krel::hash
