// The byte-wise string filters, rendered through templates.

#include "actl_filters_strings_cases.h"
#include "actl_filters_test_support.h"

#include <string>
#include <vector>

namespace {

using namespace actl_test;
using namespace actl_test::strings;

// The tables are run one by one and all() is not called, so a new table in the cases header also
// needs a TEST of its own here.
TEST(ActlStringFilters, CaseMapping) {
    run_cases(strings::case_mapping());
}

TEST(ActlStringFilters, Trimming) {
    run_cases(strings::trimming());
}

TEST(ActlStringFilters, PrefixAndSuffix) {
    run_cases(strings::prefix_and_suffix());
}

TEST(ActlStringFilters, IndexOf) {
    run_cases(strings::index_of());
}

TEST(ActlStringFilters, LastIndexOf) {
    run_cases(strings::last_index_of());
}

TEST(ActlStringFilters, Substring) {
    run_cases(strings::substring());
}

TEST(ActlStringFilters, Replace) {
    run_cases(strings::replace());
}

// Matching goes from the left: "a::b:::c::" gives "a", "b", ":c" and a last empty piece.
TEST(ActlStringFilters, Split) {
    run_cases(strings::split());
}

} // namespace
