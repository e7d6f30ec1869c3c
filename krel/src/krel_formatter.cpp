#include "krel_formatter.h"

#include <bit>

#include "krel_base64.h"
#include "krel_convert.h"
#include "krel_encoding.h"
#include "krel_float_digits.h"
#include "krel_hex.h"
#include "krel_number_text.h"
#include "krel_url.h"
#include "krel_utf.h"

#include "detail/krel_decimal_writer.h"

namespace krel {

namespace {

constexpr std::int64_t largest_count = 0x7FFFFFFF;

template <class Char> void put(array<Char>& out, char c) {
    out.push_back(static_cast<Char>(static_cast<unsigned char>(c)));
}

template <class Char> void put_ascii(array<Char>& out, const char* text, std::int32_t n) {
    if constexpr (sizeof(Char) == 1) {
        out.append(array_const_ref<char>(text, n));
    } else {
        for (std::int32_t i = 0; i < n; ++i) {
            put(out, text[i]);
        }
    }
}

// Appends (or inserts at index) count copies of c in one move; a count beyond any array's reach
// raises the capacity error at once instead of growing toward it.
template <class Char> void insert_fill(array<Char>& out, std::int32_t index, std::int64_t count, char c) {
    if (count <= 0) {
        return;
    }
    if (count > largest_count) {
        throw_capacity_too_large(KREL_LOCATION);
    }
    out.replace(index, 0, static_cast<std::int32_t>(count), static_cast<Char>(c));
}

template <class Char> void append_fill(array<Char>& out, std::int64_t count, char c) {
    insert_fill(out, out.size(), count, c);
}

template <class Char> bool is_digit(Char c) noexcept {
    return c >= Char('0') && c <= Char('9');
}

// A decimal number of at least one digit within the signed 32-bit range, as the bounded integer
// reader takes it; false (nothing consumed) otherwise.
template <class Char>
bool read_number(const Char* p, std::int32_t n, std::int32_t& i, std::int32_t& value) noexcept {
    std::int32_t j = i;
    std::int64_t number = 0;
    while (j < n && is_digit(p[j])) {
        number = number * 10 + (p[j] - Char('0'));
        if (number > largest_count) {
            return false;
        }
        ++j;
    }
    if (j == i) {
        return false;
    }
    value = static_cast<std::int32_t>(number);
    i = j;
    return true;
}

// Reads and writes the placeholder settings field by field, never as a whole: a copy of the struct right
// after the hook's field-by-field stores would load it as one wide word, which stalls on store forwarding.
template <class Char>
[[gnu::always_inline]] inline bool parse_settings(hidden::format_placeholder_spec& settings, const Char* p,
                                                  std::int32_t n) noexcept {
    bool space = settings.space;
    bool alternate = settings.alternate;
    bool plus = settings.plus;
    bool left_justify = settings.left_justify;
    bool zero = settings.zero;
    std::int32_t width = settings.width;
    std::int32_t precision = settings.precision;
    char conversion = settings.conversion;
    std::int32_t i = 0;
    for (; i < n; ++i) {
        const Char c = p[i];
        if (c == Char(' ')) {
            space = true;
        } else if (c == Char('#')) {
            alternate = true;
        } else if (c == Char('+')) {
            plus = true;
        } else if (c == Char('-')) {
            left_justify = true;
        } else if (c == Char('0')) {
            zero = true;
        } else {
            break;
        }
    }
    if (i < n && is_digit(p[i]) && !read_number(p, n, i, width)) {
        return false;
    }
    if (i < n && p[i] == Char('.')) {
        ++i;
        if (!read_number(p, n, i, precision)) {
            return false;
        }
    }
    // A length letter is skipped: "hh", "h", "ll", "l", "j", "z", "t" or "L".
    if (i < n) {
        const Char c = p[i];
        if (c == Char('h') || c == Char('l')) {
            i += i + 1 < n && p[i + 1] == c ? 2 : 1;
        } else if (c == Char('j') || c == Char('z') || c == Char('t') || c == Char('L')) {
            ++i;
        }
    }
    const std::int32_t rest = n - i;
    if (rest > 1) {
        return false;
    }
    if (rest == 1) {
        const auto letter = static_cast<std::uint32_t>(p[i]);
        // Only ASCII letters mean anything; any other unit is some conversion that is not f, F, x or X.
        conversion = letter < 0x80 ? static_cast<char>(letter) : '?';
    }
    settings.space = space;
    settings.alternate = alternate;
    settings.plus = plus;
    settings.left_justify = left_justify;
    settings.zero = zero;
    settings.width = width;
    settings.precision = precision;
    settings.conversion = conversion;
    return true;
}

template <class Char>
hidden::format_placeholder<Char> next_placeholder(array_const_ref<Char>& cursor) noexcept {
    const Char* p = cursor.data();
    const std::int32_t n = cursor.size();
    bool after_percent = false;
    for (std::int32_t i = 0; i < n; ++i) {
        if (!after_percent) {
            after_percent = p[i] == Char('%');
            continue;
        }
        // The character after a "%" is never itself taken as a "%": "%%{" is no placeholder.
        after_percent = false;
        if (p[i] != Char('{')) {
            continue;
        }
        std::int32_t depth = 0;
        for (std::int32_t j = i + 1; j < n; ++j) {
            if (p[j] == Char('{')) {
                ++depth;
            } else if (p[j] == Char('}')) {
                if (depth == 0) {
                    hidden::format_placeholder<Char> found{array_const_ref<Char>(p, i - 1),
                                                           array_const_ref<Char>(p + i + 1, j - i - 1), true};
                    cursor = array_const_ref<Char>(p + j + 1, n - j - 1);
                    return found;
                }
                --depth;
            }
        }
        break; // an unclosed placeholder: the whole rest is literal
    }
    hidden::format_placeholder<Char> none{cursor, array_const_ref<Char>(), false};
    cursor = array_const_ref<Char>(p + n, 0);
    return none;
}

template <class Char> void append_literal(array<Char>& out, array_const_ref<Char> literal) {
    const Char* p = literal.data();
    const std::int32_t n = literal.size();
    std::int32_t start = 0;
    for (std::int32_t i = 0; i + 2 < n; ++i) {
        if (p[i] == Char('%') && p[i + 1] == Char('%') && p[i + 2] == Char('{')) {
            out.append(array_const_ref<Char>(p + start, i + 1 - start));
            start = i + 2;
            i += 2;
        }
    }
    out.append(array_const_ref<Char>(p + start, n - start));
}

template <class Char> void finish(array<Char>& out, array_const_ref<Char> cursor) {
    for (;;) {
        const hidden::format_placeholder<Char> placeholder = next_placeholder(cursor);
        append_literal(out, placeholder.literal);
        if (!placeholder.found) {
            return;
        }
        put(out, '%');
        put(out, '{');
        out.append(placeholder.modifier);
        put(out, '}');
    }
}

// Characters gathered on the stack and appended in one move. Runs of one character whose length
// the modifier decides (fills, zeros past the digits) go straight to the output when they are long.
template <class Char> class text_sink {
public:
    explicit text_sink(array<Char>& out) noexcept : out_(out) {}

    text_sink(const text_sink&) = delete;
    text_sink& operator=(const text_sink&) = delete;

    void put(char c) {
        if (size_ == capacity) {
            flush();
        }
        buffer_[size_++] = static_cast<Char>(static_cast<unsigned char>(c));
    }

    void put_ascii(const char* text, std::int32_t n) {
        if (n > capacity - size_) {
            flush();
            if (n > capacity) {
                append_ascii(text, n);
                return;
            }
        }
        for (std::int32_t i = 0; i < n; ++i) {
            buffer_[size_ + i] = static_cast<Char>(static_cast<unsigned char>(text[i]));
        }
        size_ += n;
    }

    void fill(std::int64_t count, char c) {
        if (count <= 0) {
            return;
        }
        if (count <= capacity - size_) {
            for (std::int64_t i = 0; i < count; ++i) {
                buffer_[size_++] = static_cast<Char>(c);
            }
            return;
        }
        flush();
        append_fill(out_, count, c);
    }

    void flush() {
        out_.append(array_const_ref<Char>(buffer_, size_));
        size_ = 0;
    }

private:
    void append_ascii(const char* text, std::int32_t n) {
        for (std::int32_t i = 0; i < n; ++i) {
            put(text[i]);
        }
    }

    static constexpr std::int32_t capacity = 128;

    array<Char>& out_;
    std::int32_t size_ = 0;
    Char buffer_[capacity];
};

// --- Integers ---------------------------------------------------------------------------------

// The sign character of a number, '\0' for none.
char sign_of(bool negative, const hidden::format_placeholder_spec& settings) noexcept {
    return negative ? '-' : settings.plus ? '+' : settings.space ? ' ' : '\0';
}

template <class Char>
void write_integer(array<Char>& out, std::uint64_t magnitude, bool negative,
                   const hidden::format_placeholder_spec& settings) {
    char digits[24];
    std::int32_t digit_count = 0;
    const char* prefix = "";
    std::int32_t prefix_length = 0;

    if (settings.precision != 0 || magnitude != 0) {
        if (settings.conversion == 'x' || settings.conversion == 'X') {
            const char* alphabet = settings.conversion == 'x' ? "0123456789abcdef" : hidden::number_digits;
            digit_count = (std::bit_width(magnitude | 1) + 3) / 4;
            for (std::int32_t i = digit_count - 1; i >= 0; --i) {
                digits[i] = alphabet[magnitude & 15];
                magnitude >>= 4;
            }
            if (settings.alternate) {
                prefix = settings.conversion == 'x' ? "0x" : "0X";
                prefix_length = 2;
            }
        } else {
            digit_count = hidden::write_decimal(digits, magnitude);
        }
    }

    const std::int64_t precision_zeros =
        settings.precision > digit_count ? settings.precision - digit_count : 0;
    const char sign = sign_of(negative, settings);
    const std::int64_t length = (sign != '\0' ? 1 : 0) + prefix_length + precision_zeros + digit_count;
    const std::int64_t fill = settings.width > length ? settings.width - length : 0;

    text_sink<Char> sink(out);
    if (!settings.left_justify && !settings.zero) {
        sink.fill(fill, ' ');
    }
    if (sign != '\0') {
        sink.put(sign);
    }
    sink.put_ascii(prefix, prefix_length);
    if (!settings.left_justify && settings.zero) {
        sink.fill(fill, '0');
    }
    sink.fill(precision_zeros, '0');
    sink.put_ascii(digits, digit_count);
    if (settings.left_justify) {
        sink.fill(fill, ' ');
    }
    sink.flush();
}

template <class Char>
void integer_hook(array<Char>& out, std::uint64_t magnitude, bool negative, array_const_ref<Char> modifier) {
    if (modifier.empty()) {
        // The default "%{d}": the sign and the digits.
        Char text[24];
        std::int32_t n = 0;
        if (negative) {
            text[n++] = Char('-');
        }
        n += hidden::write_decimal(text + n, magnitude);
        out.append(array_const_ref<Char>(text, n));
        return;
    }
    hidden::format_placeholder_spec settings;
    settings.precision = 1;
    settings.conversion = 'd';
    parse_settings(settings, modifier.data(), modifier.size());
    write_integer(out, magnitude, negative, settings);
}

// --- Floating point -----------------------------------------------------------------------------

// The layouts below read the generator's digits as a function of position: the digit where the
// run has one, '0' above and below it.
struct digit_layout {
    const char* digits;
    std::int32_t count;
    std::int32_t first; // position of digits[0]
    std::int32_t last;  // position of the last digit

