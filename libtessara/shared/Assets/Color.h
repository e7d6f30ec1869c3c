// A colour of four bytes (red, green, blue, alpha) and a rectangle of four unsigned numbers: the plain
// values that asset and colour requests are built from, with their texts and JSON forms.
//
// Color's text is "#" and hexadecimal digits: one digit a channel when every channel is a multiple of
// 17 (0x11), two otherwise; without a pattern lower-case red, green and blue, then alpha only when
// it is not 255. A pattern ("rgba", "RGB", "argb", ...; the formatter's modifier "%{ARGB}") names the
// channels to write in order, a channel as often as it appears, an upper-case letter for upper-case
// digits; its other characters are skipped.
//
// Thread: values; any thread.
#pragma once

#include <compare>
#include <cstdint>

#include "krel_array.h"
#include "krel_json.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace Rurezizer::Assets {

struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;

    // "#" and exactly 3, 4, 6 or 8 hexadecimal digits of either case; a one-digit channel d stands for
    // d * 17 and a missing alpha for 255. A channel is read by the core library's bounded hexadecimal
    // reader, so "+f" reads as "f" and "-0" as 0. False for any other text, `out` then untouched.
    static bool parseHex(krel::array_const_ref<char> text, Color& out) noexcept;
    // Appends the colour's text (above) with the pattern; an empty pattern is the default form.
    static void toHexString(krel::string& out, const Color& color, krel::array_const_ref<char> pattern);

    friend bool operator==(const Color&, const Color&) = default;
    // By red, then green, blue and alpha.
    friend std::strong_ordering operator<=>(const Color&, const Color&) = default;
};

// Color::toHexString with the modifier as the pattern.
void format_value(krel::string& out, const Color& color, krel::array_const_ref<char> modifier);

struct Rect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // A dictionary with the required integers "x", "y", "width" and "height", each in 0..4294967295;
    // other keys are ignored. Raises krel::json::parse_exception ("Key not found: \"KEY\"", the type
    // error, "Value \"V\" out of range 0..4294967295"), an error under a key noted with "loading key".
    static Rect fromJson(const krel::json2::object& value);
    // The four keys as JSON integers.
    krel::json2::dictionary toJson() const;
    // Sets (adds or replaces) the four keys in the members.
    void toJson(krel::json2::dictionary& members) const;

    friend bool operator==(const Rect&, const Rect&) = default;
    friend std::strong_ordering operator<=>(const Rect&, const Rect&) = default;
};

// "Rect{x = X, y = Y, width = W, height = H}" in decimal.
void format_value(krel::string& out, const Rect& rect, krel::array_const_ref<char> modifier);

// The member `key` of a dictionary (either JSON model) as an unsigned 32-bit number. Raises
// krel::json::parse_exception: "Expected one of: [dict], but was: KIND" for a value that is no
// dictionary, "Key not found: \"KEY\"", "Expected one of: [integer], but was: KIND" for a member of
// another kind and "Value \"V\" out of range 0..4294967295"; the last two with the note
// "loading key: \"KEY\"".
std::uint32_t readUInt32Member(const krel::json2::object& dict, krel::array_const_ref<char> key);
std::uint32_t readUInt32Member(const krel::json::object& dict, krel::array_const_ref<char> key);

// An unsigned 32-bit number as an int value of either model.
krel::json2::object unsignedToJson2(std::uint32_t value);
krel::json::object unsignedToJson(std::uint32_t value);

} // namespace Rurezizer::Assets
