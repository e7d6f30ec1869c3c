#include "krel_net_zorta.h"

#include "krel_base64.h"
#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_location.h"
#include "krel_net_communicator2.h"
#include "krel_system_random.h"
#include "krel_time.h"

#include <string>
#include <utility>

namespace krel::network::zorta {

namespace {

array_const_ref<unsigned char> bytes_of(array_const_ref<char> text) noexcept {
    return array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

} // namespace

array_const_ref<char> response_phrase(std::int32_t code) noexcept {
    switch (code) {
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    default:
        return "Unknown";
    }
}

protocol::xml_stream::message make_response(std::int32_t code, array_const_ref<char> phrase,
                                            const protocol::xml_stream::message& request) {
    const std::string digits = std::to_string(code);
    if (digits.size() > 3)
        throw_capacity_too_large(KREL_LOCATION);
    protocol::xml_stream::message m;
    m.xml.name = "Response";
    m.xml.attributes.set("Code", array_const_ref<char>(digits));
    m.xml.attributes.set("Phrase", phrase);
    const stable_array<char>& id = request.xml.attributes.value_of("Id");
    if (!id.view().empty())
        m.xml.attributes.set("Id", id);
    return m;
}

request_id_generator::request_id_generator(array_const_ref<char> label, array_const_ref<unsigned char> secret)
    : _secret(secret), _label(bytes_of(label)) {
    random::platform::fill(_seed, sizeof _seed);
    protocol::tls::prf::make_prf(_prf, protocol::tls::prf_algorithm::sha256, _secret.view(), _label.view(),
                                 array_const_ref<unsigned char>(_seed, sizeof _seed));
}

request_id_generator::~request_id_generator() {
    _prf.reset();
    hidden::bytes::wipe(_seed, sizeof _seed);
}

string request_id_generator::next() {
    unsigned char five[5];
    _prf.get()->generate(array_ref<unsigned char>(five, 5));
    string id;
    base32::append_encoded(id, array_const_ref<unsigned char>(five, 5));
    hidden::bytes::wipe(five, sizeof five);
    for (char& c : id)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return id;
}

// ---- the client

namespace {

namespace hl = high_level::socket_flags;
using xml_message = protocol::xml_stream::message;

constexpr std::int32_t tick_ms = 5000;
constexpr std::int64_t silence_before_ping_ms = 30000;
constexpr std::int64_t ping_answer_ms = 10000;

void append_endpoint(string& out, const optional<address>& a) {
    if (a.has_value())
        a->append_to(out);
    else
        out.append(array_const_ref<char>("(none)"));
}

} // namespace

struct client::request_info {
    stable_array<char> id;
    response_handler handler;
    // Destroying the record cancels a handler call still queued.
    message::source source;

