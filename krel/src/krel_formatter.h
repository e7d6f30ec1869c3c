#pragma once

// The "%{}" formatter: every text the program builds from values goes through it.
//
// A format text holds literal text and placeholders "%{" modifier "}". Arguments are taken in
// order, one per placeholder; each is written by its type's hook, which receives the output, the
// value and the placeholder's modifier text. The formatter never fails on its input:
//   - "%%{" is no placeholder and is written as "%{";
//   - an unclosed "%{" is literal text;
//   - a placeholder without an argument is copied through as written;
//   - surplus arguments are appended at the end in their default form, with nothing between them;
//   - a modifier a hook does not know is ignored (texts) or gives the type's default (numbers).
// Only growth failures of the output (krel::general_exception "Requested capacity too large")
// are thrown.
//
// Modifiers of the built-in hooks:
//   integers  printf-style: flags "-+ #0", width, ".precision", a length letter (ignored) and a
//             conversion; "x"/"X" hexadecimal, anything else decimal. Default "%{d}".
//             bool prints 1 or 0; char is a one-character text.
//   double,   as integers, conversion "f"/"F" fixed notation, any other letter scientific (default
//   float     "e"); without a precision the shortest digits that read back as the value (2.5 is
//             "2.5e0", "%{f}" of 20 is "20.0"); with a precision, rounded at that place, zeros
//             past the shortest digits ("%{.20f}" of 0.1 ends in zeros) and the point kept
//             ("%{.0f}" of 2.5 is "3."); an upper-case letter writes "E", "NAN", "INF".
//   texts     "encode:base64", "encode:base64url", "encode:url", "decode:url", "encode:hex",
//             "encode:HEX"; any other modifier writes the text unchanged.
//   bytes     as texts, but every modifier other than those writes upper-case hexadecimal.
//   arrays    list options: prefix:'..' empty:'..' sep:'..' (default ", ") term:'..' suffix:'..'
//             and format:REST (the modifier of every element).
//   optional  its value with the modifier, or "optional{nullptr}" when it holds none.
//   pointers  "@0x" and 16 upper-case hexadecimal digits (format_pointer); modifier ignored.
//
// Joining the formatter: a type provides a hook of the shape
//     void format_value(krel::string& out, const T& value, krel::array_const_ref<char> modifier);
// in its own namespace (found by argument-dependent lookup), or a static member
//     static void T::format(krel::string& out, const T& value, krel::array_const_ref<char> modifier);
// The wide formatter (UTF-16 format text and output) uses a type's wide hook of the same shapes
// with krel::array<char16_t> and array_const_ref<char16_t> when it has one, and otherwise its
// narrow hook (modifier and result converted between UTF-8 and UTF-16).
//
// Thread safety: no state is kept between calls; any thread may format into a string it owns.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "krel_array.h"
#include "krel_location.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace krel {

using wide_text_ref = array_const_ref<char16_t>;

// The formatting hook of pointers: "@0x" and the address as 16 upper-case hexadecimal digits,
// zero-padded on the left (sixteen zeros for null). The modifier is ignored.
void format_pointer(string& out, const void* pointer, array_const_ref<char> modifier);

