#include "krel_integer_text.h"

#include "krel_exception.h"
#include "krel_number_text.h"
#include "krel_random_fortuna.h"
#include "krel_scoped_lock.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace krel {

namespace {

constexpr std::uint64_t int64_magnitude_limit = std::uint64_t{1} << 63;

template <class Char> bool digit_of(Char c, std::int32_t base, std::uint32_t& value) noexcept {
    // Compared as unsigned code units, so that no wide unit aliases an ASCII digit when narrowed.
    using unit = std::make_unsigned_t<Char>;
    const auto u = static_cast<std::uint32_t>(static_cast<unit>(c));
    std::uint32_t v;
    if (u >= '0' && u <= '9')
        v = u - '0';
    else if (u >= 'a' && u <= 'f')
        v = u - 'a' + 10;
    else if (u >= 'A' && u <= 'F')
        v = u - 'A' + 10;
    else
        return false;
    if (v >= static_cast<std::uint32_t>(base))
        return false;
    value = v;
    return true;
}

template <class Char>
bool magnitude_of(std::uint64_t& out, std::int32_t& length, std::int32_t base, std::uint64_t maximum,
                  array_const_ref<Char> text) noexcept {
    const auto b = static_cast<std::uint64_t>(base);
    std::uint64_t value = 0;
    std::int32_t i = 0;
    for (; i < text.size(); ++i) {
        std::uint32_t digit;
        if (!digit_of(text[i], base, digit))
            break;
        // value * base + digit must stay at or below the maximum; checked before it is computed, so
        // nothing ever wraps.
        if (digit > maximum || value > (maximum - digit) / b)
            return false;
        value = value * b + digit;
    }
    if (i == 0)
        return false;
    out = value;
    length = i;
    return true;
}

// Sign, then (base 0 only) the base from the prefix. Returns false for an empty text, a sign alone
// or "0x" with nothing after it; otherwise `index` is where the digits start.
template <class Char>
bool read_head(array_const_ref<Char> text, std::int32_t& base, std::int32_t& index, bool& negative) noexcept {
    const std::int32_t n = text.size();
    index = 0;
    negative = false;
    if (n <= 0)
        return false;
    if (text[0] == Char('+') || text[0] == Char('-')) {
        negative = text[0] == Char('-');
        index = 1;
    }
    if (index >= n)
        return false;
    if (base == 0) {
        if (text[index] == Char('0') && n - index >= 2 &&
            (text[index + 1] == Char('x') || text[index + 1] == Char('X'))) {
            base = 16;
            index += 2;
        } else if (text[index] == Char('0')) {
            base = 8;
        } else {
            base = 10;
        }
    }
    return index < n;
}

template <class Char>
bool read_signed(std::int64_t& out, std::int32_t base, std::int64_t minimum, std::int64_t maximum,
                 array_const_ref<Char> text, array_const_ref<Char>* rest) noexcept {
    std::int32_t index;
    bool negative;
    if (!read_head(text, base, index, negative))
        return false;
    std::uint64_t magnitude;
    std::int32_t length;
    if (!hidden::parse_magnitude(magnitude, length, base, std::numeric_limits<std::uint64_t>::max(),
                                 text.sub(index)))
        return false;
    if (magnitude > (negative ? int64_magnitude_limit : int64_magnitude_limit - 1))
        return false;
    // Two's complement negation of the magnitude; 2^63 becomes the smallest value without passing
    // through a signed overflow.
    const std::int64_t value =
        negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
    if (value < minimum || value > maximum)
        return false;
    out = value;
    if (rest)
        *rest = text.sub(index + length);
    return true;
}

template <class Char>
bool read_unsigned(std::uint64_t& out, std::int32_t base, std::uint64_t minimum, std::uint64_t maximum,
                   array_const_ref<Char> text, array_const_ref<Char>* rest) noexcept {
    std::int32_t index;
    bool negative;
    if (!read_head(text, base, index, negative))
        return false;
    // A minus sign is only good for zero. The caller's minimum stays in force, so "-0" is refused
    // where zero itself is out of bounds.
    if (negative)
        maximum = 0;
    std::uint64_t magnitude;
    std::int32_t length;
    if (!hidden::parse_magnitude(magnitude, length, base, maximum, text.sub(index)))
        return false;
    if (magnitude < minimum)
        return false;
    out = magnitude;
    if (rest)
        *rest = text.sub(index + length);
    return true;
}

void check_base(std::int32_t base) {
    KREL_THROW_IF(base < 2 || base > 16);
}

bool lies_inside(const string& out, array_const_ref<char> text) noexcept {
    if (out.capacity() <= 0 || text.empty())
        return false;
    const auto first = reinterpret_cast<std::uintptr_t>(out.data());
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    return at >= first && at <= first + static_cast<std::uintptr_t>(out.capacity());
}

} // namespace

