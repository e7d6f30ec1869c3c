#include "shared/Translations/TranslationRequest.h"

#include "krel_exception.h"
#include "krel_formatter.h"

#include <limits>

namespace Rurezizer::Translations {

namespace {

[[noreturn]] void fail(krel::array_const_ref<char> message) {
    krel::raise(krel::json::parse_exception(message), KREL_LOCATION);
}

[[noreturn]] void wrongKind(krel::array_const_ref<char> expected, const krel::json2::object& found) {
    krel::string kind;
    found.type_name(kind);
    krel::string message;
    krel::format(message, "Expected one of: [%{}], but was: %{}", expected, kind);
    fail(message.view());
}

const krel::json2::object* member(const krel::json2::dictionary& members, krel::array_const_ref<char> name) {
    return members.find(name);
}

krel::string readString(const krel::json2::object& value) {
    if (!value.is_string())
        wrongKind("string", value);
    return krel::string(value.get<krel::stable_array<char>>().view());
}

krel::array<TranslationArgument> readArguments(const krel::json2::dictionary& members) {
    krel::array<TranslationArgument> out;
    const krel::json2::object* args = member(members, "args");
    if (!args)
        return out;
    if (!args->is_array())
        wrongKind("array", *args);
    for (const auto& element : args->get<krel::array<krel::json2::object>>()) {
        if (element.is_string()) {
            out.push_back(TranslationArgument(krel::string(element.get<krel::stable_array<char>>().view())));
        } else if (element.is_int()) {
            out.push_back(TranslationArgument(
                static_cast<int>(static_cast<std::int32_t>(element.get<std::int64_t>()))));
        } else if (element.is_double()) {
            out.push_back(TranslationArgument(element.get<double>()));
        } else if (element.is_bool()) {
            out.push_back(TranslationArgument(element.get<bool>()));
        } else {
            krel::string message;
            krel::format(message, "Unsupported argument type in TranslationRequest: %{}",
                         krel::json2::object::type_name(element.kind()));
            fail(message.view());
        }
    }
    return out;
}

} // namespace

TranslationRequest readTranslationRequest(const krel::json2::object& value) {
    if (value.is_string()) {
        KeyedTranslationRequest keyed;
        keyed.key = krel::string(value.get<krel::stable_array<char>>().view());
        return TranslationRequest(std::move(keyed));
    }
    if (!value.is_dict())
        fail("Expected a dictionary or string for TranslationRequest");
    const auto& members = value.get<krel::json2::dictionary>();
    if (const krel::json2::object* key = member(members, "key")) {
        KeyedTranslationRequest keyed;
        keyed.key = readString(*key);
        if (const krel::json2::object* count = member(members, "count")) {
            if (!count->is_int())
                wrongKind("integer", *count);
            const std::int64_t number = count->get<std::int64_t>();
            if (number < std::numeric_limits<std::int32_t>::min() ||
                number > std::numeric_limits<std::int32_t>::max()) {
                krel::string message;
                krel::format(message, "Value \"%{}\" out of range %{}..%{}", number,
                             std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max());
                fail(message.view());
            }
            keyed.count = static_cast<int>(number);
        }
        keyed.args = readArguments(members);
        return TranslationRequest(std::move(keyed));
    }
    if (const krel::json2::object* raw = member(members, "raw")) {
        RawTranslationRequest request;
        request.raw = readString(*raw);
        request.args = readArguments(members);
        return TranslationRequest(std::move(request));
    }
    fail("TranslationRequest must contain either 'key' or 'raw'");
}

namespace {

// The part of a value of the other model that a request reads: the request itself, its members and the
// elements of its arguments; containers below that keep only their kind (an argument that is one is
// refused by its kind alone), so a deep value costs nothing and cannot exhaust the stack.
krel::json2::object requestView(const krel::json::object& value, int level) {
    switch (value.get_kind()) {
    case krel::json::string_kind: return krel::json2::object(value.string_if()->view());
    case krel::json::bool_kind: return krel::json2::object(value.to_bool());
    case krel::json::int_kind: return krel::json2::object(value.to_int());
    case krel::json::double_kind: return krel::json2::object(value.to_double());
    case krel::json::array_kind: {
        krel::array<krel::json2::object> items;
        if (level < 2)
            for (const krel::json::object& item : *value.array_if())
                items.push_back(requestView(item, level + 1));
        return krel::json2::object(std::move(items));
    }
    case krel::json::dict_kind: {
        krel::json2::dictionary members;
        if (level < 2)
            for (const auto& member : *value.dict_if())
                members.set(krel::stable_array<char>(member.first.view()), requestView(member.second, level + 1));
        return krel::json2::object(std::move(members));
    }
    default: return {};
    }
}

} // namespace

TranslationRequest readTranslationRequest(const krel::json::object& value) {
    return readTranslationRequest(requestView(value, 0));
}

void KeyedTranslationRequest::format(krel::string& out, const KeyedTranslationRequest& value,
                                     krel::array_const_ref<char>) {
    krel::format(out, "KeyedTranslationRequest{ .key =  %{} }", value.key);
}

void RawTranslationRequest::format(krel::string& out, const RawTranslationRequest& value, krel::array_const_ref<char>) {
    krel::format(out, "RawTranslationRequest{ .raw =  %{} }", value.raw);
}

void format_value(krel::string& out, const TranslationRequest& value, krel::array_const_ref<char> modifier) {
    if (const auto* keyed = value.get_if<KeyedTranslationRequest>())
        KeyedTranslationRequest::format(out, *keyed, modifier);
    else if (const auto* raw = value.get_if<RawTranslationRequest>())
        RawTranslationRequest::format(out, *raw, modifier);
    else
        out.append("nullptr");
}

KeyedTranslationRequest makeKeyedTranslationRequest(krel::array_const_ref<char> key) {
    KeyedTranslationRequest out;
    out.key = krel::string(key);
    return out;
}

krel::string requestText(const TranslationRequest& request) {
    if (const auto* keyed = request.get_if<KeyedTranslationRequest>())
        return krel::string(keyed->key.view());
    if (const auto* raw = request.get_if<RawTranslationRequest>())
        return krel::string(raw->raw.view());
    return {};
}

namespace {

bool wordByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
}

} // namespace

krel::stable_array<char> translationKeyFromIdentifier(const krel::stable_array<char>& identifier) {
    for (const char c : identifier)
        if (!wordByte(c))
            return translationKeyFromIdentifier(identifier.view());
    return identifier;
}

krel::stable_array<char> translationKeyFromIdentifier(krel::array_const_ref<char> identifier) {
    krel::string out;
    out.reserve(identifier.size() + identifier.size() / 2);
    char previous = '\0';
    for (const char c : identifier) {
        if (wordByte(c)) {
            out.push_back(c);
        } else if (c >= 'A' && c <= 'Z') {
            if (wordByte(previous))
                out.push_back('_');
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            out.push_back('_');
        }
        previous = c;
    }
    return krel::stable_array<char>(std::move(out));
}

} // namespace Rurezizer::Translations
