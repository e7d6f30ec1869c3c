/*
 * Fills and queries the map from filter names to functions: registration assigns by name, so the
 * later of two calls under one name wins, and lookup gives null for a name that was not
 * registered.
 */
#include "krel_actl_filter_table.h"

#include <utility>

#include "krel_actl.h"
#include "krel_formatter.h"

namespace krel::actl {

void add_filter(filter_table& table, array_const_ref<char> name, filter_function filter) {
    // The subscript makes the entry if it is absent, and the assignment then overwrites what it
    // held.
    table[name] = std::move(filter);
}

filter_table& add_builtin_filters(filter_table& table) {
    add_type_filters(table);
    add_string_filters(table);
    add_encoding_filters(table);
    add_number_filters(table);
    add_collection_filters(table);
    add_sort_filters(table);
    return table;
}

const filter_function* find_filter(const filter_table& table, array_const_ref<char> name) noexcept {
    return table.find(name);
}

void expect_at_most_arguments(const array<json2::object>& arguments, std::int32_t maximum) {
    if (arguments.size() > maximum)
        throw filter_exception(
            string::format("Unexpected arguments. Expected %{}, found: %{}", maximum, arguments.size()));
}

} // namespace krel::actl
