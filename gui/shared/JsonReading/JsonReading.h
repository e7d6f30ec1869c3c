// Member-by-member reading of json2 values for the GUI libraries' provisioned documents (function
// definitions, scopes, styles, translation requests, forms).
//
// A converter accepts exactly one JSON kind ("boolean" takes true/false only, "integer" an integer in
// the signed 32-bit range) and raises krel::json::parse_exception otherwise:
//   - wrong kind:   "Expected one of: [ACCEPTED], but was: KIND" (ACCEPTED joined by ", ", KIND the
//                   value's own kind name: null, bool, int, double, string, array, dict);
//   - missing key:  "Key not found: \"KEY\"";
//   - range:        "Value \"N\" out of range -2147483648..2147483647";
//   - enumeration:  "Invalid enum value. Expected one of: [TEXTS], but was: \"TEXT\"" (exact match).
// A present member whose conversion raises any krel::exception gets the note "loading key: \"KEY\"";
// an array element the note "loading index #I: KIND". Notes gather innermost first, so one error
// carries its whole path. Keys are compared byte for byte; unknown members are never looked at.
//
// Plain functions over the caller's values: any thread, no state.
#pragma once

#include <cstdint>
#include <utility>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_exception.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_string_enum.h"

namespace Rurezizer::JsonReading {

using krel::json2::dictionary;
using krel::json2::object;

[[noreturn]] void raiseParse(krel::string&& message, const krel::location& where);
[[noreturn]] void raiseJson(krel::string&& message, const krel::location& where);
[[noreturn]] void raiseWrongKind(krel::string_ref accepted, const object& value);
[[noreturn]] void raiseMissingKey(krel::string_ref key);

// Adds the key's note to the exception in flight and raises it again; for catch blocks.
void noteKey(krel::exception& e, krel::string_ref key) noexcept;
void noteIndex(krel::exception& e, std::int32_t index, const object& element) noexcept;

const object* find(const dictionary& members, krel::string_ref key) noexcept;

const dictionary& asDict(const object& value);
const krel::array<object>& asArray(const object& value);
krel::string asString(const object& value);
krel::stable_array<char> asSharedString(const object& value);
bool asBool(const object& value);
std::int32_t asInt32(const object& value);
// An object whose values are all strings (key note on the first that is not).
krel::array_map<krel::string, krel::string> asStringMap(const object& value);

// Runs the conversion and notes the key on any krel::exception it raises.
template <class F> auto underKey(krel::string_ref key, F&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (krel::exception& e) {
        noteKey(e, key);
        throw;
    }
}

// The member converted; its absence is the missing-key error.
template <class F> auto required(const dictionary& members, krel::string_ref key, F&& convert) {
    const object* value = find(members, key);
    if (value == nullptr)
        raiseMissingKey(key);
    return underKey(key, [&] { return convert(*value); });
}

// The member converted, or none when absent; a present null is converted like any value.
template <class F> auto optional(const dictionary& members, krel::string_ref key, F&& convert) {
    using R = decltype(convert(std::declval<const object&>()));
    const object* value = find(members, key);
    if (value == nullptr)
        return krel::optional<R>();
    return krel::optional<R>(underKey(key, [&] { return convert(*value); }));
}

// The key must be present; a null gives none.
template <class F> auto nullable(const dictionary& members, krel::string_ref key, F&& convert) {
    using R = decltype(convert(std::declval<const object&>()));
    const object* value = find(members, key);
    if (value == nullptr)
        raiseMissingKey(key);
    if (value->is_null())
        return krel::optional<R>();
    return krel::optional<R>(underKey(key, [&] { return convert(*value); }));
}

// Each element converted, in order, with the element's note on failure.
template <class F> auto arrayOf(const object& value, F&& convert) {
    using R = decltype(convert(std::declval<const object&>()));
    const krel::array<object>& elements = asArray(value);
    krel::array<R> out;
    out.reserve(elements.size());
    for (std::int32_t i = 0; i < elements.size(); ++i) {
        try {
            out.push_back(convert(elements[i]));
        } catch (krel::exception& e) {
            noteIndex(e, i, elements[i]);
            throw;
        }
    }
    return out;
}

[[noreturn]] void raiseBadEnum(const krel::array<krel::string_enum::entry>& table, krel::string_ref given);

// A string naming one of the enumeration's texts exactly.
template <class E> E asEnum(const object& value) {
    const krel::string_enum::entry* row = nullptr;
    const krel::string text = asString(value);
    for (const krel::string_enum::entry& entry : E::table())
        if (entry.text == text.view()) {
            row = &entry;
            break;
        }
    if (row == nullptr)
        raiseBadEnum(E::table(), text.view());
    return E(row->value);
}

// ASCII lower-case fold of both sides.
bool equalsIgnoringCase(krel::string_ref a, krel::string_ref b) noexcept;

} // namespace Rurezizer::JsonReading
