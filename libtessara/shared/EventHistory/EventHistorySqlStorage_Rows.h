// Row readers shared by the bodies of SqlStorage: column texts as numbers and sets (NULL and
// malformed numbers give 0), and the owner of a sub-record row.
// Internal to the SQL store.
#pragma once

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_string.h"
#include "shared/EventHistory/Attribute.h"

namespace Rurezizer::EventHistory::sqlRows {

inline std::string_view view(krel::array_const_ref<char> text) {
    return {text.data(), static_cast<std::size_t>(text.size())};
}

inline bool holdsNul(krel::array_const_ref<char> text) {
    return view(text).find('\0') != std::string_view::npos;
}

inline std::int64_t integerColumn(const char* text) {
    return text ? strictInteger(krel::array_const_ref<char>(text), INT64_MIN, INT64_MAX) : 0;
}

inline std::uint32_t idColumn(const char* text) {
    return text
               ? static_cast<std::uint32_t>(strictInteger(krel::array_const_ref<char>(text), 0, 0xffffffffLL))
               : 0;
}

inline double realColumn(const char* text) {
    if (!text)
        return 0;
    // SQLite prints reals with "." whatever the process locale; read them the same way.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    return strtod_l(text, nullptr, cLocale);
}

// The index of the entry a sub-record row belongs to, or -1. Rows come grouped by owner, so the entry
// found last (`cursor`) is tried first.
template <class Entries, class Owns>
std::int32_t ownerIndex(const Entries& entries, std::int32_t& cursor, Owns owns) {
    if (cursor >= 0 && cursor < entries.size() && owns(entries[cursor]))
        return cursor;
    for (std::int32_t i = 0; i < entries.size(); ++i)
        if (owns(entries[i]))
            return cursor = i;
    return -1;
}

inline void integer(void* context, int columns, const char* const* values) {
    if (columns >= 1)
        *static_cast<std::int64_t*>(context) = integerColumn(values[0]);
}

inline void idSet(void* context, int columns, const char* const* values) {
    if (columns >= 1)
        static_cast<krel::array_set<std::uint32_t>*>(context)->insert(idColumn(values[0]));
}

inline void textSet(void* context, int columns, const char* const* values) {
    if (columns >= 1)
        static_cast<krel::array_set<krel::string>*>(context)->insert(
            values[0] ? krel::string(krel::array_const_ref<char>(values[0])) : krel::string());
}

} // namespace Rurezizer::EventHistory::sqlRows