    explicit digit_layout(const hidden::decimal_digit_run& run) noexcept
        : digits(run.digits), count(run.count), first(run.first), last(run.first - run.count + 1) {}

    char at(std::int64_t position) const noexcept {
        return position <= first && position >= last ? digits[first - position] : '0';
    }
};

// Writes positions from `top` down to `bottom` (both included, top >= bottom), the point after
// position 0.
template <class Char>
void write_positions(text_sink<Char>& sink, const digit_layout& digits, std::int64_t top,
                     std::int64_t bottom) {
    for (std::int64_t position = top; position >= bottom; --position) {
        sink.put(digits.at(position));
        if (position == 0) {
            sink.put('.');
        }
    }
}

// Fixed notation with the shortest digits: "0." and zeros down to a first digit below the units,
// the digits with "." after the units digit, then zeros until a digit after the point is written.
template <class Char> void write_fixed_shortest(text_sink<Char>& sink, const digit_layout& digits) {
    const std::int64_t top = digits.first > 0 ? digits.first : 0;
    const std::int64_t bottom = digits.last < -1 ? digits.last : -1;
    write_positions(sink, digits, top, bottom);
}

// Fixed notation with `places` digits after the point; zeros where the generator has none, and
// the point even when no digit follows it.
template <class Char>
void write_fixed_places(text_sink<Char>& sink, const digit_layout& digits, std::int32_t places) {
    const std::int64_t last = -static_cast<std::int64_t>(places);
    const std::int64_t top = digits.first > 0 ? digits.first : 0;
    // Past the last digit below the point only zeros are left; they go in one fill.
    const std::int64_t digits_end = digits.last < 0 ? digits.last : 0;
    const std::int64_t bottom = digits_end > last ? digits_end : last;
    write_positions(sink, digits, top, bottom);
    sink.fill(bottom - last, '0');
}

template <class Char>
void write_scientific(text_sink<Char>& sink, const digit_layout& digits,
                      const hidden::format_placeholder_spec& settings, bool upper) {
    const std::int32_t exponent = digits.first;
    sink.put(digits.digits[0]);
    sink.put('.');
    const std::int32_t more = digits.count - 1;
    if (settings.precision == hidden::format_no_precision) {
        if (more == 0) {
            sink.put('0');
        }
        sink.put_ascii(digits.digits + 1, more);
    } else {
        const std::int32_t written = more < settings.precision ? more : settings.precision;
        sink.put_ascii(digits.digits + 1, written);
        sink.fill(static_cast<std::int64_t>(settings.precision) - written, '0');
    }
    sink.put(upper ? 'E' : 'e');
    const char sign = sign_of(exponent < 0, settings);
    if (sign != '\0') {
        sink.put(sign);
    }
    char text[12];
    const std::int32_t n = hidden::write_decimal(
        text, exponent < 0
                  ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(exponent))
                  : static_cast<std::uint64_t>(exponent));
    sink.put_ascii(text, n);
}

template <class Generator, class Char, class Float>
void floating_hook(array<Char>& out, Float value, array_const_ref<Char> modifier) {
    hidden::format_placeholder_spec settings;
    settings.precision = hidden::format_no_precision;
    settings.conversion = 'e';
    if (!modifier.empty()) {
        parse_settings(settings, modifier.data(), modifier.size());
    }

    const bool upper = settings.conversion >= 'A' && settings.conversion <= 'Z';
    const bool fixed = settings.conversion == 'f' || settings.conversion == 'F';
    const hidden::float_parts parts = hidden::split_float(value);
    const std::int32_t start = out.size();

    if (parts.is_nan || parts.is_infinite) {
        // NaN never shows a minus sign; both are padded with spaces only.
        const char sign = parts.negative && parts.is_infinite ? '-'
                          : settings.plus                     ? '+'
                          : settings.space                    ? ' '
                                                              : '\0';
        if (sign != '\0') {
            put(out, sign);
        }
        put_ascii(out, parts.is_nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), 3);
        const std::int64_t fill = settings.width - static_cast<std::int64_t>(out.size() - start);
        if (settings.left_justify) {
            append_fill(out, fill, ' ');
        } else {
            insert_fill(out, start, fill, ' ');
        }
        return;
    }

