// Collection filters, rendered through templates.

#include "actl_filters_collections_cases.h"
#include "actl_filters_test_support.h"

#include "krel_json2_writer.h"

#include <cmath>
#include <compare>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace actl_test;
using namespace actl_test::collections;

TEST(ActlCollectionFilters, Length) {
    run_cases(collections::length());
}

TEST(ActlCollectionFilters, ContainsAndHasKey) {
    run_cases(collections::contains_and_has_key());
}

TEST(ActlCollectionFilters, KeysValuesAndMerge) {
    run_cases(collections::keys_values_and_merge());
}

TEST(ActlCollectionFilters, AppendConcatReversed) {
    run_cases(collections::append_concat_reversed());
}

TEST(ActlCollectionFilters, Unique) {
    run_cases(collections::unique());
}

// The value order of json2 decides; of equal elements the first stays (which shows for 0.0 and -0.0). The
// reference inserts each element into a sorted array by binary search, skipping it when an equal one is
// found there.
TEST(ActlCollectionFilters, UniqueAgreesWithSortedInsertion) {
    std::mt19937 rng(3);
    const char* atoms[] = {
        "0",     "1",      "-1",   "0.0",         "-0.0",          "1.0",          "0.5", "\"a\"",
        "\"b\"", "\"\"",   "true", "false",       "null",          "[]",           "[1]", "[1, 2]",
        "[0.0]", "[-0.0]", "{}",   R"({"a": 1})", R"({"a": 1.0})", R"({"b": [1]})"};
    for (int round = 0; round < 300; ++round) {
        std::string list = "[";
        const int n = static_cast<int>(rng() % 30);
        for (int i = 0; i < n; ++i)
            list += std::string(i ? ", " : "") + atoms[rng() % (sizeof atoms / sizeof atoms[0])];
        list += "]";
        const krel::json2::object input = json(list);
        krel::array<krel::json2::object> expected;
        for (const krel::json2::object& e : input.get<krel::json2::object::array_tag>()) {
            std::int32_t at = 0;
            while (at < expected.size() && (expected[at] <=> e) == std::partial_ordering::less)
                ++at;
            if (at < expected.size() && (expected[at] <=> e) == std::partial_ordering::equivalent)
                continue;
            expected.insert(at, e);
        }
        krel::string expected_text;
        krel::json2::format(expected_text, krel::json2::object(std::move(expected)),
                            krel::json2::format_options());
        check(out(call("!.unique()"), list, str(expected_text)), json(root(list)));
    }
}

// Not-a-number doubles, alone or inside arrays, equal nothing and stay; the other elements are still made
// distinct around them.
TEST(ActlCollectionFilters, UniqueWithNotANumber) {
    const double nan = std::nan("");
    krel::array<krel::json2::object> elements;
    for (double d : {0.5, nan, 0.5, nan, 2.0, 0.5})
        elements.push_back(krel::json2::object(krel::array<krel::json2::object>{krel::json2::object(d)}));
    for (double d : {nan, 0.5, nan, 0.5})
        elements.push_back(krel::json2::object(d));
    krel::json2::object root;
    root["v"] = krel::json2::object(std::move(elements));
    // [[0.5], [2.0], [NaN], [NaN], 0.5, NaN, NaN]; the writer prints NaN as null.
    check(out(call("!.unique()"), "arrays and doubles holding NaN",
              "[[5.0e-1],[2.0e0],[null],[null],5.0e-1,null,null]"),
          root);
}

TEST(ActlCollectionFilters, Join) {
    run_cases(collections::join());
}

} // namespace
