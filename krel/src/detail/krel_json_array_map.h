#pragma once

// The sorted {key, value} array behind the JSON dictionaries and the tables keyed like them: the library's
// sorted-array map, whose default order is the texts' byte order.

#include "krel_array_map.h"

namespace krel::hidden {

template <class K, class V> using json_array_map = krel::array_map<K, V>;

} // namespace krel::hidden
