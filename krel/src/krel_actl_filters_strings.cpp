// Built-in actl filters: byte-wise string filters (upper, lower, capitalize, trim, trim_start, trim_end,
// starts_with, ends_with, index_of, last_index_of, substring, replace, split).
#include "krel_actl_filter_table.h"

namespace krel::actl {

void add_string_filters(filter_table& table) {
    // No filter of this family is registered yet.
    (void)table;
}

} // namespace krel::actl
