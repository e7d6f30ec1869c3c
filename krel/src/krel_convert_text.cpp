/*
 * Moves text between UTF-8 and UTF-16 and numbers between doubles and characters. The converters
 * that change the encoding share one path: empty input returns at once, input lying in the
 * output's own block is copied first, and the rest is wrapped in a decode cursor that a loop in
 * the hidden namespace drains into the output. Number formatting and length-bounded parsing go
 * through temporary buffers that are wiped afterwards, because the digits may be confidential.
 * Locale-dependent work is passed to the posix layer.
 */
#include "krel_convert.h"

#include "Posix/krel_convert_platform.h"
#include "krel_exception.h"
#include "krel_utf.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>

namespace krel::convert {

namespace {

static_assert(std::endian::native == std::endian::little,
              "wide text is handed to the UTF-16LE coders as the bytes it is made of");

// Whether `p` points into the block of `out` (its elements and the terminating slot).
template <class T> bool lies_inside(const array<T>& out, const void* p) noexcept {
    // An output without a block cannot overlap anything, and a null input has no address to
    // compare.
    if (out.capacity() <= 0 || p == nullptr)
        return false;
    // Integers are compared because ordering pointers into unrelated objects is unspecified in
    // C++. The range covers the capacity, not just the size, since growth can replace the whole
    // block: a char16_t array of capacity 10 spans (10 + 1) * 2 = 22 bytes. Only the start of the
    // input is tested.
    const auto first = reinterpret_cast<std::uintptr_t>(out.data());
    const auto last = first + (static_cast<std::uintptr_t>(out.capacity()) + 1) * sizeof(T);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return at >= first && at < last;
}

// The UTF-16LE bytes behind the cursor, appended to `out` as UTF-8.
void utf16le_bytes_to_utf8(string& out, array_const_ref<char> bytes) {
    // Both UTF-16 to UTF-8 converters end here, so they treat surrogates alike. The replacement
    // count returned by the loop is dropped.
    utf::decoder cursor = utf::decoder::over<utf::utf16le_form>(bytes);
    hidden::utf16le_to_utf8(out, cursor);
}

} // namespace

array<char16_t>& append_utf8_as_utf16(array<char16_t>& out, array_const_ref<char> text) {
    if (text.empty())
        return out;
    // Growing the output could free the block the input still points into. The copy has its own
    // block, so the nested call fails this test and recursion stops after one level.
    if (lies_inside(out, text.data())) {
        const string copy(text);
        return append_utf8_as_utf16(out, copy);
    }
    utf::decoder cursor = utf::decoder::over<utf::utf8_form>(text);
    utf::utf16_pair_writer writer(out);
    hidden::utf8_to_wide(writer, cursor);
    return out;
}

string& append_utf16_as_utf8(string& out, array_const_ref<char16_t> text) {
    if (text.empty())
        return out;
    if (lies_inside(out, text.data())) {
        const array<char16_t> copy(text);
        return append_utf16_as_utf8(out, copy);
    }
    // The byte view of a unit count above 2^30 would not fit a 32-bit length: such a text goes in
    // pieces, each ending before a high surrogate so that no pair is cut in two.
    constexpr std::int32_t piece_units = 1 << 29;
    const char16_t* p = text.data();
    std::int32_t left = text.size();
    while (left > 0) {
        // A full piece is 2^29 units, hence 2^30 bytes, which fits the signed 32-bit length
        // computed as n * 2 below.
        std::int32_t n = std::min(left, piece_units);
        // If a piece would end on 0xD83D, masking gives 0xD800, so that unit is left to start the
        // next piece beside its low half. The last piece has n equal to left and is not shortened,
        // so a high surrogate ending the text is still replaced. A shortened piece keeps 2^29 - 1
        // units, so the loop advances.
        if (n < left && (p[n - 1] & 0xFC00) == 0xD800)
            --n;
        utf16le_bytes_to_utf8(out, array_const_ref<char>(reinterpret_cast<const char*>(p), n * 2));
        p += n;
        left -= n;
    }
    return out;
}

string& append_utf16le_bytes_as_utf8(string& out, array_const_ref<unsigned char> bytes) {
    // Only the pointer type changes; the empty and overlap checks happen in the char overload.
    return append_utf16le_bytes_as_utf8(
        out, array_const_ref<char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

string& append_utf16le_bytes_as_utf8(string& out, array_const_ref<char> bytes) {
    if (bytes.empty())
        return out;
    if (lies_inside(out, bytes.data())) {
        const string copy(bytes);
        return append_utf16le_bytes_as_utf8(out, copy);
    }
    utf16le_bytes_to_utf8(out, bytes);
    return out;
}

array<unsigned char>& append_utf8_as_utf16le_bytes(array<unsigned char>& out, array_const_ref<char> text) {
    if (text.empty())
        return out;
    if (lies_inside(out, text.data())) {
        const string copy(text);
        return append_utf8_as_utf16le_bytes(out, copy);
    }
    utf::decoder cursor = utf::decoder::over<utf::utf8_form>(text);
    hidden::utf8_to_utf16_bytes(out, cursor);
    return out;
}

string& append_text(string& out, array_const_ref<char> text) {
    out.append(text);
    return out;
}

array<char16_t> to_wide(array_const_ref<char> text) {
    array<char16_t> wide;
    append_utf8_as_utf16(wide, text);
    return wide;
}

locale_t c_locale() noexcept {
    return posix::c_locale();
}

void format_double(number_text& out, double value) {
    // The longest "%f" text of a double (-DBL_MAX) has 317 characters.
    char text[349];
    // to_chars ignores locales and writes no terminating zero, so the length comes from the
    // returned pointer.
    const auto printed = std::to_chars(text, text + 348, value, std::chars_format::fixed, 6);
    const std::ptrdiff_t count = printed.ec == std::errc{} ? printed.ptr - text : -1;
    // The check precedes the append, so an oversized value leaves the output untouched. With 24
    // integer digits the text is 24 + 1 + 6 = 31 characters and passes; a minus sign would make it
    // 32 and raise.
    if (count < 0 || count > 31) {
        krel::hidden::secure_zero(text, sizeof text);
        throw_general_exception("Buffer overflow", KREL_LOCATION);
    }
    try {
        out.append(array_const_ref<char>(text, static_cast<std::int32_t>(count)));
    } catch (...) {
        // The append can raise when the owner has too little room left, and the digits must not
        // stay on the stack then either.
        krel::hidden::secure_zero(text, sizeof text);
        throw;
    }
    krel::hidden::secure_zero(text, sizeof text);
}

void parse_double(number_cursor& cursor, const char* text) {
    if (text == nullptr) {
        cursor.value = 0;
        return;
    }
    // strtod reports range errors through errno; the callers judge the value themselves, and a
    // reader must not disturb an errno the caller is about to read.
    const int saved_errno = errno;
    char* end = nullptr;
    cursor.value = posix::parse_double_c(text, &end);
    errno = saved_errno;
    // The count is added, not assigned, so the caller's offset survives. With position 10 and text
    // " 1.5x", four characters are consumed and the position becomes 14; when nothing is read, end
    // equals text and it stays 10.
    cursor.position += static_cast<std::int32_t>(end - text);
}

void parse_double_range(number_cursor& cursor, array_const_ref<char> text) {
    // The reader needs a terminating zero that the range may lack. Up to 31 characters fit the
    // zero-filled buffer with one zero left over, which avoids an allocation for ordinary numbers.
    // A zero inside the range ends the number early.
    if (text.size() < 32) {
        char copy[32] = {};
        if (!text.empty())
            std::memcpy(copy, text.data(), static_cast<std::size_t>(text.size()));
        parse_double(cursor, copy);
        krel::hidden::secure_zero(copy, sizeof copy);
        return;
    }
    // The string's block is wiped when it is freed.
    const string copy(text);
    parse_double(cursor, copy.data());
}

int format_with_locale(char* buffer, std::size_t size, std::size_t max_count, const char* format,
                       locale_t locale, ...) {
    if (buffer == nullptr || size == 0 || format == nullptr)
        return -1;
    // Excludes the terminator, which is why limit + 1 is passed on. Size is at least 1 here, so
    // the subtraction cannot wrap.
    const std::size_t limit = std::min(size - 1, max_count);
    va_list arguments;
    va_start(arguments, locale);
    const int count = posix::vformat_with_locale(buffer, limit + 1, format, locale, arguments);
    va_end(arguments);
    if (count < 0) {
        buffer[0] = '\0';
        return -1;
    }
    // The count is the length the full text needs, so a larger one means it was cut. With size 8,
    // max_count 3 and text "12345", the limit is 3, the buffer holds "123" and the result is -1; a
    // text of exactly 3 characters returns 3.
    return static_cast<std::size_t>(count) > limit ? -1 : count;
}

} // namespace krel::convert
