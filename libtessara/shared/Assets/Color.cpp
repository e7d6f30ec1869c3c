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
    if (!krel::parse_hex_unsigned(value, 0, 255, digits, &rest) || !rest.empty())
        return false;
    channel = static_cast<std::uint8_t>(value);
    return true;
}

void appendHex(krel::string& out, std::uint8_t value, bool shortForm, bool upper) {
    const char* const digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    if (shortForm) {
        out.push_back(digits[value / 17]);
        return;
    }
    out.push_back(digits[value >> 4]);
    out.push_back(digits[value & 15]);
}

std::uint32_t readUnsigned(const krel::json2::dictionary& members, const char* key) {
    const krel::json2::object& value = json::requiredMember(members, key);
    return json::underKey(krel::array_const_ref<char>(key), [&]() -> std::uint32_t {
        if (!value.is_int())
            json::raiseWrongKind("integer", value);
        const std::int64_t number = value.get<std::int64_t>();
        if (number < 0 || number > 4294967295LL) {
            krel::string message;
            krel::format(message, "Value \"%{}\" out of range %{}..%{}", number, 0, 4294967295LL);
            krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
        }
        return static_cast<std::uint32_t>(number);
    });
}

} // namespace

krel::optional<Color> Color::fromHex(krel::array_const_ref<char> text) noexcept {
    if (text.empty() || text[0] != '#')
        return {};
    const std::int32_t n = text.size() - 1;
    if (n != 3 && n != 4 && n != 6 && n != 8)
        return {};
    const std::int32_t width = n <= 4 ? 1 : 2;
    std::uint8_t channels[4] = {0, 0, 0, 255};
    for (std::int32_t i = 0; i * width < n; ++i) {
        if (!readGroup(text.sub(1 + i * width, width), channels[i]))
            return {};
        if (width == 1)
            channels[i] = static_cast<std::uint8_t>(channels[i] * 17);
    }
    return Color{channels[0], channels[1], channels[2], channels[3]};
}

void format_value(krel::string& out, const Color& color, krel::array_const_ref<char> modifier) {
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

Rect Rect::fromJson(const krel::json2::object& value) {
    const krel::json2::dictionary& members = json::readDict(value);
    Rect rect;
    rect.x = readUnsigned(members, "x");
    rect.y = readUnsigned(members, "y");
    rect.width = readUnsigned(members, "width");
    rect.height = readUnsigned(members, "height");
    return rect;
}

krel::json2::dictionary Rect::toJson() const {
    krel::json2::dictionary out;
    out.set(krel::stable_array<char>("x"), krel::json2::object(x));
    out.set(krel::stable_array<char>("y"), krel::json2::object(y));
    out.set(krel::stable_array<char>("width"), krel::json2::object(width));
    out.set(krel::stable_array<char>("height"), krel::json2::object(height));
    return out;
}

void format_value(krel::string& out, const Rect& rect, krel::array_const_ref<char>) {
    krel::format(out, "Rect{x = %{}, y = %{}, width = %{}, height = %{}}", rect.x, rect.y, rect.width, rect.height);
}

} // namespace Rurezizer::Assets
