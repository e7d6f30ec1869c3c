// Hexadecimal text of bytes: two digits per byte, high nibble first. Encoders take a case flag
// (true: "0123456789abcdef", false: "0123456789ABCDEF"); the decoder reads both cases.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_stable_array.h"
#include "krel_string.h"

namespace krel::hex {

// Appends two digits per byte; returns out. Wide input is encoded as its little-endian bytes (two per
// unit), the form UTF-16 text takes in files and on the wire.
string& append_encoded(string& out, array_const_ref<unsigned char> bytes, bool lower_case);
string& append_encoded(string& out, array_const_ref<char> bytes, bool lower_case);
string& append_encoded(string& out, array_const_ref<char16_t> text, bool lower_case);

// The digits as a shared string, through the process-wide string cache; the empty input gives the
// shared empty string.
stable_array<char> encoded(array_const_ref<unsigned char> bytes, bool lower_case);
stable_array<char> encoded(array_const_ref<char> bytes, bool lower_case);

// The same digits into a wide (UTF-16) text.
array<char16_t>& append_encoded_wide(array<char16_t>& out, array_const_ref<unsigned char> bytes,
                                     bool lower_case);
array<char16_t>& append_encoded_wide(array<char16_t>& out, array_const_ref<char> bytes, bool lower_case);

// As append_encoded, with the separator after every group_size digits, never before the first or
// after the last digit. An odd group size puts separators between the two digits of a byte. A group
// size below 1 raises krel::general_exception.
string& append_encoded_grouped(string& out, array_const_ref<unsigned char> bytes, std::int32_t group_size,
                               array_const_ref<char> separator, bool lower_case);
string& append_encoded_grouped(string& out, array_const_ref<char> bytes, std::int32_t group_size,
                               array_const_ref<char> separator, bool lower_case);

// Appends the bytes of pairs of digits, with white space allowed before, between and after digits.
// Stops at the first character that is not a digit, or at a digit without a second one. Returns
// the number of characters consumed: up to and including the white space after the last complete
// byte (the text's length when all of it was read).
[[nodiscard]] std::int32_t append_decoded(string& out, array_const_ref<char> text);

// The digits of a fixed-size value (a digest, typically) in an in-place text of exactly twice its byte
// count; nothing is allocated.
template <std::int32_t N> array<char, 2 * N> encoded_fixed(const unsigned char (&bytes)[N], bool lower_case) {
    const char* digits = lower_case ? "0123456789abcdef" : "0123456789ABCDEF";
    array<char, 2 * N> out;
    for (std::int32_t i = 0; i < N; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

} // namespace krel::hex