    const char sign = sign_of(parts.negative, settings);
    std::int32_t body = start;
    {
        text_sink<Char> sink(out);
        if (sign != '\0') {
            sink.put(sign);
            ++body;
        }
        const bool has_precision = settings.precision != hidden::format_no_precision;
        if (fixed && !has_precision) {
            const Generator generator(parts, hidden::digit_mode::free_format, 0);
            write_fixed_shortest(sink, digit_layout(generator.digits()));
        } else if (fixed) {
            const Generator generator(parts, hidden::digit_mode::absolute_cutoff, -settings.precision);
            write_fixed_places(sink, digit_layout(generator.digits()), settings.precision);
        } else if (!has_precision) {
            const Generator generator(parts, hidden::digit_mode::free_format, 0);
            write_scientific(sink, digit_layout(generator.digits()), settings, upper);
        } else {
            const std::int64_t argument = -static_cast<std::int64_t>(settings.precision) - 1;
            const Generator generator(parts, hidden::digit_mode::relative_cutoff,
                                      static_cast<std::int32_t>(argument < INT32_MIN ? INT32_MIN : argument));
            write_scientific(sink, digit_layout(generator.digits()), settings, upper);
        }
        sink.flush();
    }

    const std::int64_t fill = settings.width - static_cast<std::int64_t>(out.size() - start);
    if (settings.left_justify) {
        append_fill(out, fill, ' ');
    } else if (settings.zero) {
        insert_fill(out, body, fill, '0');
    } else {
        insert_fill(out, start, fill, ' ');
    }
}

