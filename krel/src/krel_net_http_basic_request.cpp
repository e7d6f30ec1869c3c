#include "krel_net_http_basic_request.h"

#include <utility>

#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_net_communicator2.h"
#include "krel_net_http_error.h"
#include "krel_time.h"

namespace krel::network::http {

namespace {

using socket_state = network::socket::state;

const error_value& bad_state_error() {
    static const error_value e = generic_error::make(generic_error::precondition_violation);
    return e;
}

const error_value& subcomponent_failure() {
    static const error_value e = generic_error::make(generic_error::subcomponent_failure);
    return e;
}

bool unspecified(const address& a) noexcept {
    return a.host.empty() && a.ipv4 == 0 && !a.has_ipv6() && a.port == 0;
}

array_const_ref<unsigned char> bytes_of(array_const_ref<char> text) noexcept {
    return array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

string tag_for(array_const_ref<char> prefix, const void* self) {
    string tag(prefix);
    append_instance_tag(tag, "Http", reinterpret_cast<std::uintptr_t>(self));
    return tag;
}

// The header as sent, or (for the log) with the logged target and secrets masked.
void compose(string& out, const string& method, const string& target, const header_list& headers, bool for_log) {
    out += method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\n";
    if (!for_log) {
        write_text(out, headers, "\r\n");
    } else {
        header_list shown = headers;
        for (header& h : shown)
            if (equals_nocase(h.first.view(), "Cookie"))
                h.second = string("********");
        write_masked(out, shown, "\r\n");
    }
    out += "\r\n";
}

} // namespace

const char* basic_request::state_name(state_type state) noexcept {
    switch (state) {
    case state_type::not_connected:
        return "Not Connected";
    case state_type::connecting:
        return "Connecting";
    case state_type::connected:
        return "Connected";
    case state_type::disconnected:
        return "Disconnected";
    case state_type::error_state:
        return "Error";
    default:
        return "!!!";
    }
}

basic_request::basic_request(communicator2& factory, cookies* jar, const request_description& description,
                             array_const_ref<char> log_prefix)
    : _comm(factory), _cookies(jar), _log_tag(tag_for(log_prefix, this)), _description(description),
      _write_notify(factory.dispatcher()), _read_notify(factory.dispatcher()), _timeout(factory.dispatcher()),
      _read_waits(factory.dispatcher()) {
    if (auto log = incident::log_debug(KREL_LOCATION, _log_tag))
        log.message("krel::network::http::basic_request::basic_request");
}

basic_request::basic_request(communicator2& factory, const request_description& description,
                             array_const_ref<char> log_prefix)
    : basic_request(factory, nullptr, description, log_prefix) {}

basic_request::~basic_request() {
    if (auto log = incident::log_debug(KREL_LOCATION, _log_tag))
        log.message("krel::network::http::basic_request::~basic_request");
    // The decoder reads through this object: it goes before the socket.
    _decoder.reset();
    close_socket();
    _timeout.cancel_all();
    _read_waits.cancel_all();
}

void basic_request::set_log_prefix(array_const_ref<char> prefix) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _log_tag = tag_for(prefix, this);
}

void basic_request::reset(const request_description& description) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto log = incident::log_debug(KREL_LOCATION, _log_tag))
        log.message("krel::network::http::basic_request::reset");
    _decoder.reset();
    close_socket();
    _description = description;
    _errors = error_stack();
    _url = url();
    _state = state_type::not_connected;
    _prepared = prepared();
    _send.clear();
    _send_offset = 0;
    _parser.reset();
    _body_delivered = 0;
    _write_notify.reset();
    _read_notify.reset();
    _read_waits.cancel_all();
    cancel_timeout();
}

// ---- notification slots and state

bool basic_request::arm(message::holder& slot, notification done) {
    if (slot.holds()) {
        set_state_error(bad_state_error(), KREL_LOCATION, "Callback already armed.");
        return false;
    }
    slot = make_message([this, done = std::move(done)] { done(*this); });
    return true;
}

