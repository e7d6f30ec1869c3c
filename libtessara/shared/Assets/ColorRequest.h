// Rurezizer::Assets::ColorRequest: how configuration names a colour, either a literal colour or the
// ID of a colour of the active theme (resolved by whoever draws it).
//
// JSON forms read: a string "#..." (a hex colour, Color::parseHex), any other non-empty string (an ID,
// taken unchanged), {"hex": "#..."} and {"id": "..."} (exactly one key). Written: a colour as its
// default hex text, an ID always as {"id": ...} so that an ID beginning with "#" reads back as an ID;
// a valueless request writes nothing.
//
// Errors: reading raises krel::json::parse_exception "Expected hex color, but was TEXT", "Color ID
// must not be empty", "Invalid color request" or the type error "Expected one of: [string], but was:
// KIND" (noted with "loading key" for the value under "hex" or "id"); nothing partly read is returned.
//
// Printed ("%{}"): "ColorRequest{.color = #...}", "ColorRequest{.colorId = ID}" or "nullptr".
// Consumers hash that text into cache keys: it must stay as it is.
//
// Thread: a value; any thread.
#pragma once

#include <compare>

#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_variant.h"
#include "shared/Assets/Color.h"

namespace Rurezizer::Assets {

class ColorRequest : public krel::variant<Color, krel::stable_array<char>> {
public:
    using Base = krel::variant<Color, krel::stable_array<char>>;
    using Base::Base;
    using Base::operator=;

    ColorRequest() noexcept = default;

    static ColorRequest fromJson(const krel::json2::object& value);
    // Replaces the target by the request's JSON form (a valueless request leaves it alone).
    void toJson(krel::json2::object& target) const;

    bool isColor() const noexcept { return holds<Color>(); }
    bool isColorId() const noexcept { return holds<krel::stable_array<char>>(); }

    // By alternative (colour before ID), then colours by R, G, B, A and IDs by their bytes, the
    // shorter first on a common prefix; two valueless requests are equal.
    friend std::strong_ordering operator<=>(const ColorRequest& a, const ColorRequest& b) noexcept;
    friend bool operator==(const ColorRequest& a, const ColorRequest& b) noexcept { return (a <=> b) == 0; }
};

// An absent request equals only an absent one and sorts after every present one.
std::strong_ordering compareOptional(const krel::optional<ColorRequest>& a, const krel::optional<ColorRequest>& b) noexcept;

void format_value(krel::string& out, const ColorRequest& request, krel::array_const_ref<char> modifier);

// Bytes compared as unsigned, the shorter first on a common prefix.
std::strong_ordering compareBytes(krel::array_const_ref<char> a, krel::array_const_ref<char> b) noexcept;

} // namespace Rurezizer::Assets