// --- Texts and bytes ----------------------------------------------------------------------------

enum class text_coding { none, base64, base64url, url_encode, url_decode, hex_lower, hex_upper };

template <class Char> bool modifier_is(array_const_ref<Char> modifier, const char* name) noexcept {
    std::int32_t i = 0;
    for (; name[i] != '\0'; ++i) {
        if (i >= modifier.size() || modifier[i] != Char(name[i])) {
            return false;
        }
    }
    return i == modifier.size();
}

template <class Char> text_coding coding_of(array_const_ref<Char> modifier) noexcept {
    if (modifier.empty()) {
        return text_coding::none;
    }
    static constexpr struct {
        const char* name;
        text_coding coding;
    } names[] = {
        {"encode:base64", text_coding::base64},  {"encode:base64url", text_coding::base64url},
        {"encode:url", text_coding::url_encode}, {"decode:url", text_coding::url_decode},
        {"encode:hex", text_coding::hex_lower},  {"encode:HEX", text_coding::hex_upper},
    };
    for (const auto& entry : names) {
        if (modifier_is(modifier, entry.name)) {
            return entry.coding;
        }
    }
    return text_coding::none;
}

array_const_ref<unsigned char> bytes_of(array_const_ref<char> text) noexcept {
    return array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The raw bytes of UTF-16 units, low byte first (the units' own memory on this platform).
array_const_ref<unsigned char> bytes_of(wide_text_ref text) {
    static_assert(std::endian::native == std::endian::little);
    if (text.size() > largest_count / 2) {
        throw_capacity_too_large(KREL_LOCATION);
    }
    return array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()),
                                          text.size() * 2);
}