void basic_request::set_state(state_type s) {
    if (_state == s)
        return;
    _state = s;
    if (s == state_type::not_connected)
        close_socket();
    if (s != state_type::connecting)
        cancel_timeout();
}

void basic_request::set_state_error(const error_value& e, const location& where, array_const_ref<char> note) {
    if (_state == state_type::error_state)
        return;
    const state_type before = _state;
    _errors.push(e, where, note);
    // A decoder's own failure (a cut body, a bad chunk) carries the sub-components' entries with it;
    // without one, only theirs can say more.
    if (_decoder && !_decoder->errors().empty())
        _errors.append(_decoder->errors().entries());
    else if (_decoder)
        _decoder->append_errors(_errors);
    if (_socket_id != -1)
        _comm.get_errors(_socket_id, _errors);
    if (auto log = incident::log_debug(KREL_LOCATION, _log_tag)) {
        string uri;
        url::to_log_string(uri, _url);
        log.message("krel::network::http::basic_request::set_state_error");
        log.add_field("State", string_ref(state_name(before)));
        log.add_field("Uri", uri);
        log.add_field("Error", _errors);
    }
    _state = state_type::error_state;
    cancel_timeout();
}

void basic_request::close_socket() {
    if (_socket_id == -1)
        return;
    _comm.close(_socket_id);
    _socket_id = -1;
}

// ---- time-out: measured from the last progress

void basic_request::schedule_timeout() {
    if (_description.inactivity_timeout_ms == 0)
        return;
    _timeout.cancel_all();
    _timeout_armed = true;
    _timeout.post_delayed(make_message([this] { timed_out(); }), _description.inactivity_timeout_ms);
}

void basic_request::restart_timeout_if_running() {
    if (_timeout_armed)
        schedule_timeout();
}

void basic_request::cancel_timeout() {
    if (!_timeout_armed)
        return;
    _timeout_armed = false;
    _timeout.cancel_all();
}

void basic_request::timed_out() {
    if (auto log = incident::log_debug(KREL_LOCATION, _log_tag))
        log.message("krel::network::http::basic_request::timeout_scheduler::timeout\nReporting request timeout.");
    _timeout_armed = false;
    set_state_error(error::make(error::request_timed_out), KREL_LOCATION, {});
    if (_write_notify.holds())
        _write_notify.post();
    else
        _read_notify.post();
}

// ---- the request header

bool basic_request::write_header(array_const_ref<char> method, array_const_ref<char> url_text,
                                 const header_list& headers, notification done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    url parsed;
    if (!parsed.parse(url_text)) {
        set_state_error(error::make(error::ill_formed_url), KREL_LOCATION, url_text);
        return false;
    }
    return write_header(method, parsed, headers, std::move(done));
}

bool basic_request::write_header(array_const_ref<char> method, const url& target, const header_list& headers,
                                 notification done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state_type::not_connected && _state != state_type::connected) {
        set_state_error(bad_state_error(), KREL_LOCATION, "Bad state.");
        return false;
    }
    if (!arm(_write_notify, std::move(done)))
        return false;
    url u = target;
    if (u.host.empty()) {
        _write_notify.reset();
        set_state_error(error::make(error::ill_formed_url), KREL_LOCATION, "Missing host part.");
        return false;
    }
    if (u.scheme.empty())
        u.scheme = string("http");
    if (equals_nocase(u.scheme.view(), "http")) {
        if (u.port.empty())
            u.port = string("80");
    } else if (equals_nocase(u.scheme.view(), "https")) {
        if (u.port.empty())
            u.port = string("443");
    } else {
        _write_notify.reset();
        set_state_error(error::make(error::ill_formed_url), KREL_LOCATION, "Unsupported scheme.");
        return false;
    }
    if (u.path.empty())
        u.path = string("/");
    if (_state == state_type::connected) {
        if (!equals_nocase(u.scheme.view(), _url.scheme.view()))
            set_state(state_type::not_connected);
        else if (!via_proxy() && (!equals_nocase(u.host.view(), _url.host.view()) || u.port.view() != _url.port.view()))
            set_state(state_type::not_connected);
    }
    _prepared.method = string(method);
    _prepared.headers = _description.default_headers;
    for (const header& h : headers)
        set_nocase(_prepared.headers, h.first.view(), h.second.view());
    _url = std::move(u);
    if (_description.accept_compressed)
        set_nocase(_prepared.headers, "Accept-Encoding", "gzip, deflate");
    if (_state == state_type::connected) {
        _prepared.cookie_host = _url.host;
        _prepared.cookie_path = _url.path;
        set_targets_and_host();
        compose_header();
        return true;
    }
    if (!_description.use_proxy)
        _description.proxy_address = address();
    if (!connect()) {
        _write_notify.reset();
        return false;
    }
    schedule_timeout();
    return true;
}

