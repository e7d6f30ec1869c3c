#pragma once

// Printf-style formatting of texts that come from outside the program (translations): the format is
// data, so it must never decide how an argument is read. Every conversion is parsed here and rebuilt
// for the argument's real type before the C library formats the one value; what does not fit is left
// in the text as written.
//
// Grammar of a conversion: "%" [position "$"] flags* [width] ["." [precision]] [length] letter, with
// flags from "+ #-0", length one of h, hh, l, ll, L, j, z, t (read and then ignored: the argument's own
// type decides), and letter one of d i o u x X e E f F g G a A c s p n. "%%" writes "%".
//
// The text of the conversion stays in the result, unformatted, when
//  - its argument is missing (position 0, beyond the list, more conversions than arguments);
//  - the argument's kind does not fit the letter (a text for "d", a number for "s");
//  - the width or precision is "*" (a value the text would take from nowhere) or above 4096;
//  - the letter is "n" (a write through a pointer is never made);
//  - a position does not fit a signed 32-bit number.
// An unknown letter drops the collected conversion and writes the letter alone; a conversion left open
// at the end of the text is dropped.
//
// Texts are handed to the C library with their length (never as NUL-terminated strings), so an
// embedded NUL is written and nothing past the text is read.
//
// Thread: a pure function; any thread.

#include "krel_array.h"
#include "krel_stable_array.h"
#include "krel_string.h"

#include <cstdint>
#include <string_view>

namespace krel {

class printf_argument {
public:
    enum class kind : std::uint8_t {
        text,               // "s"
        character,          // "c", and "d"/"i" for the signed character types
        unsigned_character, // "c", and "o"/"u"/"x"/"X"
        signed_integer,     // "d", "i"
        unsigned_integer,   // "o", "u", "x", "X"
        floating,           // "e" ... "A"
        pointer,            // "p"
    };

    printf_argument(const string& text) : _kind(kind::text), _text(text.view()) {}
    printf_argument(string&& text) : _kind(kind::text), _text(std::move(text)) {}
    printf_argument(const stable_array<char>& text) : _kind(kind::text), _text(text.view()) {}
    printf_argument(array_const_ref<char> text) : _kind(kind::text), _text(text) {}
    printf_argument(std::string_view text) : _kind(kind::text), _text(array_const_ref<char>(text)) {}
    // A null pointer is the empty text.
    printf_argument(const char* text) : _kind(kind::text), _text(array_const_ref<char>(text)) {}
    // UTF-16, written as UTF-8 (an unpaired surrogate as U+FFFD).
    explicit printf_argument(array_const_ref<char16_t> wide);

    printf_argument(char c) noexcept : _kind(kind::character), _signed(c) {}
    printf_argument(signed char c) noexcept : _kind(kind::character), _signed(c) {}
    printf_argument(unsigned char c) noexcept : _kind(kind::unsigned_character), _unsigned(c) {}
    printf_argument(short v) noexcept : _kind(kind::signed_integer), _signed(v) {}
    printf_argument(int v) noexcept : _kind(kind::signed_integer), _signed(v) {}
    printf_argument(long v) noexcept : _kind(kind::signed_integer), _signed(v) {}
    printf_argument(long long v) noexcept : _kind(kind::signed_integer), _signed(v) {}
    printf_argument(unsigned short v) noexcept : _kind(kind::unsigned_integer), _unsigned(v) {}
    printf_argument(unsigned int v) noexcept : _kind(kind::unsigned_integer), _unsigned(v) {}
    printf_argument(unsigned long v) noexcept : _kind(kind::unsigned_integer), _unsigned(v) {}
    printf_argument(unsigned long long v) noexcept : _kind(kind::unsigned_integer), _unsigned(v) {}
    printf_argument(float v) noexcept : _kind(kind::floating), _floating(v) {}
    printf_argument(double v) noexcept : _kind(kind::floating), _floating(v) {}
    printf_argument(const void* p) noexcept : _kind(kind::pointer), _pointer(p) {}
    printf_argument(bool) = delete; // say "true"/"false" or 1/0 explicitly

    kind type() const noexcept { return _kind; }
    array_const_ref<char> text() const noexcept { return _text.view(); }
    long long signed_value() const noexcept { return _signed; }
    unsigned long long unsigned_value() const noexcept { return _unsigned; }
    double floating_value() const noexcept { return _floating; }
    const void* pointer_value() const noexcept { return _pointer; }

private:
    kind _kind;
    string _text;
    long long _signed = 0;
    unsigned long long _unsigned = 0;
    double _floating = 0;
    const void* _pointer = nullptr;
};

// Widths and precisions above this are refused (the conversion text is kept).
inline constexpr std::int32_t printf_field_limit = 4096;

// The format with its conversions replaced (see above).
string format_printf(array_const_ref<char> format, const array<printf_argument>& arguments);

} // namespace krel
