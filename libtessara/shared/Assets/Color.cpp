/*
 * Converts colours between four bytes and "#" hex text, and rectangles between four unsigned
 * numbers and JSON. Parsing and printing share one rule, that a single digit d stands for d * 17:
 * parseHex multiplies by 17 where appendHex divides by it, so the default text reads back as the
 * same colour. Integers from either JSON model pass a kind check and then inRange, which guards
 * the narrowing to 32 bits. Bad colour text is reported by a false return, bad JSON by an
 * exception.
 */
#include "shared/Assets/Color.h"

#include "krel_formatter.h"
#include "krel_integer_text.h"
#include "shared/Placeholders/Request.h"

namespace Rurezizer::Assets {

namespace {

namespace json = Placeholders::detail;

bool readGroup(krel::array_const_ref<char> digits, std::uint8_t& channel) noexcept {
    std::uint64_t value = 0;
    krel::array_const_ref<char> rest;
    // The rest must be empty so that the whole group counts: the "g" left over from "1g" refuses
    // it. The channel is written only on success.
    if (!krel::parse_hex_unsigned(value, 0, 255, digits, &rest) || !rest.empty())
        return false;
    channel = static_cast<std::uint8_t>(value);
    return true;
}

void appendHex(krel::string& out, std::uint8_t value, bool shortForm, bool upper) {
    const char* const digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    if (shortForm) {
        // Exact only for multiples of 17, which toHexString has checked for all four channels: 204
        // / 17 = 12 gives "c", short for "cc".
        out.push_back(digits[value / 17]);
        return;
    }
    out.push_back(digits[value >> 4]);
    out.push_back(digits[value & 15]);
}

[[noreturn]] void raiseOutOfRange(std::int64_t number) {
    krel::string message;
    krel::format(message, "Value \"%{}\" out of range %{}..%{}", number, 0, 4294967295LL);
    krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
}

[[noreturn]] void raiseWrongKind(const char* expected, krel::array_const_ref<char> found) {
    krel::string message;
    krel::format(message, "Expected one of: [%{}], but was: %{}", krel::array_const_ref<char>(expected), found);
    krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
}

std::uint32_t inRange(std::int64_t number) {
    // Tested in 64 bits before the cast, which would otherwise turn 4294967296 into 0 and -1 into
    // 4294967295.
    if (number < 0 || number > 4294967295LL)
        raiseOutOfRange(number);
    return static_cast<std::uint32_t>(number);
}

} // namespace

bool Color::parseHex(krel::array_const_ref<char> text, Color& out) noexcept {
    if (text.empty() || text[0] != '#')
        return false;
    const std::int32_t n = text.size() - 1;
    if (n != 3 && n != 4 && n != 6 && n != 8)
        return false;
    const std::int32_t width = n <= 4 ? 1 : 2;
    // Alpha starts at 255 because 3 or 6 digits fill only the first three channels. Collecting in
    // a local array keeps `out` untouched when a later group fails.
    std::uint8_t channels[4] = {0, 0, 0, 255};
    for (std::int32_t i = 0; i * width < n; ++i) {
        if (!readGroup(text.sub(1 + i * width, width), channels[i]))
            return false;
        // Doubles the digit: "#f80" gives 15 * 17 = 255, 8 * 17 = 136 and 0, with alpha left at
        // 255.
        if (width == 1)
            channels[i] = static_cast<std::uint8_t>(channels[i] * 17);
    }
    out = Color{channels[0], channels[1], channels[2], channels[3]};
    return true;
}

void format_value(krel::string& out, const Color& color, krel::array_const_ref<char> modifier) {
    Color::toHexString(out, color, modifier);
}

void Color::toHexString(krel::string& out, const Color& color, krel::array_const_ref<char> modifier) {
    // Decided over all four channels, even one that is not printed: 255, 136, 0 with alpha 128 is
    // "#ff880080", and the pattern "rgb" makes it "#ff8800" rather than "#f80", since 128 is no
    // multiple of 17.
    const bool shortForm = color.r % 17 == 0 && color.g % 17 == 0 && color.b % 17 == 0 && color.a % 17 == 0;
    out.push_back('#');
    if (modifier.empty()) {
        appendHex(out, color.r, shortForm, false);
        appendHex(out, color.g, shortForm, false);
        appendHex(out, color.b, shortForm, false);
        if (color.a != 255)
            appendHex(out, color.a, shortForm, false);
        return;
    }
    for (const char c : modifier) {
        // The case is noted before the letter is folded for the switch, so one pattern can mix
        // both: "Rg" writes red with upper-case and green with lower-case digits.
        const bool upper = c >= 'A' && c <= 'Z';
        switch (upper ? static_cast<char>(c - 'A' + 'a') : c) {
        case 'r': appendHex(out, color.r, shortForm, upper); break;
        case 'g': appendHex(out, color.g, shortForm, upper); break;
        case 'b': appendHex(out, color.b, shortForm, upper); break;
        case 'a': appendHex(out, color.a, shortForm, upper); break;
        default: break;
        }
    }
}

// With several bad members, the first in this order is the one reported.
Rect Rect::fromJson(const krel::json2::object& value) {
    Rect rect;
    rect.x = readUInt32Member(value, "x");
    rect.y = readUInt32Member(value, "y");
    rect.width = readUInt32Member(value, "width");
    rect.height = readUInt32Member(value, "height");
    return rect;
}

krel::json2::dictionary Rect::toJson() const {
    krel::json2::dictionary out;
    toJson(out);
    return out;
}

void Rect::toJson(krel::json2::dictionary& members) const {
    members.set(krel::stable_array<char>("x"), unsignedToJson2(x));
    members.set(krel::stable_array<char>("y"), unsignedToJson2(y));
    members.set(krel::stable_array<char>("width"), unsignedToJson2(width));
    members.set(krel::stable_array<char>("height"), unsignedToJson2(height));
}

std::uint32_t readUInt32Member(const krel::json2::object& dict, krel::array_const_ref<char> key) {
    const krel::json2::dictionary& members = json::readDict(dict);
    const krel::json2::object* value = members.find(krel::stable_array<char>(key));
    // Raised outside underKey, so this error carries no "loading key" note; its message names the
    // key already.
    if (!value)
        krel::raise(krel::json::parse_exception(krel::string::format("Key not found: \"%{}\"", key)), KREL_LOCATION);
    return json::underKey(key, [&]() -> std::uint32_t {
        if (!value->is_int())
            json::raiseWrongKind("integer", *value);
        return inRange(value->get<std::int64_t>());
    });
}

// Makes the same checks in the same order as the overload above, so both models fail with the same
// texts.
std::uint32_t readUInt32Member(const krel::json::object& dict, krel::array_const_ref<char> key) {
    const krel::json::dict* members = dict.dict_if();
    if (!members)
        raiseWrongKind("dict", krel::json::kind_name(dict.get_kind()));
    const krel::json::object* value = members->find(key);
    if (!value)
        krel::raise(krel::json::parse_exception(krel::string::format("Key not found: \"%{}\"", key)), KREL_LOCATION);
    return json::underKey(key, [&]() -> std::uint32_t {
        if (value->get_kind() != krel::json::int_kind)
            raiseWrongKind("integer", krel::json::kind_name(value->get_kind()));
        return inRange(value->to_int());
    });
}

krel::json2::object unsignedToJson2(std::uint32_t value) {
    // Widening to signed 64 bits keeps values above 2147483647 positive, so readUInt32Member takes
    // back whatever is written here.
    return krel::json2::object(static_cast<std::int64_t>(value));
}

krel::json::object unsignedToJson(std::uint32_t value) {
    krel::json::object out;
    out.set_int(static_cast<std::int64_t>(value));
    return out;
}

void format_value(krel::string& out, const Rect& rect, krel::array_const_ref<char>) {
    krel::format(out, "Rect{x = %{}, y = %{}, width = %{}, height = %{}}", rect.x, rect.y, rect.width, rect.height);
}

} // namespace Rurezizer::Assets
