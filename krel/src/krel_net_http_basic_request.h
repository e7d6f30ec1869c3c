// The lowest HTTP/1.1 layer: one request object owning at most one TCP or TLS socket of the socket
// factory (by socket id). It sends one request header at a time, reads the response header byte by
// byte (so no body byte is consumed by it), picks the transfer decoder for the body and hands decoded
// body bytes to its owner. It adds no Content-Length, Expect or Authorization header and holds no body
// of its own: the owner writes the body with write_body and decides on the headers. A connection left
// Connected after a response is reused by the next request to the same scheme, host and port text
// (through a proxy: the same scheme).
//
// Progress reaches the owner through two notification slots, one per direction: the owner arms a slot
// with a callback and the request posts it when the awaited event happened or the request failed; the
// owner then reads the state. Notifications never run inside a public operation, so a callback may call
// any operation, reset the request or destroy it.
//
// Failures: every failure records its error (the first one is kept) and leaves the request in Error
// until reset; a failing operation returns false or -1 and never calls its callback.
//
// Threads: the factory's dispatcher thread only; no locks. The factory must outlive the request.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_callback.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_net_http_cookies.h"
#include "krel_net_http_headers.h"
#include "krel_net_http_request.h"
#include "krel_net_http_response_parser.h"
#include "krel_net_http_transfer_decoders.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"
#include "krel_url.h"

namespace krel::network {
class communicator2;
}

namespace krel::network::http {

class basic_request final : private transfer_socket {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    enum class state_type : std::int32_t {
        not_connected = 0,
        connecting = 1,
        connected = 2,
        disconnected = 3, // the peer closed the connection; left only through reset
        error_state = 4,  // left only through reset
    };
    // "Not Connected", "Connecting", "Connected", "Disconnected", "Error", else "!!!".
    static const char* state_name(state_type state) noexcept;

    using notification = callback<void(basic_request&)>;

    // `jar` (may be null: no cookies sent or stored) must outlive the request.
    basic_request(communicator2& factory, cookies* jar, const request_description& description,
                  array_const_ref<char> log_prefix);
    basic_request(communicator2& factory, const request_description& description, array_const_ref<char> log_prefix);
    ~basic_request() override;
    basic_request(const basic_request&) = delete;
    basic_request& operator=(const basic_request&) = delete;

    // Ready for an unrelated request: the socket closed, every armed callback dropped unrun.
    void reset(const request_description& description);

    // Not Connected or Connected. Normalises the URL (scheme "http" when empty, port 80 or 443 when
    // empty, path "/" when empty; only http and https), connects or reuses the connection and sends the
    // header; `done` is posted when the header has gone out or the request failed.
    bool write_header(array_const_ref<char> method, array_const_ref<char> url_text, const header_list& headers,
                      notification done);
    bool write_header(array_const_ref<char> method, const url& target, const header_list& headers,
                      notification done);
    // Connected: bytes the socket took now (0: none now), -1 on failure.
    std::int32_t write_body(array_const_ref<char> data);
    // Connected: `done` runs when the socket can take more, the peer closed, or on failure.
    bool notify_can_write(notification done);
    // Connected: `done` is posted at once (the body went straight to the socket).
    bool notify_body_written(notification done);
    // Connected: reads the next response header; `done` runs once it has been interpreted and a
    // decoder chosen, or on failure or when the peer closed. An interim (1xx) answer comes back like any
    // other; read_header again for the final one.
    bool read_header(notification done);
    // Connected with a decoder: `done` runs when the decoder has data or reached the end, or on failure.
    bool notify_can_read(notification done);
    // Decoded body bytes: count, 0 when none now or at the end (and in Disconnected), -1 on failure (and
    // in Error, recording nothing).
    std::int32_t read_body(array_ref<char> buffer);
    bool is_body_complete();

    state_type state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    const error_stack& errors() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _errors;
    }
    const url& get_url() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _url;
    }
    const response& get_response() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _parser.get();
    }
    bool head_complete() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _parser.head_complete();
    }
    std::int32_t socket_id() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _socket_id;
    }
    void set_cookies(cookies* jar) noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        _cookies = jar;
    }
    // A new log prefix, followed by "Http" and this request's identifier.
    void set_log_prefix(array_const_ref<char> prefix);

private:
    struct prepared {
        string cookie_host, cookie_path, scheme, connect_host, connect_port, method, target, log_target;
        header_list headers;
    };

    // transfer_socket, for the decoders.
    std::int32_t read(array_ref<char> out) override;
    bool disconnected() const override;
    bool ended_without_close_notify() const override;
    bool notify_can_read(callback<void()> ready) override;
    void cancel_can_read() override;

    bool arm(message::holder& slot, notification done);
    bool via_proxy() const noexcept;
    void set_targets_and_host();
    bool connect();
    void connect_complete();
    void compose_header();
    void do_write_header();
    void socket_writable();
    void do_read_header();
    void interpret_header();
    void body_readable();
    void timed_out();
    void schedule_timeout();
    void restart_timeout_if_running();
    void cancel_timeout();
    void close_socket();
    void set_state(state_type s);
    void set_state_error(const error_value& e, const location& where, array_const_ref<char> note);

    communicator2& _comm;
    cookies* _cookies;
    string _log_tag;
    request_description _description;
    std::int32_t _socket_id = -1;
    error_stack _errors;
    url _url;
    state_type _state = state_type::not_connected;
    prepared _prepared;
    string _send;
    std::int32_t _send_offset = 0;
    response_parser _parser;
    std::unique_ptr<transfer_decoder> _decoder;
    std::int64_t _body_delivered = 0;
    message::holder _write_notify;
    message::holder _read_notify;
    message::source _timeout;
    bool _timeout_armed = false;
    // Delivers the decoders' read waits that are answered without the socket.
    message::source _read_waits;
    // Each decoder read wait gets a new value; a wait cancelled meanwhile finds a newer one and stays
    // silent.
    std::uint32_t _read_wait = 0;
};

} // namespace krel::network::http