array_const_ref<char> bytes_as_chars(array_const_ref<unsigned char> bytes) noexcept {
    return array_const_ref<char>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Applies a coding to bytes; none (an unknown modifier) gives the bytes' default, upper-case hexadecimal.
void apply_coding(string& out, array_const_ref<unsigned char> bytes, text_coding coding) {
    switch (coding) {
    case text_coding::base64:
        base64::append_encoded(out, bytes, base64::alphabet::standard);
        break;
    case text_coding::base64url:
        base64::append_encoded(out, bytes, base64::alphabet::url);
        break;
    case text_coding::url_encode:
        url::append_encoded(out, bytes_as_chars(bytes));
        break;
    case text_coding::url_decode:
        url::append_decoded(out, bytes_as_chars(bytes));
        break;
    case text_coding::hex_lower:
        hex::append_encoded(out, bytes, true);
        break;
    case text_coding::hex_upper:
    case text_coding::none:
        hex::append_encoded(out, bytes, false);
        break;
    }
}

void append_ascii_wide(array<char16_t>& out, array_const_ref<char> ascii) {
    for (char c : ascii) {
        put(out, c);
    }
}

} // namespace

void format_pointer(string& out, const void* pointer, array_const_ref<char>) {
    hex_text digits;
    append_hex64(digits, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer)));
    out.append("@0x");
    append_fill(out, 16 - digits.size(), '0');
    out.append(digits.view());
}

