#include "krel_printf.h"

#include "krel_formatter.h"
#include "krel_utf.h"

#include <cstdio>
#include <limits>

namespace krel {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_flag(char c) {
    return c == '+' || c == ' ' || c == '#' || c == '-' || c == '0';
}

bool is_letter(char c) {
    return std::string_view("diouxXeEfFgGaAcspn").find(c) != std::string_view::npos;
}

// One conversion as read: where it starts and ends in the format, and its parts.
struct conversion {
    std::int32_t begin = 0; // the "%"
    std::int32_t end = 0;   // one past the letter
    bool positioned = false;
    bool position_valid = true;
    std::int64_t position = 0;
    string flags;
    bool star = false;
    bool oversized = false;
    std::int32_t width = -1;
    std::int32_t precision = -1;
    char letter = 0;
};

// Reads digits at `i`; a value above the field limit (or beyond 64 bits) is marked oversized and
// capped, never wrapped.
std::int64_t read_number(array_const_ref<char> format, std::int32_t& i) {
    std::int64_t value = 0;
    while (i < format.size() && is_digit(format[i])) {
        if (value <= std::numeric_limits<std::int32_t>::max())
            value = value * 10 + (format[i] - '0');
        ++i;
    }
    return value;
}

bool fits(printf_argument::kind kind, char letter) {
    using k = printf_argument::kind;
    switch (letter) {
    case 'd':
    case 'i':
        return kind == k::character || kind == k::signed_integer;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        return kind == k::unsigned_character || kind == k::unsigned_integer;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        return kind == k::floating;
    case 'c':
        return kind == k::character || kind == k::unsigned_character;
    case 's':
        return kind == k::text;
    case 'p':
        return kind == k::pointer;
    default:
        return false;
    }
}

template <class... Value> bool append_formatted(string& out, const char* directive, Value... value) {
    const int length = std::snprintf(nullptr, 0, directive, value...);
    if (length < 0)
        return false;
    char small[512];
    string large;
    char* buffer = small;
    if (length >= static_cast<int>(sizeof small)) {
        large.resize(length + 1);
        buffer = large.data();
    }
    std::snprintf(buffer, static_cast<std::size_t>(length) + 1, directive, value...);
    out.append(array_const_ref<char>(buffer, length));
    return true;
}

void append_spaces(string& out, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i)
        out.push_back(' ');
}

// The value written by a printf directive made of the conversion's flags, width and precision and
// the length modifier of the type the argument is passed as.
bool format_one(string& out, const conversion& c, const printf_argument& argument) {
    char directive[64];
    std::int32_t n = 0;
    directive[n++] = '%';
    for (char flag : c.flags)
        if (n < 16)
            directive[n++] = flag;
    directive[n] = '\0';
    string head(array_const_ref<char>(directive, n));
    if (c.width >= 0)
        format(head, "%{}", c.width);
    using k = printf_argument::kind;
    switch (c.letter) {
    case 's': {
        // Written here rather than by the C library, which would stop at an embedded NUL: the
        // precision bounds the bytes taken, the width pads with spaces, on the right with "-".
        const array_const_ref<char> text = argument.text();
        const std::int32_t taken = c.precision >= 0 && c.precision < text.size() ? c.precision : text.size();
        const std::int32_t padding = c.width > taken ? c.width - taken : 0;
        const bool left =
            std::string_view(c.flags.data(), static_cast<std::size_t>(c.flags.size())).find('-') !=
            std::string_view::npos;
        if (!left)
            append_spaces(out, padding);
        out.append(text.sub(0, taken));
        if (left)
            append_spaces(out, padding);
        return true;
    }
    case 'c': {
        head.push_back('c');
        const int value = argument.type() == k::character ? static_cast<int>(argument.signed_value())
                                                          : static_cast<int>(argument.unsigned_value());
        return append_formatted(out, head.c_str(), value);
    }
    case 'p':
        head.push_back('p');
        return append_formatted(out, head.c_str(), argument.pointer_value());
    default:
        break;
    }
    if (c.precision >= 0)
        format(head, ".%{}", c.precision);
    if (argument.type() == k::floating) {
        head.push_back(c.letter);
        return append_formatted(out, head.c_str(), argument.floating_value());
    }
    head.append(array_const_ref<char>("ll"));
    head.push_back(c.letter);
    if (c.letter == 'd' || c.letter == 'i')
        return append_formatted(out, head.c_str(), argument.signed_value());
    return append_formatted(out, head.c_str(), argument.unsigned_value());
}

} // namespace

printf_argument::printf_argument(array_const_ref<char16_t> wide) : _kind(kind::text) {
    for (std::int32_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        utf::append_utf8(_text, c);
    }
}

string format_printf(array_const_ref<char> format, const array<printf_argument>& arguments) {
    string out;
    out.reserve(format.size() + 256);
    std::int32_t next_argument = 0;
    std::int32_t i = 0;
    while (i < format.size()) {
        const char ch = format[i];
        if (ch != '%') {
            out.push_back(ch);
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out.push_back('%');
            i += 2;
            continue;
        }
        conversion c;
        c.begin = i++;
        // A leading number is a position when "$" follows, else the width.
        if (i < format.size() && is_digit(format[i])) {
            const std::int32_t digits = i;
            const std::int64_t number = read_number(format, i);
            if (i < format.size() && format[i] == '$') {
                ++i;
                c.positioned = true;
                c.position = number;
                c.position_valid = i - digits - 1 <= 10 && number <= std::numeric_limits<std::int32_t>::max();
            } else {
                i = digits;
            }
        }
        while (i < format.size() && is_flag(format[i]))
            c.flags.push_back(format[i++]);
        if (i < format.size() && format[i] == '*') {
            c.star = true;
            ++i;
        } else if (i < format.size() && is_digit(format[i])) {
            const std::int64_t width = read_number(format, i);
            c.oversized |= width > printf_field_limit;
            c.width = static_cast<std::int32_t>(width > printf_field_limit ? printf_field_limit : width);
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (i < format.size() && format[i] == '*') {
                c.star = true;
                ++i;
            } else {
                const std::int64_t precision = read_number(format, i);
                c.oversized |= precision > printf_field_limit;
                c.precision = static_cast<std::int32_t>(precision > printf_field_limit ? printf_field_limit
                                                                                       : precision);
            }
        }
        if (i < format.size() && (format[i] == 'h' || format[i] == 'l')) {
            const char first = format[i++];
            if (i < format.size() && format[i] == first)
                ++i;
        } else if (i < format.size() &&
                   (format[i] == 'L' || format[i] == 'j' || format[i] == 'z' || format[i] == 't')) {
            ++i;
        }
        if (i >= format.size())
            break; // open at the end: dropped
        c.letter = format[i++];
        c.end = i;
        if (!is_letter(c.letter)) {
            out.push_back(c.letter);
            continue;
        }
        const array_const_ref<char> as_written = format.sub(c.begin, c.end - c.begin);
        std::int64_t index = -1;
        if (c.positioned) {
            if (c.position_valid && c.position >= 1)
                index = c.position - 1;
        } else {
            index = next_argument++;
        }
        const bool usable = index >= 0 && index < arguments.size() && !c.star && !c.oversized &&
                            c.letter != 'n' &&
                            fits(arguments[static_cast<std::int32_t>(index)].type(), c.letter);
        if (!usable || !format_one(out, c, arguments[static_cast<std::int32_t>(index)]))
            out.append(as_written);
    }
    return out;
}

} // namespace krel
