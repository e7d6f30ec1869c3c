// What a caller asks the translations service to turn into display text, as written in JSON
// documents (forms, provisioning, push payloads): a key with an optional plural count and
// arguments, or a raw text shown as it is with arguments.
//
// JSON forms: a string is a key; an object with "key" (and optional "count", "args") is keyed, one
// with "raw" (and optional "args") is raw. Arguments are strings, integers, reals and booleans.
//
// Thread: plain values and pure functions.
#pragma once

#include "krel_array.h"
#include "krel_json.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_variant.h"

namespace Rurezizer::Translations {

using TranslationArgument = krel::variant<krel::string, int, double, bool>;

// The "%{}" text forms (logs, debug output) name the key or the raw text only: "KeyedTranslationRequest{
// .key =  hello }", "RawTranslationRequest{ .raw =  hello }"; a request holding nothing is "nullptr".
struct KeyedTranslationRequest {
    krel::string key;
    krel::optional<int> count;
    krel::array<TranslationArgument> args;

    static void format(krel::string& out, const KeyedTranslationRequest& value, krel::array_const_ref<char> modifier);
};

struct RawTranslationRequest {
    krel::string raw;
    krel::array<TranslationArgument> args;

    static void format(krel::string& out, const RawTranslationRequest& value, krel::array_const_ref<char> modifier);
};

using TranslationRequest = krel::variant<KeyedTranslationRequest, RawTranslationRequest>;

void format_value(krel::string& out, const TranslationRequest& value, krel::array_const_ref<char> modifier);

// Raises krel::json::parse_exception: "Expected a dictionary or string for TranslationRequest",
// "TranslationRequest must contain either 'key' or 'raw'", "Unsupported argument type in
// TranslationRequest: %{}" and the type and range errors of the members.
TranslationRequest readTranslationRequest(const krel::json2::object& value);
// The same over the other JSON model, with the same results and errors.
TranslationRequest readTranslationRequest(const krel::json::object& value);

KeyedTranslationRequest makeKeyedTranslationRequest(krel::array_const_ref<char> key);

// The key or the raw text; empty for a request holding nothing.
krel::string requestText(const TranslationRequest& request);

// The translation key of a program identifier: camelCase to snake_case ("callFailed" gives
// "call_failed"); any byte that is not a letter, digit, "$" or "_" becomes "_".
krel::stable_array<char> translationKeyFromIdentifier(krel::array_const_ref<char> identifier);
// The same for a shared text; a key that is already a translation key (the common case) comes back as
// another reference to the same text, with nothing made.
krel::stable_array<char> translationKeyFromIdentifier(const krel::stable_array<char>& identifier);

} // namespace Rurezizer::Translations
