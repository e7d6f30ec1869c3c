// Filters over one number and over arrays of numbers.
//
// Numbers are computed in double, except where every operand is an int: those results are computed
// exactly in 64 bits, so an int never passes through a double that cannot hold it, and a result that has
// no 64-bit form is the filter's failure instead of a wrapped or undefined value.

#include "detail/krel_actl_builtin_filters.h"

#include "krel_actl_readers.h"

#include <cmath>
#include <cstdint>

namespace krel::actl {

namespace {

using hidden::add_filters;
using hidden::builtin_filter;
using hidden::fail;
using hidden::string_value;

using object = json2::object;
using arguments_t = array<object>;

bool is_number(const object& value) noexcept {
    return value.is_int() || value.is_double();
}

double as_double(const object& value) noexcept {
    return value.is_int() ? static_cast<double>(value.get<object::int_tag>())
                          : value.get<object::double_tag>();
}

// The input of a one-number filter, as a double.
double number_input(const object& input) {
    if (!is_number(input))
        fail("Failed to parse number as JSON");
    return as_double(input);
}

object abs_filter(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    if (input.is_int()) {
        const std::int64_t n = input.get<object::int_tag>();
        if (n == INT64_MIN)
            fail("Absolute value out of 64-bit integer range");
        return n < 0 ? -n : n;
    }
    return std::fabs(number_input(input));
}

object ceil_filter(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    if (input.is_int())
        return input;
    return std::ceil(number_input(input));
}

object floor_filter(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    if (input.is_int())
        return input;
    return std::floor(number_input(input));
}

object round_filter(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    if (input.is_int())
        return input;
    // Half away from zero. Not floor(x + 0.5): that sum is itself rounded, which takes 0.49999999999999994
    // to 1 and odd values above 2^52 to the next even one.
    return std::round(number_input(input));
}

object sqrt_filter(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    const double x = number_input(input);
    if (x < 0)
        fail("Cannot compute square root of a negative value");
    return std::sqrt(x);
}

object pow_filter(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    std::int32_t exponent = 2;
    if (!arguments.empty())
        exponent = read_int(arguments[0]);
    return std::pow(number_input(input), static_cast<double>(exponent));
}

object log_filter(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 1);
    std::int32_t base = 2;
    if (!arguments.empty())
        base = read_int(arguments[0]);
    return std::log(number_input(input)) / std::log(static_cast<double>(base));
}

const array<object>& array_input(const object& input, const char* not_array) {
    if (!input.is_array())
        fail(not_array);
    return input.get<object::array_tag>();
}

object sum(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    const array<object>& elements = array_input(input, "Expected JSON array for summing");
    double total = 0.0;
    // At most 2^31 elements of at most 2^63 each: the exact sum of the ints always fits 128 bits.
    __int128 exact = 0;
    bool any_double = false;
    for (const object& e : elements) {
        if (!is_number(e))
            fail("Expected JSON array of numbers for summation");
        total += as_double(e);
        if (e.is_double())
            any_double = true;
        else
            exact += e.get<object::int_tag>();
    }
    if (any_double)
        return total;
    if (exact < INT64_MIN || exact > INT64_MAX)
        fail("Sum out of 64-bit integer range");
    return static_cast<std::int64_t>(exact);
}

object average(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    const array<object>& elements = array_input(input, "Expected JSON array for averages");
    if (elements.empty())
        fail("Cannot compute average of an empty array");
    double total = 0.0;
    for (const object& e : elements) {
        if (!is_number(e))
            fail("Expected JSON array of numbers for average");
        total += as_double(e);
    }
    return total / static_cast<double>(elements.size());
}

// The greatest (`greater` true) or least element. Ints alone are compared as ints, so the result is the
// element itself; any double makes every element a double.
object extreme(const object& input, bool greater, const char* not_array, const char* empty,
               const char* not_number) {
    const array<object>& elements = array_input(input, not_array);
    if (elements.empty())
        fail(empty);
    bool any_double = false;
    double running = 0.0;
    std::int64_t running_int = 0;
    for (std::int32_t i = 0; i < elements.size(); ++i) {
        const object& e = elements[i];
        if (!is_number(e))
            fail(not_number);
        const double x = as_double(e);
        if (e.is_double())
            any_double = true;
        if (i == 0 || (greater ? x > running : x < running))
            running = x;
        if (e.is_int()) {
            const std::int64_t n = e.get<object::int_tag>();
            if (i == 0 || (greater ? n > running_int : n < running_int))
                running_int = n;
        }
    }
    if (any_double)
        return running;
    return running_int;
}

object max_filter(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    return extreme(input, true, "Expected JSON array for maximum", "Cannot compute maximum of an empty array",
                   "Expected JSON array of numbers for maximum");
}

object min_filter(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    return extreme(input, false, "Expected JSON array for minimum",
                   "Cannot compute minimum of an empty array", "Expected JSON array of numbers for minimum");
}

} // namespace

void add_number_filters(filter_table& table) {
    static constexpr builtin_filter filters[] = {
        {"abs", abs_filter},   {"ceil", ceil_filter}, {"floor", floor_filter}, {"round", round_filter},
        {"sqrt", sqrt_filter}, {"pow", pow_filter},   {"log", log_filter},     {"sum", sum},
        {"average", average},  {"max", max_filter},   {"min", min_filter},
    };
    add_filters(table, filters);
}

} // namespace krel::actl
