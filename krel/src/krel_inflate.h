#pragma once

// The zip reader's own Deflate decoder (RFC 1951), independent of zlib: it decodes a raw Deflate
// stream held whole in memory and hands its output out through a 32 KiB window.
//
// Choices where streams go beyond what a compressor writes:
//  - once the input is used up, two more bytes may be taken, read as zero bits (a final short code is
//    looked up through a table wider than itself); a further read fails;
//  - an incomplete set of code lengths is accepted (its unused codes fail when met); an over-subscribed
//    set, or one whose lengths are all zero, fails the block;
//  - the one's complement of a stored block's length is not compared;
//  - a distance reaching before the first output byte copies from the still-zeroed window (zeros);
//  - block type 3, the literal/length symbols 286 and 287, the distance symbols 30 and 31, a header
//    declaring more than 316 literal/length and distance lengths, and a repeat running past them fail.
//
// No state outlives a call; any number of threads may decode different streams at once.

#include "krel_array.h"
#include "krel_callback.h"

#include <cstdint>

namespace krel::zip {

// The size of the window through which output flows.
inline constexpr std::int32_t inflate_window_size = 32768;

enum class inflate_status : std::int32_t {
    ok = 0,
    bad_data = 1,    // not a valid Deflate stream, or cut off
    too_large = 2,   // it would produce more than the output limit (nothing beyond it was produced)
    sink_failed = 3, // the sink refused a piece of output
};

// Receives each piece of output (a full window of 32,768 bytes, or the rest at the end); false stops
// the decoding.
using inflate_sink = callback<bool(array_const_ref<unsigned char>)>;

// Decodes the whole stream. At most `output_limit` bytes are produced: a stream that would produce more
// stops with too_large before the byte past the limit is handed out. The window is zeroed when the call
// starts and wiped before it returns.
[[nodiscard]] inflate_status inflate(array_const_ref<unsigned char> input, std::int64_t output_limit,
                       const inflate_sink& sink);

} // namespace krel::zip