    request_info(stable_array<char> i, response_handler h, shared_ptr<message::dispatcher> d)
        : id(std::move(i)), handler(std::move(h)), source(std::move(d)) {}
};

array_const_ref<char> client::state_name(std::int32_t state) noexcept {
    switch (state) {
    case stopped:
        return "Stopped";
    case connecting:
        return "Connecting";
    case registering:
        return "Registering";
    case registered:
        return "Registered";
    case error:
        return "Error";
    default:
        return "!!!";
    }
}

client::client(communicator2& comm, configuration config, array_const_ref<char> log_prefix)
    : _comm(comm), _log_name(log_prefix), _state_message(comm.dispatcher()),
      _notifications_message(comm.dispatcher()), _xml([&]() -> array_const_ref<char> {
          append_instance_tag(_log_name, "Zorta", reinterpret_cast<std::uintptr_t>(this));
          return _log_name.view();
      }(), comm.dispatcher()),
      _write_step(comm.dispatcher()), _config(std::move(config)), _tick(comm.dispatcher()) {
    _incoming.notify = callback<void()>([this] { incoming_step(); });
    _xml.application = &_incoming;
    _xml.transport = &_xml_output;
    _xml_output.notify = callback<void()>([this] { xml_output(); });
    _transport.incoming.changed = callback<void()>([this] { socket_input(); });
    unsigned char secret[64];
    random::platform::fill(secret, sizeof secret);
    _ids = std::make_unique<request_id_generator>(_log_name.view(), array_const_ref<unsigned char>(secret, 64));
    hidden::bytes::wipe(secret, sizeof secret);
}

client::~client() {
    _tick.cancel_all();
    _write_step.cancel_all();
    _pending.clear();
    _pending_register.reset();
    _outstanding_ping.reset();
    // The socket refers to the transport and the transport's callbacks to this client: it goes first.
    _socket.reset();
}

std::int64_t client::now() const {
    if (_config.clock)
        return _config.clock();
    return time::uptime_us() / 1000;
}

void client::log_entry(incident::level level, array_const_ref<char> operation, array_const_ref<char> text) {
    auto s = incident::log_at_level(level, KREL_LOCATION, _log_name.view());
    if (!s)
        return;
    string message("krel::network::zorta::client::");
    message.append(operation);
    message.append(text);
    s.message(message.view());
    s.add_field("State", state_name(_state));
    string ends;
    append_endpoint(ends, _endpoints.local);
    ends.append(array_const_ref<char>(" <L-R> "));
    append_endpoint(ends, _endpoints.remote);
    s.add_field("Endpoints", ends);
}

void client::set_state(state_type s) {
    if (_state == s)
        return;
    _state = s;
    _state_message.post();
}

void client::set_error(std::int32_t code, const location& where, array_const_ref<char> note) {
    if (_state == error)
        return;
    _errors.push(generic_error::make(code), where, note);
    set_state(error);
}

void client::start(stable_array<char> sso_token) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _next_sso_token = std::move(sso_token);
    switch (_state) {
    case stopped:
        stream_start();
        _tick.post_repeating(make_message([this] { stream_application_outgoing_ping(now()); }), tick_ms);
        break;
    case registered:
        stream_application_outgoing_register();
        break;
    default:
        break;
    }
}

void client::set_state_message(auto_ptr<message> m) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _state_message.reset();
    _state_message = std::move(m);
}

void client::set_notifications_message(auto_ptr<message> m) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _notifications_message.reset();
    _notifications_message = std::move(m);
    if (!_notifications.empty())
        _notifications_message.post();
}

bool client::closing() noexcept {
    return _xml.outgoing().end_of_stream;
}

void client::close_stream() {
    if (closing())
        return;
    _xml.outgoing().end_of_stream = true;
    post_write_step();
}

void client::post_write_step() {
    if (_write_posted)
        return;
    _write_posted = true;
    _write_step.post(make_message([this] {
        _write_posted = false;
        _xml.application_outgoing_to_transport();
    }));
}

void client::queue(xml_message&& m) {
    if (closing())
        return;
    _xml.outgoing().push_back(std::move(m));
    post_write_step();
}

// The stream's output goes to the socket while there is one, and nowhere after the close.
void client::xml_output() {
    if (_socket.is_null() || !_transport.outgoing) {
        _xml_output.buffer.clear();
        return;
    }
    _transport.outgoing->data.append(_xml_output.buffer.view());
    _xml_output.buffer.clear();
    if (_xml_output.end_of_stream)
        _transport.outgoing->finished = true;
    if (_transport.outgoing->changed)
        _transport.outgoing->changed();
}

void client::socket_input() {
    protocol::xml_stream::byte_endpoint& in = _xml.incoming();
    in.buffer.append(_transport.incoming.data.view());
    _transport.incoming.data.clear();
    in.end_of_stream = _transport.incoming.finished;
    if (in.notify)
        in.notify();
}