namespace hidden {

inline constexpr std::int32_t format_no_precision = INT32_MIN;

// The numeric reading of a modifier.
struct format_placeholder_spec {
    bool left_justify = false; // "-"
    bool plus = false;         // "+"
    bool space = false;        // " "
    bool alternate = false;    // "#"
    bool zero = false;         // "0"
    std::int32_t width = 0;
    std::int32_t precision = format_no_precision;
    char conversion = 'd';
};

// Reads flags, width, ".precision", a length letter (skipped) and at most one conversion letter over
// the defaults held in `settings`. Returns false, with them unchanged, for an invalid modifier: a "."
// without digits, a number beyond the signed 32-bit range, or more than one character left.
[[nodiscard]] bool parse_placeholder_spec(format_placeholder_spec& settings, array_const_ref<char> modifier) noexcept;
[[nodiscard]] bool parse_placeholder_spec(format_placeholder_spec& settings, wide_text_ref modifier) noexcept;

template <class Char> struct format_placeholder {
    array_const_ref<Char> literal;  // the text before the placeholder; the whole rest when none
    array_const_ref<Char> modifier; // the text between the braces (empty when none was found)
    bool found = false;
};

// Finds the next placeholder in the cursor and moves the cursor past it (to the end when there is
// none). Braces inside a modifier nest; "%%{" never opens a placeholder.
format_placeholder<char> format_next_placeholder(array_const_ref<char>& cursor) noexcept;
format_placeholder<char16_t> format_next_placeholder(wide_text_ref& cursor) noexcept;

// Appends literal text, writing each "%%{" as "%{".
void format_append_literal(string& out, array_const_ref<char> literal);
void format_append_literal(array<char16_t>& out, wide_text_ref literal);

// Appends the rest of a format text; placeholders left in it are copied through unchanged.
void format_finish(string& out, array_const_ref<char> cursor);
void format_finish(array<char16_t>& out, wide_text_ref cursor);

// The reading of a container's modifier: views into the modifier, escapes not yet resolved.
struct list_format_options {
    array_const_ref<char> prefix;
    array_const_ref<char> empty;
    array_const_ref<char> sep{", ", 2};
    array_const_ref<char> term;
    array_const_ref<char> format;
    array_const_ref<char> suffix;
};

list_format_options parse_list_format_options(array_const_ref<char> modifier) noexcept;

// Appends a list option's text with its escapes resolved: "\'" and "\\" give the character,
// a backslash before anything else stays, a trailing lone backslash is dropped.
void append_list_option(string& out, array_const_ref<char> option);
void append_list_option(array<char16_t>& out, array_const_ref<char> option);

// The numeric hooks; integers come as magnitude and sign.
void format_integer(string& out, std::uint64_t magnitude, bool negative, array_const_ref<char> modifier);
void format_integer(array<char16_t>& out, std::uint64_t magnitude, bool negative, wide_text_ref modifier);
void format_floating(string& out, double value, array_const_ref<char> modifier);
void format_floating(string& out, float value, array_const_ref<char> modifier);
void format_floating(array<char16_t>& out, double value, wide_text_ref modifier);
void format_floating(array<char16_t>& out, float value, wide_text_ref modifier);

// The text hooks behind the public format_value overloads.
void format_text(string& out, array_const_ref<char> text, array_const_ref<char> modifier);
void format_bytes(string& out, array_const_ref<unsigned char> bytes, array_const_ref<char> modifier);
void format_wide_text(string& out, wide_text_ref text, array_const_ref<char> modifier);
void format_text(array<char16_t>& out, array_const_ref<char> text, wide_text_ref modifier);
void format_bytes(array<char16_t>& out, array_const_ref<unsigned char> bytes, wide_text_ref modifier);
void format_wide_text(array<char16_t>& out, wide_text_ref text, wide_text_ref modifier);

// UTF conversions between the narrow and the wide formatter: invalid UTF-8 and unpaired
// surrogates become U+FFFD.
void append_utf8_as_utf16(array<char16_t>& out, array_const_ref<char> text);
void append_utf16_as_utf8(string& out, wide_text_ref text);

// How the formatter sees an argument type.
template <class T> inline constexpr bool is_format_char_v = std::is_same_v<T, char>;

template <class T> struct format_element_of { using type = void; };
template <class T, std::int32_t N> struct format_element_of<array<T, N>> { using type = T; };
template <class T> struct format_element_of<array_const_ref<T>> { using type = T; };
template <class T> struct format_element_of<array_ref<T>> { using type = T; };

template <class T> struct is_format_optional : std::false_type {};
template <class T> struct is_format_optional<optional<T>> : std::true_type {};

template <class T> using format_element_t = typename format_element_of<std::remove_cv_t<T>>::type;

template <class T> inline constexpr bool is_format_range_v = !std::is_void_v<format_element_t<T>>;

template <class T>
inline constexpr bool is_format_byte_v =
    std::is_same_v<std::remove_cv_t<T>, unsigned char> || std::is_same_v<std::remove_cv_t<T>, std::byte>;

template <class T, class Out, class Modifier>
concept has_static_format_hook = requires(Out& out, const T& value, Modifier modifier) {
    T::format(out, value, modifier);
};

template <class T, class Out, class Modifier>
concept has_format_value_hook = requires(Out& out, const T& value, Modifier modifier) {
    format_value(out, value, modifier);
};

template <class Char, class T>
void format_argument(array<Char>& out, const T& value, array_const_ref<Char> modifier);

// Every element through its own hook with the list's format option as its modifier.
template <class Char, class Element>
void format_list(array<Char>& out, const Element* elements, std::int32_t count,
                 array_const_ref<Char> modifier) {
    if constexpr (std::is_same_v<Char, char>) {
        const list_format_options options = parse_list_format_options(modifier);
        append_list_option(out, options.prefix);
        if (count == 0) {
            append_list_option(out, options.empty);
        }
        for (std::int32_t i = 0; i < count; ++i) {
            if (i > 0) {
                append_list_option(out, options.sep);
            }
            format_argument(out, elements[i], options.format);
        }
        if (count > 0) {
            append_list_option(out, options.term);
        }
        append_list_option(out, options.suffix);
    } else {
        string narrow_modifier;
        append_utf16_as_utf8(narrow_modifier, modifier);
        const list_format_options options = parse_list_format_options(narrow_modifier);
        array<char16_t> element_modifier;
        append_utf8_as_utf16(element_modifier, options.format);
        append_list_option(out, options.prefix);
        if (count == 0) {
            append_list_option(out, options.empty);
        }
        for (std::int32_t i = 0; i < count; ++i) {
            if (i > 0) {
                append_list_option(out, options.sep);
            }
            format_argument(out, elements[i], element_modifier.view());
        }
        if (count > 0) {
            append_list_option(out, options.term);
        }
        append_list_option(out, options.suffix);
    }
}

template <class Char, class T>
void format_argument(array<Char>& out, const T& value, array_const_ref<Char> modifier) {
    using Value = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<Value, bool>) {
        format_integer(out, value ? 1 : 0, false, modifier);
    } else if constexpr (std::is_same_v<Value, char>) {
        format_text(out, array_const_ref<char>(&value, 1), modifier);
    } else if constexpr (std::is_same_v<Value, char8_t> || std::is_same_v<Value, char16_t> ||
                         std::is_same_v<Value, char32_t> || std::is_same_v<Value, wchar_t>) {
        static_assert(!sizeof(T), "pass a single code unit as a text or as an integer");
    } else if constexpr (std::is_integral_v<Value>) {
        if constexpr (std::is_signed_v<Value>) {
            const auto wide = static_cast<std::int64_t>(value);
            format_integer(out,
                           wide < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(wide)
                                    : static_cast<std::uint64_t>(wide),
                           wide < 0, modifier);
        } else {
            format_integer(out, static_cast<std::uint64_t>(value), false, modifier);
        }
    } else if constexpr (std::is_same_v<Value, double> || std::is_same_v<Value, float>) {
        format_floating(out, value, modifier);
    } else if constexpr (std::is_floating_point_v<Value>) {
        static_assert(!sizeof(T), "long double has no hook; convert to double");
    } else if constexpr (std::is_array_v<Value> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<Value>>, char>) {
        format_text(out, array_const_ref<char>(static_cast<const char*>(value)), modifier);
    } else if constexpr (std::is_array_v<Value> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<Value>>, char16_t>) {
        format_wide_text(out, wide_text_ref(static_cast<const char16_t*>(value)), modifier);
    } else if constexpr (std::is_pointer_v<Value> &&
                         std::is_same_v<std::remove_cv_t<std::remove_pointer_t<Value>>, char>) {
        format_text(out, array_const_ref<char>(value), modifier);
    } else if constexpr (std::is_pointer_v<Value> &&
                         std::is_same_v<std::remove_cv_t<std::remove_pointer_t<Value>>, char16_t>) {
        format_wide_text(out, wide_text_ref(value), modifier);
    } else if constexpr (std::is_pointer_v<Value> || std::is_null_pointer_v<Value>) {
        const void* pointer = value;
        if constexpr (std::is_same_v<Char, char>) {
            format_pointer(out, pointer, modifier);
        } else {
            string narrow;
            format_pointer(narrow, pointer, {});
            append_utf8_as_utf16(out, narrow);
        }
    } else if constexpr (is_format_range_v<Value>) {
        using Element = std::remove_cv_t<format_element_t<Value>>;
        const auto view = array_const_ref<format_element_t<Value>>(value);
        if constexpr (std::is_same_v<Element, char>) {
            format_text(out, view, modifier);
        } else if constexpr (std::is_same_v<Element, char16_t>) {
            format_wide_text(out, view, modifier);
        } else if constexpr (is_format_byte_v<Element>) {
            format_bytes(out,
                         array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(view.data()),
                                                        view.size()),
                         modifier);
        } else {
            format_list(out, view.data(), view.size(), modifier);
        }
    } else if constexpr (std::is_same_v<Value, location>) {
        if constexpr (std::is_same_v<Char, char>) {
            format_location(out, value, modifier);
        } else {
            string narrow;
            format_location(narrow, value, {});
            append_utf8_as_utf16(out, narrow);
        }
    } else if constexpr (is_format_optional<Value>::value) {
        if (value.has_value()) {
            format_argument(out, *value, modifier);
        } else if constexpr (std::is_same_v<Char, char>) {
            out.append("optional{nullptr}");
        } else {
            out.append(u"optional{nullptr}");
        }
    } else if constexpr (has_static_format_hook<Value, array<Char>, array_const_ref<Char>>) {
        Value::format(out, value, modifier);
    } else if constexpr (has_format_value_hook<Value, array<Char>, array_const_ref<Char>>) {
        format_value(out, value, modifier);
    } else if constexpr (!std::is_same_v<Char, char> &&
                         (has_static_format_hook<Value, string, array_const_ref<char>> ||
                          has_format_value_hook<Value, string, array_const_ref<char>>)) {
        // No wide hook: the narrow one, with the modifier and the result converted.
        string narrow_modifier;
        append_utf16_as_utf8(narrow_modifier, modifier);
        string narrow;
        format_argument(narrow, value, narrow_modifier.view());
        append_utf8_as_utf16(out, narrow);
    } else if constexpr (std::is_convertible_v<const Value&, array_const_ref<char>>) {
        format_text(out, static_cast<array_const_ref<char>>(value), modifier);
    } else if constexpr (std::is_convertible_v<const Value&, wide_text_ref>) {
        format_wide_text(out, static_cast<wide_text_ref>(value), modifier);
    } else {
        static_assert(!sizeof(T),
                      "this type has no formatting hook (format_value or a static format member)");
    }
}

