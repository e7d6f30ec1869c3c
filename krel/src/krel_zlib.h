#pragma once

// Streams over the zlib library: krel::zlib::deflater compresses into the gzip or the zlib format,
// krel::zlib::inflater decompresses either (it tells them apart by the header).
//
// Both work on caller-owned ranges that they advance: the input's start moves past the bytes consumed
// and the output's past the bytes produced, their lengths shrinking alike. Progress is a small state;
// failures never throw: the state says failed and append_errors says why, as "GENERIC" error entries
// (code 3 "Subcomponent Failure" for zlib's failures, code 1 "Out of Memory" for output grown to its
// limit) whose note names the zlib call and its return code.
//
// One object is used by one thread at a time; objects are neither copied nor moved (zlib's stream
// record points back at itself).

#include "krel_array.h"
#include "krel_error.h"

#include <cstdint>

#include <zlib.h>

namespace krel::zlib {

struct deflater_options {
    std::int32_t format = 1; // 1: gzip wrapper; any other value: zlib wrapper
    std::int32_t level = 6;  // zlib's compression level
};

class deflater {
public:
    enum state_type : std::int32_t {
        ready = 0,     // accepts input
        finishing = 1, // the end was asked for and output is still pending
        finished = 2,  // the whole compressed stream has been produced
        failed = 3,    // initialisation or compression failed; nothing further is done
    };

    // Window of 2^15 bytes (gzip or zlib framing as the format says), memory level 8, default strategy.
    explicit deflater(const deflater_options& options);
    ~deflater();
    deflater(const deflater&) = delete;
    deflater& operator=(const deflater&) = delete;

    // Compresses as much input as the output takes (no flush). Only in state ready; any other state is
    // returned at once, consuming nothing. Returns the state.
    std::int32_t write(array_ref<unsigned char>& output, array_const_ref<unsigned char>& input);

    // Produces the end of the stream: call with fresh output space until it returns finished. A ready
    // deflater becomes finishing; finished and failed are returned as they are. Returns the state.
    std::int32_t finish(array_ref<unsigned char>& output);

    // Appends why the deflater failed (nothing when it did not): the initialisation's failure, or the
    // deflater's own entries in order. Returns `out`.
    error_stack& append_errors(error_stack& out) const;

    std::int32_t state() const noexcept { return _state; }

private:
    std::int32_t _state = failed;
    z_stream _stream{};
    std::int32_t _init_result = -1;
    error_stack _errors;
    deflater_options _options;
};

class inflater {
public:
    enum state_type : std::int32_t {
        ready = 0,    // more input is expected
        finished = 1, // the end of the compressed stream was reached
        failed = 2,   // initialisation or decompression failed, or the output grew too large
    };

    // Accepts the zlib and the gzip format (window bits 15 + 32).
    inflater();
    ~inflater();
    inflater(const inflater&) = delete;
    inflater& operator=(const inflater&) = delete;

    // Decompresses as much as the output takes. Only in state ready. Returns the state.
    [[nodiscard]] std::int32_t process(array_ref<unsigned char>& output, array_const_ref<unsigned char>& input);

    // Decompresses onto the end of `out`, growing it (by half its length, or to about twice the input
    // still unread when that is more) until the input is used up or the stream ends; never beyond the
    // array's limit, where the state becomes failed ("Decompressed data too large."). `out` ends at the
    // last byte produced, also on failure. Returns the state.
    [[nodiscard]] std::int32_t process_into(array<unsigned char>& out, array_const_ref<unsigned char>& input);

    error_stack& append_errors(error_stack& out) const;

    std::int32_t state() const noexcept { return _state; }

private:
    std::int32_t _state = failed;
    z_stream _stream{};
    std::int32_t _init_result = -1;
    error_stack _errors;
};

} // namespace krel::zlib