namespace hidden {

void append_utf8_as_utf16(array<char16_t>& out, array_const_ref<char> text) {
    utf::utf16_pair_writer writer(out);
    utf::decoder cursor = utf::decoder::over<utf::utf8_form>(text);
    convert::hidden::utf8_to_wide(writer, cursor);
}

void append_utf16_as_utf8(string& out, wide_text_ref text) {
    convert::append_converted(out, encoding::utf8, bytes_as_chars(bytes_of(text)), encoding::utf16le,
                              utf::replacement_character);
}

bool parse_placeholder_spec(format_placeholder_spec& settings, array_const_ref<char> modifier) noexcept {
    return parse_settings(settings, modifier.data(), modifier.size());
}

bool parse_placeholder_spec(format_placeholder_spec& settings, wide_text_ref modifier) noexcept {
    return parse_settings(settings, modifier.data(), modifier.size());
}

format_placeholder<char> format_next_placeholder(array_const_ref<char>& cursor) noexcept {
    return next_placeholder(cursor);
}

format_placeholder<char16_t> format_next_placeholder(wide_text_ref& cursor) noexcept {
    return next_placeholder(cursor);
}

void format_append_literal(string& out, array_const_ref<char> literal) {
    append_literal(out, literal);
}

void format_append_literal(array<char16_t>& out, wide_text_ref literal) {
    append_literal(out, literal);
}

void format_finish(string& out, array_const_ref<char> cursor) {
    finish(out, cursor);
}

void format_finish(array<char16_t>& out, wide_text_ref cursor) {
    finish(out, cursor);
}

list_format_options parse_list_format_options(array_const_ref<char> modifier) noexcept {
    list_format_options options;
    const char* p = modifier.data();
    const std::int32_t n = modifier.size();
    std::int32_t i = 0;
    while (i < n) {
        if (p[i] == ' ') {
            ++i;
            continue;
        }
        const std::int32_t name_start = i;
        while (i < n && p[i] != ':' && p[i] != '\'' && p[i] != ' ') {
            ++i;
        }
        const array_const_ref<char> name(p + name_start, i - name_start);
        if (i >= n || p[i] == ' ') {
            continue; // a word without a value means nothing
        }
        if (p[i] == ':') {
            ++i;
            if (name == "format") {
                options.format = array_const_ref<char>(p + i, n - i);
                return options;
            }
            if (i >= n || p[i] != '\'') {
                return options;
            }
        }
        ++i; // the opening quote
        const std::int32_t value_start = i;
        while (i < n && p[i] != '\'') {
            i += p[i] == '\\' ? 2 : 1;
        }
        if (i >= n) {
            return options; // the text ended inside the quotes: the item is dropped
        }
        const array_const_ref<char> value(p + value_start, i - value_start);
        ++i; // the closing quote
        if (name == "prefix") {
            options.prefix = value;
        } else if (name == "empty") {
            options.empty = value;
        } else if (name == "sep") {
            options.sep = value;
        } else if (name == "term") {
            options.term = value;
        } else if (name == "format") {
            options.format = value;
        } else if (name == "suffix") {
            options.suffix = value;
        }
    }
    return options;
}

void append_list_option(string& out, array_const_ref<char> option) {
    const char* p = option.data();
    const std::int32_t n = option.size();
    std::int32_t start = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        if (p[i] != '\\') {
            continue;
        }
        out.append(array_const_ref<char>(p + start, i - start));
        if (i + 1 < n) {
            if (p[i + 1] != '\'' && p[i + 1] != '\\') {
                out.push_back('\\');
            }
            out.push_back(p[i + 1]);
            ++i;
        }
        start = i + 1;
    }
    out.append(array_const_ref<char>(p + start, n - start));
}

