// Built-in actl filters: type tests (is_array, is_dict, is_string, is_number, is_int, is_double, is_bool),
// JSON conversion (to_string, json_encode, json_decode), logic and conditionals (not, then, then_or_else).
#include "krel_actl_filter_table.h"

namespace krel::actl {

void add_type_filters(filter_table& table) {
    // No filter of this family is registered yet.
    (void)table;
}

} // namespace krel::actl
