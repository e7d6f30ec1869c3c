#include "detail/krel_json_number.h"

#include "krel_convert.h"
#include "krel_formatter.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace krel::hidden {

namespace {

inline bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// strtod in the C locale over a bounded range; returns the value and sets `used` to the characters read.
double strtod_range(const char* p, std::size_t n, std::size_t& used) noexcept {
    krel::convert::number_cursor cursor;
    krel::convert::parse_double_range(cursor, krel::array_const_ref<char>(p, static_cast<std::int32_t>(n)));
    used = static_cast<std::size_t>(cursor.position);
    return cursor.value;
}

} // namespace

const char* parse_json_number(const char* p, const char* end, json_number& out) noexcept {
    const char* start = p;
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    if (p == end || !is_digit(*p))
        return nullptr;
    // The magnitude may reach 2^63 only after a minus sign.
    const std::uint64_t limit = negative ? (std::uint64_t(1) << 63) : (std::uint64_t(1) << 63) - 1;
    std::uint64_t magnitude = 0;
    // Overflow matters only once the number proves to be an integer: a fraction or exponent may follow
    // digits of any length.
    bool overflow = false;
    while (p < end && is_digit(*p)) {
        const std::uint64_t d = static_cast<std::uint64_t>(*p - '0');
        if (overflow || magnitude > (limit - d) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + d;
        ++p;
    }
    if (p == end || (*p != '.' && *p != 'e' && *p != 'E')) {
        if (overflow)
            return nullptr;
        out.is_integer = true;
        out.integer =
            negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
        return p;
    }
    // Most doubles in documents have few digits and a small exponent. When the digits form an integer of
    // at most 53 bits and the power of ten is at most 10^22, both are exact doubles and one multiplication
    // or division rounds correctly, giving what the full conversion would; anything else goes to it.
    constexpr std::uint64_t exact_limit = std::uint64_t(1) << 53;
    bool exact = !overflow && magnitude <= exact_limit;
    std::int32_t scale = 0;
    if (*p == '.') {
        ++p;
        while (p < end && is_digit(*p)) {
            if (exact) {
                const std::uint64_t d = static_cast<std::uint64_t>(*p - '0');
                if (magnitude > (exact_limit - d) / 10) {
                    exact = false;
                } else {
                    magnitude = magnitude * 10 + d;
                    --scale;
                }
            }
            ++p;
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exponent_negative = false;
        if (p < end && (*p == '+' || *p == '-')) {
            exponent_negative = *p == '-';
            ++p;
        }
        std::int32_t exponent = 0;
        const char* digits = p;
        while (p < end && is_digit(*p)) {
            if (exponent < 10000)
                exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        if (p == digits)
            exact = false; // "1e" fails in the full conversion
        scale += exponent_negative ? -exponent : exponent;
    }
    if (exact && scale >= -22 && scale <= 22) {
        static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const double m = static_cast<double>(magnitude);
        const double v = scale < 0 ? m / powers[-scale] : m * powers[scale];
        out.is_integer = false;
        out.floating = negative ? -v : v;
        return p;
    }
    double value = 0.0;
    const auto r = std::from_chars(start, p, value);
    if (r.ec == std::errc::result_out_of_range) {
        // Out of range for the fast reader: take strtod's answer (an infinity or a zero).
        std::size_t used = 0;
        value = strtod_range(start, static_cast<std::size_t>(p - start), used);
        if (start + used != p)
            return nullptr;
    } else if (r.ec != std::errc() || r.ptr != p) {
        return nullptr;
    }
    out.is_integer = false;
    out.floating = value;
    return p;
}

double parse_double_prefix(krel::array_const_ref<char> text, std::int32_t& consumed) noexcept {
    std::size_t used = 0;
    const double d = strtod_range(text.data(), static_cast<std::size_t>(text.size()), used);
    consumed = static_cast<std::int32_t>(used);
    return used == 0 ? 0.0 : d;
}

void append_shortest_double(krel::string& out, double value) {
    // The core formatter's "%{}" of a double: the shortest digits in exponent form.
    format_floating(out, value, krel::array_const_ref<char>());
}

void append_json_double(krel::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append(krel::array_const_ref<char>("null"));
        return;
    }
    append_shortest_double(out, value);
}

} // namespace krel::hidden
