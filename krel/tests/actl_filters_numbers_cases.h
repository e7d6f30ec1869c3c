/*
 * Lists templates and inputs with the exact output or error expected from the number and aggregate
 * filters. The templates and inputs are built by call and root, and all joins the three tables
 * into one list. The printed form carries much of the meaning: an exponent marks a double, so "3"
 * and "3.0e0" are different results and a row fails if a filter changes the number's kind. Many
 * inputs sit at the edges of 64-bit integers or of double precision, where a simpler calculation
 * would give another answer.
 */
#pragma once

// Number and aggregate filters, as template tables. Doubles print in the writer's shortest
// The tables are shared by the tests and by the fuzz target's seed corpus.

#include "actl_filters_test_cases.h"

#include <string>
#include <vector>

namespace actl_test::numbers {

// Whatever follows the value is taken as it stands, so a suffix can chain filters or end in a
// comparison, as in "!.log() < -1000000.0", which prints true or false.
inline std::string call(const std::string& suffix) {
    return "{{ print $!.v" + suffix + " }}";
}

inline std::string root(const std::string& json_value) {
    return "{\"v\": " + json_value + "}";
}

// The one message expected from abs, round, sqrt and pow when the input is not a number, be it a
// text, null or an array.
inline const char* const not_a_number = "Failed to parse number as JSON";

// Ints stay ints and doubles stay doubles: ceil gives 7 for 7 but 2.0e0 for 1.2. The negative rows
// tell the directions apart, since -1.5 goes up to -1 and down to -2. The largest int must come
// through abs digit for digit, which a detour through double would not allow. A text that looks
// like a number, such as "-3", is refused and not converted.
inline std::vector<filter_case> rounding_and_magnitude() {
    return {
        out(call("!.abs()"), root("-3"), "3"),
        out(call("!.abs()"), root("-0.0"), "0.0e0"),
        out(call("!.abs()"), root("-2.5"), "2.5e0"),
        out(call("!.abs()"), root("9223372036854775807"), "9223372036854775807"),
        // The magnitude of the smallest int has no 64-bit form.
        filter_error(call("!.abs()"), root("-9223372036854775808"), "abs",
                     "Absolute value out of 64-bit integer range", 14),
        out(call("!.ceil()"), root("7"), "7"),
        out(call("!.ceil()"), root("1.2"), "2.0e0"),
        out(call("!.ceil()"), root("-1.5"), "-1.0e0"),
        out(call("!.floor()"), root("-1.5"), "-2.0e0"),
        out(call("!.floor()"), root("-7"), "-7"),
        // Half away from zero, and the double kind kept.
        out(call("!.round()"), root("-2.5"), "-3.0e0"),
        out(call("!.round()"), root("2.5"), "3.0e0"),
        out(call("!.round()"), root("5"), "5"),
        // floor(x + 0.5) would give 1 and 4503599627370498 here: the sum itself rounds.
        out(call("!.round()"), root("0.49999999999999994"), "0.0e0"),
        out(call("!.round()"), root("4503599627370497.0"), "4.503599627370497e15"),
        out(call("!.round()!.is_double()"), root("2.0"), "true"),
        filter_error(call("!.abs()"), root(R"("-3")"), "abs", not_a_number, 14),
        filter_error(call("!.round()"), root("null"), "round", not_a_number, 14),
        filter_error(call("!.floor(1)"), root("1"), "floor", "Unexpected arguments. Expected 0, found: 1",
                     14),
    };
}

// Results are doubles even for int inputs, so the root of 4 prints as 2.0e0. Without an argument
// pow squares (3 gives 9) and log uses base 2 (8 gives 3). A negative input is an error for sqrt
// but not for log; -0.0 is not below zero, so sqrt takes it and keeps its sign. Since infinities
// and not-a-number both print as null, comparisons tell them apart: the logarithm of 0 lies below
// -1000000, and that of -1 does not equal itself.
inline std::vector<filter_case> roots_powers_and_logarithms() {
    return {
        out(call("!.sqrt()"), root("4"), "2.0e0"),
        out(call("!.sqrt()"), root("2.25"), "1.5e0"),
        out(call("!.sqrt()"), root("-0.0"), "-0.0e0"),
        filter_error(call("!.sqrt()"), root("-1"), "sqrt", "Cannot compute square root of a negative value",
                     14),
        filter_error(call("!.sqrt()"), root("-0.5"), "sqrt", "Cannot compute square root of a negative value",
                     14),
        filter_error(call("!.sqrt()"), root("[]"), "sqrt", not_a_number, 14),
        out(call("!.pow()"), root("3"), "9.0e0"),
        out(call("!.pow(3)"), root("3"), "2.7e1"),
        out(call("!.pow(-1)"), root("2"), "5.0e-1"),
        out(call("!.pow(2)"), root("1.5"), "2.25e0"),
        // The exponent is read before the input is looked at.
        reader_error(call("!.pow(0.5)"), root("2"), "Expected one of: [integer], but was: double"),
        reader_error(call("!.pow(\"2\")"), root(R"("x")"), "Expected one of: [integer], but was: string"),
        filter_error(call("!.pow(2)"), root(R"("x")"), "pow", not_a_number, 14),
        out(call("!.log()"), root("8"), "3.0e0"),
        out(call("!.log(10)"), root("100"), "2.0e0"),
        out(call("!.log(3)"), root("81.0"), "4.0e0"),
        // Infinite and not-a-number results come back as doubles (and print as null).
        out(call("!.log() < -1000000.0"), root("0"), "true"),
        out(call("!.log() == $!.v!.log()"), root("-1"), "false"),
        out(call("!.log(1) > 1000000.0"), root("8"), "true"),
        out(call("!.log()"), root("0"), "null"),
        filter_error(call("!.log(2, 3)"), root("8"), "log", "Unexpected arguments. Expected 1, found: 2", 14),
    };
}

// An empty array sums to the int 0, but average, max and min report an error for it. One double
// makes the whole result a double, so the minimum of [1, 2.5] is 1.0e0 although the element was an
// int. In the four-term sum, the first three terms reach 9223372036854775809, beyond the 64-bit
// range, and the last brings the total back to 4611686018427387905; only the final total may be
// checked against the range. The maximum of [-5, -3] would come out wrong if the search started
// from 0.
inline std::vector<filter_case> aggregates() {
    return {
        out(call("!.sum()"), root("[]"), "0"),
        out(call("!.sum()"), root("[1, 2]"), "3"),
        out(call("!.sum()"), root("[1, 2.5]"), "3.5e0"),
        out(call("!.sum()"), root("[-1.5, 1.5]"), "0.0e0"),
        // Ints are added exactly: the middle term would be lost in a double sum.
        out(call("!.sum()"), root("[4611686018427387904, 1, 4611686018427387904, -4611686018427387904]"),
            "4611686018427387905"),
        out(call("!.sum()"), root("[2147483647, 1]"), "2147483648"),
        filter_error(call("!.sum()"), root("[9223372036854775807, 1]"), "sum",
                     "Sum out of 64-bit integer range", 14),
        filter_error(call("!.sum()"), root("[-9223372036854775808, -1]"), "sum",
                     "Sum out of 64-bit integer range", 14),
        filter_error(call("!.sum()"), root(R"([1, "a"])"), "sum",
                     "Expected JSON array of numbers for summation", 14),
        filter_error(call("!.sum()"), root("{}"), "sum", "Expected JSON array for summing", 14),

        out(call("!.average()"), root("[1, 2]"), "1.5e0"),
        out(call("!.average()"), root("[2]"), "2.0e0"),
        filter_error(call("!.average()"), root("[]"), "average", "Cannot compute average of an empty array",
                     14),
        filter_error(call("!.average()"), root("[1, null]"), "average",
                     "Expected JSON array of numbers for average", 14),
        filter_error(call("!.average()"), root(R"("12")"), "average", "Expected JSON array for averages", 14),

        out(call("!.max()"), root("[-5, -3]"), "-3"),
        out(call("!.min()"), root("[1, 2.5]"), "1.0e0"),
        out(call("!.max()"), root("[-1.5]"), "-1.5e0"),
        out(call("!.max()"), root("[3, 7.5, -2]"), "7.5e0"),
        out(call("!.min()"), root("[3, 7, -2]"), "-2"),
        // Ints alone compare as ints: these two are one double apart from each other.
        out(call("!.max()"), root("[9007199254740993, 9007199254740992]"), "9007199254740993"),
        out(call("!.min()"), root("[9007199254740993, 9007199254740992]"), "9007199254740992"),
        filter_error(call("!.max()"), root(R"([1, "a"])"), "max",
                     "Expected JSON array of numbers for maximum", 14),
        filter_error(call("!.min()"), root(R"([1, "a"])"), "min",
                     "Expected JSON array of numbers for minimum", 14),
        filter_error(call("!.max()"), root("[]"), "max", "Cannot compute maximum of an empty array", 14),
        filter_error(call("!.min()"), root("[]"), "min", "Cannot compute minimum of an empty array", 14),
        filter_error(call("!.max()"), root("1"), "max", "Expected JSON array for maximum", 14),
        filter_error(call("!.min()"), root("null"), "min", "Expected JSON array for minimum", 14),
        filter_error(call("!.min(1)"), root("[1]"), "min", "Unexpected arguments. Expected 0, found: 1", 14),
    };
}

// Every table above, in order.
inline std::vector<filter_case> all() {
    std::vector<filter_case> cases;
    // The order here is the order of the joined list. Only tables named here are included, and
    // they must share one signature for the list's type to be deduced.
    for (auto table : {&rounding_and_magnitude, &roots_powers_and_logarithms, &aggregates}) {
        // The non-const reference allows each case to be moved out of the temporary vector, which
        // no one else holds.
        for (filter_case& c : table())
            cases.push_back(std::move(c));
    }
    return cases;
}

} // namespace actl_test::numbers
