// Row readers shared by the bodies of SqlStorage: column texts as numbers and sets (NULL and
// malformed numbers give 0), and the owners of sub-record rows.
// Internal to the SQL store.
#pragma once

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_string.h"
#include "shared/EventHistory/Attribute.h"
#include "shared/Storage/BaseSqliteStorage.h"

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

// A reader of one sub-record table's rows into their owner, and the least number of columns its
// rows must have.
template <class Object> struct SubRecordReader {
    std::int32_t columns;
    void (*read)(Object& owner, const SqlRow& row);
};

// The rows of a sub-record table read into the entries of one page. Each row names its owner in its
// first column; rows come grouped by owner, so the entry found last is tried first. Owners says what
// the page is and how an entry is found from the owner column:
//   using List = ...;                                    (EventList, EventStreamList)
//   static Key key(const char* text);                    the owner column's text as a key
//   static Object* owned(const List::Entry&, const Key&); the entry's object when it has that key
template <class Owners> class SubRecordRows {
public:
    explicit SubRecordRows(typename Owners::List& list) noexcept : _list(list) {}

    // A row reader that hands every row with the reader's columns whose owner is on the page to the
    // reader; other rows are passed over.
    template <class Object> auto reader(SubRecordReader<Object> kind) {
        return [this, kind](const SqlRow& row) {
            if (row.columns() < kind.columns)
                return;
            if (Object* object = owner(row))
                kind.read(*object, row);
        };
    }

private:
    auto* owner(const SqlRow& row) {
        const auto key = Owners::key(row[0]);
        auto& entries = _list.entries;
        using Object = std::remove_pointer_t<decltype(Owners::owned(entries[0], key))>;
        if (_cursor >= 0 && _cursor < entries.size())
            if (Object* object = Owners::owned(entries[_cursor], key))
                return object;
        for (std::int32_t i = 0; i < entries.size(); ++i)
            if (Object* object = Owners::owned(entries[i], key)) {
                _cursor = i;
                return object;
            }
        return static_cast<Object*>(nullptr);
    }

    typename Owners::List& _list;
    std::int32_t _cursor = -1;
};

// Readers of a one-column result: the first column as a number, or each row's into a set (NULL as 0
// or as the empty text).
inline auto integerInto(std::int64_t& out) {
    return [&out](const SqlRow& row) {
        if (row.columns() >= 1)
            out = integerColumn(row[0]);
    };
}

inline auto idsInto(krel::array_set<std::uint32_t>& out) {
    return [&out](const SqlRow& row) {
        if (row.columns() >= 1)
            out.insert(idColumn(row[0]));
    };
}

inline auto textsInto(krel::array_set<krel::string>& out) {
    return [&out](const SqlRow& row) {
        if (row.columns() >= 1)
            out.insert(row[0] ? krel::string(krel::array_const_ref<char>(row[0])) : krel::string());
    };
}

} // namespace Rurezizer::EventHistory::sqlRows
