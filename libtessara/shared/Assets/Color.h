// A colour of four bytes (red, green, blue, alpha) and a rectangle of four unsigned numbers: the plain
// values that asset and colour requests are built from, with their texts and JSON forms.
//
// Color's text is "#" and hexadecimal digits: one digit a channel when every channel is a multiple of
// 17 (0x11), two otherwise; without a modifier lower-case red, green and blue, then alpha only when
// it is not 255. A modifier ("%{rgba}", "%{RGB}", ...) names the channels to write in order, an
// upper-case letter for upper-case digits; its other characters are skipped.
//
// Thread: values; any thread.
#pragma once

#include <compare>
#include <cstdint>

#include "krel_array.h"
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
    // d * 17 and a missing alpha for 255. Nothing for any other text.
    static krel::optional<Color> fromHex(krel::array_const_ref<char> text) noexcept;

    friend bool operator==(const Color&, const Color&) = default;
    // By red, then green, blue and alpha.
    friend std::strong_ordering operator<=>(const Color&, const Color&) = default;
};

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

    friend bool operator==(const Rect&, const Rect&) = default;
    friend std::strong_ordering operator<=>(const Rect&, const Rect&) = default;
};

// "Rect{x = X, y = Y, width = W, height = H}" in decimal.
void format_value(krel::string& out, const Rect& rect, krel::array_const_ref<char> modifier);

} // namespace Rurezizer::Assets
