// Shared pieces of the text codecs (Base32/64, hexadecimal, percent-encoding, URLs, peer
// addresses, UUIDs): character classes by the C locale's rules, and growing an array for an
// encoding whose input may lie in that same array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "krel_array.h"
#include "krel_exception.h"

namespace krel::hidden {

// The C locale's classes, fixed here so that a process locale set by a toolkit cannot widen them.
constexpr bool is_c_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
constexpr bool is_c_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
constexpr bool is_c_alpha(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_c_alnum(char c) noexcept {
    return is_c_digit(c) || is_c_alpha(c);
}
constexpr bool is_c_xdigit(char c) noexcept {
    return is_c_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
constexpr char to_c_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The value of a hexadecimal digit, or -1.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether p points at one of the bytes [block, block + bytes); total order, so that unrelated pointers
// compare safely.
inline bool points_into(const void* p, const void* block, std::size_t bytes) noexcept {
    const auto* b = static_cast<const unsigned char*>(block);
    const auto* q = static_cast<const unsigned char*>(p);
    return std::less_equal<const unsigned char*>{}(b, q) && std::less<const unsigned char*>{}(q, b + bytes);
}

template <class Out, class In> struct appended_tail_result {
    Out* output;               // the first of the added elements
    array_const_ref<In> input; // the input, moved along with out's block when it lay in it
};

// Grows out by count elements (zero-filled) and returns where they start. count is computed in 64
// bits by the caller, so an encoding too long for any array raises "Requested capacity too large"
// here, before anything changes, instead of wrapping around. An input that points into out's
// elements is re-pointed to the same place in the (possibly reallocated) block; it lies before the
// added elements and so never overlaps them.
template <class Out, class In>
appended_tail_result<Out, In> appended_tail(array<Out>& out, array_const_ref<In> input, std::int64_t count) {
    const std::int32_t old_size = out.size();
    const std::int64_t total = std::int64_t{old_size} + count;
    if (count < 0 || total > array<Out>::capacity_limit())
        throw_capacity_too_large(KREL_LOCATION);
    const auto* block = reinterpret_cast<const unsigned char*>(out.data());
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    const std::ptrdiff_t offset =
        points_into(in, block, static_cast<std::size_t>(old_size) * sizeof(Out)) ? in - block : -1;
    out.resize(static_cast<std::int32_t>(total));
    if (offset >= 0)
        input = array_const_ref<In>(
            reinterpret_cast<const In*>(reinterpret_cast<const unsigned char*>(out.data()) + offset),
            input.size());
    return {out.data() + old_size, input};
}

// Byte sources for the encoders: byte i of the input. Wide text gives its units as little-endian
// byte pairs, which is what stored and transmitted UTF-16 is, independently of the host.
struct byte_source {
    const unsigned char* p;
    unsigned char operator()(std::int32_t i) const noexcept { return p[i]; }
};
struct utf16le_source {
    const char16_t* p;
    unsigned char operator()(std::int32_t i) const noexcept {
        const char16_t unit = p[i >> 1];
        return static_cast<unsigned char>((i & 1) ? unit >> 8 : unit);
    }
};

inline byte_source source_of(array_const_ref<unsigned char> input) noexcept {
    return {input.data()};
}
inline byte_source source_of(array_const_ref<char> input) noexcept {
    return {reinterpret_cast<const unsigned char*>(input.data())};
}
inline utf16le_source source_of(array_const_ref<char16_t> input) noexcept {
    return {input.data()};
}

// The input's length in bytes. A wide view of up to 2^31 - 1 units has up to 2^32 - 2 bytes, hence
// 64 bits; callers refuse such an input through the length check before any byte index is formed.
inline std::int64_t byte_count64(array_const_ref<char16_t> input) noexcept {
    return std::int64_t{input.size()} * 2;
}
template <class T> std::int64_t byte_count64(array_const_ref<T> input) noexcept {
    return input.size();
}

} // namespace krel::hidden
