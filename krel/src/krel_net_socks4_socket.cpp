#include "krel_net_socks4_socket.h"

#include <algorithm>

#include "krel_incident.h"

namespace krel::network {

namespace socks4 {

optional<string> make_request(const address& target, array_const_ref<char> user_id) {
    const bool by_name = target.ipv4 == 0;
    if (by_name && target.host.empty())
        return {};
    const auto has_nul = [](array_const_ref<char> text) {
        return std::find(text.begin(), text.end(), '\0') != text.end();
    };
    if (has_nul(user_id) || (by_name && has_nul(target.host.view())))
        return {};
    const std::uint32_t ip = by_name ? 1u : target.ipv4;
    string out;
    out += static_cast<char>(4);
    out += static_cast<char>(1);
    out += static_cast<char>(target.port >> 8);
    out += static_cast<char>(target.port & 0xFF);
    out += static_cast<char>(ip >> 24);
    out += static_cast<char>((ip >> 16) & 0xFF);
    out += static_cast<char>((ip >> 8) & 0xFF);
    out += static_cast<char>(ip & 0xFF);
    out.append(user_id);
    out += '\0';
    if (by_name) {
        out.append(target.host.view());
        out += '\0';
    }
    return optional<string>(std::move(out));
}

bool is_granted(array_const_ref<unsigned char> reply) noexcept {
    return reply.size() >= 2 && reply[0] == 0 && reply[1] == reply_granted;
}

} // namespace socks4

namespace {

const error_value no_error_value = generic_error::make(generic_error::no_error);

} // namespace

socks4_socket::socks4_socket(communicator2& comm, auto_ptr<socket> inner, const address& proxy,
                             array_const_ref<char> user_id)
    : _comm(&comm), _error{no_error_value, {}, {}}, _inner(std::move(inner)), _proxy(proxy),
      _user_id(user_id), _notices(comm.dispatcher()) {}

socks4_socket::~socks4_socket() {
    _notices.cancel_all();
    _dns_query.reset();
}

std::int32_t socks4_socket::open(callback<void(int)> notify, std::int32_t id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto_ptr<message> first(new notify_msg(notify, id));
    const std::int32_t result = _inner->open(callback<void(int)>([this](int) { inner_state_changed(); }), id);
    if (result == open_ok) {
        _state = state::not_connected;
        _notify = std::move(notify);
        _prepared = std::move(first);
    }
    return result;
}

void socks4_socket::fail(const error_value& code, const location& where, array_const_ref<char> note) {
    if (_state == state::error)
        return;
    _error = error_stack::entry{code, where, string(note)};
    change_state(state::error);
}

bool socks4_socket::change_state(state s) {
    if (s == _state)
        return true;
    if (_state == state::error)
        return false;
    _notices.cancel_all();
    if (_state != state::invalid && s != state::error) {
        auto_ptr<message> next(new notify_msg(_notify, _inner->id()));
        _state = s;
        if (_prepared)
            _notices.post(std::move(_prepared));
        _prepared = std::move(next);
    } else {
        _state = s;
        if (_prepared)
            _notices.post(std::move(_prepared));
    }
    return true;
}

void socks4_socket::connect(const address& target) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::not_connected) {
        fail(generic_error::make(generic_error::precondition_violation), KREL_LOCATION, "Bad state");
        return;
    }
    if (target.ipv4 == 0 && target.host.empty()) {
        fail(socket_error::make_error_code(socket_error::general), KREL_LOCATION, "Unspecified IPv4 address");
        return;
    }
    if (!socks4::make_request(target, _user_id.view())) {
        fail(socket_error::make_error_code(socket_error::general), KREL_LOCATION,
             "The target or user id cannot be sent to a SOCKS4 proxy");
        return;
    }
    if (_proxy.ipv4 != 0 || _proxy.has_ipv6()) {
        if (change_state(state::connecting)) {
            _target = target;
            _inner->connect(_proxy);
        }
        return;
    }
    if (!change_state(state::looking_up))
        return;
    _dns_query = _comm->dns_query_a(name_query{string(_proxy.host.view()), 0},
                                    ipv4_completion([this](name_query q, ipv4_answer a) {
                                        proxy_resolved(std::move(q), std::move(a));
                                    }));
    if (_dns_query)
        _target = target;
    else
        fail(generic_error::make(generic_error::subcomponent_failure), KREL_LOCATION, "_comm.dns_query_a()");
}

