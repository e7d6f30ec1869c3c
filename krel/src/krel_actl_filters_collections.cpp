// Built-in actl filters: collections (length, contains, has_key, keys, values, merge, append, concat,
// reversed, unique, join).
#include "krel_actl_filter_table.h"

namespace krel::actl {

void add_collection_filters(filter_table& table) {
    // No filter of this family is registered yet.
    (void)table;
}

} // namespace krel::actl