bool basic_request::via_proxy() const noexcept {
    return !unspecified(_description.proxy_address);
}

void basic_request::set_targets_and_host() {
    _prepared.target.clear();
    _prepared.log_target.clear();
    if (via_proxy()) {
        url::to_string(_prepared.target, _url);
        url::to_log_string(_prepared.log_target, _url);
    } else {
        _prepared.target = _url.path;
        _prepared.log_target = _url.path;
        if (!_url.query_text.empty()) {
            _prepared.target += '?';
            _prepared.target += _url.query_text;
            _prepared.log_target += '?';
            url::append_log_query(_prepared.log_target, _url.query_text.view());
        }
    }
    // Rule of the Host header: the port is left out where it is the scheme's own, as written.
    string host = _url.host;
    const bool default_port = (equals_nocase(_url.scheme.view(), "https") && _url.port.view() == "443") ||
                              (equals_nocase(_url.scheme.view(), "http") && _url.port.view() == "80");
    if (!default_port && (equals_nocase(_url.scheme.view(), "http") || equals_nocase(_url.scheme.view(), "https"))) {
        host += ':';
        host += _url.port;
    }
    set_nocase(_prepared.headers, "Host", host.view());
    if (_cookies) {
        string cookie;
        _cookies->cookie_header(cookie, _url.scheme.view(), _prepared.cookie_host.view(), _prepared.cookie_path.view());
        if (!cookie.empty())
            set_nocase(_prepared.headers, "Cookie", cookie.view());
    }
}

bool basic_request::connect() {
    _prepared.cookie_host = _url.host;
    _prepared.cookie_path = _url.path;
    _prepared.scheme = _url.scheme;
    const bool tls = equals_nocase(_url.scheme.view(), "https");
    // HTTPS never goes through the proxy: the proxy would see the request in the clear.
    if (tls)
        _description.proxy_address = address();
    if (via_proxy()) {
        const address& p = _description.proxy_address;
        _prepared.connect_host = address::host_to_string(p, "");
        char digits[12];
        _prepared.connect_port = string(array_const_ref<char>(digits, hidden::unsigned_to_text(digits, p.port, 10)));
    } else {
        _prepared.connect_host = _url.host;
        _prepared.connect_port = _url.port;
    }
    set_targets_and_host();
    stream_socket_options options;
    options.protocol = tls ? stream_protocol::tls : stream_protocol::tcp;
    // A length or chunks show a body's end themselves; a body that only the close ends is refused
    // when that close came without close_notify (ended_without_close_notify).
    options.tolerate_missing_close_notify = true;
    _socket_id = _comm.create_socket(options);
    if (_socket_id == -1) {
        set_state_error(subcomponent_failure(), KREL_LOCATION, "_comm.create_socket()");
        return false;
    }
    _comm.set_local_address(_socket_id, _description.local_address);
    std::uint16_t port = 0;
    if (!parse_port_or_zero(port, _prepared.connect_port.view())) {
        set_state_error(error::make(error::ill_formed_url), KREL_LOCATION, "Invalid port number.");
        return false;
    }
    const address remote = address::parse(_prepared.connect_host.view(), port, false);
    if (!_comm.connect(_socket_id, remote, callback<void(int)>([this](int) { connect_complete(); }))) {
        set_state_error(subcomponent_failure(), KREL_LOCATION, "_comm.connect()");
        return false;
    }
    _state = state_type::connecting;
    if (_description.on_connecting)
        _description.on_connecting(_prepared.connect_host.view(), port);
    return true;
}

