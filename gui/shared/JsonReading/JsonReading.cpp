#include "gui/shared/JsonReading/JsonReading.h"

#include <climits>

#include "krel_formatter.h"

namespace Rurezizer::JsonReading {

void raiseParse(krel::string&& message, const krel::location& where) {
    krel::raise(krel::json::parse_exception(std::move(message)), where);
}

void raiseJson(krel::string&& message, const krel::location& where) {
    krel::raise(krel::json::json_exception(std::move(message)), where);
}

void raiseWrongKind(krel::string_ref accepted, const object& value) {
    krel::string message;
    krel::format(message, "Expected one of: [%{}], but was: %{}", accepted,
                 krel::json2::object::type_name(value.kind()));
    raiseParse(std::move(message), KREL_LOCATION);
}

void raiseMissingKey(krel::string_ref key) {
    krel::string message;
    krel::format(message, "Key not found: \"%{}\"", key);
    raiseParse(std::move(message), KREL_LOCATION);
}

void noteKey(krel::exception& e, krel::string_ref key) noexcept {
    try {
        krel::string note;
        krel::format(note, "loading key: \"%{}\"", key);
        e.add_context(KREL_LOCATION, note);
    } catch (...) {
        // A note that cannot be written is lost; the error itself still travels.
    }
}

void noteIndex(krel::exception& e, std::int32_t index, const object& element) noexcept {
    try {
        krel::string note;
        krel::format(note, "loading index #%{}: %{}", index, krel::json2::object::type_name(element.kind()));
        e.add_context(KREL_LOCATION, note);
    } catch (...) {
    }
}

const object* find(const dictionary& members, krel::string_ref key) noexcept {
    return members.find(key);
}

const dictionary& asDict(const object& value) {
    if (!value.is_dict())
        raiseWrongKind("dict", value);
    return value.get<dictionary>();
}

const krel::array<object>& asArray(const object& value) {
    if (!value.is_array())
        raiseWrongKind("array", value);
    return value.get<krel::array<object>>();
}

krel::string asString(const object& value) {
    if (!value.is_string())
        raiseWrongKind("string", value);
    return krel::string(value.get<krel::stable_array<char>>().view());
}

krel::stable_array<char> asSharedString(const object& value) {
    if (!value.is_string())
        raiseWrongKind("string", value);
    return value.get<krel::stable_array<char>>();
}

bool asBool(const object& value) {
    if (!value.is_bool())
        raiseWrongKind("boolean", value);
    return value.get<bool>();
}

std::int32_t asInt32(const object& value) {
    if (!value.is_int())
        raiseWrongKind("integer", value);
    const std::int64_t number = value.get<std::int64_t>();
    if (number < INT32_MIN || number > INT32_MAX) {
        krel::string message;
        krel::format(message, "Value \"%{}\" out of range %{}..%{}", number, std::int64_t(INT32_MIN),
                     std::int64_t(INT32_MAX));
        raiseParse(std::move(message), KREL_LOCATION);
    }
    return static_cast<std::int32_t>(number);
}

krel::array_map<krel::string, krel::string> asStringMap(const object& value) {
    krel::array_map<krel::string, krel::string> out;
    for (const auto& member : asDict(value)) {
        krel::string text = underKey(member.first.view(), [&] { return asString(member.second); });
        out.set(krel::string(member.first.view()), std::move(text));
    }
    return out;
}

void raiseBadEnum(const krel::array<krel::string_enum::entry>& table, krel::string_ref given) {
    krel::string message("Invalid enum value. Expected one of: [");
    for (std::int32_t i = 0; i < table.size(); ++i) {
        if (i > 0)
            message.append(krel::string_ref(", "));
        message.append(table[i].text);
    }
    message.append(krel::string_ref("], but was: \""));
    message.append(given);
    message.append(krel::string_ref("\""));
    raiseParse(std::move(message), KREL_LOCATION);
}

bool equalsIgnoringCase(krel::string_ref a, krel::string_ref b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace Rurezizer::JsonReading
