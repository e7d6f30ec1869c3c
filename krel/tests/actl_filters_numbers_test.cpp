// Number and aggregate filters, rendered through templates. Doubles print in the writer's shortest
// exponent form (2.5 as 2.5e0); a result that must stay an int prints without one.

#include "actl_filters_numbers_cases.h"
#include "actl_filters_test_support.h"

#include <string>
#include <vector>

namespace {

using namespace actl_test;
using namespace actl_test::numbers;

TEST(ActlNumberFilters, RoundingAndMagnitude) {
    run_cases(numbers::rounding_and_magnitude());
}

TEST(ActlNumberFilters, RootsPowersAndLogarithms) {
    run_cases(numbers::roots_powers_and_logarithms());
}

TEST(ActlNumberFilters, Aggregates) {
    run_cases(numbers::aggregates());
}

} // namespace