void socks4_socket::proxy_resolved(name_query query, ipv4_answer answer) {
    _dns_query.reset();
    if (!answer || answer->empty()) {
        fail(socket_error::make_error_code(socket_error::host_name_not_found), KREL_LOCATION, query.host_name.view());
        return;
    }
    if (change_state(state::connecting)) {
        _proxy.ipv4 = (*answer)[0];
        _inner->connect(_proxy);
    }
}

void socks4_socket::disconnect() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_inner->get_state() == state::connected)
        _inner->disconnect();
    const state s = _inner->get_state();
    if (s == state::error)
        fail(generic_error::make(generic_error::subcomponent_failure), KREL_LOCATION);
    else
        change_state(s);
}

void socks4_socket::inner_state_changed() {
    switch (_inner->get_state()) {
    case state::connected:
        if (_state == state::connecting)
            send_request();
        return;
    case state::disconnecting:
    case state::disconnected:
        // Before the grant the proxy's end means the target was never reached.
        if (_state == state::connecting || _state == state::looking_up)
            fail(socket_error::make_error_code(socket_error::cannot_connect), KREL_LOCATION);
        else
            change_state(_inner->get_state());
        return;
    case state::error: fail(generic_error::make(generic_error::subcomponent_failure), KREL_LOCATION); return;
    default: return;
    }
}

void socks4_socket::send_request() {
    const optional<string> request = socks4::make_request(_target, _user_id.view());
    const array_const_ref<unsigned char> bytes(reinterpret_cast<const unsigned char*>(request->data()),
                                               request->size());
    const transfer_result sent = _inner->write(bytes);
    if (sent.count < bytes.size()) {
        fail(generic_error::make(generic_error::subcomponent_failure), KREL_LOCATION, "_s->write()");
        return;
    }
    read_reply();
}

void socks4_socket::read_reply() {
    if (_state != state::connecting)
        return;
    unsigned char buffer[socks4::reply_size];
    const std::int32_t missing = socks4::reply_size - _reply.size();
    const transfer_result got = _inner->read(array_ref<unsigned char>(buffer, missing));
    if (got.count > 0)
        _reply.append(array_const_ref<char>(reinterpret_cast<const char*>(buffer), std::min(got.count, missing)));
    if (_reply.size() == socks4::reply_size) {
        const array_const_ref<unsigned char> reply(reinterpret_cast<const unsigned char*>(_reply.data()),
                                                   _reply.size());
        if (socks4::is_granted(reply))
            change_state(state::connected);
        else
            fail(socket_error::make_error_code(socket_error::cannot_connect), KREL_LOCATION);
        return;
    }
    if (_inner->get_state() == state::connected && got.code != 3)
        _inner->notify_readable(callback<void(int)>([this](int) { read_reply(); }));
    else
        fail(socket_error::make_error_code(socket_error::cannot_connect), KREL_LOCATION);
}

void socks4_socket::notify_writable(callback<void(int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::connected) {
        fail(generic_error::make(generic_error::precondition_violation), KREL_LOCATION, "Bad state");
        return;
    }
    if (_inner->get_state() == state::connected)
        _inner->notify_writable(std::move(fn));
}

void socks4_socket::notify_readable(callback<void(int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::connected) {
        fail(generic_error::make(generic_error::precondition_violation), KREL_LOCATION, "Bad state");
        return;
    }
    if (_inner->get_state() == state::connected)
        _inner->notify_readable(std::move(fn));
}

socket::transfer_result socks4_socket::write(array_const_ref<unsigned char> data) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::connected) {
        fail(generic_error::make(generic_error::precondition_violation), KREL_LOCATION, "Bad state");
        return {0, 0};
    }
    return _inner->write(data);
}

socket::transfer_result socks4_socket::read(array_ref<unsigned char> buffer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::connected) {
        fail(generic_error::make(generic_error::precondition_violation), KREL_LOCATION, "Bad state");
        return {0, 0};
    }
    return _inner->read(buffer);
}

void socks4_socket::get_errors(error_stack& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_error.error != no_error_value) {
        error_stack::entry copy{_error.error, _error.where, string(_error.note.view())};
        out.push(std::move(copy));
    }
    _inner->get_errors(out);
}

bool socks4_socket::get_local_host(address& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _state == state::connected && _inner->get_local_host(out);
}

} // namespace krel::network