template <class Char, class T>
void format_step(array<Char>& out, array_const_ref<Char>& cursor, const T& value) {
    const format_placeholder<Char> placeholder = format_next_placeholder(cursor);
    format_append_literal(out, placeholder.literal);
    format_argument(out, value, placeholder.modifier);
}

} // namespace hidden

// Appends the formatted text to out: each argument, in order, through its hook at the next
// placeholder; then the rest of the format text. Throws only when the output cannot grow.
template <class... Args> void format(string& out, array_const_ref<char> format_text, const Args&... args) {
    array_const_ref<char> cursor = format_text;
    (hidden::format_step(out, cursor, args), ...);
    hidden::format_finish(out, cursor);
}

// The wide form: UTF-16 format text and output, the same rules unit for unit.
template <class... Args> void format(array<char16_t>& out, wide_text_ref format_text, const Args&... args) {
    wide_text_ref cursor = format_text;
    (hidden::format_step(out, cursor, args), ...);
    hidden::format_finish(out, cursor);
}

// Hooks of the library's own text types, for callers that format one value directly.
inline void format_value(string& out, array_const_ref<char> text, array_const_ref<char> modifier) {
    hidden::format_text(out, text, modifier);
}
inline void format_value(string& out, array_const_ref<unsigned char> bytes, array_const_ref<char> modifier) {
    hidden::format_bytes(out, bytes, modifier);
}
inline void format_value(string& out, wide_text_ref text, array_const_ref<char> modifier) {
    hidden::format_wide_text(out, text, modifier);
}

template <class T>
template <class... Args>
array<T, 0> array<T, 0>::format(array_const_ref<char> format_text, const Args&... args) {
    static_assert(std::is_same_v<T, char>, "only texts are formatted");
    array<T, 0> out;
    ::krel::format(out, format_text, args...);
    return out;
}

template <class T>
template <class... Args>
void array<T, 0>::append_formatted(array& out, array_const_ref<char> format_text, const Args&... args) {
    static_assert(std::is_same_v<T, char>, "only texts are formatted");
    ::krel::format(out, format_text, args...);
}

} // namespace krel
