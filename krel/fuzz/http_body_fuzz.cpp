// libFuzzer target: the HTTP response-body decoders.
//
// Input: a selector byte, then the body bytes as they come off the connection.
//  - "c", chunked: client2's decoder, fed whole and in pieces of 1 to 7 bytes, reaches the same state
//    with the same output (up to a fault, one output a prefix of the other); once finished, its output written out again in chunks of another size
//    (with an extension and a trailer) decodes to the same bytes; and when the basic request's
//    decoder also finishes on the input, it gives the same bytes.
//  - "z", gzip or zlib: the inflating decoder, with the body's end marked, agrees with zlib itself:
//    finished with zlib's output when zlib ends the stream, failed when zlib reports an error or the
//    input ends first, and failed with "too large" (having held little more than the limit) when the
//    output passes the limit.
#include "fuzz_support.h"
#include "krel_message.h"
#include "krel_net_http_body_decoders.h"
#include "krel_net_http_transfer_decoders.h"

#include <zlib.h>

#include <algorithm>
#include <deque>
#include <string>

namespace {

namespace http = krel::network::http;
using D = http::body_decoder;

struct sink final : http::decoder_error_sink {
    std::string first;
    void set_state_error(const krel::error_value&, const krel::location&, krel::array_const_ref<char> note) override {
        if (first.empty())
            first = std::string(fuzz::view(note)) + " ";
    }
};

struct outcome {
    std::int32_t state;
    std::string body;
};

template <class Decoder> outcome run(Decoder& d, http::body_buffer& input, std::string_view wire, std::size_t step,
                                     bool close) {
    outcome o{D::more_input_needed, {}};
    for (std::size_t at = 0; at < wire.size() && d.state() != D::failed && d.state() != D::finished; at += step) {
        const std::size_t n = std::min(step, wire.size() - at);
        input.data.append(krel::array_const_ref<char>(wire.data() + at, static_cast<std::int32_t>(n)));
        d.process();
        o.body.append(fuzz::view(d.output().data));
        d.output().data.clear();
    }
    if (close && d.state() != D::failed && d.state() != D::finished) {
        input.end_of_stream = true;
        d.process();
        o.body.append(fuzz::view(d.output().data));
        d.output().data.clear();
    }
    o.state = d.state();
    return o;
}

outcome chunked(std::string_view wire, std::size_t step) {
    sink s;
    http::body_buffer input;
    http::decoder_chunked d(s, input, "GET", http::response());
    return run(d, input, wire, step, true);
}

// The basic request's decoder over the same bytes, read as a socket gives them.
struct bytes_socket final : http::transfer_socket {
    std::string data;
    std::size_t at = 0;
    std::int32_t read(krel::array_ref<char> out) override {
        const std::size_t n = std::min(data.size() - at, static_cast<std::size_t>(out.size()));
        std::copy_n(data.data() + at, n, out.data());
        at += n;
        return static_cast<std::int32_t>(n);
    }
    bool disconnected() const override { return at == data.size(); }
    bool notify_can_read(krel::callback<void()>) override { return true; }
    void cancel_can_read() override {}
};

bool basic_request_chunked(std::string_view wire, std::string& body) {
    auto dispatcher = krel::make_shared<krel::message::testing_dispatcher>();
    bytes_socket socket;
    socket.data = std::string(wire);
    http::response head;
    head.status_code = "200";
    head.headers.emplace_back(http::header{"Transfer-Encoding", "chunked"});
    http::transfer_decoder_chunked2 d(dispatcher, socket, "GET", head, "fuzz");
    char buffer[97];
    for (int guard = 0; guard < 1000000 && !d.is_eof(); ++guard) {
        const std::int32_t n = d.read(krel::array_ref<char>(buffer, sizeof buffer));
        if (n < 0)
            return false;
        if (n == 0 && socket.disconnected() && !d.is_eof())
            return false;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    return d.is_eof();
}

void check_chunked(std::string_view wire) {
    const outcome whole = chunked(wire, wire.size() + 1);
    for (std::size_t step = 1; step <= 7; step += 3) {
        const outcome pieces = chunked(wire, step);
        FUZZ_CHECK(pieces.state == whole.state);
        if (whole.state == D::finished) {
            FUZZ_CHECK(pieces.body == whole.body);
        } else {
            // Before a fault, how much came out depends on where the pieces ended (the last piece of
            // a chunk is held back), but never anything else.
            const std::string& shorter = pieces.body.size() < whole.body.size() ? pieces.body : whole.body;
            const std::string& longer = pieces.body.size() < whole.body.size() ? whole.body : pieces.body;
            FUZZ_CHECK(longer.compare(0, shorter.size(), shorter) == 0);
        }
    }
    if (whole.state != D::finished)
        return;
    // Written again in chunks of another size, the body decodes to itself.
    std::string again;
    const std::size_t size = 1 + wire.size() % 13;
    for (std::size_t at = 0; at < whole.body.size(); at += size) {
        const std::string piece = whole.body.substr(at, size);
        char line[32];
        std::snprintf(line, sizeof line, "%zX ; n=\"a;b\"\r\n", piece.size());
        again += line + piece + "\r\n";
    }
    again += "0\r\nT: 1\r\n\r\n";
    const outcome round = chunked(again, 5);
    FUZZ_CHECK(round.state == D::finished);
    FUZZ_CHECK(round.body == whole.body);
    std::string other;
    if (basic_request_chunked(wire, other))
        FUZZ_CHECK(other == whole.body);
}

constexpr std::int64_t limit = 1 << 20;

void check_inflate(std::string_view wire) {
    sink s;
    http::body_buffer input;
    http::decoder_deflate d(s, input, "GET", http::response(), D::unknown_length, limit);
    const outcome ours = run(d, input, wire, 1000, true);

    // zlib over the same bytes, with the same automatic choice of the zlib or gzip wrapper.
    z_stream z{};
    FUZZ_CHECK(inflateInit2(&z, 15 + 32) == Z_OK);
    std::string reference;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(wire.data()));
    z.avail_in = static_cast<uInt>(wire.size());
    int r = Z_OK;
    while (r == Z_OK && reference.size() <= static_cast<std::size_t>(limit)) {
        char out[4096];
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        r = inflate(&z, Z_NO_FLUSH);
        reference.append(out, sizeof out - z.avail_out);
        if (r == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    inflateEnd(&z);
    if (reference.size() > static_cast<std::size_t>(limit)) {
        FUZZ_CHECK(ours.state == D::failed);
        FUZZ_CHECK(s.first == std::string(http::body_too_large) + " ");
        FUZZ_CHECK(ours.body.size() <= static_cast<std::size_t>(limit) + 64 * 1024 + 1000 * 1032);
        return;
    }
    if (r == Z_STREAM_END) {
        FUZZ_CHECK(ours.state == D::finished);
        FUZZ_CHECK(ours.body == reference);
    } else {
        FUZZ_CHECK(ours.state == D::failed);
        FUZZ_CHECK(reference.substr(0, ours.body.size()) == ours.body);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] == 'c')
        check_chunked(wire);
    else if (data[0] == 'z')
        check_inflate(wire);
    return 0;
}
