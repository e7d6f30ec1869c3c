// The receiving half of the HTTP client2 engine: takes the response head from the front of the
// connection's receive buffer, checks its framing and codings, and builds and runs the stack of body
// decoders. Sockets, timers and the request side stay with the engine.
//
// The head is capped: a receive buffer of more than max_head bytes without the blank line that ends
// the head fails with "HTTP response header too long." instead of growing without bound.
//
// Faults go to the engine's error sink with the engine's notes. Thread: the engine's; no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_net_http_body_decoders.h"
#include "krel_net_http_response_parser.h"

namespace krel::network::http {

class response_reader {
public:
    static constexpr std::int32_t max_head = 8192;
    static constexpr std::int32_t max_decoders = 3;

    enum head_result : std::int32_t {
        need_more = 0,     // the head is not complete yet
        informational = 1, // a 1xx head was read and dropped; the final one follows
        final_head = 2,    // the head was read and the decoder stack built
        failed = 3,        // an error was reported to the sink
    };

    explicit response_reader(decoder_error_sink& sink) noexcept : _sink(&sink) {}

    // Looks for a complete head at the front of io.data; removes it when found. `method` decides
    // whether the response has a body. For a 1xx head, `status` tells which one.
    head_result read_head(body_buffer& io, array_const_ref<char> method);

    // The head being read or just read.
    const response& head() const noexcept { return _parser.get(); }
    // The status of the last informational head.
    const string& informational_status() const noexcept { return _informational; }
    // Moves the head out (the parser is reset).
    void take_head(response& out) { _parser.take(out); }

    std::int32_t stack_size() const noexcept { return _count; }
    body_decoder* top() noexcept { return _count > 0 ? _stack[_count - 1].get() : nullptr; }
    body_decoder* decoder(std::int32_t i) noexcept { return _stack[i].get(); }

    // Runs the decoders from the bottom: each further one only after New Output Data or Finished of
    // the one below. Returns the last state reached (More Input Data Needed when the stack is empty).
    std::int32_t run();

    // (received, total or -1) over the stack, the innermost known total winning.
    pair<std::int64_t, std::int64_t> progress() const noexcept;

    // Forgets the head and the decoders.
    void reset();
    // The body read is ended only by the closing of the connection (no length, not chunked, not
    // compressed).
    bool close_delimited() const noexcept { return _close_delimited; }
    // The most bytes an inflating decoder may produce (body_decoder::unknown_length: no limit).
    void set_max_inflated(std::int64_t bytes) noexcept { _max_inflated = bytes; }

private:
    bool build_stack(body_buffer& io, array_const_ref<char> method);

    decoder_error_sink* _sink;
    response_parser _parser{max_head + 4};
    string _informational;
    std::unique_ptr<body_decoder> _stack[max_decoders];
    std::int32_t _count = 0;
    std::int64_t _max_inflated = body_decoder::unknown_length;
    bool _close_delimited = false;
};

// Whether the connection must close after this response: a "Connection" token "close", or HTTP/1.0
// without a "keep-alive" token.
bool connection_must_close(const response& r) noexcept;

} // namespace krel::network::http
