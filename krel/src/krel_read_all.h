// Draining a byte source into a text.
#pragma once

#include "krel_serializer.h"
#include "krel_string.h"

namespace krel {

// Appends everything the source delivers to `out`. When the source reports its remaining size, `out`
// grows by that size and reading goes on until that many bytes arrived; the result is true only when
// exactly that many did (a source that ends early leaves the bytes it gave, and the result is false;
// bytes beyond the reported size are not read). When the size is unknown, reading goes on until the
// source delivers nothing, and the result is true. An empty handle counts as a source of size 0.
// Errors raised by the source propagate.
[[nodiscard]] bool read_all(deserializer2& source, string& out);

} // namespace krel
