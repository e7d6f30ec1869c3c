// The HTTP client2 engine: one request at a time over a kept-alive connection. It prepares the
// request head, connects through its connector, uploads the body (after "100 Continue" or a one-second
// wait when it asked for one), reads the response through the response reader, hands Set-Cookie values
// to the jar, answers 401 through the authentication holder, follows redirects as the options allow,
// and posts the caller's completion exactly once.
//
// The connector stands for the socket factory: it makes the connection (TCP or TLS) and feeds the
// receive buffer. Work is driven by the connection's notifications and by a 50-ms tick (time-outs, the
// 100-continue wait and the read budget), all on the dispatcher's thread; nothing blocks and there
// are no locks.
//
// Reading the body is paced by time: at most the options' receive_time_budget_ms of socket reading in
// each 100-ms window of the monotonic clock; once it is used up the engine asks for no more data until
// the next window, so one large download cannot hold the loop other protocols run on. A body that
// the engine holds (no sink) or inflates is capped at max_body_bytes. A body delimited by the closing
// of a TLS connection counts only when the close came with close_notify; without it the request fails
// as cut short (a body with a length or chunked framing shows its own end and is not affected).
// Resetting or destroying the engine cancels the completion unrun. The options' callbacks (connecting,
// upload and download progress, response header) are posted too, and end with the request.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_error.h"
#include "krel_message.h"
#include "krel_net_http_request.h"
#include "krel_net_http_response_reader.h"
#include "krel_sequence_checker.h"

namespace krel::network {
class communicator2;
}

namespace krel::network::http {

// What client2 needs of one stream connection.
class client2_connection {
public:
    static constexpr std::uint32_t connected = 0x2;
    static constexpr std::uint32_t read_finished = 0x20;
    static constexpr std::uint32_t writing = 0x40;
    static constexpr std::uint32_t error = 0x200;

    virtual ~client2_connection() = default;
    virtual std::uint32_t flags() const = 0;
    // Queues bytes and starts sending them.
    virtual void send(array_const_ref<char> bytes) = 0;
    // Bytes queued or being written.
    virtual bool sending() const = 0;
    virtual void read_at_least(std::int32_t n) = 0;
    // Calls `changed` once, later, when the flags change or queued bytes have gone out; replaces an
    // earlier callback.
    virtual void set_flags_notification(callback<void()> changed) = 0;
    virtual void append_errors(error_stack& out) const = 0;
    // Milliseconds spent reading since the connection was made or the last reset_read_time.
    virtual std::int64_t read_time_ms() const = 0;
    virtual void reset_read_time() = 0;
    // The peer's data ended without a TLS close_notify alert (never for plain TCP): an attacker or a
    // broken network may have cut it short (RFC 8446 section 6.1).
    virtual bool ended_without_close_notify() const = 0;
};

class client2_connector {
public:
    virtual ~client2_connector() = default;
    // Starts connecting. Received bytes are appended to io.data (io.end_of_stream set at the end) and
    // data_received is called after each change, later, never from inside this call.
    virtual std::unique_ptr<client2_connection> connect(const address& to, bool tls, body_buffer& io,
                                                        callback<void()> data_received) = 0;
};

class client2 final : private decoder_error_sink {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    client2(shared_ptr<message::dispatcher> dispatcher, client2_connector& connector, const client_options& options,
            cookies* jar = nullptr);
    // Over the socket factory: on its dispatcher, each connection a stream socket of the factory (TCP,
    // or TLS for https; krel_net_http_client2_connector.h). The factory must outlive the client.
    client2(communicator2& factory, const client_options& options, cookies* jar = nullptr);
    ~client2() override;
    client2(const client2&) = delete;
    client2& operator=(const client2&) = delete;

    // False (the error recorded, state Error) when refused; true when started: `done` is posted once.
    bool start(array_const_ref<char> method, array_const_ref<char> url_text, header_list headers, request_body& body,
               response_body& response_out, auto_ptr<message> done);
    client_state state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    void append_errors(error_stack& out) const {
        KREL_ASSERT_SEQUENCE(_sequence);
        out.append(_errors.entries());
    }
    const response& get_response() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _response;
    }
    response_body& get_response_body() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _resp_body;
    }
    // The head of the response whose body is arriving: from the on_response_header call on, while
    // get_response still holds the previous one; once the request ends, get_response's.
    const response& response_head() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _head_ready ? _reader.head() : _response;
    }
    const url& get_url() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _url;
    }
    // Abandons a running request without its completion and adopts the options; state Ready.
    void reset(const client_options& options);
    void set_cookies(cookies* jar) noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        _cookies = jar;
    }

    // The periodic step (public so a test can drive the clock).
    void tick();

private:
    void set_state_error(const error_value& e, const location& where, array_const_ref<char> note) override;
    void set_state(client_state s);
    void prepare(array_const_ref<char> method, const url& u);
    void write_request();
    void connection_changed();
    void upload();
    void data_received();
    void process_body();
    void request_finished();
    void close_connection();
    void activity() noexcept;
    void read_more();
    std::int64_t max_body() const noexcept;
    bool via_proxy() const noexcept { return !unspecified(_proxy); }
    static bool unspecified(const address& a) noexcept { return a.host.empty() && a.ipv4 == 0 && !a.has_ipv6(); }

    shared_ptr<message::dispatcher> _dispatcher;
    // The connector made for a client over the socket factory; empty when the caller lent one.
    std::unique_ptr<client2_connector> _own_connector;
    client2_connector* _connector;
    client_options _options;
    cookies* _cookies;
    client_state _pre_state = client_state::ready;
    client_state _state = client_state::ready;
    error_stack _errors;
    body_buffer _io;
    std::unique_ptr<client2_connection> _connection;
    string _method;
    url _url;
    header_list _headers;
    prepared_request _request;
    address _proxy;
    bool _reused = false;
    request_body _req_body;
    std::int64_t _sent = 0;
    std::int64_t _continue_wait_ms = 0;
    bool _continue_received = false;
    response_reader _reader{*this};
    response _response;
    bool _head_ready = false; // the reader holds a final head not yet taken into _response
    response_body _resp_body;
    bool _to_sink = false;
    std::int32_t _redirects = 0;
    bool _drop_authorization = false;
    client_authentication _auth{_options.credentials};
    std::int64_t _idle_left_ms = 0;
    std::int64_t _last_tick_ms = 0;
    std::int64_t _read_budget_ms = 0;
    bool _read_paused = false;
    message::holder _done;
    message::source _ticker; // the tick and the engine's own continuations
};

} // namespace krel::network::http
