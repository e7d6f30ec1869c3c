// Row readers shared by the deleting, draft and stream-summary bodies of SqlStorage: column texts as
// numbers and sets, read as strictly as the loaders read them (NULL and malformed numbers give 0).
// Internal to the SQL store.
#pragma once

#include <cstdint>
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
    return text ? strictDouble(krel::array_const_ref<char>(text)) : 0;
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
