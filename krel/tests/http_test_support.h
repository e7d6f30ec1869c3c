#pragma once

// Helpers of the HTTP client's tests: compressed bodies made by zlib itself (the reference the
// decoders must agree with).

#include <string>
#include <string_view>

#include <zlib.h>

namespace http_test {

// zlib's one-shot compression: window_bits 15 gives the zlib format, 31 gzip, -15 raw deflate.
inline std::string compressed(std::string_view plain, int window_bits) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    out.resize(result == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

} // namespace http_test