void append_list_option(array<char16_t>& out, array_const_ref<char> option) {
    string resolved;
    append_list_option(resolved, option);
    append_utf8_as_utf16(out, resolved);
}

void format_integer(string& out, std::uint64_t magnitude, bool negative, array_const_ref<char> modifier) {
    integer_hook(out, magnitude, negative, modifier);
}

void format_integer(array<char16_t>& out, std::uint64_t magnitude, bool negative, wide_text_ref modifier) {
    integer_hook(out, magnitude, negative, modifier);
}

void format_floating(string& out, double value, array_const_ref<char> modifier) {
    floating_hook<double_digits>(out, value, modifier);
}

void format_floating(string& out, float value, array_const_ref<char> modifier) {
    floating_hook<float_digits>(out, value, modifier);
}

void format_floating(array<char16_t>& out, double value, wide_text_ref modifier) {
    floating_hook<double_digits>(out, value, modifier);
}

void format_floating(array<char16_t>& out, float value, wide_text_ref modifier) {
    floating_hook<float_digits>(out, value, modifier);
}

void format_text(string& out, array_const_ref<char> text, array_const_ref<char> modifier) {
    const text_coding coding = coding_of(modifier);
    if (coding == text_coding::none) {
        out.append(text);
    } else {
        apply_coding(out, bytes_of(text), coding);
    }
}

void format_bytes(string& out, array_const_ref<unsigned char> bytes, array_const_ref<char> modifier) {
    apply_coding(out, bytes, coding_of(modifier));
}

void format_wide_text(string& out, wide_text_ref text, array_const_ref<char> modifier) {
    const text_coding coding = coding_of(modifier);
    if (coding == text_coding::none) {
        append_utf16_as_utf8(out, text);
    } else if (coding == text_coding::url_encode || coding == text_coding::url_decode) {
        string utf8;
        append_utf16_as_utf8(utf8, text);
        apply_coding(out, bytes_of(utf8.view()), coding);
    } else {
        apply_coding(out, bytes_of(text), coding);
    }
}

void format_text(array<char16_t>& out, array_const_ref<char> text, wide_text_ref modifier) {
    const text_coding coding = coding_of(modifier);
    if (coding == text_coding::none) {
        append_utf8_as_utf16(out, text);
        return;
    }
    string narrow;
    apply_coding(narrow, bytes_of(text), coding);
    if (coding == text_coding::url_decode) {
        append_utf8_as_utf16(out, narrow); // decoding may give any UTF-8
    } else {
        append_ascii_wide(out, narrow);
    }
}

void format_bytes(array<char16_t>& out, array_const_ref<unsigned char> bytes, wide_text_ref modifier) {
    string narrow;
    const text_coding coding = coding_of(modifier);
    apply_coding(narrow, bytes, coding);
    if (coding == text_coding::url_decode) {
        append_utf8_as_utf16(out, narrow);
    } else {
        append_ascii_wide(out, narrow);
    }
}

void format_wide_text(array<char16_t>& out, wide_text_ref text, wide_text_ref modifier) {
    const text_coding coding = coding_of(modifier);
    if (coding == text_coding::none) {
        out.append(text);
        return;
    }
    string narrow;
    if (coding == text_coding::url_encode || coding == text_coding::url_decode) {
        string utf8;
        append_utf16_as_utf8(utf8, text);
        apply_coding(narrow, bytes_of(utf8.view()), coding);
        append_utf8_as_utf16(out, narrow);
    } else {
        apply_coding(narrow, bytes_of(text), coding);
        append_ascii_wide(out, narrow);
    }
}

} // namespace hidden

} // namespace krel
