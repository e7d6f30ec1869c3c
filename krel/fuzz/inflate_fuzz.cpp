// libFuzzer target: the Deflate decoder, checked against zlib.
//
// The decoder is more lenient than zlib in a few documented ways (an incomplete code length set, a
// stored block's unchecked length complement, distances before the first output byte), so only one
// direction is checked: a stream zlib decodes whole, the decoder decodes to the same bytes, or stops at
// the output limit when zlib's output is longer than the limit. Whatever the decoder produces for other
// streams must stay within the limit.
#include "fuzz_support.h"
#include "krel_inflate.h"

#include <string>
#include <zlib.h>

namespace {

constexpr std::int64_t output_limit = 1 << 20;

// zlib's raw inflate of the whole input: true with the output when the stream ends inside the input.
bool zlib_inflate(const std::uint8_t* data, std::size_t size, std::string& out) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    unsigned char buffer[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
        if (static_cast<std::int64_t>(out.size()) > output_limit + 1)
            break;
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END || static_cast<std::int64_t>(out.size()) > output_limit;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return -1;
    std::string ours;
    const krel::zip::inflate_status status = krel::zip::inflate(
        fuzz::bytes(data, size), output_limit,
        krel::zip::inflate_sink([&ours](krel::array_const_ref<unsigned char> piece) {
            ours.append(reinterpret_cast<const char*>(piece.data()), static_cast<std::size_t>(piece.size()));
            return true;
        }));
    FUZZ_CHECK(status != krel::zip::inflate_status::sink_failed);
    FUZZ_CHECK(static_cast<std::int64_t>(ours.size()) <= output_limit);

    std::string theirs;
    if (!zlib_inflate(data, size, theirs))
        return 0;
    if (static_cast<std::int64_t>(theirs.size()) > output_limit) {
        FUZZ_CHECK(status == krel::zip::inflate_status::too_large);
        FUZZ_CHECK(ours == theirs.substr(0, ours.size()));
        return 0;
    }
    FUZZ_CHECK(status == krel::zip::inflate_status::ok);
    FUZZ_CHECK(ours == theirs);
    return 0;
}
