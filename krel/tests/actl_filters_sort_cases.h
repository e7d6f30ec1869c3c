#pragma once

// The sort filter, as template tables.
// The tables are shared by the tests and by the fuzz target's seed corpus.

#include "actl_filters_test_cases.h"

#include <string>
#include <vector>

namespace actl_test::sort {

inline std::string call(const std::string& suffix) {
    return "{{ print $!.v" + suffix + " }}";
}

inline std::string root(const std::string& json_value) {
    return "{\"v\": " + json_value + "}";
}

inline std::vector<filter_case> orders() {
    return {
        out(call("!.sort()"), root("[3, 1, 2]"), "[1,2,3]"),
        out(call("!.sort(true)"), root("[3, 1, 2, 1]"), "[1,1,2,3]"),
        out(call("!.sort(false)"), root("[3, 1, 2]"), "[3,2,1]"),
        out(call("!.sort()"), root("[-2147483648, 2147483647, 0]"), "[-2147483648,0,2147483647]"),
        out(call("!.sort()"), root(R"(["b", "a", "ab"])"), R"(["a","ab","b"])"),
        out(call("!.sort(false)"), root(R"(["b", "a", "ab"])"), R"(["b","ab","a"])"),
        // Texts order by unsigned bytes: capitals, then small letters, then UTF-8 sequences.
        out(call("!.sort()"), root(R"(["é", "z", "Z", ""])"), R"(["","Z","z","é"])"),
        // Ints mixed with doubles come back as doubles.
        out(call("!.sort()"), root("[2, 1.5]"), "[1.5e0,2.0e0]"),
        out(call("!.sort()"), root("[2.5, -1.0, 0.5]"), "[-1.0e0,5.0e-1,2.5e0]"),
        out(call("!.sort()"), root("[]"), "[]"),
        out(call("!.sort(false)"), root("[]"), "[]"),
    };
}

inline std::vector<filter_case> failures() {
    return {
        filter_error(call("!.sort()"), root(R"("x")"), "sort", "Expected JSON array for sorting", 14),
        filter_error(call("!.sort()"), root("[1, null]"), "sort",
                     "Expected JSON array of numbers or strings for sorting", 14),
        filter_error(call("!.sort()"), root("[1, [2]]"), "sort",
                     "Expected JSON array of numbers or strings for sorting", 14),
        // A kind that cannot be sorted is reported before a mix of texts and numbers.
        filter_error(call("!.sort()"), root(R"(["a", 1, true])"), "sort",
                     "Expected JSON array of numbers or strings for sorting", 14),
        filter_error(call("!.sort()"), root(R"(["a", 1])"), "sort", "Cannot sort JSON array with mixed types",
                     14),
        filter_error(call("!.sort()"), root(R"([1.5, "a"])"), "sort",
                     "Cannot sort JSON array with mixed types", 14),
        // The flag is read before the input is looked at.
        reader_error(call("!.sort(1)"), root(R"("x")"), "Expected one of: [boolean], but was: int"),
        filter_error(call("!.sort(true, 1)"), root("[]"), "sort",
                     "Unexpected arguments. Expected 1, found: 2", 14),
        reader_error(call("!.sort()"), root("[1, 3000000000, 2]"),
                     "Value \"3000000000\" out of range -2147483648..2147483647"),
    };
}

// Every table above, in order.
inline std::vector<filter_case> all() {
    std::vector<filter_case> cases;
    for (auto table : {&orders, &failures}) {
        for (filter_case& c : table())
            cases.push_back(std::move(c));
    }
    return cases;
}

} // namespace actl_test::sort
