#pragma once

// Typed values out of json2 values, for the template filters and for SDK code that wants a plain int,
// text or typed array from a JSON value.
//
// A reader checks the value's kind and converts only a value of the kind it accepts: no string is read as
// a number, no double as an int, and a null argument is not an absent one. A value of another kind raises
// `krel::json::parse_exception` "Expected one of: [NAME], but was: KIND" (NAME the accepted kind as the
// serializer calls it: "string", "integer", "boolean" or "double"; KIND the json2 kind name of the value);
// an int outside the 32-bit range raises `krel::json::parse_exception` "Value \"N\" out of range
// -2147483648..2147483647". These errors carry fixed locations in the serializer's header (line 1596 for
// the kind message, 748 for the range message), so their report texts read the same in every build.
//
// Typed arrays: `read_array` / `json::load_array` convert json2 elements into an array of 32-bit ints,
// doubles or texts (a failing element adds the note "loading index #I: KIND" to the reader's exception);
// `write_array` / `json::dump_array` append such an array to a json2 array; `sort_ascending` heap-sorts one
// in place (not stable).
//
// Plain functions over the caller's values: any thread, no shared state. Nothing here changes its input.

#include "krel_array.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::actl {

// The bytes of a string value.
string read_string(const json2::object& value);
// The same bytes without a copy: a view into the value, valid while the value lives unchanged.
array_const_ref<char> read_string_ref(const json2::object& value);
// A 32-bit int from an int value in -2147483648..2147483647.
std::int32_t read_int(const json2::object& value);
// A double value's number; an int is refused like any other kind.
double read_double(const json2::object& value);

// Nothing when there is no argument `index`; else the value of that argument, which must be a bool.
[[nodiscard]] optional<bool> read_optional_bool_argument(const array<json2::object>& arguments, std::int32_t index);

// The text of argument `index`. No such argument: `krel::actl::filter_exception` "Expected at least 'I'
// arguments, found: 'N'" with index + 1 and the number of arguments; not a string: as read_string.
string read_string_argument(const array<json2::object>& arguments, std::int32_t index);
// As read_string_argument, as a view into the argument.
array_const_ref<char> read_string_argument_ref(const array<json2::object>& arguments, std::int32_t index);

// The values converted one by one (T is std::int32_t, double or krel::string).
template <class T> array<T> read_array(array_const_ref<json2::object> values);

// Appends the elements to the target as int, double or string values. A null target first becomes an empty
// array; a target of another kind than array raises `krel::json::format_exception` "Expected array, but
// was: KIND" and is left unchanged.
void write_array(json2::object& target, const array<std::int32_t>& values);
void write_array(json2::object& target, const array<double>& values);
void write_array(json2::object& target, const array<string>& values);

// Ascending order in place: ints as signed numbers, doubles by "<" (where a NaN ends up is not fixed),
// texts byte-wise with the shorter first on a common prefix. Not stable.
void sort_ascending(array<std::int32_t>& values) noexcept;
void sort_ascending(array<double>& values) noexcept;
void sort_ascending(array<string>& values) noexcept;

} // namespace krel::actl

namespace krel::json {

// Appends to the target the value of each element, read as by read_int, read_double or read_string. When
// element I fails, the reader's exception gets the note "loading index #I: KIND" (KIND the element's kind
// name) and goes on; the elements appended before it stay in the target.
void load_array(array<std::int32_t>& target, array_const_ref<json2::object> elements);
void load_array(array<double>& target, array_const_ref<json2::object> elements);
void load_array(array<string>& target, array_const_ref<json2::object> elements);

// Appends one json2 value per element: an int, a double or a string. A failure while writing element I
// (only exhausted memory) gets the note "dumping index #I: VALUE" and goes on.
void dump_array(array<json2::object>& target, const array<std::int32_t>& values);
void dump_array(array<json2::object>& target, const array<double>& values);
void dump_array(array<json2::object>& target, const array<string>& values);

} // namespace krel::json
