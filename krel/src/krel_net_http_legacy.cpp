#include "krel_net_http_legacy.h"

#include <algorithm>
#include <utility>

#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_net_communicator2.h"
#include "krel_net_http_body_decoders.h"
#include "krel_net_http_error.h"
#include "krel_time.h"

namespace krel::network::http {

namespace {

std::int64_t now_ms() noexcept {
    return time::performance_counter() / (time::performance_frequency / 1000);
}

const error_value& subcomponent_failure() {
    static const error_value e = generic_error::make(generic_error::subcomponent_failure);
    return e;
}

array_const_ref<unsigned char> bytes_of(array_const_ref<char> text) noexcept {
    return array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

string decimal(std::int64_t value) {
    string out;
    if (value < 0)
        value = 0;
    char digits[24];
    std::int32_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0)
        out += digits[--n];
    return out;
}

} // namespace

client::legacy::legacy(communicator2& factory, cookies* jar, const client_options& options,
                       array_const_ref<char> log_prefix)
    : _options(options), _rq(factory, jar, options, log_prefix), _completion(factory.dispatcher()),
      _continuation(factory.dispatcher()), _redirect_limit(options.max_redirects) {}

client::legacy::~legacy() {
    _continuation.cancel_all();
    _completion.reset();
}

basic_request::notification client::legacy::step(void (legacy::*member)()) {
    return basic_request::notification([this, member](basic_request&) { (this->*member)(); });
}

void client::legacy::append_errors(error_stack& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    out.append(_errors.entries());
    out.append(_rq.errors().entries());
}

// ---- state

void client::legacy::set_state(client_state s) {
    if (s == _state)
        return;
    if (_state == client_state::busy) {
        _wbody = request_body();
        _ring = string();
        _ring_read = _ring_fill = 0;
        _body_size = _bytes_sent = _bytes_fetched = _body_received = 0;
        _rbody.data_sink.reset();
        _continuation.cancel_all();
    }
    _previous_state = _state;
    _state = s;
}

void client::legacy::fail(const error_value& e, const location& where, array_const_ref<char> note) {
    if (_state != client_state::error) {
        _errors.push(e, where, note);
        if (auto log = incident::log_debug(KREL_LOCATION)) {
            string uri;
            url::to_log_string(uri, _url);
            log.message("krel::network::http::client::legacy::set_state_error");
            log.add_field("Uri", uri);
            log.add_field("Method", _method);
            log.add_field("Error", _errors);
        }
        set_state(client_state::error);
    }
    _completion.post();
}

void client::legacy::finish() {
    if (_state != client_state::done)
        set_state(client_state::done);
    _completion.post();
}

// ---- starting

bool client::legacy::start(array_const_ref<char> method, array_const_ref<char> url_text, header_list headers,
                           request_body& body, response_body& response_out, auto_ptr<message> done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    url parsed;
    if (const auto refusal = check_start(_state, done.get() != nullptr, body, url_text, parsed); refusal.has_value()) {
        fail(refusal->error, KREL_LOCATION, refusal->note.view());
        return false;
    }
    _completion = std::move(done);
    set_state(client_state::busy);
    _errors = error_stack();
    _method = string(method);
    _url = std::move(parsed);
    _headers = std::move(headers);
    _wbody = std::move(body);
    body = request_body();
    _rbody = std::move(response_out);
    response_out = response_body();
    _redirect_count = 0;
    _redirect_limit = _options.max_redirects;
    _auth.drop_method();
    _auth.set_credentials(_options.credentials.user_name, _options.credentials.password);
    if (!_url.user.empty() || !_url.password.empty())
        _auth.set_credentials(_url.user, _url.password);
    write_request();
    return true;
}

void client::legacy::reset(const client_options& options) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _options = options;
    _rq.reset(options);
    _state = client_state::ready;
    _errors = error_stack();
    _method.clear();
    _url = url();
    _headers = header_list();
    _wbody = request_body();
    _ring = string();
    _ring_read = _ring_fill = 0;
    _body_size = _bytes_sent = _bytes_fetched = _body_received = 0;
    _rbody = response_body();
    _completion.reset();
    _continuation.cancel_all();
    _redirect_count = 0;
    _redirect_limit = _options.max_redirects;
    _auth.drop_method();
}

// ---- the exchange

