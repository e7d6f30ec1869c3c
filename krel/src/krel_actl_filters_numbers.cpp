// Built-in actl filters: numbers and aggregates (abs, ceil, floor, round, sqrt, pow, log, sum, average, max,
// min).
#include "krel_actl_filter_table.h"

namespace krel::actl {

void add_number_filters(filter_table& table) {
    // No filter of this family is registered yet.
    (void)table;
}

} // namespace krel::actl