void basic_request::connect_complete() {
    if (_state != state_type::connecting)
        return;
    if (_comm.get_state(_socket_id) == socket_state::connected) {
        set_state(state_type::connected);
        compose_header();
        return;
    }
    if (via_proxy() && _description.proxy_fallback) {
        close_socket();
        _description.proxy_address = address();
        if (!connect())
            _write_notify.post();
        return;
    }
    set_state_error(subcomponent_failure(), KREL_LOCATION, {});
    _write_notify.post();
}

void basic_request::compose_header() {
    _send.clear();
    _send_offset = 0;
    compose(_send, _prepared.method, _prepared.target, _prepared.headers, false);
    if (auto log = incident::log_debug(KREL_LOCATION, _log_tag)) {
        string shown;
        compose(shown, _prepared.method, _prepared.log_target, _prepared.headers, true);
        log.message("krel::network::http::basic_request::write_header\nSending HTTP request header.");
        log.add_field("Header", shown);
    }
    if (_description.on_upload_progress)
        _description.on_upload_progress(0, -1);
    do_write_header();
}

void basic_request::do_write_header() {
    if (_state != state_type::connected)
        return;
    const socket_state s = _comm.get_state(_socket_id);
    if (s != socket_state::connected) {
        _send.clear();
        _send_offset = 0;
        if (s == socket_state::disconnected)
            set_state(state_type::disconnected);
        else
            set_state_error(subcomponent_failure(), KREL_LOCATION, {});
        _write_notify.post();
        return;
    }
    for (;;) {
        const array_const_ref<char> rest(_send.data() + _send_offset, _send.size() - _send_offset);
        const std::int32_t n = _comm.write(_socket_id, bytes_of(rest));
        if (n < 0) {
            _send.clear();
            _send_offset = 0;
            set_state_error(subcomponent_failure(), KREL_LOCATION, "_comm.write()");
            _write_notify.post();
            return;
        }
        if (n == 0) {
            if (!_comm.want_write(_socket_id, callback<void(int)>([this](int) { do_write_header(); }))) {
                _send.clear();
                _send_offset = 0;
                set_state_error(subcomponent_failure(), KREL_LOCATION, "_comm.want_write()");
                _write_notify.post();
                return;
            }
            if (!_timeout_armed)
                schedule_timeout();
            return;
        }
        _send_offset += n;
        cancel_timeout();
        if (_send_offset >= _send.size()) {
            if (auto log = incident::log_debug(KREL_LOCATION, _log_tag))
                log.message("krel::network::http::basic_request::do_write_header\nHTTP request header sent.");
            _send.clear();
            _send_offset = 0;
            _write_notify.post();
            return;
        }
    }
}

// ---- the request body

std::int32_t basic_request::write_body(array_const_ref<char> data) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state_type::connected) {
        set_state_error(bad_state_error(), KREL_LOCATION, "Bad state.");
        return -1;
    }
    const std::int32_t n = _comm.write(_socket_id, bytes_of(data));
    if (n < 0) {
        set_state_error(subcomponent_failure(), KREL_LOCATION, "_comm.write()");
        return n;
    }
    if (n > 0)
        restart_timeout_if_running();
    return n;
}