void client::stream_start() {
    log_entry(incident::level::info, "stream_start", "");
    stream_socket_options options;
    options.protocol = stream_protocol::tls;
    // Each message is a whole XML element; a cut one never parses.
    options.tolerate_missing_close_notify = true;
    _socket = _comm.connect_stream(optional<address>(), _config.server, options, {}, _log_name.view());
    if (_socket.is_null()) {
        log_entry(incident::level::error, "stream_start", "\nFailed to create socket.");
        set_error(generic_error::subcomponent_failure, KREL_LOCATION, "_comm.connect_stream()");
        return;
    }
    set_state(connecting);
    _xml.state_notice() = make_message([this] { xml_state_changed(); });
    _socket.set_transport(_transport);
    stream_flags_changed();
}

void client::stream_flags_changed() {
    const std::uint32_t flags = _socket.is_null() ? hl::error : _socket.flags();
    if (auto s = incident::log_debug(KREL_LOCATION, _log_name.view())) {
        s.message("krel::network::zorta::client::stream_flags_changed");
        string text;
        high_level::stream_socket::format_flags(flags, text);
        s.add_field("Socket Flags", text);
    }
    if (!_socket.is_null())
        _socket.set_flags_changed_message(make_message([this] { stream_flags_changed(); }));
    if (_state == connecting && !(flags & hl::error)) {
        if (!(flags & hl::connected))
            return;
        stream_connected();
    }
    if (_state != error) {
        if (flags & hl::error)
            set_error(generic_error::subcomponent_failure, KREL_LOCATION);
        else if (flags & hl::write_finished)
            set_error(generic_error::protocol_error, KREL_LOCATION);
    }
    if (_state != error) {
        if (!(flags & (hl::reading_at_least | hl::reading_exact | hl::reading_all))) {
            _last_received = now();
            _socket.read_at_least(1);
        }
        return;
    }
    if (_socket.is_null())
        return;
    _socket.get_errors(_errors);
    if (auto s = incident::log_error(KREL_LOCATION, _log_name.view())) {
        s.message("krel::network::zorta::client::stream_flags_changed\nClosing stream.");
        string text;
        high_level::stream_socket::format_flags(flags, text);
        s.add_field("Socket Flags", text);
        s.add_field("Error", _errors);
    }
    _transport.outgoing = nullptr;
    _socket.reset();
}

void client::stream_connected() {
    _endpoints = _socket.endpoints();
    log_entry(incident::level::info, "stream_connected", "");
    _last_received = now();
    set_state(registering);
    stream_application_outgoing_register();
}

void client::stream_application_outgoing_register() {
    if (_pending_register || !(_state == registering || !_next_sso_token.view().empty()))
        return;
    _sso_token = std::move(_next_sso_token);
    _next_sso_token = stable_array<char>();
    xml_message request;
    request.xml.name = "Request";
    request.xml.attributes.set("Method", "Register");
    string uuid_text;
    uuid::to_string(uuid_text, _config.device_uuid);
    request.xml.attributes.set("DeviceUuid", uuid_text);
    const string id = _ids->next();
    request.xml.attributes.set("Id", id);
    if (!_sso_token.view().empty())
        request.xml.attributes.set("SsoToken", _sso_token);
    {
        // The token is a credential: the logged copy shows only that there is one.
        xml_message logged = request;
        if (!_sso_token.view().empty())
            logged.xml.attributes.set("SsoToken", "(masked)");
        if (auto s = incident::log_info(KREL_LOCATION, _log_name.view())) {
            string message("krel::network::zorta::client::stream_application_outgoing_register\nSending Register request.\n");
            protocol::xml_stream::append_log_form(message, logged);
            s.message(message.view());
            s.add_field("State", state_name(_state));
            s.add_field("Device Uuid", uuid_text);
            s.add_field("Request Id", id);
        }
    }
    _pending_register = send_request(std::move(request), response_handler([this](xml_message&& r) {
                                         register_response(std::move(r));
                                     }));
}

