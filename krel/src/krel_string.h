// Text: krel::string (UTF-8 bytes in a krel::array<char>, always NUL-terminated), text views, fixed
// in-place texts (krel::array<char, N>) and compile-time texts (krel::meta::string_literal<N>).
//
// Texts order byte-wise as unsigned bytes over the common length, the shorter first on an equal
// common part; every sorted map and set keyed by text uses this order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "krel_array.h"

namespace krel {

// Text views: {pointer, 32-bit length}; a null pointer reads as the empty text.
using string_ref = array_const_ref<char>;

namespace meta {

// A compile-time text of N bytes: N - 1 characters and a terminating zero. Usable as a template
// argument: template <krel::meta::string_literal Name> struct property;
template <std::size_t N> struct string_literal {
    static_assert(N > 0 && N <= 0x7FFFFFFF);

    char value[N] = {};

    constexpr string_literal(const char (&text)[N]) noexcept {
        for (std::size_t i = 0; i < N; ++i)
            value[i] = text[i];
    }

    static constexpr std::int32_t size() noexcept { return static_cast<std::int32_t>(N - 1); }
    constexpr const char* c_str() const noexcept { return value; }
    constexpr std::string_view view() const noexcept { return std::string_view(value, N - 1); }
    operator array_const_ref<char>() const noexcept { return array_const_ref<char>(value, size()); }

    template <std::size_t M> constexpr bool operator==(const string_literal<M>& other) const noexcept {
        return view() == other.view();
    }
};

} // namespace meta

// -1, 0 or +1 in text order.
int compare(array_const_ref<char> a, array_const_ref<char> b) noexcept;

// Equal lengths and equal bytes after folding the ASCII letters A-Z to lower case; bytes of 0x80 and
// above (UTF-8 sequences) must match exactly.
bool equals_nocase(array_const_ref<char> a, array_const_ref<char> b) noexcept;

// The first piece, then the separator and the next piece for each further one. An empty range gives
// the empty text. Pieces are anything that converts to a text view.
template <class Range> string join(const Range& pieces, array_const_ref<char> separator) {
    string out;
    bool first = true;
    for (const auto& piece : pieces) {
        if (!first)
            out.append(separator);
        out.append(array_const_ref<char>(piece));
        first = false;
    }
    return out;
}

// Appends the code point as UTF-8 (1 to 4 bytes, surrogates included). Code points from 0x200000
// cannot be encoded: U+FFFD is appended instead and the result is false.
bool append_code_point(string& out, char32_t code_point);

// Raw bytes of numbers, appended to byte or character arrays.
template <class Byte>
requires(sizeof(Byte) == 1) void append_uint32_le(array<Byte>& out, std::uint32_t value) {
    const Byte bytes[4] = {Byte(value), Byte(value >> 8), Byte(value >> 16), Byte(value >> 24)};
    out.append(array_const_ref<Byte>(bytes, 4));
}

template <class Byte>
requires(sizeof(Byte) == 1) void append_uint64_le(array<Byte>& out, std::uint64_t value) {
    Byte bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = Byte(value >> (8 * i));
    out.append(array_const_ref<Byte>(bytes, 8));
}

// The low byte_count bytes of the value (1 to 8), most significant first.
template <class Byte>
requires(sizeof(Byte) == 1) void append_big_endian(array<Byte>& out, std::uint64_t value, int byte_count) {
    if (byte_count < 1 || byte_count > 8)
        throw_general_exception("byte_count >= 1 && byte_count <= 8", KREL_LOCATION);
    Byte bytes[8];
    for (int i = 0; i < byte_count; ++i)
        bytes[i] = Byte(value >> (8 * (byte_count - 1 - i)));
    out.append(array_const_ref<Byte>(bytes, byte_count));
}

// The text with every ASCII capital letter made small, byte by byte; other bytes (UTF-8 sequences among
// them) stay as they are, whatever the process locale.
string to_lower(string&& text) noexcept;

} // namespace krel
