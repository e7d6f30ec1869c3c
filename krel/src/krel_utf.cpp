/*
 * Bulk UTF conversions and a UTF-8 cleaner built on the header's coders, followed by code-point
 * class tests that search sorted range tables. The two wide-text converters append to the caller's
 * array and keep what it already holds, whereas the cleaner rewrites its string in place. None of
 * the functions share state.
 */
#include "krel_utf.h"

#include <bit>
#include <cstring>
#include <iterator>

namespace krel::utf {

void append_utf32_bytes(string& out, std::uint32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    // The length is given explicitly, so zero bytes inside the value are appended too.
    out.append(array_const_ref<char>(bytes, 4));
}

void push_byte(array<unsigned char>& out, unsigned char byte) {
    out.push_back(byte);
}

void fill_units(array_ref<std::uint16_t> units, std::uint16_t value) noexcept {
    for (std::int32_t i = 0; i < units.size(); ++i)
        units.data()[i] = value;
}

std::int32_t utf16_to_utf32(array<char32_t>& out, array_const_ref<char16_t> text) {
    // The units are read as the little-endian bytes they are in memory on this platform.
    static_assert(std::endian::native == std::endian::little);
    const array_const_ref<char> bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    std::int32_t replaced = 0;
    for (auto cur = decoder::over<utf16le_form>(bytes); !cur.at_end(); cur.advance<utf16le_form>()) {
        char32_t cp = cur.code_point;
        // An unpaired high surrogate fails to decode, but a lone low one decodes as itself, so the
        // range test has to catch it. The units D800 0041 give U+FFFD, then U+0041, and return 1.
        if (cur.invalid() || (cp >= 0xD800 && cp <= 0xDFFF) || cp >= 0x110000) {
            cp = replacement_character;
            ++replaced;
        }
        out.push_back(cp);
    }
    return replaced;
}

void utf32_to_utf16(array<char16_t>& out, array_const_ref<char32_t> code_points, std::int32_t budget) {
    for (std::int32_t i = 0; i < code_points.size(); ++i) {
        utf16_sequence s = encode_utf16(code_points.data()[i]);
        // Tested before anything is appended, so a surrogate pair is never split: with a budget of
        // 1, U+1F600 needs 2 units and ends the call.
        if (s.count > budget)
            return;
        for (int k = 0; k < s.count; ++k)
            out.push_back(static_cast<char16_t>(s.units[k]));
        budget -= s.count;
    }
}

namespace {

// U+200E, U+200F and U+202A to U+202E: marks and embeddings that can make displayed text read
// differently from what it is (a name shown as "gpj.exe" that is really "exe.jpg").
bool is_dropped_direction_control(const char* p) noexcept {
    // Reads three bytes, so the caller must already have established a three-byte sequence.
    if (static_cast<unsigned char>(p[0]) != 0xE2 || static_cast<unsigned char>(p[1]) != 0x80)
        return false;
    const unsigned char last = static_cast<unsigned char>(p[2]);
    return last == 0x8E || last == 0x8F || (last >= 0xAA && last <= 0xAE);
}

} // namespace

string& sanitize_utf8(string& text) {
    char* p = text.data();
    const std::int32_t n = text.size();
    std::int32_t read = 0;
    std::int32_t write = 0;
    while (read < n) {
        const std::int32_t len = utf8_sequence_length(array_const_ref<char>(p + read, n - read));
        if (len == 0) {
            // Only one byte is skipped, so a valid sequence right after a bad byte is still found.
            ++read;
            continue;
        }
        if (len == 3 && is_dropped_direction_control(p + read)) {
            read += 3;
            continue;
        }
        // write never passes read, so unread input is not overwritten; the ranges may overlap,
        // hence memmove. For 61 FF 62, the last byte moves from index 2 to 1 and the size becomes
        // 2.
        if (read != write)
            std::memmove(p + write, p + read, static_cast<std::size_t>(len));
        read += len;
        write += len;
    }
    if (write != n)
        text.resize(write);
    return text;
}

} // namespace krel::utf

namespace krel::unicode {

namespace {

// Rows must be sorted and disjoint. For 0x200B in white_space, lo ends at 7, and row 6 ends at
// 0x200B exclusive, so the result is false.
template <std::size_t N> bool in_table(const code_point_range (&rows)[N], char32_t cp) noexcept {
    // Upper bound on the first code point, then the row before it decides.
    std::size_t lo = 0;
    std::size_t count = N;
    while (count > 0) {
        const std::size_t half = count / 2;
        if (rows[lo + half].first <= cp) {
            lo += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return lo > 0 && rows[lo - 1].first <= cp && cp < rows[lo - 1].end;
}

constexpr code_point_range ascii_digits[] = {{0x30, 0x3A}};

constexpr code_point_range cjk_ideographs[] = {{0x2E80, 0x2FDF}, {0x4E00, 0x9FAF}};

constexpr code_point_range white_space[] = {
    {0x09, 0x0E},     {0x20, 0x21},     {0x85, 0x86},     {0xA0, 0xA1},
    {0x1680, 0x1681}, {0x180E, 0x180F}, {0x2000, 0x200B}, {0x2028, 0x202A},
    {0x202F, 0x2030}, {0x205F, 0x2060}, {0x3000, 0x3001},
};

} // namespace

bool is_ascii_digit(const char32_t& cp) noexcept {
    return in_table(ascii_digits, cp);
}

bool is_cjk_ideograph(const char32_t& cp) noexcept {
    return in_table(cjk_ideographs, cp);
}

bool is_white_space(const char32_t& cp) noexcept {
    return in_table(white_space, cp);
}

} // namespace krel::unicode