void client::register_response(xml_message&& response) {
    const array_const_ref<char> code = response.xml.attributes.value_of("Code").view();
    const stable_array<char>& token = response.xml.attributes.value_of("DeviceToken");
    const bool ok = !code.empty() && code[0] == '2' && !token.view().empty();
    if (auto s = incident::log_at_level(ok ? incident::level::info : incident::level::warning, KREL_LOCATION,
                                        _log_name.view())) {
        string message(ok ? "krel::network::zorta::client::response_handler\nReceived Register response.\n"
                          : "krel::network::zorta::client::response_handler\nReceived non-2xx Register response "
                            "or missing device token.\n");
        protocol::xml_stream::append_log_form(message, response);
        s.message(message.view());
        s.add_field("State", state_name(_state));
        string uuid_text;
        uuid::to_string(uuid_text, _config.device_uuid);
        s.add_field("Device Uuid", uuid_text);
        s.add_field("Device Token", token);
        s.add_field("Request Id", response.xml.attributes.value_of("Id"));
    }
    _pending_register.reset();
    if (!ok) {
        set_error(generic_error::protocol_error, KREL_LOCATION);
        return;
    }
    _device_token = token;
    set_state(registered);
    stream_application_outgoing_register();
}

std::shared_ptr<client::request_info> client::send_request(xml_message&& request, response_handler handler) {
    if (closing())
        return {};
    std::shared_ptr<request_info> record;
    const stable_array<char> id = request.xml.attributes.value_of("Id");
    if (!id.view().empty() && handler) {
        record = std::make_shared<request_info>(id, std::move(handler), _comm.dispatcher());
        _pending.push_back(record);
    }
    queue(std::move(request));
    return record;
}

void client::dispatch_response(xml_message&& response) {
    const stable_array<char> id = response.xml.attributes.value_of("Id");
    std::shared_ptr<request_info> match;
    for (auto it = _pending.begin(); it != _pending.end();) {
        std::shared_ptr<request_info> r = it->lock();
        if (!r) {
            it = _pending.erase(it);
            continue;
        }
        if (!match && r->id.view() == id.view()) {
            match = std::move(r);
            it = _pending.erase(it);
            continue;
        }
        ++it;
    }
    if (!match)
        return;
    // The record keeps itself alive for the call: a handler commonly drops the last other reference.
    std::weak_ptr<request_info> target = match;
    match->source.post(make_message([target, response = std::move(response)]() mutable {
        if (std::shared_ptr<request_info> r = target.lock())
            r->handler(std::move(response));
    }));
}

void client::incoming_step() {
    while (!_incoming.empty()) {
        xml_message m = _incoming.pop_front();
        if (!closing())
            stream_application_incoming(std::move(m));
    }
    if (_incoming.end_of_stream && !closing())
        close_stream();
}

incoming_kind classify_incoming(const protocol::xml_stream::message& m) noexcept {
    const array_const_ref<char> name = m.xml.name.view();
    if (name == array_const_ref<char>("Response"))
        return incoming_kind::response;
    if (!(name == array_const_ref<char>("Request")))
        return incoming_kind::unexpected;
    const array_const_ref<char> method = m.xml.attributes.value_of("Method").view();
    if (method == array_const_ref<char>("Notify"))
        return incoming_kind::notify;
    if (method == array_const_ref<char>("Ping"))
        return incoming_kind::ping;
    return incoming_kind::other_request;
}

void client::stream_application_incoming(xml_message&& m) {
    switch (classify_incoming(m)) {
    case incoming_kind::response:
        dispatch_response(std::move(m));
        return;
    case incoming_kind::notify:
        stream_application_incoming_notify(std::move(m));
        return;
    case incoming_kind::ping:
        queue(make_response(200, response_phrase(200), m));
        return;
    case incoming_kind::other_request:
        queue(make_response(501, response_phrase(501), m));
        return;
    case incoming_kind::unexpected:
        break;
    }
    close_stream();
    if (auto s = incident::log_error(KREL_LOCATION, _log_name.view())) {
        string message("krel::network::zorta::client::stream_application_incoming\nProtocol error.\n");
        protocol::xml_stream::append_log_form(message, m);
        s.message(message.view());
        s.add_field("State", state_name(_state));
        s.add_field("Reason", array_const_ref<char>("Unexpected message."));
    }
}