namespace hidden {

bool digit_value(char c, std::int32_t base, std::uint32_t& value) noexcept {
    return digit_of(c, base, value);
}

bool digit_value(char16_t c, std::int32_t base, std::uint32_t& value) noexcept {
    return digit_of(c, base, value);
}

bool parse_magnitude(std::uint64_t& out, std::int32_t& length, std::int32_t base, std::uint64_t maximum,
                     array_const_ref<char> text) noexcept {
    return magnitude_of(out, length, base, maximum, text);
}

bool parse_magnitude(std::uint64_t& out, std::int32_t& length, std::int32_t base, std::uint64_t maximum,
                     array_const_ref<char16_t> text) noexcept {
    return magnitude_of(out, length, base, maximum, text);
}

std::int32_t unsigned_to_text(char* out, std::uint32_t value, std::int32_t base) {
    check_base(base);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::int32_t n = 0;
    do {
        out[n++] = digits[value % static_cast<std::uint32_t>(base)];
        value /= static_cast<std::uint32_t>(base);
    } while (value != 0);
    out[n] = '\0';
    for (std::int32_t i = 0, j = n - 1; i < j; ++i, --j) {
        const char c = out[i];
        out[i] = out[j];
        out[j] = c;
    }
    return n;
}

} // namespace hidden

bool parse_decimal_integer(std::int64_t& out, std::int64_t minimum, std::int64_t maximum,
                           array_const_ref<char> text, array_const_ref<char>* rest) noexcept {
    return read_signed(out, 10, minimum, maximum, text, rest);
}

bool parse_decimal_integer_wide(std::int64_t& out, std::int64_t minimum, std::int64_t maximum,
                                array_const_ref<char16_t> text, array_const_ref<char16_t>* rest) noexcept {
    return read_signed(out, 10, minimum, maximum, text, rest);
}

bool parse_hex_integer(std::int64_t& out, std::int64_t minimum, std::int64_t maximum,
                       array_const_ref<char> text, array_const_ref<char>* rest) noexcept {
    return read_signed(out, 16, minimum, maximum, text, rest);
}

bool parse_integer_in_base(std::int64_t& out, std::int32_t base, std::int64_t minimum, std::int64_t maximum,
                           array_const_ref<char> text, array_const_ref<char>* rest) {
    check_base(base);
    return read_signed(out, base, minimum, maximum, text, rest);
}

bool parse_integer_in_base_wide(std::int64_t& out, std::int32_t base, std::int64_t minimum,
                                std::int64_t maximum, array_const_ref<char16_t> text,
                                array_const_ref<char16_t>* rest) {
    check_base(base);
    return read_signed(out, base, minimum, maximum, text, rest);
}

bool parse_decimal_unsigned(std::uint64_t& out, std::uint64_t minimum, std::uint64_t maximum,
                            array_const_ref<char> text, array_const_ref<char>* rest) noexcept {
    return read_unsigned(out, 10, minimum, maximum, text, rest);
}

bool parse_hex_unsigned(std::uint64_t& out, std::uint64_t minimum, std::uint64_t maximum,
                        array_const_ref<char> text, array_const_ref<char>* rest) noexcept {
    return read_unsigned(out, 16, minimum, maximum, text, rest);
}

bool parse_integer(std::int64_t& out, std::int64_t minimum, std::int64_t maximum, array_const_ref<char> text,
                   array_const_ref<char>* rest) noexcept {
    return read_signed(out, 0, minimum, maximum, text, rest);
}

