// "sort": an array of numbers or of texts, through a typed array and back.

#include "detail/krel_actl_builtin_filters.h"

#include "krel_actl_readers.h"

#include <algorithm>

namespace krel::actl {

namespace {

using hidden::add_filters;
using hidden::builtin_filter;
using hidden::fail;
using hidden::string_value;

using object = json2::object;
using arguments_t = array<object>;

// Sorted ascending, then reversed when descending is asked: descending order is the mirror of the
// ascending one, not a second sort with the opposite comparison.
template <class T> object sorted(array<T>&& values, bool ascending) {
    // Sorts the caller's temporary in place, so the input array of the filter is not touched.
    sort_ascending(values);
    if (!ascending)
        std::reverse(values.begin(), values.end());
    object out;
    write_array(out, values);
    return out;
}

// Picks one element type for the whole array, since the typed sort compares values of a single
// type.
object sort(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    const optional<bool> ascending_argument = read_optional_bool_argument(arguments, 0);
    // A missing argument means ascending; false asks for descending.
    const bool ascending = !ascending_argument.has_value() || *ascending_argument;
    if (!input.is_array())
        fail("Expected JSON array for sorting");
    const array<object>& elements = input.get<object::array_tag>();
    // Answered here because an empty array sets none of the flags below and so names no element
    // type.
    if (elements.empty())
        return object(array<object>());

    bool ints = false;
    bool doubles = false;
    bool strings = false;
    // Notes which kinds occur and refuses the rest, so the branches below deal only with ints,
    // doubles and strings.
    for (const object& e : elements) {
        switch (e.kind()) {
        case object::int_tag:
            ints = true;
            break;
        case object::double_tag:
            doubles = true;
            break;
        case object::string_tag:
            strings = true;
            break;
        default:
            fail("Expected JSON array of numbers or strings for sorting");
        }
    }
    if (strings) {
        if (ints || doubles)
            fail("Cannot sort JSON array with mixed types");
        return sorted(read_array<string>(elements.view()), ascending);
    }
    // Strings are ruled out above, so without doubles every element is an int.
    if (!doubles)
        return sorted(read_array<std::int32_t>(elements.view()), ascending);
    // One double turns the whole array into doubles: [2, 1.5] is sorted as 2.0 and 1.5 and gives
    // 1.5, 2.0.
    if (ints) {
        array<double> values;
        values.reserve(elements.size());
        for (const object& e : elements)
            values.push_back(e.is_int() ? static_cast<double>(e.get<object::int_tag>())
                                        : e.get<object::double_tag>());
        return sorted(std::move(values), ascending);
    }
    // Only doubles are left here, so the array is read directly without converting each element.
    return sorted(read_array<double>(elements.view()), ascending);
}

} // namespace

void add_sort_filters(filter_table& table) {
    static constexpr builtin_filter filters[] = {{"sort", sort}};
    add_filters(table, filters);
}

} // namespace krel::actl