void client::legacy::write_request() {
    if (client_authentication::method* m = _auth.current()) {
        string target = _url.path.empty() ? string("/") : _url.path;
        if (!_url.query_text.empty()) {
            target += '?';
            target += _url.query_text;
        }
        m->authorize(_headers, _method.view(), target.view(), bytes_of(_wbody.data_source ? string().view() : _wbody.text.view()));
    }
    _body_size = _wbody.length();
    set_nocase(_headers, "Content-Length", decimal(_body_size).view());
    if (_body_size > 0) {
        if (_options.expect_100_continue)
            set_nocase(_headers, "Expect", "100-continue");
        const std::int32_t wanted = static_cast<std::int32_t>(std::min<std::int64_t>(_body_size, ring_capacity));
        if (_ring.size() < wanted) {
            _ring = string();
            for (std::int32_t i = 0; i < wanted; ++i)
                _ring += '\0';
        }
        _ring_read = _ring_fill = 0;
    }
    if (_rq.state() != request_state::not_connected && _rq.state() != request_state::connected) {
        // The previous exchange failed or the peer closed: a fresh connection, and no second resend.
        _previous_state = client_state::ready;
        _rq.reset(_options);
    }
    if (!_rq.write_header(_method.view(), _url, _headers, step(&legacy::header_written)))
        fail(subcomponent_failure(), KREL_LOCATION, "_rq.write_header()");
}

bool client::legacy::reconnect_needed() const noexcept {
    return _rq.state() != request_state::connected && _state == client_state::busy &&
           _previous_state == client_state::done;
}

void client::legacy::restart_exchange() {
    _wbody.rewind();
    _bytes_sent = _bytes_fetched = _body_received = 0;
    _ring_read = _ring_fill = 0;
    _rbody.text.clear();
    write_request();
}

void client::legacy::header_written() {
    if (reconnect_needed()) {
        write_request();
        return;
    }
    if (_body_size == 0) {
        body_written();
        return;
    }
    if (!_options.expect_100_continue) {
        can_write();
        return;
    }
    if (_state != client_state::busy || _rq.state() != request_state::connected ||
        !_rq.read_header(step(&legacy::continue_answered)))
        fail(subcomponent_failure(), KREL_LOCATION, {});
}

void client::legacy::continue_answered() {
    if (reconnect_needed()) {
        write_request();
        return;
    }
    if (!_rq.head_complete()) {
        fail(subcomponent_failure(), KREL_LOCATION, {});
        return;
    }
    if (_rq.get_response().status_code.view() == "100")
        can_write();
    else
        header_read();
}

void client::legacy::can_write() {
    if (_state != client_state::busy || _rq.state() != request_state::connected) {
        fail(subcomponent_failure(), KREL_LOCATION, {});
        return;
    }
    const std::int32_t capacity = _ring.size();
    // Fill: the contiguous free room after the filled part.
    if (_bytes_fetched < _body_size && _ring_fill < capacity) {
        const std::int32_t start = (_ring_read + _ring_fill) % capacity;
        const std::int32_t room = start >= _ring_read ? capacity - start : _ring_read - start;
        const std::int32_t take = static_cast<std::int32_t>(std::min<std::int64_t>(room, _body_size - _bytes_fetched));
        char* into = _ring.mutable_view().data() + start;
        std::int32_t got;
        if (_wbody.data_source) {
            got = _wbody.data_source->read(array_ref<unsigned char>(reinterpret_cast<unsigned char*>(into), take));
            if (got < 1) {
                fail(subcomponent_failure(), KREL_LOCATION, "_wbody.data_source.read()");
                return;
            }
        } else {
            std::copy_n(_wbody.text.data() + _bytes_fetched, take, into);
            got = take;
        }
        _ring_fill += got;
        _bytes_fetched += got;
    }
    // Send: the contiguous filled part.
    if (_bytes_sent < _body_size && _ring_fill > 0) {
        const std::int32_t length = std::min(_ring_fill, capacity - _ring_read);
        const std::int32_t n = _rq.write_body(array_const_ref<char>(_ring.data() + _ring_read, length));
        if (n < 0) {
            fail(subcomponent_failure(), KREL_LOCATION, "_rq.write_body()");
            return;
        }
        _ring_read = (_ring_read + n) % capacity;
        _ring_fill -= n;
        if (_options.on_upload_progress)
            _options.on_upload_progress(_bytes_sent, _body_size);
        _bytes_sent += n;
    }
    const bool armed = _bytes_sent < _body_size ? _rq.notify_can_write(step(&legacy::can_write))
                                                : _rq.notify_body_written(step(&legacy::body_written));
    if (!armed)
        fail(subcomponent_failure(), KREL_LOCATION, {});
}

void client::legacy::body_written() {
    if (_state != client_state::busy || _rq.state() != request_state::connected ||
        !_rq.read_header(step(&legacy::header_read))) {
        fail(subcomponent_failure(), KREL_LOCATION, {});
        return;
    }
    if (_options.on_upload_progress)
        _options.on_upload_progress(_bytes_sent, _body_size);
}

