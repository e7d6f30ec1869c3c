#pragma once

// Per-code-point coders of UTF-8, UTF-16 and UTF-32, the decode cursor every text conversion of the
// library runs on, and a few code-point class tests.
//
// Code points are 32-bit values (char32_t). The coders accept any value; what each one refuses is
// stated on it. Nothing here raises, locks or allocates except the operations that append to an
// array handed in by the caller, which can raise the capacity error of that array.

#include "krel_array.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::utf {

inline constexpr char32_t replacement_character = 0xFFFD;

// One code point encoded as UTF-8: `count` (0 to 4) bytes of `bytes` are used. Count 0: not encodable.
struct utf8_sequence {
    std::uint8_t count = 0;
    std::uint8_t bytes[4] = {};
};

// One code point encoded as UTF-16: `count` (0 to 2) units of `units` are used. Count 0: not encodable.
struct utf16_sequence {
    std::uint16_t count = 0;
    std::uint16_t units[2] = {};
};

// Encodes every value below 0x200000, surrogates and values from 0x110000 up included (the limit is
// the four-byte form, not the Unicode range); count 0 for anything larger.
constexpr utf8_sequence encode_utf8(char32_t cp) noexcept {
    utf8_sequence s;
    if (cp < 0x80) {
        s.count = 1;
        s.bytes[0] = static_cast<std::uint8_t>(cp);
    } else if (cp < 0x800) {
        s.count = 2;
        s.bytes[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
        s.bytes[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s.count = 3;
        s.bytes[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
        s.bytes[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        s.bytes[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x200000) {
        s.count = 4;
        s.bytes[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
        s.bytes[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
        s.bytes[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        s.bytes[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Appends what encode_utf8 gives for the code point and returns true; appends nothing and returns false
// when it has no form (from 0x200000 up). Callers that need the Unicode range check it first. Raises the
// capacity error of the string.
inline bool append_utf8(string& out, char32_t cp) {
    const utf8_sequence s = encode_utf8(cp);
    out.append(array_const_ref<char>(reinterpret_cast<const char*>(s.bytes), s.count));
    return s.count != 0;
}

// Native UTF-16 units for every value below 0x110000; a surrogate code point is written as the one
// unit it is. Count 0 from 0x110000 up.
constexpr utf16_sequence encode_utf16(char32_t cp) noexcept {
    utf16_sequence s;
    if (cp < 0x10000) {
        s.count = 1;
        s.units[0] = static_cast<std::uint16_t>(cp);
    } else if (cp < 0x110000) {
        s.count = 2;
        s.units[0] = static_cast<std::uint16_t>(0xD800 | (((cp - 0x10000) >> 10) & 0x3FF));
        s.units[1] = static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF));
    }
    return s;
}

// As encode_utf16, with the two bytes of each unit exchanged: on this little-endian platform the
// units then lie in memory in big-endian order.
constexpr utf16_sequence encode_utf16be(char32_t cp) noexcept {
    utf16_sequence s = encode_utf16(cp);
    for (auto& u : s.units)
        u = static_cast<std::uint16_t>((u >> 8) | (u << 8));
    return s;
}

// Units needed for the code point in UTF-16: 1, 2, or 0 from 0x110000 up.
constexpr std::int32_t utf16_length(char32_t cp) noexcept {
    return cp < 0x10000 ? 1 : cp < 0x110000 ? 2 : 0;
}

namespace hidden {

inline bool is_continuation(unsigned char b) noexcept {
    return (b & 0xC0) == 0x80;
}

// The shared body of decode_utf8 and utf8_sequence_length. `p` holds at least `n` (> 0) bytes.
template <bool Produce>
inline std::int32_t decode_utf8_raw(char32_t& out, const unsigned char* p, std::int32_t n) noexcept {
    if (n <= 0)
        return 0;
    const unsigned char b = p[0];
    if (b < 0x80) {
        if constexpr (Produce)
            out = b;
        return 1;
    }
    if ((b & 0xE0) == 0xC0) {
        if (n < 2 || !is_continuation(p[1]))
            return 0;
        const char32_t cp = (char32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
        if (cp < 0x80)
            return 0;
        if constexpr (Produce)
            out = cp;
        return 2;
    }
    if ((b & 0xF0) == 0xE0) {
        if (n < 3 || !is_continuation(p[1]) || !is_continuation(p[2]))
            return 0;
        const char32_t cp = (char32_t(b & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        if (cp < 0x800)
            return 0;
        if constexpr (Produce)
            out = cp;
        return 3;
    }
    if ((b & 0xF8) == 0xF0) {
        if (n < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3]))
            return 0;
        const char32_t cp = (char32_t(b & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                            (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        if (cp < 0x10000)
            return 0;
        if constexpr (Produce)
            out = cp;
        return 4;
    }
    return 0;
}

// UTF-16 from a pair of unit readers; `Unit` reads unit i of the input. `n` counts units.
template <class Unit>
inline std::int32_t decode_utf16_units(char32_t& out, Unit unit, std::int32_t n) noexcept {
    if (n < 1)
        return 0;
    const char32_t u1 = unit(0);
    if ((u1 & 0xFC00) != 0xD800) {
        out = u1;
        return 1;
    }
    if (n < 2)
        return 0;
    const char32_t u2 = unit(1);
    if ((u2 & 0xFC00) != 0xDC00)
        return 0;
    out = (((u1 & 0x3FF) << 10) | (u2 & 0x3FF)) + 0x10000;
    return 2;
}

inline std::int32_t decode_utf16le_raw(char32_t& out, const unsigned char* p, std::int32_t n) noexcept {
    auto unit = [p](int i) { return char32_t(p[2 * i]) | (char32_t(p[2 * i + 1]) << 8); };
    return 2 * decode_utf16_units(out, unit, n / 2);
}

inline std::int32_t decode_utf16be_raw(char32_t& out, const unsigned char* p, std::int32_t n) noexcept {
    auto unit = [p](int i) { return (char32_t(p[2 * i]) << 8) | char32_t(p[2 * i + 1]); };
    return 2 * decode_utf16_units(out, unit, n / 2);
}

inline std::int32_t decode_utf32le_raw(char32_t& out, const unsigned char* p, std::int32_t n) noexcept {
    if (n < 4)
        return 0;
    out = char32_t(p[0]) | (char32_t(p[1]) << 8) | (char32_t(p[2]) << 16) | (char32_t(p[3]) << 24);
    return 4;
}

inline std::int32_t decode_utf32be_raw(char32_t& out, const unsigned char* p, std::int32_t n) noexcept {
    if (n < 4)
        return 0;
    out = (char32_t(p[0]) << 24) | (char32_t(p[1]) << 16) | (char32_t(p[2]) << 8) | char32_t(p[3]);
    return 4;
}

inline const unsigned char* bytes_of(array_const_ref<char> in) noexcept {
    return reinterpret_cast<const unsigned char*>(in.data());
}

} // namespace hidden

// Decoders: the code point at the start of `in` is stored in `cp` and the amount consumed returned
// (bytes, or units for decode_utf16). 0 means the input there is invalid or cut off; `cp` is then
// left untouched.
//
// UTF-8 refuses overlong forms but accepts surrogates (ED A0 80 to ED BF BF) and the lead bytes F5 to
// F7, which give values up to 0x1FFFFF, so that every value encode_utf8 writes reads back.
inline std::int32_t decode_utf8(char32_t& cp, array_const_ref<char> in) noexcept {
    return hidden::decode_utf8_raw<true>(cp, hidden::bytes_of(in), in.size());
}

// The length decode_utf8 would consume, by exactly the same tests, without producing the code point.
inline std::int32_t utf8_sequence_length(array_const_ref<char> in) noexcept {
    char32_t unused = 0;
    return hidden::decode_utf8_raw<false>(unused, hidden::bytes_of(in), in.size());
}

// UTF-16: a high surrogate needs a low one after it (else 0); any other unit, a lone low surrogate
// included, is returned as itself.
inline std::int32_t decode_utf16(char32_t& cp, array_const_ref<char16_t> in) noexcept {
    const char16_t* p = in.data();
    return hidden::decode_utf16_units(
        cp, [p](int i) { return char32_t(p[i]); }, in.size());
}

inline std::int32_t decode_utf16le(char32_t& cp, array_const_ref<char> in) noexcept {
    return hidden::decode_utf16le_raw(cp, hidden::bytes_of(in), in.size());
}

inline std::int32_t decode_utf16be(char32_t& cp, array_const_ref<char> in) noexcept {
    return hidden::decode_utf16be_raw(cp, hidden::bytes_of(in), in.size());
}

// UTF-32: four bytes, returned without any range check.
inline std::int32_t decode_utf32le(char32_t& cp, array_const_ref<char> in) noexcept {
    return hidden::decode_utf32le_raw(cp, hidden::bytes_of(in), in.size());
}

inline std::int32_t decode_utf32be(char32_t& cp, array_const_ref<char> in) noexcept {
    return hidden::decode_utf32be_raw(cp, hidden::bytes_of(in), in.size());
}

// Source forms of the decode cursor: the decoder over raw bytes (at least one byte: n > 0) and the
// size of one unit.
struct utf8_form {
    static constexpr std::int32_t unit_size = 1;
    [[gnu::always_inline]] static std::int32_t decode(char32_t& cp, const unsigned char* p,
                                                      std::int32_t n) noexcept {
        // ASCII, the common case, without leaving the caller's loop.
        if (p[0] < 0x80) {
            cp = p[0];
            return 1;
        }
        return hidden::decode_utf8_raw<true>(cp, p, n);
    }
};
struct utf16le_form {
    static constexpr std::int32_t unit_size = 2;
    static std::int32_t decode(char32_t& cp, const unsigned char* p, std::int32_t n) noexcept {
        return hidden::decode_utf16le_raw(cp, p, n);
    }
};
struct utf16be_form {
    static constexpr std::int32_t unit_size = 2;
    static std::int32_t decode(char32_t& cp, const unsigned char* p, std::int32_t n) noexcept {
        return hidden::decode_utf16be_raw(cp, p, n);
    }
};
struct utf32le_form {
    static constexpr std::int32_t unit_size = 4;
    static std::int32_t decode(char32_t& cp, const unsigned char* p, std::int32_t n) noexcept {
        return hidden::decode_utf32le_raw(cp, p, n);
    }
};
struct utf32be_form {
    static constexpr std::int32_t unit_size = 4;
    static std::int32_t decode(char32_t& cp, const unsigned char* p, std::int32_t n) noexcept {
        return hidden::decode_utf32be_raw(cp, p, n);
    }
};

// The decode cursor: the code point at the current position and the input not yet consumed.
// `length` is what the last decode consumed, 0 when the input at the position is invalid; the code
// point is then the replacement. A cursor never reads outside `rest` and always moves forward by at
// least one unit (at most what is left), so a loop over it ends after at most rest.size() steps.
struct decoder {
    char32_t replacement = replacement_character;
    char32_t code_point = replacement_character;
    std::int32_t length = 0;
    array_const_ref<char> rest;

    // A cursor over `input` that has decoded its first character (when there is one).
    template <class Form>
    static decoder over(array_const_ref<char> input, char32_t replacement = replacement_character) noexcept {
        decoder d;
        d.replacement = replacement;
        d.code_point = replacement;
        d.length = 0;
        d.rest = input;
        d.decode<Form>();
        return d;
    }

    bool at_end() const noexcept { return rest.size() <= 0; }
    bool invalid() const noexcept { return length == 0; }

    // Decodes at the current position (code point preset to the replacement).
    template <class Form> [[gnu::always_inline]] void decode() noexcept {
        code_point = replacement;
        length = rest.size() > 0 ? Form::decode(code_point, hidden::bytes_of(rest), rest.size()) : 0;
    }

    // Steps over the current character (at least one unit, at most what is left) and decodes the next.
    template <class Form> [[gnu::always_inline]] void advance() noexcept {
        std::int32_t step = length < Form::unit_size ? Form::unit_size : length;
        if (step > rest.size())
            step = rest.size();
        rest = array_const_ref<char>(rest.data() + step, rest.size() - step);
        decode<Form>();
    }
};

// A byte sink over a wide string: each pair of bytes given to put(), low byte first, becomes one unit
// appended to the string. Start `count` at twice the string's length to append after its text.
template <class Unit> struct basic_utf16_pair_writer {
    array<Unit>& text;
    std::uint32_t count = 0;
    unsigned char slot[2] = {};

    explicit basic_utf16_pair_writer(array<Unit>& t) noexcept
        : text(t), count(static_cast<std::uint32_t>(t.size()) * 2) {}

    void put(unsigned char byte) {
        if ((count & 1) == 0) {
            slot[0] = slot[1] = 0;
            text.push_back(Unit(0));
        }
        slot[count & 1] = byte;
        text[text.size() - 1] = static_cast<Unit>((slot[1] << 8) | slot[0]);
        ++count;
    }
};

using utf16_pair_writer = basic_utf16_pair_writer<char16_t>;

// Appends the four bytes of `value` in memory order.
void append_utf32_bytes(string& out, std::uint32_t value);

// Appends one byte.
void push_byte(array<unsigned char>& out, unsigned char byte);

// Sets every unit of the range to `value` (used to clear scratch sequences).
void fill_units(array_ref<std::uint16_t> units, std::uint16_t value) noexcept;

// Appends the code points of the wide text. Unpaired surrogates, values from 0x110000 up (none can
// come from 16-bit units) and failed decodes become U+FFFD, each counted once. Returns the count.
std::int32_t utf16_to_utf32(array<char32_t>& out, array_const_ref<char16_t> text);

// Appends the UTF-16 form of the code points while each fits into what is left of `budget` units;
// stops at the first that does not (later ones are not tried). Values from 0x110000 up are dropped.
void utf32_to_utf16(array<char16_t>& out, array_const_ref<char32_t> code_points, std::int32_t budget);

// Cleans UTF-8 text in place: drops every byte that cannot start a valid sequence and the direction
// marks and embeddings U+200E, U+200F, U+202A to U+202E (the isolates U+2066 to U+2069 stay).
// The text never grows. Returns `text`.
string& sanitize_utf8(string& text);

} // namespace krel::utf

namespace krel::unicode {

// One row of a class table: [first, end).
struct code_point_range {
    char32_t first;
    char32_t end;
};

bool is_ascii_digit(const char32_t& cp) noexcept;
// CJK radicals and the unified ideographs U+4E00 to U+9FAE.
bool is_cjk_ideograph(const char32_t& cp) noexcept;
// White space as Unicode's White_Space property had it, with U+180E and without U+200B.
bool is_white_space(const char32_t& cp) noexcept;

} // namespace krel::unicode
