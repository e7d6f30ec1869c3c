#pragma once

// Comparisons whose running time does not depend on the bytes compared, for MACs, tags and other
// secrets. Every such comparison in the library goes through here.

#include "krel_array.h"

namespace krel {

// False when the lengths differ; otherwise true when every byte is equal, in a time that depends only
// on the length (OR of the byte-wise XORs).
bool constant_time_equal(array_const_ref<unsigned char> a, array_const_ref<unsigned char> b);

} // namespace krel