void client::stream_application_incoming_notify(xml_message&& m) {
    if (auto s = incident::log_info(KREL_LOCATION, _log_name.view())) {
        string message("krel::network::zorta::client::stream_application_incoming_notify\nReceived Notify request.\n");
        protocol::xml_stream::append_log_form(message, m);
        s.message(message.view());
        s.add_field("State", state_name(_state));
        s.add_field("Request Id", m.xml.attributes.value_of("Id"));
    }
    _notifications.push_back(std::move(m));
    _notifications_message.post();
}

void client::read_notifications(array<notification>& out) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_notifications.empty())
        return;
    out.reserve(out.size() + static_cast<std::int32_t>(_notifications.size()));
    for (xml_message& request : _notifications) {
        xml_message answer = make_response(200, response_phrase(200), request);
        if (auto s = incident::log_info(KREL_LOCATION, _log_name.view())) {
            s.message("krel::network::zorta::client::read_notifications\nDispatched Notify request.");
            s.add_field("State", state_name(_state));
            s.add_field("Request Id", request.xml.attributes.value_of("Id"));
            string text;
            protocol::xml_stream::append_log_form(text, request);
            s.add_field("Request", text);
            text.clear();
            protocol::xml_stream::append_log_form(text, answer);
            s.add_field("Response", text);
        }
        queue(std::move(answer));
        notification n;
        (void)n.content_type.parse(request.xml.attributes.value_of("ContentType").view());
        n.body = std::move(request.content);
        out.push_back(std::move(n));
    }
    _notifications.clear();
}

void client::xml_state_changed() {
    if (auto s = incident::log_debug(KREL_LOCATION, _log_name.view())) {
        s.message("krel::network::zorta::client::xml_state_changed");
        s.add_field("Xml State", protocol::xml_stream::state_name(_xml.state()));
    }
    _xml.state_notice() = make_message([this] { xml_state_changed(); });
    if (_state != error && _xml.state() == protocol::xml_stream::processor::error) {
        log_entry(incident::level::error, "xml_state_changed", "\nProtocol error.");
        close_stream();
    }
}

void client::stream_application_outgoing_ping(std::int64_t now_ms) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != registering && _state != registered)
        return;
    if (now_ms - _last_received < silence_before_ping_ms)
        return;
    if (!_outstanding_ping) {
        xml_message ping;
        ping.xml.name = "Request";
        ping.xml.attributes.set("Method", "Ping");
        const string id = _ids->next();
        ping.xml.attributes.set("Id", id);
        _ping_sent = now_ms;
        if (closing()) {
            if (auto s = incident::log_error(KREL_LOCATION, _log_name.view())) {
                s.message("krel::network::zorta::client::stream_application_outgoing_ping\nDidn't send Ping request.");
                s.add_field("Reason", array_const_ref<char>("Internal error."));
                s.add_field("Request Id", id);
            }
            // Still outstanding: the connection gets the same deadline as if the Ping had gone.
            _outstanding_ping = std::make_shared<request_info>(stable_array<char>(id.view()), response_handler(),
                                                               _comm.dispatcher());
            return;
        }
        _outstanding_ping = send_request(std::move(ping), response_handler([this](xml_message&&) {
                                             _outstanding_ping.reset();
                                         }));
        return;
    }
    if (now_ms - _ping_sent <= ping_answer_ms)
        return;
    if (auto s = incident::log_warning(KREL_LOCATION, _log_name.view()))
        s.message("krel::network::zorta::client::stream_application_outgoing_ping\nDidn't receive Ping response.");
    set_error(generic_error::protocol_error, KREL_LOCATION, "Didn't receive Ping response.");
    if (!_socket.is_null())
        _socket.reset_flags_changed_message();
    stream_flags_changed();
}

} // namespace krel::network::zorta
