/*
 * Carries an HTTP request through connecting, sending, receiving and any redirect or
 * authentication rounds, driven by connection callbacks and a repeating tick. Control runs from
 * start through prepare to write_request; connection_changed then feeds upload, while
 * data_received reads the head and process_body runs the decoders. A finished body posts
 * request_finished, which either begins another round or ends in done. The connection writes into
 * _io and the reader consumes it, so both must agree on when that buffer is emptied. Every
 * departure from busy through set_state posts the completion message, whereas reset drops it.
 */
#include "krel_net_http_client2.h"

#include <algorithm>
#include <utility>

#include "krel_net_http_client2_connector.h"
#include "krel_net_http_error.h"
#include "krel_time.h"

namespace krel::network::http {

namespace {

// The frequency is divided first, giving counter ticks per millisecond: a frequency of 10,000,000
// would give a divisor of 10,000. Multiplying the counter by 1000 instead could overflow.
std::int64_t now_ms() noexcept { return time::performance_counter() / (time::performance_frequency / 1000); }

const error_value subcomponent_failure = generic_error::make(generic_error::subcomponent_failure);

// A view of the string's own bytes without a copy, so it is valid only while the string lives
// unchanged.
array_const_ref<unsigned char> bytes_of(const string& text) noexcept {
    return array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

} // namespace

client2::client2(shared_ptr<message::dispatcher> dispatcher, client2_connector& connector,
                 const client_options& options, cookies* jar)
    : _dispatcher(dispatcher), _connector(&connector), _options(options), _cookies(jar), _done(dispatcher),
      _ticker(dispatcher) {}

// _connector borrows the pointer held by _own_connector, so the class must declare _own_connector
// first: members are initialized in declaration order, not in the order written here.
client2::client2(communicator2& factory, const client_options& options, cookies* jar)
    : _dispatcher(factory.dispatcher()),
      _own_connector(std::make_unique<socket_factory_connector>(factory, stream_socket_options(), options.local_address)),
      _connector(_own_connector.get()), _options(options), _cookies(jar), _done(_dispatcher), _ticker(_dispatcher) {}

// Ticker messages and connection callbacks capture this, and the connection was given a reference
// to _io. They are dropped while the members still exist, and the completion is discarded without
// being posted.
client2::~client2() {
    _ticker.cancel_all();
    _done.reset();
    _connection.reset();
}

bool client2::start(array_const_ref<char> method, array_const_ref<char> url_text, header_list headers,
                    request_body& body, response_body& response_out, auto_ptr<message> done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    url parsed;
    if (const auto refusal = check_start(_state, done.get() != nullptr, body, url_text, parsed); refusal.has_value()) {
        set_state_error((*refusal).error, location::current(), (*refusal).note);
        return false;
    }
    _errors = error_stack();
    // set_state saves the state being left in _pre_state. Starting from done is what later allows
    // connection_changed to retry on a fresh connection if the kept one turns out to be closed.
    set_state(client_state::busy);
    done->stamp_origin(location::current());
    _done = std::move(done);
    _method = method;
    _url = std::move(parsed);
    _headers = std::move(headers);
    _req_body = std::move(body);
    _resp_body = std::move(response_out);
    _redirects = 0;
    _drop_authorization = false;
    _auth.drop_method();
    _auth.set_credentials(_options.credentials.user_name, _options.credentials.password);
    // Credentials written in the URL replace those from the options, so this must follow the call
    // above.
    if (!_url.user.empty() || !_url.password.empty())
        _auth.set_credentials(_url.user, _url.password);
    // Without this, the first tick would count the time since the previous request's last tick as
    // elapsed and could use up the inactivity timeout at once.
    _last_tick_ms = now_ms();
    _read_budget_ms = _options.receive_time_budget_ms;
    _read_paused = false;
    _reader.set_max_inflated(max_body());
    activity();
    _ticker.post_repeating(make_message([this] { tick(); }), std::int32_t{50});
    // A failure in prepare still makes start return true. The state is already busy and _done is
    // stored, so the error reaches the caller through the completion message.
    prepare(_method, _url);
    return true;
}

// Builds the next request beside the current one, because _request still describes what the open
// connection was made for. A redirect comes through here too, while an authentication round calls
// write_request directly and keeps the same _request.
void client2::prepare(array_const_ref<char> method, const url& u) {
    prepared_request next;
    string note;
    if (!prepare_request(next, note, _options, method, u, _headers, _req_body.length(), _drop_authorization,
                         _cookies)) {
        set_state_error(error::make(error::ill_formed_url), location::current(), note);
        return;
    }
    if (_connection) {
        const bool usable = (_connection->flags() & (client2_connection::error | client2_connection::read_finished)) == 0;
        // A connection through the proxy can serve another host, so there only the scheme has to
        // match. A direct one also needs the same host and port text: going from port 80 to 8080
        // closes it.
        const bool same = equals_nocase(next.target.scheme, _request.target.scheme) &&
                          (via_proxy() || (equals_nocase(next.target.host, _request.target.host) &&
                                           next.target.port.view() == _request.target.port.view()));
        if (!usable || !same)
            close_connection();
    }
    _request = std::move(next);
    _sent = 0;
    _continue_wait_ms = 0;
    _continue_received = false;
    // The route is chosen only when a new connection is needed; a kept connection keeps the _proxy
    // it was opened with. An https target goes direct even when a proxy is configured.
    if (!_connection) {
        _proxy = address();
        if (_options.use_proxy && !unspecified(_options.proxy_address) && !equals_nocase(_request.target.scheme, "https"))
            _proxy = _options.proxy_address;
    }
    write_request();
}

// Sends the head of _request over the kept connection or a new one. Retries call it directly, so
// they must first rewind the body and reset _sent and the continue fields, which prepare otherwise
// does.
void client2::write_request() {
    // Authorization is added before the head is written. The method gets the body bytes when the
    // body is text, and an empty view when a data source supplies it, since that would have to be
    // read first.
    if (client_authentication::method* m = _auth.current())
        m->authorize(_request.headers, _request.method, request_target(_request.target, false),
                     _req_body.data_source ? array_const_ref<unsigned char>() : bytes_of(_req_body.text));
    _reader.reset();
    _head_ready = false;
    _resp_body.text.clear();
    _response = response();
    // Stays true until the first response bytes arrive, which is how connection_changed recognizes
    // a kept connection that failed before answering.
    _reused = _connection != nullptr;
    if (!_connection) {
        // Bytes or an end-of-stream flag left by the previous connection would otherwise be read
        // as part of the new response.
        _io.data.clear();
        _io.end_of_stream = false;
        address to = _proxy;
        if (!via_proxy()) {
            std::uint16_t port = 0;
            if (!parse_port(port, _request.target.port)) {
                set_state_error(error::make(error::ill_formed_url), location::current(), "Invalid port number.");
                return;
            }
            to = address::parse(_request.target.host, port, false);
        }
        _connection = _connector->connect(to, equals_nocase(_request.target.scheme, "https"), _io,
                                          callback<void()>([this] { data_received(); }));
        if (!_connection) {
            set_state_error(subcomponent_failure, location::current(), "connect_stream()");
            return;
        }
        if (_options.on_connecting) {
            string host = to.host.empty() ? string(_request.target.host) : to.host;
            const std::uint16_t port = to.port;
            // Posted through _ticker, so the user's code does not run inside this method, and
            // set_state cancels it if the request ends first. Host and port are captured by value
            // because the address is a local.
            _ticker.post(make_message([this, host = std::move(host), port] { _options.on_connecting(host, port); }));
        }
    }
    string head;
    write_request_head(head, _request, via_proxy());
    _connection->send(head);
    // upload holds the body back until a 100 status arrives or tick has counted this wait down to
    // zero.
    if (_request.expect_continue && !_continue_received)
        _continue_wait_ms = 1000;
    _connection->read_at_least(1);
    activity();
    // Called directly because a kept connection may already be connected and need not report a
    // change. This call also registers the notification and starts the upload.
    connection_changed();
}

void client2::connection_changed() {
    if (!_connection || _state != client_state::busy)
        return;
    // Registered before the flags are read, so a change that comes after the read is still
    // reported.
    _connection->set_flags_notification(callback<void()>([this] { connection_changed(); }));
    const std::uint32_t f = _connection->flags();
    if (f & (client2_connection::error | client2_connection::read_finished)) {
        body_decoder* top = _reader.top();
        if (top && top->state() == body_decoder::finished)
            return; // the posted completion of the response takes over
        if (!(f & client2_connection::error) && _reader.stack_size() > 0)
            return; // the end of the stream reaches the decoders through the data callback
        if ((f & client2_connection::error) && via_proxy() && _options.proxy_fallback && !(f & client2_connection::connected)) {
            // The proxy cannot be reached: once more directly (the proxy is gone, so only once).
            close_connection();
            _proxy = address();
            write_request();
            return;
        }
        // _reused is cleared once response bytes arrive, so a request whose answer has begun is
        // not repeated. Setting _pre_state to busy and opening a new connection, which makes
        // _reused false, limits this to one retry per round.
        if (_pre_state == client_state::done && _reused) {
            // A kept connection the server had closed: once more on a fresh one.
            _req_body.rewind();
            _sent = 0;
            _continue_wait_ms = 0;
            _continue_received = false;
            _pre_state = client_state::busy;
            close_connection();
            write_request();
            return;
        }
        set_state_error(subcomponent_failure, location::current(), {});
        return;
    }
    if (f & client2_connection::connected)
        upload();
}

// Sends at most one piece per call and returns while the connection is still sending; the next
// connection change brings control back for the following piece. An empty body returns at once, as
// _sent 0 is not below length 0.
void client2::upload() {
    if (_state != client_state::busy || !_connection || _sent >= _req_body.length() || _connection->sending() ||
        (_request.expect_continue && !_continue_received))
        return;
    string chunk;
    if (!next_body_chunk(_req_body, _sent, chunk)) {
        set_state_error(subcomponent_failure, location::current(), "_req_body.data_source.read()");
        return;
    }
    _sent += chunk.size();
    _connection->send(chunk);
    activity();
    if (_options.on_upload_progress) {
        // Copied now, so each posted report shows the total after its own piece even if _sent has
        // moved on before it runs.
        const std::int64_t sent = _sent, total = _req_body.length();
        _ticker.post(make_message([this, sent, total] { _options.on_upload_progress(sent, total); }));
    }
}

void client2::data_received() {
    if (_state != client_state::busy)
        return;
    if (!_io.data.empty())
        _reused = false;
    // Decoders exist once the final head has been read, so from then on new bytes are body bytes.
    if (_reader.stack_size() > 0) {
        process_body();
        return;
    }
    while (true) {
        const auto r = _reader.read_head(_io, _request.method);
        if (r == response_reader::failed)
            return;
        if (r == response_reader::need_more) {
            if (_connection)
                _connection->read_at_least(1);
            return;
        }
        if (r == response_reader::final_head) {
            _head_ready = true;
            break;
        }
        // A 100 releases the body. Other informational heads just send the loop round again to
        // read the next head.
        if (_request.expect_continue && !_continue_received && _reader.informational_status().view() == array_const_ref<char>("100")) {
            _continue_received = true;
            upload();
        }
    }
    const response& head = _reader.head();
    // Cookies are stored before any redirect is followed, so prepare can already use them for the
    // next request. They are filed under the host and path of this request, not of the redirect
    // target.
    if (_cookies)
        for (const header& h : head.headers)
            if (equals_nocase(h.first, "Set-Cookie"))
                _cookies->set_cookie(_request.target.host, _request.target.path, h.second, time::utc_now_calendar());
    const array_const_ref<char> status = head.status_code;
    // Decides where the body goes before its first byte is decoded. A 302 with redirects left and
    // a 401 are collected as text, since another round may replace them. With sink_any_status set,
    // request_finished passes such text to the sink if no round follows.
    const bool followed = _redirects < _options.max_redirects && is_redirect_status(status);
    _to_sink = !followed && (status == array_const_ref<char>("200") ||
                             (_options.sink_any_status && status != array_const_ref<char>("401")));
    activity();
    if (_options.on_response_header)
        _ticker.post(make_message([this] { _options.on_response_header(); }));
    // The read that completed the head may have brought body bytes too, and a response without a
    // body has to finish without further data.
    process_body();
}

void client2::process_body() {
    const std::int32_t result = _reader.run();
    activity();
    if (_options.on_download_progress) {
        const auto p = _reader.progress();
        _ticker.post(make_message([this, p] { _options.on_download_progress(p.first, p.second); }));
    }
    if (_connection) {
        // Charges the time spent reading to the current window without going below zero: with 30
        // ms left and 50 ms spent, 30 is subtracted and the budget becomes 0.
        _read_budget_ms -= std::min(_connection->read_time_ms(), std::max<std::int64_t>(_read_budget_ms, 0));
        _connection->reset_read_time();
    }
    body_decoder* top = _reader.top();
    const bool to_sink = _to_sink && _resp_body.data_sink;
    if (to_sink && top && !top->output().data.empty()) {
        const string& out = top->output().data;
        // Output is drained after each step, so a body bound for the sink does not pile up in
        // memory. A sink that accepts fewer bytes than offered fails the request.
        if (_resp_body.data_sink->write(bytes_of(out)) != out.size()) {
            set_state_error(subcomponent_failure, location::current(), "data_sink->write()");
            return;
        }
        top->output().data.clear();
    }
    // Without a sink the decoder's output grows until the body ends, so its size is checked after
    // every step. Exactly max_body() bytes still pass.
    if (!to_sink && top && top->output().data.size() > max_body()) {
        set_state_error(error::make(error::protocol_violation), location::current(), body_too_large);
        return;
    }
    switch (result) {
    case body_decoder::finished:
        if (_reader.close_delimited() && _connection && _connection->ended_without_close_notify()) {
            // Only the close ends such a body, and over TLS a close without close_notify may be an
            // attacker's or the network's cut (RFC 8446 section 6.1; RFC 9112 section 9.8).
            set_state_error(error::make(error::protocol_violation), location::current(),
                            "Unexpected end of stream without TLS close_notify.");
            return;
        }
        if (!to_sink)
            std::swap(_resp_body.text, top->output().data);
        // request_finished may destroy the connection, so it runs later from the ticker instead of
        // inside that connection's data callback. Until then the finished decoder makes
        // connection_changed ignore a close.
        _ticker.post(make_message([this] { request_finished(); }));
        return;
    case body_decoder::failed:
        // A decoder that reported its fault has already set the error state; this covers a failure
        // that left no report.
        if (_state != client_state::error)
            set_state_error(subcomponent_failure, location::current(), "_resp_body_decoder_stack[i]->process()");
        return;
    default:
        read_more();
    }
}

// Asks for more bytes while the window has read time left. Otherwise no read is requested, which
// holds the transfer back until tick opens a new window.
void client2::read_more() {
    if (!_connection)
        return;
    if (_read_budget_ms > 0)
        _connection->read_at_least(1);
    else
        _read_paused = true; // the next window's tick asks again
}

// Zero or a negative limit means no limit.
std::int64_t client2::max_body() const noexcept {
    return _options.max_body_bytes > 0 ? _options.max_body_bytes : body_decoder::unknown_length;
}

void client2::request_finished() {
    if (_state != client_state::busy)
        return;
    const bool upload_complete = _sent == _req_body.length() && !(_connection && _connection->sending());
    _reader.take_head(_response);
    _head_ready = false;
    // The connection is kept only if the whole request went out, no surplus bytes remain and the
    // response allows it. Surplus bytes would be taken for the start of the next response, and an
    // unfinished upload would run into the next request.
    if (!upload_complete || !_io.data.empty() || connection_must_close(_response))
        close_connection();
    const array_const_ref<char> status = _response.status_code;
    if (status != array_const_ref<char>("401")) {
        if (client_authentication::method* m = _auth.current())
            m->confirm();
        const string* location = find_value_nocase(_response.headers, "Location");
        // Without a Location header, or with the redirect allowance used up, the redirect response
        // itself becomes the result. With max_redirects 5, the sixth redirect is handed to the
        // caller.
        if (_redirects < _options.max_redirects && is_redirect_status(status) && location) {
            ++_redirects;
            redirect_plan plan = plan_redirect(_request, status, *location, _options);
            // The old credentials are dropped before those in the target URL are applied. In the
            // opposite order, a redirect to another origin would lose the credentials its own URL
            // carries.
            if (plan.other_origin) {
                _auth.set_credentials({}, {});
                _drop_authorization = true;
            }
            if (!plan.target.user.empty() || !plan.target.password.empty())
                _auth.set_credentials(plan.target.user, plan.target.password);
            if (plan.drop_body) {
                _req_body = request_body();
                // These headers describe the dropped body, and prepare builds the next request
                // from _headers.
                for (const char* name : {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"})
                    remove_all_nocase(_headers, name);
            } else {
                _req_body.rewind();
            }
            // Marks that an exchange has completed, so that connection_changed may retry if the
            // kept connection closes before the next answer.
            _pre_state = client_state::done;
            prepare(plan.method, plan.target);
            return;
        }
    } else {
        // The method is selected at the first 401 and kept for later rounds. When challenge
        // returns false, no new attempt is made and the 401 becomes the final response.
        if (!_auth.current())
            _auth.select_method(_response.headers, equals_nocase(_url.scheme, "https"));
        if (client_authentication::method* m = _auth.current(); m && m->challenge(_response.headers)) {
            _req_body.rewind();
            _sent = 0;
            _continue_wait_ms = 0;
            _continue_received = false;
            _pre_state = client_state::done;
            write_request();
            return;
        }
    }
    // process_body kept this body as text because of its status, for example a 401 that led to no
    // new attempt. No round followed, so it goes to the sink now.
    if (!_resp_body.text.empty() && _options.sink_any_status && _resp_body.data_sink) {
        if (_resp_body.data_sink->write(bytes_of(_resp_body.text)) != _resp_body.text.size()) {
            set_state_error(subcomponent_failure, location::current(), "_resp_body.data_sink.write()");
            return;
        }
    } else if (!status.empty() && status[0] == '2' && !upload_complete) {
        set_state_error(error::make(error::protocol_violation), location::current(),
                        "Server responded with 2xx code before the whole request body was uploaded.");
        return;
    }
    set_state(client_state::done);
}

void client2::tick() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != client_state::busy)
        return;
    const std::int64_t now = now_ms();
    const std::int64_t elapsed = now - _last_tick_ms;
    _last_tick_ms = now;
    if (_options.inactivity_timeout_ms != 0) {
        // The subtraction is capped at what is left: with 100 ms left and 150 ms elapsed the
        // result is exactly 0, which the test below relies on.
        _idle_left_ms -= elapsed < _idle_left_ms ? elapsed : _idle_left_ms;
        if (_idle_left_ms == 0) {
            set_state_error(error::make(error::request_timed_out), location::current(), {});
            return;
        }
    }
    if (_request.expect_continue && !_continue_received && _continue_wait_ms > 0) {
        _continue_wait_ms -= elapsed < _continue_wait_ms ? elapsed : _continue_wait_ms;
        // A decoder stack means the final head has already arrived, so the timeout no longer
        // starts the body.
        if (_continue_wait_ms == 0 && _reader.stack_size() == 0) {
            // No "100 Continue" in time: the body goes without it.
            _continue_received = true;
            upload();
        }
    }
    // Integer division numbers the windows. At 1010 with 50 elapsed, 10 differs from 9 and a new
    // window opens; at 1090 with 50 elapsed, both give 10 and the old budget stands.
    if (now / 100 != (now - elapsed) / 100) {
        // A new 100-ms window: reading may go on.
        _read_budget_ms = _options.receive_time_budget_ms;
        if (_read_paused) {
            _read_paused = false;
            if (_connection)
                _connection->read_at_least(1);
        }
    }
}

// Restarts the inactivity countdown; with a timeout of 0 the countdown is unused. start calls this
// before posting the tick, which would otherwise see a stale remainder.
void client2::activity() noexcept {
    if (_options.inactivity_timeout_ms != 0)
        _idle_left_ms = _options.inactivity_timeout_ms;
}

void client2::set_state(client_state s) {
    if (s == _state)
        return;
    // Pending progress callbacks and the repeating tick are cancelled first, so none of them
    // follows the completion. _done is separate from _ticker and survives that. It is posted, not
    // called, so the new state is in place when it runs.
    if (_state == client_state::busy) {
        _ticker.cancel_all();
        _done.post();
    }
    _pre_state = _state;
    _state = s;
}

void client2::set_state_error(const error_value& e, const location& where, array_const_ref<char> note) {
    if (_state == client_state::error)
        return;
    _errors.push(e, where, note);
    // The connection's own errors must be collected before it is destroyed below.
    if (_connection)
        _connection->append_errors(_errors);
    // After a failed exchange nothing tells where the next response would begin (RFC 9112 section
    // 6.3: a framing fault is unrecoverable), so the connection is never used again. The receive
    // buffer stays, since a decoder may be reporting from inside its step; a new connection starts
    // with it emptied.
    _connection.reset();
    set_state(client_state::error);
}

// Unlike set_state_error, this also empties _io, so it must not be called while a decoder is
// inside its step and still reading that buffer.
void client2::close_connection() {
    _connection.reset();
    _io.data.clear();
    _io.end_of_stream = false;
}

// Returns to ready without going through set_state, which would post the completion of an
// abandoned request. The connection is closed as well, so the next start opens a new one; the
// cookie jar is kept.
void client2::reset(const client_options& options) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _ticker.cancel_all();
    _done.reset();
    close_connection();
    _reader.reset();
    _head_ready = false;
    _errors = error_stack();
    _options = options;
    _auth.drop_method();
    _method.clear();
    _url = url();
    _headers.clear();
    _request = prepared_request();
    _req_body = request_body();
    _resp_body = response_body();
    _response = response();
    _pre_state = client_state::ready;
    _state = client_state::ready;
}

} // namespace krel::network::http