bool parse_unsigned(std::uint64_t& out, std::uint64_t minimum, std::uint64_t maximum,
                    array_const_ref<char> text, array_const_ref<char>* rest) noexcept {
    return read_unsigned(out, 0, minimum, maximum, text, rest);
}

char* format_fixed(char* out, double value, std::int32_t decimals, bool keep_decimals) {
    out[0] = '\0';
    KREL_THROW_IF(decimals < 0 || decimals > 9);
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 4);
        return out;
    }
    if (std::isinf(value)) {
        std::memcpy(out, value < 0 ? "-inf" : "inf", value < 0 ? 5 : 4);
        return out;
    }

    // Room for the longest integer part a double has (309 digits), so that an overlong text is
    // measured and refused instead of written past the caller's buffer.
    char text[330] = {};
    std::int32_t n = 0;
    if (value < 0) {
        text[n++] = '-';
        value = -value;
    }
    // Negative zero is not negative: it must not print its sign through the integer part either.
    if (value == 0)
        value = 0;
    double integer_part = std::floor(value);
    static constexpr float scales[10] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f};
    const double scale = scales[decimals];
    // The fractional part of a double is exact, and so is its product with a power of ten up to
    // 10^9 to within one rounding; half a unit is then added and the result cut (half up).
    double fraction = std::floor((value - integer_part) * scale + 0.5);
    if (fraction >= scale) {
        fraction = 0;
        integer_part += 1;
    }
    const auto printed =
        std::to_chars(text + n, text + sizeof text - 1, integer_part, std::chars_format::fixed, 0);
    n = static_cast<std::int32_t>(printed.ptr - text);

    const bool with_point = !(fraction == 0 && (!keep_decimals || decimals == 0));
    if (n + (with_point ? 1 + decimals : 0) > format_fixed_buffer_size - 1 || printed.ec != std::errc{}) {
        hidden::secure_zero(text, sizeof text);
        throw_general_exception("Buffer overflow", KREL_LOCATION);
    }
    if (with_point) {
        text[n++] = '.';
        char digits[16];
        const std::int32_t count = hidden::unsigned_to_text(digits, static_cast<std::uint32_t>(fraction), 10);
        for (std::int32_t i = count; i < decimals; ++i)
            text[n++] = '0';
        std::memcpy(text + n, digits, static_cast<std::size_t>(count));
        n += count;
        hidden::secure_zero(digits, sizeof digits);
    }
    std::memcpy(out, text, static_cast<std::size_t>(n));
    out[n] = '\0';
    hidden::secure_zero(text, sizeof text);
    return out;
}

void append_bracketed(string& out, array_const_ref<char> name, array_const_ref<char> text) {
    // Pieces that lie inside `out` must be read before it grows.
    const std::int64_t total = std::int64_t{name.size()} + text.size() + 2;
    if (total > out.capacity() - out.size()) {
        if (total > string::capacity_limit())
            throw_capacity_too_large(KREL_LOCATION);
        string joined;
        joined.reserve(static_cast<std::int32_t>(total));
        joined.append(name);
        joined.push_back('[');
        joined.append(text);
        joined.push_back(']');
        out.append(joined);
        return;
    }
    out.append(name);
    out.push_back('[');
    out.append(text);
    out.push_back(']');
}

void append_instance_tag(string& out, array_const_ref<char> name, std::uint64_t identifier) {
    hex_text digits;
    append_hex64(digits, identifier);
    append_bracketed(out, name, digits);
}

void append_random_instance_tag(array_const_ref<char> prefix, string& out, array_const_ref<char> name) {
    // The name is read after `out` has been replaced by the prefix, so a name inside `out` is copied
    // first.
    string name_copy;
    if (lies_inside(out, name)) {
        name_copy = name;
        name = name_copy;
    }
    out = prefix;
    auto& shared = random::uniform::shared_generator();
    scoped_lock lock(shared.lock);
    hex_text digits;
    append_hex(digits, shared.value(0xFFFFFFFFu));
    append_bracketed(out, name, digits);
}

std::int64_t parse_llong_or_zero(array_const_ref<char> text) noexcept {
    std::int64_t value = 0;
    array_const_ref<char> rest;
    if (!parse_decimal_integer(value, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max(), text, &rest) || !rest.empty())
        return 0;
    return value;
}

} // namespace krel
