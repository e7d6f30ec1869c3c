// krel::small_string_map: a small map from text to text (settings that hold a few named values),
// kept sorted by key in text order (krel_array_map.h), keys unique.
#pragma once

#include "krel_array_map.h"
#include "krel_string.h"

namespace krel {

using small_string_map = array_map<string, string>;

} // namespace krel
