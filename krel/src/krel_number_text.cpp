#include "krel_number_text.h"

#include <algorithm>

namespace krel {

namespace {

template <class Char> constexpr const Char* digits_of() noexcept {
    if constexpr (sizeof(Char) == 1) {
        return hidden::number_digits;
    } else {
        return hidden::number_digits_wide;
    }
}

// Digits are produced least significant first, each through the buffer's checked push_back, and
// then turned around in place; text already in the buffer (a sign, a name) stays in front.
template <class Char, std::int32_t N>
void append_decimal(array<Char, N>& buffer, std::uint64_t magnitude, bool negative) {
    if (negative) {
        buffer.push_back(Char('-'));
    }
    const std::int32_t start = buffer.size();
    do {
        buffer.push_back(digits_of<Char>()[magnitude % 10]);
        magnitude /= 10;
    } while (magnitude != 0);
    std::reverse(buffer.data() + start, buffer.data() + buffer.size());
}

template <class Char, std::int32_t N> void append_hexadecimal(array<Char, N>& buffer, std::uint64_t value) {
    // Only the new digits are turned around, so text already in the buffer is never scrambled.
    const std::int32_t start = buffer.size();
    do {
        buffer.push_back(digits_of<Char>()[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    std::reverse(buffer.data() + start, buffer.data() + buffer.size());
}

// The magnitude of a signed value, computed without overflow for the most negative one.
std::uint64_t magnitude_of(std::int64_t value) noexcept {
    return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                     : static_cast<std::uint64_t>(value);
}

} // namespace

void append_int(array<char, 21>& buffer, std::int32_t value) {
    append_decimal(buffer, magnitude_of(value), value < 0);
}

void append_int64(array<char, 21>& buffer, std::int64_t value) {
    append_decimal(buffer, magnitude_of(value), value < 0);
}

void append_uint(array<char, 21>& buffer, std::uint32_t value) {
    append_decimal(buffer, value, false);
}

void append_uint64(array<char, 21>& buffer, std::uint64_t value) {
    append_decimal(buffer, value, false);
}

void append_uint64(array<char16_t, 21>& buffer, std::uint64_t value) {
    append_decimal(buffer, value, false);
}

void append_hex(array<char, 16>& buffer, std::uint32_t value) {
    append_hexadecimal(buffer, value);
}

void append_hex64(array<char, 16>& buffer, std::uint64_t value) {
    append_hexadecimal(buffer, value);
}

void append_hex(array<char16_t, 16>& buffer, std::uint32_t value) {
    append_hexadecimal(buffer, value);
}

void append_hex64(array<char16_t, 16>& buffer, std::uint64_t value) {
    append_hexadecimal(buffer, value);
}

} // namespace krel
