// Reading everything a byte source still has into one buffer.
#pragma once

#include "krel_serializer.h"
#include "krel_string.h"

namespace krel {

// Appends everything the source still has to `out`; true on success.
//
// A source that reports its remaining size n is read into a tail of n bytes grown once; the result is
// true only when exactly n bytes arrive. A read that places fewer bytes is followed by another into
// the rest (sources may fill part of a range, as files and pipes do), and a read of 0 before n bytes
// arrived fails. Bytes beyond the reported size are not read.
// A source of unknown size is read in chunks of 4096 bytes grown in place at the end of `out`, until a
// read returns 0.
//
// Either way `out` is never allowed past its capacity limit (just under 2^31 bytes): a known size that
// would not fit fails before anything is read, and an unknown-size source that fills the buffer to the
// limit and still has bytes fails. A read that claims more bytes than it was given room for, or fewer
// than 0, fails. On failure `out` keeps what it held before the call and the bytes that arrived, never
// unfilled room. An empty deserializer2 is a source with nothing in it. Errors raised by the source
// propagate, with `out` as on failure. Nothing is logged.
[[nodiscard]] bool append_all(deserializer& source, array<unsigned char>& out);
[[nodiscard]] bool append_all(deserializer& source, string& out);
[[nodiscard]] bool append_all(deserializer2& source, array<unsigned char>& out);
[[nodiscard]] bool append_all(deserializer2& source, string& out);

// Everything the source still has, as a new array. A failure (see append_all) gives an empty array
// whose storage is already wiped and freed, so to the caller a failure and an empty source look
// alike; callers that must tell them apart use append_all.
[[nodiscard]] array<unsigned char> read_all(deserializer2& source);

} // namespace krel
