// Rurezizer::Translations::TranslationRequest: a text the screens translate, either by translation key
// (with an optional plural count) or as raw text, as provisioned definitions and form pages carry it.
//
// Reading from one JSON value: a string is a raw request; an object is keyed by its "key" (required
// text, "count" optional integer) or, without "key", raw from its "raw" (text). Errors are
// krel::json::parse_exception: "TranslationRequest must contain either 'key' or 'raw'" and
// "Expected a dictionary or string for TranslationRequest", and the member errors of JsonReading.h.
//
// Text form ("%{}"): "KeyedTranslationRequest{ .key =  KEY }", "RawTranslationRequest{ .raw =  TEXT }"
// (two blanks after the sign), "nullptr" for an empty request. Plain values: any thread.
#pragma once

#include <cstdint>
#include <variant>

#include "krel_array.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace Rurezizer::Translations {

struct KeyedTranslationRequest {
    krel::string key;
    krel::optional<std::int32_t> count;
    krel::array<krel::string> arguments;
    friend bool operator==(const KeyedTranslationRequest&, const KeyedTranslationRequest&) = default;
};

struct RawTranslationRequest {
    krel::string raw;
    friend bool operator==(const RawTranslationRequest&, const RawTranslationRequest&) = default;
};

struct TranslationRequest {
    std::variant<std::monostate, KeyedTranslationRequest, RawTranslationRequest> request;

    static TranslationRequest fromJson(const krel::json2::object& value);
    static TranslationRequest keyed(krel::string key);
    static TranslationRequest raw(krel::string text);

    static void format(krel::string& out, const TranslationRequest& value,
                       krel::array_const_ref<char> modifier);
    krel::string toString() const;

    friend bool operator==(const TranslationRequest&, const TranslationRequest&) = default;
};

} // namespace Rurezizer::Translations
