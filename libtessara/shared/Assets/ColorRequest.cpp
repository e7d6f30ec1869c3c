/*
 * Reads, writes, orders and prints a colour request, which holds a literal colour, a colour ID or
 * nothing. Reading sorts the JSON by shape and hands the text to readHex or readId, which raise
 * instead of returning a bad value. Writing mirrors this, so both kinds read back as the kind they
 * were. The comparisons build on compareBytes and on Color's own order, and give a total order in
 * which valueless and absent requests also have a place.
 */
#include "shared/Assets/ColorRequest.h"

#include "krel_formatter.h"
#include "shared/Placeholders/Request.h"

namespace Rurezizer::Assets {

namespace {

namespace json = Placeholders::detail;

using Id = krel::stable_array<char>;

[[noreturn]] void raise(krel::string&& message) {
    krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
}

[[noreturn]] void raise(const char* message) {
    raise(krel::string(krel::array_const_ref<char>(message)));
}

Color readHex(const Id& text) {
    if (Color color; Color::parseHex(text.view(), color))
        return color;
    krel::string message;
    krel::format(message, "Expected hex color, but was %{}", text.view());
    raise(std::move(message));
}

// Only emptiness is refused, so under "id" even a text such as "#f80" is kept as an ID.
Id readId(const Id& text) {
    if (text.empty())
        raise("Color ID must not be empty");
    return text;
}

} // namespace

std::strong_ordering compareBytes(krel::array_const_ref<char> a, krel::array_const_ref<char> b) noexcept {
    const std::int32_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::int32_t i = 0; i < common; ++i) {
        // Plain char may be signed; without the casts the byte 0xC3 could count as -61 and sort
        // before "a" instead of after it.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y)
            return x <=> y;
    }
    return a.size() <=> b.size();
}

ColorRequest ColorRequest::fromJson(const krel::json2::object& value) {
    if (value.is_string()) {
        const Id& text = value.get<Id>();
        // The emptiness test must come before the first byte is looked at. An empty string falls
        // through to readId, which raises its own message.
        if (!text.empty() && text.view()[0] == '#')
            return ColorRequest(readHex(text));
        return ColorRequest(readId(text));
    }
    if (!value.is_dict())
        raise("Invalid color request");
    const krel::json2::dictionary& members = value.get<krel::json2::dictionary>();
    // The count is tested before the key: {"hex": ..., "id": ...} is no request of either kind.
    if (members.size() != 1)
        raise("Invalid color request");
    // Exactly one member is known to exist here, so begin() can be dereferenced.
    const auto& entry = *members.begin();
    const krel::array_const_ref<char> key = entry.first.view();
    if (key == krel::array_const_ref<char>("hex"))
        return json::underKey(key, [&] { return ColorRequest(readHex(json::readString(entry.second))); });
    if (key == krel::array_const_ref<char>("id"))
        return json::underKey(key, [&] { return ColorRequest(readId(json::readString(entry.second))); });
    raise("Invalid color request");
}

void ColorRequest::toJson(krel::json2::object& target) const {
    if (const Color* color = get_if<Color>()) {
        krel::string text;
        format_value(text, *color, krel::array_const_ref<char>());
        // A bare string is enough for a colour, because its text begins with "#" and fromJson
        // takes that as hex: 255, 136, 0, 255 is written as "#f80".
        target = krel::json2::object(krel::stable_array<char>(text));
    } else if (const Id* id = get_if<Id>()) {
        krel::json2::dictionary out;
        out.set(Id("id"), krel::json2::object(*id));
        target = krel::json2::object(std::move(out));
    }
}

std::strong_ordering operator<=>(const ColorRequest& a, const ColorRequest& b) noexcept {
    // Once the indexes match, both sides hold the same alternative, so the unchecked get_if on `b`
    // below is not null.
    if (a.index() != b.index())
        return a.index() <=> b.index();
    if (const Color* x = a.get_if<Color>())
        return *x <=> *b.get_if<Color>();
    if (const Id* x = a.get_if<Id>())
        return compareBytes(x->view(), b.get_if<Id>()->view());
    return std::strong_ordering::equal;
}

std::strong_ordering compareOptional(const krel::optional<ColorRequest>& a,
                                     const krel::optional<ColorRequest>& b) noexcept {
    // Present gives less, the reverse of the usual order for optionals, in which an empty one
    // comes first.
    if (a.has_value() != b.has_value())
        return a.has_value() ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!a.has_value())
        return std::strong_ordering::equal;
    return *a.get_if() <=> *b.get_if();
}

void format_value(krel::string& out, const ColorRequest& request, krel::array_const_ref<char>) {
    // The colour is printed in its default form, as in "ColorRequest{.color = #f80}"; the modifier
    // is ignored, so it cannot alter the text.
    if (const Color* color = request.get_if<Color>())
        krel::format(out, "ColorRequest{.color = %{}}", *color);
    else if (const Id* id = request.get_if<Id>())
        krel::format(out, "ColorRequest{.colorId = %{}}", id->view());
    else
        out.append(krel::array_const_ref<char>("nullptr"));
}

} // namespace Rurezizer::Assets
