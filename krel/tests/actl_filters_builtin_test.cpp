// The built-in filter names as the table fill registers them.

#include "actl_filters_test_support.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace actl_test;

// The names are not in sorted order, so the test sorts a copy before comparing. There are 56 of
// them, and the size expected in LaterRegistrationReplaces has to change whenever this list does.
const std::vector<std::string> builtin_names = {
    "json_encode",   "to_string",     "is_array",   "is_dict",    "is_string",   "is_number",
    "is_int",        "is_double",     "is_bool",    "length",     "contains",    "upper",
    "lower",         "trim",          "trim_start", "trim_end",   "starts_with", "ends_with",
    "index_of",      "last_index_of", "substring",  "replace",    "split",       "json_decode",
    "sha1",          "sha256",        "md5",        "url_encode", "url_decode",  "base64_encode",
    "base64_decode", "capitalize",    "abs",        "ceil",       "floor",       "round",
    "sqrt",          "pow",           "log",        "join",       "sort",        "sum",
    "average",       "max",           "min",        "reversed",   "unique",      "append",
    "concat",        "has_key",       "keys",       "values",     "merge",       "not",
    "then",          "then_or_else",
};

TEST(ActlBuiltinFilters, EveryNameOnce) {
    krel::actl::filter_table table;
    krel::actl::add_builtin_filters(table);
    // The second fill must leave the table as it was: a name registered again replaces its entry
    // and does not add another.
    krel::actl::add_builtin_filters(table);
    std::vector<std::string> names;
    for (const auto& entry : table) {
        names.push_back(str(entry.first.view()));
        EXPECT_NE(krel::actl::find_filter(table, entry.first.view()), nullptr);
    }
    std::vector<std::string> expected = builtin_names;
    std::sort(expected.begin(), expected.end());
    // The names were collected in the table's own order and are not sorted here, so equality also
    // requires the table to iterate in ascending name order.
    EXPECT_EQ(names, expected);
    // Lookup is exact: a different letter case or a trailing space finds nothing.
    EXPECT_EQ(krel::actl::find_filter(table, "Sort"), nullptr);
    EXPECT_EQ(krel::actl::find_filter(table, "sort "), nullptr);
}

// Ignores input and arguments, so its fixed text in the output shows which function ran.
krel::json2::object constant_filter(const krel::json2::object&, const krel::array<krel::json2::object>&) {
    return krel::json2::object("replaced");
}

// A filter registered after the built-ins under a built-in name is the one called; the others stay.
TEST(ActlBuiltinFilters, LaterRegistrationReplaces) {
    krel::actl::filter_table table;
    krel::actl::add_builtin_filters(table);
    krel::actl::add_filter(table, "sort", &constant_filter);
    EXPECT_EQ(table.size(), 56);
    // The built-in sort would turn [2,1] into [1,2], so "replaced" can only come from
    // constant_filter, while reversed still gives its own result.
    auto result = krel::actl::render("{{ print $!.v!.sort() }} {{ print $!.v!.reversed() }}",
                                     json(R"({"v": [2, 1]})"), table);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(str(result.value()), "replaced [1,2]");
}

} // namespace
