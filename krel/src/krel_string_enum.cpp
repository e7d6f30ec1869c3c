/*
 * Holds the untyped half of string enums: ordering, value copying, table look-ups and the raising
 * of errors. The class template builds each table through append_rows, then passes it to the two
 * finders, which scan it linearly from the front. Row order therefore decides which of several
 * matching rows wins.
 */
#include "krel_string_enum.h"

#include "krel_formatter.h"

namespace krel::string_enum {

int string_enum_common::compare(const string_enum_common& a, const string_enum_common& b) {
    if (&a == &b)
        return 0;
    const int by_name = krel::compare(a.enum_name(), b.enum_name());
    if (by_name != 0)
        return by_name;
    const std::int32_t va = a.value();
    const std::int32_t vb = b.value();
    // Compared rather than subtracted, because the difference of two distant values could overflow
    // 32 bits.
    if (va != vb)
        return va < vb ? -1 : 1;
    if (!a.has_custom_string() || !b.has_custom_string())
        return 0;
    return krel::compare(a.to_string(), b.to_string());
}

void assign(string_enum_common& target, const string_enum_common& source) noexcept {
    // Copies the stored word directly, so an override of value() in the source is not consulted.
    target._value = source._value;
}

namespace hidden {

void append_rows(array<entry>& table, const row* rows, std::int32_t count) {
    table.reserve(table.size() + count);
    for (std::int32_t i = 0; i < count; ++i)
        table.push_back(entry{rows[i].value, array_const_ref<char>(rows[i].text)});
}

// The result points into the table's own storage, so it holds only while the table is not grown.
const entry* find_entry(const array<entry>& table, std::int32_t value) noexcept {
    for (const entry& e : table)
        if (e.value == value)
            return &e;
    return nullptr;
}

// Writes value only on a match; from_string passes an uninitialised variable and reads it only
// after true.
bool find_value(const array<entry>& table, array_const_ref<char> text, bool case_sensitive,
                std::int32_t& value) noexcept {
    // All exact matches are tried before any folded one: with rows "Foo" and "FOO", the text of the
    // second must read back as the second, or a value written by name would come back as another.
    for (const entry& e : table) {
        if (e.text == text) {
            value = e.value;
            return true;
        }
    }
    if (case_sensitive)
        return false;
    // With rows "Foo" and "FOO", the text "foo" matches neither exactly and yields the first row's
    // value here.
    for (const entry& e : table) {
        if (equals_nocase(e.text, text)) {
            value = e.value;
            return true;
        }
    }
    return false;
}

void throw_value_not_found(const location& declaration) {
    raise(invalid_string_enum_value_exception(value_not_found_message), declaration);
}

void throw_unknown_text(array_const_ref<char> enum_name, array_const_ref<char> text,
                        const location& declaration) {
    string message = string::format("Could not create %{} from string '%{}'", enum_name, text);
    raise(invalid_string_enum_value_exception(std::move(message)), declaration);
}

} // namespace hidden

} // namespace krel::string_enum
