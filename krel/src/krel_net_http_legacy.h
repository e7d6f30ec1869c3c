// The legacy HTTP engine: the same contract as client2 (start one request, one completion, then read
// the state, response, body and errors), built on one basic request that owns the connection. It adds
// what the basic request leaves to its owner: "Content-Length" (always) and "Expect: 100-continue"
// (for a body, when asked), the upload through a ring of at most 4096 bytes, reading the body in
// slices of at most 50 ms (then the loop gets 50 ms for other work), redirects, authentication
// retries, a sink or the collected text as the body's destination, and one resend on a fresh
// connection when a kept connection turned out to be gone.
//
// As in client2, a body that only the close of the connection ends fails over TLS when that close came
// without close_notify ("Unexpected end of stream without TLS close_notify.", from the basic request's
// decoder, after the engine's own entries in append_errors).
//
// Threads: the socket factory's dispatcher thread; no locks. Resetting or destroying the engine
// cancels the completion unrun. The factory must outlive the engine.
#pragma once

#include <cstdint>

#include "krel_error.h"
#include "krel_message.h"
#include "krel_net_http_auth.h"
#include "krel_net_http_basic_request.h"
#include "krel_net_http_client.h"
#include "krel_net_http_request.h"
#include "krel_sequence_checker.h"

namespace krel::network::http {

class client::legacy final {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    legacy(communicator2& factory, cookies* jar, const client_options& options, array_const_ref<char> log_prefix);
    ~legacy();
    legacy(const legacy&) = delete;
    legacy& operator=(const legacy&) = delete;

    // False (the error recorded, state Error) when refused; true when started: `done` is posted once.
    bool start(array_const_ref<char> method, array_const_ref<char> url_text, header_list headers, request_body& body,
               response_body& response_out, auto_ptr<message> done);
    // Abandons a running request without its completion and adopts the options; state Ready.
    void reset(const client_options& options);

    client_state state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    // The engine's errors, then the basic request's.
    void append_errors(error_stack& out) const;
    const response& get_response() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _rq.get_response();
    }
    response_body& get_response_body() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _rbody;
    }
    const url& get_url() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _url;
    }
    void set_cookies(cookies* jar) noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        _rq.set_cookies(jar);
    }
    void set_log_prefix(array_const_ref<char> prefix) {
        KREL_ASSERT_SEQUENCE(_sequence);
        _rq.set_log_prefix(prefix);
    }

    static constexpr std::int32_t ring_capacity = 4096;
    static constexpr std::int64_t read_slice_ms = 50;

private:
    using request_state = basic_request::state_type;

    basic_request::notification step(void (legacy::*member)());
    bool reconnect_needed() const noexcept;
    void write_request();
    void header_written();
    void continue_answered();
    void can_write();
    void body_written();
    void header_read();
    void can_read();
    void request_finished();
    void finish();
    void restart_exchange();
    void set_state(client_state s);
    void fail(const error_value& e, const location& where, array_const_ref<char> note);

    client_options _options;
    basic_request _rq;
    client_state _previous_state = client_state::ready;
    client_state _state = client_state::ready;
    error_stack _errors;
    string _method;
    url _url;
    header_list _headers;
    request_body _wbody;
    string _ring;
    std::int32_t _ring_read = 0;
    std::int32_t _ring_fill = 0;
    std::int64_t _body_size = 0;
    std::int64_t _bytes_sent = 0;
    std::int64_t _bytes_fetched = 0;
    std::int64_t _body_received = 0; // decoded body bytes of the current response
    response_body _rbody;
    message::holder _completion;
    message::source _continuation;
    std::int32_t _redirect_count = 0;
    std::int32_t _redirect_limit = 0;
    client_authentication _auth{_options.credentials};
};

} // namespace krel::network::http