void client::legacy::header_read() {
    if (reconnect_needed()) {
        restart_exchange();
        return;
    }
    if (!_rq.head_complete()) {
        fail(subcomponent_failure(), KREL_LOCATION, {});
        return;
    }
    if (_rq.get_response().status_code.view() == "100") {
        if (!_rq.read_header(step(&legacy::header_read)))
            fail(subcomponent_failure(), KREL_LOCATION, "_rq.read_header()");
        return;
    }
    can_read();
}

void client::legacy::can_read() {
    if (_state != client_state::busy)
        return;
    const array_const_ref<char> status = _rq.get_response().status_code.view();
    const bool to_sink =
        _rbody.data_sink && (_options.sink_any_status ? status != array_const_ref<char>("401") : status == array_const_ref<char>("200"));
    // The body held as text, and any inflated body, is capped: a small compressed body can inflate a
    // thousandfold.
    const string* coding = find_value_nocase(_rq.get_response().headers, "Content-Encoding");
    const bool capped = _options.max_body_bytes > 0 && (!to_sink || (coding && !equals_nocase(coding->view(), "identity")));
    const std::int64_t began = now_ms();
    std::int32_t n = 0;
    for (;;) {
        if (to_sink) {
            char buffer[1500];
            n = _rq.read_body(array_ref<char>(buffer, sizeof buffer));
            if (n > 0 && _rbody.data_sink->write(bytes_of(array_const_ref<char>(buffer, n))) != n) {
                fail(subcomponent_failure(), KREL_LOCATION, "data_sink->write()");
                return;
            }
        } else {
            char buffer[4096];
            n = _rq.read_body(array_ref<char>(buffer, sizeof buffer));
            if (n > 0)
                _rbody.text.append(array_const_ref<char>(buffer, n));
        }
        if (n < 0) {
            fail(subcomponent_failure(), KREL_LOCATION, {});
            return;
        }
        _body_received += n;
        if (capped && _body_received > _options.max_body_bytes) {
            fail(error::make(error::protocol_violation), KREL_LOCATION, body_too_large);
            return;
        }
        if (n == 0 || now_ms() - began >= read_slice_ms)
            break;
    }
    if (_rq.is_body_complete()) {
        request_finished();
        return;
    }
    if (_rq.state() != request_state::connected) {
        // The peer closed before the body ended.
        fail(subcomponent_failure(), KREL_LOCATION, {});
        return;
    }
    if (n > 0) {
        // A long body gives the loop back for a while before reading on.
        _continuation.post_delayed(make_message([this] {
                                       if (!_rq.notify_can_read(step(&legacy::can_read)))
                                           fail(subcomponent_failure(), KREL_LOCATION, {});
                                   }),
                                   static_cast<std::int32_t>(read_slice_ms));
        return;
    }
    if (!_rq.notify_can_read(step(&legacy::can_read)))
        fail(subcomponent_failure(), KREL_LOCATION, {});
}

void client::legacy::request_finished() {
    const response& head = _rq.get_response();
    const array_const_ref<char> status = head.status_code.view();
    if (status != array_const_ref<char>("401")) {
        if (client_authentication::method* m = _auth.current())
            m->confirm();
        const string* location = find_value_nocase(head.headers, "Location");
        url parsed_location;
        if (_redirect_count < _redirect_limit && is_redirect_status(status) && location &&
            parsed_location.parse(location->view())) {
            ++_redirect_count;
            prepared_request from;
            from.target = _url;
            from.method = _method;
            redirect_plan plan = plan_redirect(from, status, location->view(), _options);
            if (plan.other_origin) {
                // Credentials are for the origin they were given for.
                _auth.set_credentials({}, {});
                remove_all_nocase(_headers, "Authorization");
            }
            _url = plan.target;
            if (!_url.user.empty() || !_url.password.empty())
                _auth.set_credentials(_url.user, _url.password);
            if (plan.drop_body) {
                _method = plan.method;
                _wbody = request_body();
            }
            _previous_state = client_state::done;
            restart_exchange();
            return;
        }
    } else {
        const bool secure = equals_nocase(_url.scheme.view(), "https") && equals_nocase(_rq.get_url().scheme.view(), "https");
        if (!_auth.current())
            _auth.select_method(head.headers, secure);
        if (client_authentication::method* m = _auth.current(); m && m->challenge(head.headers)) {
            _previous_state = client_state::done;
            restart_exchange();
            return;
        }
        if (!_rbody.text.empty() && _options.sink_any_status && _rbody.data_sink &&
            _rbody.data_sink->write(bytes_of(_rbody.text.view())) != _rbody.text.size()) {
            fail(subcomponent_failure(), KREL_LOCATION, "_rbody.data_sink.write()");
            return;
        }
    }
    finish();
}

} // namespace krel::network::http