bool basic_request::notify_can_write(notification done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state_type::connected) {
        set_state_error(bad_state_error(), KREL_LOCATION, "Bad state.");
        return false;
    }
    if (!arm(_write_notify, std::move(done)))
        return false;
    if (!_comm.want_write(_socket_id, callback<void(int)>([this](int) { socket_writable(); }))) {
        _write_notify.reset();
        set_state_error(subcomponent_failure(), KREL_LOCATION, "_comm.notify_can_write()");
        return false;
    }
    schedule_timeout();
    return true;
}

void basic_request::socket_writable() {
    if (_state != state_type::connected)
        return;
    const socket_state s = _comm.get_state(_socket_id);
    if (s == socket_state::connected)
        cancel_timeout();
    else if (s == socket_state::disconnected)
        set_state(state_type::disconnected);
    else
        set_state_error(subcomponent_failure(), KREL_LOCATION, {});
    _write_notify.post();
}

bool basic_request::notify_body_written(notification done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state_type::connected) {
        set_state_error(bad_state_error(), KREL_LOCATION, "Bad state.");
        return false;
    }
    if (!arm(_write_notify, std::move(done)))
        return false;
    _write_notify.post();
    return true;
}

// ---- the response header

bool basic_request::read_header(notification done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state_type::connected) {
        set_state_error(bad_state_error(), KREL_LOCATION, "Bad state.");
        return false;
    }
    if (!arm(_read_notify, std::move(done)))
        return false;
    _parser.reset();
    _decoder.reset();
    _body_delivered = 0;
    if (_description.on_download_progress)
        _description.on_download_progress(0, -1);
    do_read_header();
    return true;
}

void basic_request::do_read_header() {
    if (_state != state_type::connected)
        return;
    const socket_state s = _comm.get_state(_socket_id);
    if (s != socket_state::connected) {
        if (s == socket_state::disconnected)
            set_state(state_type::disconnected);
        else
            set_state_error(subcomponent_failure(), KREL_LOCATION, {});
        _read_notify.post();
        return;
    }
    for (;;) {
        // One byte at a time: every byte after the head stays in the socket for the decoder.
        unsigned char byte = 0;
        const std::int32_t n = _comm.read(_socket_id, array_ref<unsigned char>(&byte, 1));
        if (n == 1) {
            const char c = static_cast<char>(byte);
            if (_parser.feed(array_const_ref<char>(&c, 1)) < 0) {
                set_state_error(error::make(error::protocol_violation), KREL_LOCATION, "Ill-formed server response.");
                _read_notify.post();
                return;
            }
            if (_parser.head_complete()) {
                cancel_timeout();
                interpret_header();
                return;
            }
            continue;
        }
        const socket_state now = _comm.get_state(_socket_id);
        if (now == socket_state::connected) {
            if (!_comm.want_read(_socket_id, callback<void(int)>([this](int) { do_read_header(); }))) {
                set_state_error(subcomponent_failure(), KREL_LOCATION, "_comm.want_read()");
                _read_notify.post();
                return;
            }
            schedule_timeout();
            return;
        }
        if (now == socket_state::disconnected)
            set_state(state_type::disconnected);
        else
            set_state_error(subcomponent_failure(), KREL_LOCATION, "_comm.read()");
        _read_notify.post();
        return;
    }
}

void basic_request::interpret_header() {
    const response& head = _parser.get();
    if (auto log = incident::log_debug(KREL_LOCATION, _log_tag)) {
        string text;
        text += head.version;
        text += ' ';
        text += head.status_code;
        text += ' ';
        text += head.reason;
        text += '\n';
        for (const header& h : head.headers) {
            text += h.first;
            text += ": ";
            if (equals_nocase(h.first.view(), "Set-Cookie"))
                text += "********";
            else
                text += h.second;
            text += '\n';
        }
        log.message("krel::network::http::basic_request::interpret_header\nReceived HTTP response header.");
        log.add_field("Response", text);
    }
    if (_cookies) {
        for (const header& h : head.headers)
            if (equals_nocase(h.first.view(), "Set-Cookie"))
                _cookies->set_cookie(_prepared.cookie_host.view(), _prepared.cookie_path.view(), h.second.view(),
                                     time::utc_now_calendar());
    }
    error_stack coding;
    _decoder = create_transfer_decoder(_comm.dispatcher(), *this, _prepared.method.view(), head, _log_tag.view(), coding);
    if (!_decoder && !coding.empty()) {
        const error_stack::entry& first = coding[0];
        set_state_error(first.error, first.where, first.note.view());
    }
    _read_notify.post();
}

