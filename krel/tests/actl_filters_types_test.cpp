// Kind tests, JSON conversion and the boolean filters, rendered through templates.

#include "actl_filters_test_support.h"
#include "actl_filters_types_cases.h"

#include <string>
#include <vector>

namespace {

using namespace actl_test;
using namespace actl_test::types;

TEST(ActlTypeFilters, KindTests) {
    run_cases(types::kind_tests());
}

TEST(ActlTypeFilters, ToString) {
    run_cases(types::to_string());
}

TEST(ActlTypeFilters, JsonEncode) {
    run_cases(types::json_encode());
}

TEST(ActlTypeFilters, JsonDecode) {
    run_cases(types::json_decode());
}

// The error column depends on the call form: in "{{ print $!.t!.then() }}" the filter's "!."
// stands at 14, in "{{ print then(1) }}" the name itself stands at 10.
TEST(ActlTypeFilters, LogicAndConditionals) {
    run_cases(types::logic_and_conditionals());
}

} // namespace
