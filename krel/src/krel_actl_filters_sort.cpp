// Built-in actl filters: sorting (sort).
#include "krel_actl_filter_table.h"

namespace krel::actl {

void add_sort_filters(filter_table& table) {
    // No filter of this family is registered yet.
    (void)table;
}

} // namespace krel::actl