// ---- the response body

bool basic_request::notify_can_read(notification done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state_type::connected || !_decoder) {
        set_state_error(bad_state_error(), KREL_LOCATION, "Bad state.");
        return false;
    }
    if (!arm(_read_notify, std::move(done)))
        return false;
    if (!_decoder->notify_can_read(make_message([this] { body_readable(); }))) {
        _read_notify.reset();
        set_state_error(subcomponent_failure(), KREL_LOCATION, {});
        return false;
    }
    schedule_timeout();
    if (_description.on_download_progress)
        _description.on_download_progress(_body_delivered, _decoder->size());
    return true;
}

void basic_request::body_readable() {
    if (_state != state_type::connected)
        return;
    cancel_timeout();
    _read_notify.post();
}

std::int32_t basic_request::read_body(array_ref<char> buffer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state == state_type::error_state)
        return -1;
    if (_state == state_type::disconnected)
        return 0;
    if (_state != state_type::connected || !_decoder) {
        set_state_error(bad_state_error(), KREL_LOCATION, "Bad state.");
        return -1;
    }
    if (_decoder->is_eof()) {
        cancel_timeout();
        return 0;
    }
    const std::int32_t n = _decoder->read(buffer);
    if (n < 0) {
        set_state_error(subcomponent_failure(), KREL_LOCATION, {});
        _decoder.reset();
        return n;
    }
    _body_delivered += n;
    const socket_state s = _comm.get_state(_socket_id);
    if (s == socket_state::connected) {
        if (_decoder->is_eof())
            cancel_timeout();
        else if (n > 0)
            restart_timeout_if_running();
    } else if (s == socket_state::disconnected) {
        if (n == 0)
            set_state(state_type::disconnected);
    } else {
        set_state_error(subcomponent_failure(), KREL_LOCATION, {});
        _decoder.reset();
    }
    return n;
}

bool basic_request::is_body_complete() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_decoder || !_decoder->is_eof())
        return false;
    if (_description.on_download_progress)
        _description.on_download_progress(_body_delivered, _decoder->size());
    return true;
}

// ---- the decoders' view of the socket

std::int32_t basic_request::read(array_ref<char> out) {
    if (_socket_id == -1)
        return -1;
    const std::int32_t n = _comm.read(_socket_id,
                                      array_ref<unsigned char>(reinterpret_cast<unsigned char*>(out.data()), out.size()));
    // A closed stream reads nothing: the decoders look at disconnected() for the end.
    if (n < 0 && _comm.get_state(_socket_id) == socket_state::disconnected)
        return 0;
    return n;
}

bool basic_request::disconnected() const {
    return _socket_id == -1 || _comm.get_state(_socket_id) == socket_state::disconnected;
}

bool basic_request::ended_without_close_notify() const {
    return _socket_id != -1 && _comm.ended_without_close_notify(_socket_id);
}

bool basic_request::notify_can_read(callback<void()> ready) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_socket_id == -1)
        return false;
    const std::uint32_t wait = ++_read_wait;
    if (_comm.get_state(_socket_id) == socket_state::disconnected) {
        // Nothing more will arrive: the decoder is told on a later turn, as after any wait.
        _read_waits.post(make_message([this, wait, ready] {
            if (wait == _read_wait)
                ready();
        }));
        return true;
    }
    return _comm.want_read(_socket_id, callback<void(int)>([this, wait, ready](int) {
        if (wait == _read_wait)
            ready();
    }));
}

void basic_request::cancel_can_read() {
    ++_read_wait;
}

} // namespace krel::network::http
