// The actl filter table: filter names to filter functions.
//
// A filter receives the value piped into it (null when called in the function form `name(...)`) and the
// values of its argument expressions in written order, and returns a new value; it never keeps or returns
// a reference into its input or arguments. A filter that cannot compute its result throws
// krel::actl::filter_exception (krel_actl.h) with a message of its own; the evaluator reports it as the
// run-time error "Evaluation failed for filter: 'NAME', because: 'REPORT'" at the call. Any other exception
// a filter throws (a krel::json::parse_exception from a typed reader, for one) leaves krel::actl::render.
//
// Writing a filter: check the argument count first (`expect_at_most_arguments`), then read the input and
// the arguments, then compute the result from copies. Arguments come from templates written outside the
// program: positions, counts and sizes read from them may be negative, past the end or huge, and must be
// clamped or refused (a filter_exception), never used to index or to size anything unchecked:
//
//     krel::json2::object my_filter(const krel::json2::object& input,
//                                   const krel::array<krel::json2::object>& arguments) {
//         krel::actl::expect_at_most_arguments(arguments, 1);
//         ...
//     }
//
// Registering: `krel::actl::add_filter(table, "my_filter", &my_filter)` (insert-or-replace; a lambda or a
// member function works as well). Registering after `add_builtin_filters` overrides a built-in of the
// same name; a table never holds two entries with one name.
//
// The table is an ordinary value owned by whoever renders; entries stay sorted by name, bytewise, the
// shorter name first on a common prefix. Names are case-sensitive. Not synchronised: fill it on one thread,
// then any number of renderings may read it.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_json2.h"
#include "krel_stable_array.h"

namespace krel::actl {

using filter_function =
    callback<json2::object(const json2::object& input, const array<json2::object>& arguments)>;

using filter_table = array_map<stable_array<char>, filter_function, default_compare_functor>;

// Inserts the filter under the name, replacing a filter registered under that name before.
void add_filter(filter_table& table, array_const_ref<char> name, filter_function filter);

// Registers the built-in filters (insert-or-replace); entries under other names stay. Returns the table.
filter_table& add_builtin_filters(filter_table& table);

// The filter registered under exactly this name, or null.
const filter_function* find_filter(const filter_table& table, array_const_ref<char> name) noexcept;

// Throws filter_exception "Unexpected arguments. Expected MAXIMUM, found: COUNT" when more than `maximum`
// arguments were given; fewer pass.
void expect_at_most_arguments(const array<json2::object>& arguments, std::int32_t maximum);

// One registration function per family of built-in filters, each in its krel_actl_filters_*.cpp file,
// all called by add_builtin_filters.
void add_type_filters(filter_table& table);       // type tests, JSON conversion, logic and conditionals
void add_string_filters(filter_table& table);     // byte-wise string filters
void add_encoding_filters(filter_table& table);   // URL and Base64 coding, digests
void add_number_filters(filter_table& table);     // numbers and aggregates
void add_collection_filters(filter_table& table); // arrays, dictionaries and lengths
void add_sort_filters(filter_table& table);       // sorting

} // namespace krel::actl
