#pragma once

// Integers as text in fixed in-place buffers, without touching the heap.
//
// The writers fill krel::array<char, 21> (decimal) and krel::array<char, 16> (upper-case
// hexadecimal) buffers, or their char16_t twins, which live in their owner (usually on the
// stack); the caller reads the text from the buffer afterwards. An empty buffer always has room:
// the longest decimal text (the smallest 64-bit value with its sign) has 20 characters and the
// longest hexadecimal text 16. No leading zeros, prefixes or fill are written; callers that want
// them (the "%{}" formatter for one) change the text themselves.
//
// Failure: writing a character into a full buffer raises krel::general_exception "Requested
// capacity too large"; the characters written before it stay in the buffer, in the order they
// were produced (not yet reversed).

#include <cstdint>

#include "krel_array.h"

namespace krel {

using decimal_text = array<char, 21>;
using hex_text = array<char, 16>;

// Decimal writers: append after the text already in the buffer; "-" first for negative values.
// The most negative values print in full (-2147483648, -9223372036854775808).
void append_int(array<char, 21>& buffer, std::int32_t value);
void append_int64(array<char, 21>& buffer, std::int64_t value);
void append_uint(array<char, 21>& buffer, std::uint32_t value);
void append_uint64(array<char, 21>& buffer, std::uint64_t value);
void append_uint64(array<char16_t, 21>& buffer, std::uint64_t value);

// Upper-case hexadecimal writers, meant for an empty buffer ("0" for zero).
void append_hex(array<char, 16>& buffer, std::uint32_t value);
void append_hex64(array<char, 16>& buffer, std::uint64_t value);
void append_hex(array<char16_t, 16>& buffer, std::uint32_t value);
void append_hex64(array<char16_t, 16>& buffer, std::uint64_t value);

namespace hidden {

// The sixteen digits 0-9 and A-F; the decimal writers use the first ten.
inline constexpr char number_digits[] = "0123456789ABCDEF";
inline constexpr char16_t number_digits_wide[] = u"0123456789ABCDEF";

} // namespace hidden

} // namespace krel
