// The response-body decoders of the HTTP client2 engine: a stack of at most three (chunked transfer
// coding, a compressing transfer coding, a compressing content coding) or identity alone. Each reads
// the buffer below it, removes exactly the bytes it consumed, and appends to its own output buffer.
//
// A body that ends before it is complete is a failed transfer: in particular a chunked body whose
// connection closes without the final zero-size chunk fails with "Unexpected end of stream.", since
// nothing tells it apart from a cut connection. Faults go to the owning engine's error sink (the
// first error of a request wins there) and leave the decoder in Error for good.
//
// Thread: the engine's; no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_callback.h"
#include "krel_error.h"
#include "krel_location.h"
#include "krel_net_http_headers.h"
#include "krel_string.h"

namespace krel::zlib {
class inflater;
}

namespace krel::network::http {

// The receive side of a stream endpoint: data, a change callback (decoders leave it empty) and the
// end-of-stream flag.
struct body_buffer {
    string data;
    callback<void()> changed;
    bool end_of_stream = false;
};

// Where decoders report faults: the engine's state error.
class decoder_error_sink {
public:
    virtual ~decoder_error_sink() = default;
    virtual void set_state_error(const error_value& error, const location& where, array_const_ref<char> note) = 0;
};

class body_decoder {
public:
    enum state_type : std::int32_t {
        more_input_needed = 0,
        new_output_data = 1,
        finished = 2,
        failed = 3,
    };
    static constexpr std::int64_t unknown_length = 0x7FFFFFFFFFFFFFFFLL;

    virtual ~body_decoder() = default;
    virtual body_buffer& output() noexcept = 0;
    virtual std::int32_t state() const noexcept = 0;
    // (bytes done, total or -1).
    virtual pair<std::int64_t, std::int64_t> progress() const noexcept = 0;
    // One decoding step; returns the new state. Finished and Error are returned as they are.
    virtual std::int32_t process() = 0;

    static const char* state_name(std::int32_t state) noexcept;
};

// HEAD, 1xx, 204 and 304 responses carry no body.
bool response_has_no_body(array_const_ref<char> method, array_const_ref<char> status_code) noexcept;

// Where the first CR LF of the text starts, or -1.
std::int32_t find_crlf(array_const_ref<char> text) noexcept;
// A chunk size: hexadecimal digits only (no sign or blank), at most 0xFFFFFFFF.
[[nodiscard]] bool parse_chunk_size(array_const_ref<char> text, std::uint32_t& out) noexcept;
// A chunk-size line without its CR LF: the size, then any chunk extensions as RFC 9112 section 7.1.1
// writes them (blanks around ";" and "=", a token or quoted-string value); the extensions are
// checked and then ignored. A blank with no extension after it is refused.
[[nodiscard]] bool parse_chunk_line(array_const_ref<char> line, std::uint32_t& size) noexcept;

class decoder_identity final : public body_decoder {
public:
    decoder_identity(decoder_error_sink& sink, body_buffer& input, array_const_ref<char> method,
                     const response& head, std::int64_t length);
    body_buffer& output() noexcept override { return _output; }
    std::int32_t state() const noexcept override { return _state; }
    pair<std::int64_t, std::int64_t> progress() const noexcept override;
    std::int32_t process() override;

private:
    decoder_error_sink& _sink;
    body_buffer* _input;
    body_buffer _output;
    std::int32_t _state = more_input_needed;
    std::int64_t _expected;
    std::int64_t _remaining;
    std::int64_t _delivered = 0;
};

// The message of a body that grew past its limit.
inline constexpr const char* body_too_large = "Response body too large.";

class decoder_deflate final : public body_decoder {
public:
    // Inflating more than max_output bytes in all fails with HTTP 0 body_too_large; the inflater is
    // given bounded output room, so a step never holds more than about max_output bytes.
    decoder_deflate(decoder_error_sink& sink, body_buffer& input, array_const_ref<char> method, const response& head,
                    std::int64_t length, std::int64_t max_output = unknown_length);
    ~decoder_deflate() override;
    body_buffer& output() noexcept override { return _output; }
    std::int32_t state() const noexcept override { return _state; }
    pair<std::int64_t, std::int64_t> progress() const noexcept override;
    std::int32_t process() override;

private:
    std::int32_t fail(const error_value& error, const location& where, array_const_ref<char> note);

    decoder_error_sink& _sink;
    body_buffer* _input;
    body_buffer _output;
    std::int32_t _state = more_input_needed;
    std::int64_t _expected;
    std::int64_t _remaining;
    std::int64_t _consumed = 0;
    std::int64_t _inflated = 0;
    std::int64_t _max_output;
    std::unique_ptr<zlib::inflater> _zlib;
};

class decoder_chunked final : public body_decoder {
public:
    enum parse_state : std::int32_t {
        chunk_header = 0,
        crlf_chunk_header = 1,
        chunk_body = 2,
        trailer = 3,
        parse_finished = 4,
        parse_error = 5,
    };
    // A size or trailer line longer than this without its line end fails.
    static constexpr std::int32_t max_line = 1024;

    decoder_chunked(decoder_error_sink& sink, body_buffer& input, array_const_ref<char> method, const response& head);
    body_buffer& output() noexcept override { return _output; }
    std::int32_t state() const noexcept override { return _state; }
    pair<std::int64_t, std::int64_t> progress() const noexcept override { return {_decoded, -1}; }
    std::int32_t process() override;
    std::int32_t parse() const noexcept { return _parse; }

    static const char* parse_state_name(std::int32_t state) noexcept;

private:
    std::int32_t fail(const error_value& error, const location& where, array_const_ref<char> note);
    void release_held();

    decoder_error_sink& _sink;
    body_buffer* _input;
    body_buffer _output;
    string _held; // the last piece of the latest chunk
    std::int32_t _state = more_input_needed;
    std::int32_t _parse = chunk_header;
    std::uint32_t _chunk_left = 0;
    std::int64_t _decoded = 0;
};

} // namespace krel::network::http
