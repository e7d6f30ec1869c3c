/*
 * Runs a table of sockets whose owners hold integer ids, and handles name look-ups and TLS
 * settings for them. connect resolves the host, then tries the feasible local addresses against
 * the resolved ones until an attempt succeeds or nothing is left to try; socket state callbacks
 * drive it from step to step. Results reach the owner as messages kept in the record's holders.
 * Address look-ups go through an override, the hosts file, the system resolver and the built-in
 * DNS client, in that order, as far as the settings allow.
 */
#include "krel_net_communicator2.h"

#include "krel_message_loop.h"

#include <memory>

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <optional>
#include <utility>

#include "Posix/krel_net_communicator2_platform.h"
#include "Posix/krel_net_interface_detector_platform.h"
#include "krel_file_contents.h"
#include "krel_incident.h"
#include "krel_net_comm_observer.h"
#include "krel_net_low_latency_tls_client_socket.h"
#include "krel_net_socks4_socket.h"
#include "krel_net_communicator2_legacy_socket.h"
#include "krel_random_fortuna.h"
#include "krel_scoped_lock.h"
#include "krel_time.h"
#include "krel_x509_verification.h"

namespace krel::network {

dns_override_resolver::~dns_override_resolver() = default;

// An empty outer optional means the override does not know the name, so the query goes on to the
// DNS client; an answer that is present but holds no list is delivered as a failed look-up.
optional<srv_answer> dns_override_resolver::resolve_srv(array_const_ref<char>) {
    return {};
}

optional<naptr_answer> dns_override_resolver::resolve_naptr(array_const_ref<char>) {
    return {};
}
name_resolver::~name_resolver() = default;

// Everything about one open socket: its settings, the state of its connect sequence and the
// messages owed to its owner. It lives in one slot of the table; the socket object inside may be
// replaced between attempts while the record and its id stay.
struct communicator2::record {
    explicit record(const shared_ptr<message::dispatcher>& d)
        : connect_notification(d), writable_notification(d), readable_notification(d) {}

    std::int32_t id = -1;
    // The pending look-up of the connect sequence; releasing it cancels the look-up.
    handle2 dns_query;
    // The first entry of each list is the address being tried; connect_socket erases it when that
    // attempt has failed.
    ipv4_answer a_records;
    ipv6_answer aaaa_records;
    bool a_lookup_started = false;
    bool aaaa_lookup_started = false;
    // Set once a SOCKS4 layer is in place; connect then skips the look-up and passes the host name
    // down as it is.
    bool via_socks4 = false;
    bool constraint_failed = false;
    array<address> feasible_local_addresses;
    address desired_local_address;
    address remote_address;
    std::unique_ptr<network::socket> socket;
    // The first failed attempt's socket object, whose errors the owner sees when every attempt fails.
    std::unique_ptr<network::socket> failed_socket;
    // The owner has closed the id but the socket is still disconnecting. find skips such a record,
    // and socket_state_changed deletes it when the disconnect ends.
    bool closing = false;
    message::holder connect_notification;
    message::holder writable_notification;
    message::holder readable_notification;
    std::int64_t last_activity = 0;
    bool stream = true;
    stream_socket_options stream_options;
    datagram_socket_options datagram_options;
};

namespace {

// The host name plays no part: an address with only a name, or with a zero IPv4 value and no IPv6,
// is not numeric and needs a look-up.
bool is_numeric(const address& a) noexcept {
    return a.ipv4 != 0 || a.has_ipv6();
}

// Ports and host names are left out, so a local address whose port was picked at connect time
// still matches the feasible address it came from.
bool same_ip(const address& a, const address& b) noexcept {
    return a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6;
}

// The slot of the open record with socket id `id` whose socket has not connected yet, or -1.
template <class Slots> std::int32_t unconnected_slot(const Slots& sockets, std::uint64_t id) {
    // DNS completions come back with the id, not the slot, because the slot may have been given to
    // another socket while the look-up ran.
    std::int32_t slot = -1;
    for (std::int32_t i = 0; i < sockets.size(); ++i)
        if (sockets[i] && !sockets[i]->closing && static_cast<std::uint64_t>(sockets[i]->id) == id)
            slot = i;
    if (slot < 0)
        return -1;
    const auto& r = *sockets[slot];
    if (!r.socket || r.socket->get_state() != socket::state::not_connected)
        return -1;
    return slot;
}

// A DNS answer for the log: one address a line, "-" when the lookup failed.
template <class Answer, class Append> string answer_text(const Answer& answer, Append append) {
    string list;
    if (!answer) {
        list = "-";
    } else {
        for (const auto& a : *answer) {
            if (!list.empty())
                list += '\n';
            append(list, a);
        }
    }
    return list;
}

auto_ptr<message> notify(callback<void(int)> fn, std::int32_t id) {
    return auto_ptr<message>(new socket::notify_msg(std::move(fn), id));
}

// Failures after which the next address may still connect: the server or the path was at fault, not
// this host or the protocol.
bool allows_next_attempt(const error_stack& errors) noexcept {
    // One matching entry anywhere in the stack is enough, and errors of other domains are passed
    // over. An empty stack gives false and ends the sequence.
    for (const error_stack::entry& e : errors) {
        if (&e.error.domain() != &socket_error::domain())
            continue;
        switch (e.error.code()) {
        case socket_error::bad_server_certificate:
        case socket_error::cannot_connect:
        case socket_error::network_unreachable:
        case socket_error::host_unreachable:
            return true;
        default:
            break;
        }
    }
    return false;
}

string address_list_text(const array<address>& list) {
    string text;
    for (const address& a : list) {
        if (!text.empty())
            text += '\n';
        a.append_to(text);
    }
    return text;
}

// The system's CA bundle as a store whose "Trusted Certificates" list holds every certificate of it;
// read once. Null when the bundle cannot be read.
const public_key_cryptography::guarded_certificate_store* system_trust_store() {
    static shared_ptr<public_key_cryptography::guarded_certificate_store> store;
    static std::once_flag once;
    // call_once is needed because verifiers may get here from several socket threads. A failed
    // read counts as done too: the pointer stays null and the file is not tried again in this
    // process.
    std::call_once(once, [] {
        string text;
        if (!file_contents::load(string_ref("/etc/ssl/certs/ca-certificates.crt"), text)) {
            if (auto s = incident::log_warning(KREL_LOCATION)) {
                s.message("krel::network::communicator2::system_trust_store\nCannot read the CA bundle");
            }
            return;
        }
        store = public_key_cryptography::make_trusted_certificate_store(text.view());
    });
    return store.get();
}

} // namespace

// ---- construction

communicator2::communicator2(environment env, shared_ptr<message::dispatcher> dispatcher)
    : _dispatcher(std::move(dispatcher)), _low_latency(std::move(env.low_latency)),
      _interface_detector(std::move(env.interface_detector)), _dns_override(std::move(env.dns_override)),
      _resolver(std::move(env.resolver)), _stream_maker(std::move(env.stream_maker)),
      _immediate_answers(_dispatcher) {
    _tls_layer = std::move(env.tls_layer);
    if (!_tls_layer) {
        // The default layer calls make_tls_layer each time it is used, so it takes the TLS
        // options, store and verifier in force at that moment. It captures this and must not be
        // used after the factory is gone.
        _tls_layer = high_level::tls_layer_maker(
            [this](low_latency::stream_socket tcp, array_const_ref<char> name, const stream_socket_options& o) {
                return make_tls_layer(o)(std::move(tcp), name);
            });
    }
    if (!_low_latency)
        _low_latency = low_latency::make_communicator();
    if (!_interface_detector)
        _interface_detector = make_shared<krel::posix::network::interface_detector>(_dispatcher);
    if (!_resolver)
        _resolver = posix::make_system_resolver(_dispatcher);
    _dns_client = std::move(env.dns_client);
    if (!_dns_client)
        _dns_client = make_shared<dns::client>(_dispatcher);
    _hosts_file_path = env.hosts_file_path ? std::move(*env.hosts_file_path) : string(hosts_file_reader::system_path);
    _system_dns_servers = std::move(env.system_dns_servers);
    _root_servers = std::move(env.root_servers);
    if (!_hosts_file_path.empty()) {
        std::int32_t result = 0;
        _hosts_reader.reload(result, _hosts_entries, _hosts_file_path.view());
    }
    _name_servers = _parameters.custom_dns_servers;
    apply_name_servers();
    _interface_detector->do_enable_notify_network_parameters_changed(true);
    arm_network_changed();
}

communicator2::~communicator2() {
    // The detector may outlive the factory: its prepared message must not call into a factory gone.
    _interface_detector->reset_network_parameters_changed_message();
    // reset clears the slot's pointer before it destroys the record, so a state callback from a
    // dying socket finds an empty slot and returns.
    for (std::unique_ptr<record>& slot : _sockets)
        slot.reset();
    _sockets.clear();
}

// ---- the socket table

communicator2::record* communicator2::find(std::int32_t id) const noexcept {
    // A closing record is treated as absent, so its id stops working the moment close returns.
    for (const std::unique_ptr<record>& r : _sockets)
        if (r && !r->closing && r->id == id)
            return r.get();
    return nullptr;
}

// Returns the first empty slot or appends one. Slot numbers are therefore reused while ids keep
// counting up, which is why owners hold ids and only the socket callbacks use slots.
std::int32_t communicator2::find_free_slot() {
    for (std::int32_t i = 0; i < _sockets.size(); ++i)
        if (!_sockets[i])
            return i;
    _sockets.push_back(nullptr);
    return _sockets.size() - 1;
}

std::int32_t communicator2::add_record(std::unique_ptr<record> r) {
    const std::int32_t slot = find_free_slot();
    // The socket is opened before the record enters the table, with the slot it is going to have.
    // A state callback during open finds the slot empty and is ignored. On failure the slot stays
    // empty for the next socket and no id is used up.
    make_socket_object(*r, slot);
    if (!r->socket)
        return -1;
    r->id = _next_socket_id++;
    const std::int32_t id = r->id;
    _sockets[slot] = std::move(r);
    return id;
}

std::int32_t communicator2::create_socket(const stream_socket_options& options) {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto r = std::make_unique<record>(_dispatcher);
    r->stream = true;
    r->stream_options = options;
    r->last_activity = time::performance_counter();
    return add_record(std::move(r));
}

std::int32_t communicator2::create_socket(const datagram_socket_options& options) {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto r = std::make_unique<record>(_dispatcher);
    r->stream = false;
    r->datagram_options = options;
    r->last_activity = time::performance_counter();
    return add_record(std::move(r));
}

// Builds the socket from the inside out: TCP or TLS (or the injected maker), then SOCKS4 if
// enabled and not bypassed, then the buffer outermost. r.socket is set only when open succeeds; an
// unsupported protocol, a maker that returns nothing or a failed open leaves it null, which
// callers must check.
void communicator2::make_socket_object(record& r, std::int32_t slot) {
    r.socket.reset();
    std::unique_ptr<socket> object;
    if (r.stream) {
        const stream_protocol p = r.stream_options.protocol;
        if (p != stream_protocol::tcp && p != stream_protocol::tls)
            return;
        stream_socket_options options = r.stream_options;
        options.buffered = false;
        if (_stream_maker)
            object.reset(_stream_maker(options).release());
        else if (p == stream_protocol::tcp)
            object = std::make_unique<tcp_socket>(_low_latency, options, _dispatcher, _connect_timeout_ms);
        else
            object = std::make_unique<tls_socket2>(*this, options, _dispatcher, _connect_timeout_ms);
        if (object && _socks4_enabled && !r.stream_options.bypass_proxy) {
            object = std::make_unique<socks4_socket>(*this, auto_ptr<socket>(object.release()),
                                                     _socks4_proxy_address, _socks4_user_id.view());
            r.via_socks4 = true;
        }
        if (object && r.stream_options.buffered)
            object = std::make_unique<buffered_socket>(auto_ptr<socket>(object.release()));
    } else {
        if (r.datagram_options.protocol != datagram_protocol::udp)
            return;
        object = std::make_unique<udp_socket>(_low_latency, r.datagram_options, _dispatcher, _connect_timeout_ms);
    }
    if (!object)
        return;
    // The callback carries the slot number, so the record must sit in that same slot for as long
    // as the socket lives.
    if (object->open(callback<void(int)>([this](int s) { socket_state_changed(s); }), slot) == socket::open_ok)
        r.socket = std::move(object);
}

void communicator2::delete_slot(std::int32_t slot) {
    // The record leaves the table before it is destroyed at the end of the method; a callback from
    // its socket then sees an empty slot instead of a half-destroyed record.
    std::unique_ptr<record> gone = std::move(_sockets[slot]);
    _sockets[slot] = nullptr;
}

// Gives up the id at once, but a connected socket may need time to disconnect. If it reports
// disconnecting, the record stays with closing set until socket_state_changed sees disconnected or
// error; otherwise it is deleted here. False means the id is unknown or already closed.
bool communicator2::close(std::int32_t id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (std::int32_t slot = 0; slot < _sockets.size(); ++slot) {
        record* r = _sockets[slot].get();
        if (!r || r->closing || r->id != id)
            continue;
        if (r->socket) {
            r->socket->set_traffic_callback({});
            if (r->socket->get_state() == socket::state::connected)
                r->socket->disconnect();
            if (r->socket->get_state() == socket::state::disconnecting) {
                r->closing = true;
                r->connect_notification.reset();
                r->writable_notification.reset();
                r->readable_notification.reset();
                return true;
            }
        }
        delete_slot(slot);
        return true;
    }
    return false;
}

socket::state communicator2::get_state(std::int32_t id) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const record* r = find(id);
    if (!r)
        return socket::state::invalid;
    // The constraint outranks the socket: a socket that connected over a forbidden interface is an
    // error to its owner.
    if (r->constraint_failed || !r->socket)
        return socket::state::error;
    const socket::state s = r->socket->get_state();
    // During a look-up the socket object is still fresh and says not_connected; the held query
    // handle tells the two situations apart.
    if (s == socket::state::not_connected && r->dns_query)
        return socket::state::looking_up;
    return s;
}

error_stack& communicator2::get_errors(std::int32_t id, error_stack& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const record* r = find(id);
    if (!r) {
        out.push(generic_error::make(generic_error::precondition_violation), KREL_LOCATION, "Bad socket id.");
    } else if (r->constraint_failed) {
        out.push(socket_error::make_error_code(socket_error::unsatisfiable_interface_constraint), KREL_LOCATION);
    } else if (r->socket) {
        r->socket->get_errors(out);
    } else {
        out.push(socket_error::make_error_code(socket_error::general), KREL_LOCATION, "No socket object.");
    }
    return out;
}

bool communicator2::get_local_host(std::int32_t id, address& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const record* r = find(id);
    return r && r->socket && r->socket->get_local_host(out);
}

bool communicator2::ended_without_close_notify(std::int32_t id) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const record* r = find(id);
    return r && r->socket && r->socket->ended_without_close_notify();
}

// Takes effect only before the socket connects; later calls are ignored without notice. The
// address is a wish that connect_socket passes to the interface constraint, which turns it into
// the feasible list.
void communicator2::set_local_address(std::int32_t id, const address& local) {
    KREL_ASSERT_SEQUENCE(_sequence);
    record* r = find(id);
    if (r && r->socket && r->socket->get_state() == socket::state::not_connected)
        r->desired_local_address = local;
}

bool communicator2::set_traffic_callback(std::int32_t id, callback<void(int, int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    record* r = find(id);
    if (!r || !r->socket)
        return false;
    r->socket->set_traffic_callback(std::move(fn));
    return true;
}

std::int32_t communicator2::read(std::int32_t id, array_ref<unsigned char> buffer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    record* r = find(id);
    if (!r || !r->socket)
        return -1;
    const socket::transfer_result got = r->socket->read(buffer);
    // A one-byte read is how owners probe for the end of a stream; its timing says nothing random.
    if (buffer.size() > 1 && got.count > 0)
        record_activity(*r);
    return got.count;
}

std::int32_t communicator2::write(std::int32_t id, array_const_ref<unsigned char> data) {
    KREL_ASSERT_SEQUENCE(_sequence);
    record* r = find(id);
    if (!r || !r->socket)
        return -1;
    const socket::transfer_result put = r->socket->write(data);
    if (put.count > 0)
        record_activity(*r);
    return put.count;
}

// Asks for one message when the socket becomes readable. False if the id is unknown or the socket
// is not connected; fn is then not kept. A second call before the message is posted replaces the
// first one's message.
bool communicator2::want_read(std::int32_t id, callback<void(int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    record* r = find(id);
    if (!r || !r->socket || r->socket->get_state() != socket::state::connected)
        return false;
    // Stored before the socket is asked, so that a callback made from inside notify_readable
    // already finds the message.
    r->readable_notification = notify(std::move(fn), id);
    r->socket->notify_readable(callback<void(int)>([this](int slot) { socket_readable(slot); }));
    return true;
}

bool communicator2::want_write(std::int32_t id, callback<void(int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    record* r = find(id);
    if (!r || !r->socket || r->socket->get_state() != socket::state::connected)
        return false;
    r->writable_notification = notify(std::move(fn), id);
    r->socket->notify_writable(callback<void(int)>([this](int slot) { socket_writable(slot); }));
    return true;
}

bool communicator2::start_sasl_handshake(std::int32_t, callback<void(int)>) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return false;
}

void communicator2::socket_readable(int slot) {
    if (slot >= 0 && slot < _sockets.size() && _sockets[slot])
        _sockets[slot]->readable_notification.post();
}

void communicator2::socket_writable(int slot) {
    if (slot >= 0 && slot < _sockets.size() && _sockets[slot])
        _sockets[slot]->writable_notification.post();
}

// Feeds the timing of network events to the Fortuna generator. The low three bytes of the interval
// are used, least significant first: 0x123456 ticks give 0x56, 0x34, 0x12. The pool index that
// add_random_event returns is kept and passed to the next call.
void communicator2::record_activity(record& r) {
    const std::int64_t now = time::performance_counter();
    const std::uint64_t delta = static_cast<std::uint64_t>(now - r.last_activity);
    const unsigned char sample[3] = {static_cast<unsigned char>(delta), static_cast<unsigned char>(delta >> 8),
                                     static_cast<unsigned char>(delta >> 16)};
    _entropy_pool_index = random::fortuna::add_random_event(1, _entropy_pool_index, array_const_ref<unsigned char>(sample, 3));
    r.last_activity = now;
}

// Moves a record on whenever its socket reports a new state. Connected posts the connect result;
// an end or an error means, in this order, that a closing record can go, that a connect attempt
// failed, or that a waiting reader or writer must be told. Other states need nothing.
void communicator2::socket_state_changed(int slot) {
    if (slot < 0 || slot >= _sockets.size() || !_sockets[slot] || !_sockets[slot]->socket)
        return;
    record& r = *_sockets[slot];
    const socket::state s = r.socket->get_state();
    if (auto log = incident::log_debug(KREL_LOCATION)) {
        log.message("krel::network::communicator2::socket_state_changed");
        log.add_field("Socket Id", r.id);
        log.add_field("Socket State", state_text(s));
        if (s == socket::state::error) {
            error_stack errors;
            r.socket->get_errors(errors);
            log.add_field("Socket Error", errors);
        }
    }
    if (s == socket::state::connected) {
        r.failed_socket.reset();
        record_activity(r);
        r.connect_notification.post();
        // Only a connected socket has an actual local address to hold against the constraint. The
        // connect message is already posted, but a violation sets constraint_failed, so get_state
        // reports error to the owner.
        if (!r.constraint_failed && !_constraint.empty() && r.socket->get_state() == socket::state::connected) {
            interface_snapshot snapshot;
            _interface_detector->do_get_all_interfaces(snapshot);
            enforce_interface_constraint(r, snapshot);
        }
        return;
    }
    if (s != socket::state::disconnected && s != socket::state::error)
        return;
    if (r.closing) {
        // r is gone after this call.
        delete_slot(slot);
    } else if (r.connect_notification.holds()) {
        // The connect message has not been posted yet, so this failure belongs to an attempt and
        // the next address may be tried.
        connect_or_finish(slot);
    } else if (r.readable_notification.holds()) {
        // The reader is told and the writer's message is dropped, so the owner hears of the end
        // once.
        r.readable_notification.post();
        r.writable_notification.reset();
    } else if (r.writable_notification.holds()) {
        r.writable_notification.post();
    }
}

// ---- the connect sequence

bool communicator2::connect(std::int32_t id, const address& remote, callback<void(int)> on_connect) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto log = incident::log_debug(KREL_LOCATION)) {
        log.message("krel::network::communicator2::connect");
        log.add_field("Socket Id", id);
        log.add_field("Remote Address", remote);
    }
    const std::int32_t slot = unconnected_slot(_sockets, static_cast<std::uint64_t>(id));
    // While a look-up runs the socket is still not_connected, so the query handle has to be tested
    // as well.
    if (slot < 0 || _sockets[slot]->dns_query)
        return false;
    record& r = *_sockets[slot];
    r.connect_notification = notify(std::move(on_connect), id);
    r.remote_address = remote;
    if (is_numeric(remote) || r.via_socks4) {
        connect_or_finish(slot);
        return true;
    }
    r.a_lookup_started = true;
    r.dns_query = dns_query_a(name_query{string(remote.host.view()), static_cast<std::uint64_t>(id)},
                              ipv4_completion([this](name_query q, ipv4_answer a) {
                                  dns_a_complete(std::move(q), std::move(a));
                              }));
    if (!r.dns_query) {
        // Nothing will answer: the owner is told by the result, not by a callback.
        r.connect_notification.reset();
        return false;
    }
    if (auto log = incident::log_debug(KREL_LOCATION)) {
        log.message("krel::network::communicator2::connect\nQuerying DNS A record.");
        log.add_field("Socket Id", id);
        log.add_field("Host Name", remote.host);
    }
    return true;
}

bool communicator2::start_aaaa_query(record& r) {
    r.aaaa_lookup_started = true;
    r.dns_query = dns_query_aaaa(name_query{string(r.remote_address.host.view()), static_cast<std::uint64_t>(r.id)},
                                 ipv6_completion([this](name_query q, ipv6_answer a) {
                                     dns_aaaa_complete(std::move(q), std::move(a));
                                 }));
    return static_cast<bool>(r.dns_query);
}

void communicator2::dns_a_complete(name_query query, ipv4_answer answer) {
    if (auto log = incident::log_debug(KREL_LOCATION)) {
        const string list = answer_text(answer, [](string& out, std::uint32_t a) { address::append_ipv4(out, a); });
        log.message("krel::network::communicator2::dns_a_complete");
        log.add_field("Socket Id", static_cast<std::int64_t>(query.user_value));
        log.add_field("Host Name", query.host_name);
        log.add_field("IPv4 Addresses", list);
    }
    const std::int32_t slot = unconnected_slot(_sockets, query.user_value);
    if (slot < 0)
        return;
    record& r = *_sockets[slot];
    // The look-up is over. With the handle still in place get_state would say looking_up and
    // connect would refuse the socket.
    r.dns_query.reset();
    r.a_records = std::move(answer);
    // A null answer is a failed look-up and leads to the AAAA query; if that cannot be submitted
    // either, control falls through to connect_or_finish. A list that is present but empty does
    // not take this branch.
    if (!r.a_records) {
        if (start_aaaa_query(r)) {
            if (auto log = incident::log_debug(KREL_LOCATION)) {
                log.message("krel::network::communicator2::dns_a_complete\nQuerying DNS AAAA record.");
                log.add_field("Socket Id", r.id);
                log.add_field("Host Name", r.remote_address.host);
            }
            return;
        }
    }
    if (r.a_records && !r.a_records->empty())
        r.remote_address.ipv4 = (*r.a_records)[0];
    connect_or_finish(slot);
}

void communicator2::dns_aaaa_complete(name_query query, ipv6_answer answer) {
    if (auto log = incident::log_debug(KREL_LOCATION)) {
        const string list =
            answer_text(answer, [](string& out, const ipv6_address& a) { address::append_ipv6(out, a); });
        log.message("krel::network::communicator2::dns_aaaa_complete");
        log.add_field("Socket Id", static_cast<std::int64_t>(query.user_value));
        log.add_field("Host Name", query.host_name);
        log.add_field("IPv6 Addresses", list);
    }
    const std::int32_t slot = unconnected_slot(_sockets, query.user_value);
    if (slot < 0)
        return;
    record& r = *_sockets[slot];
    r.dns_query.reset();
    r.aaaa_records = std::move(answer);
    // The last IPv4 address is cleared, otherwise the socket would be given the address that
    // already failed next to the new IPv6 one.
    r.remote_address.ipv4 = 0;
    if (r.aaaa_records && !r.aaaa_records->empty())
        r.remote_address.ipv6 = (*r.aaaa_records)[0];
    connect_or_finish(slot);
}

// connect_socket returns true when an attempt or a look-up is under way, and the owner then hears
// nothing yet. On false the sequence is over: the first failed socket is put back so that
// get_errors shows the earliest failure, and the connect message is posted.
void communicator2::connect_or_finish(std::int32_t slot) {
    if (connect_socket(slot))
        return;
    record& r = *_sockets[slot];
    if (r.failed_socket)
        r.socket = std::move(r.failed_socket);
    r.connect_notification.post();
    r.readable_notification.reset();
    r.writable_notification.reset();
}

// A socket object serves for one attempt, so each further attempt needs a new one. The first used
// socket is kept in failed_socket for its errors, later ones are destroyed; an unused socket is
// replaced inside make_socket_object. False if the new object could not be opened.
bool communicator2::renew_socket(std::int32_t slot) {
    record& r = *_sockets[slot];
    if (r.socket && r.socket->get_state() != socket::state::not_connected) {
        if (!r.failed_socket)
            r.failed_socket = std::move(r.socket);
        else
            r.socket.reset();
    }
    make_socket_object(r, slot);
    return r.socket && r.socket->get_state() == socket::state::not_connected;
}

// Takes the sequence one step further and returns true if something is now pending. Say the A
// answer holds two addresses and one local address is feasible. The first call connects to the
// first; when that fails with cannot_connect, the second call erases it, renews the socket and
// loops to connect to the second; when that fails too, the list runs empty and the AAAA query
// starts.
bool communicator2::connect_socket(std::int32_t slot) {
    record& r = *_sockets[slot];
    for (;;) {
        // A fresh socket here means a new remote address, so the feasible list is worked out anew
        // before connecting.
        if (r.socket && r.socket->get_state() == socket::state::not_connected) {
            const bool possible = _constraint.apply(r.feasible_local_addresses, r.desired_local_address,
                                                    r.remote_address, *_interface_detector);
            r.constraint_failed = !possible;
            if (possible) {
                connect_socket_without_constraint_check(r);
                return true;
            }
        }
        // A constraint failure is not a socket error, so it goes straight on to what is left to
        // try. Otherwise the socket's own errors decide.
        if (!r.constraint_failed) {
            error_stack errors;
            if (r.socket)
                r.socket->get_errors(errors);
            if (!allows_next_attempt(errors))
                return false;
        }
        // Every feasible local address is tried against this remote address before the next one.
        if (r.feasible_local_addresses.size() > 1) {
            if (!renew_socket(slot))
                return false;
            // Drops the local address that has just been used: with L1 and L2 in the list the new
            // attempt uses L2. The constraint produced this list for the same remote address and
            // is not applied again.
            r.feasible_local_addresses.erase(0, 1);
            connect_socket_without_constraint_check(r);
            return true;
        }
        bool another = false;
        // IPv4 comes first; the IPv6 list is touched only once no IPv4 answer is left. A numeric
        // remote address has neither list and ends at the final return.
        if (r.a_lookup_started && r.a_records && !r.a_records->empty()) {
            r.a_records->erase(0, 1);
            another = !r.a_records->empty();
        } else if (r.aaaa_lookup_started && r.aaaa_records && !r.aaaa_records->empty()) {
            r.aaaa_records->erase(0, 1);
            another = !r.aaaa_records->empty();
        }
        if (another) {
            if (!renew_socket(slot))
                return false;
            if (r.a_lookup_started && r.a_records && !r.a_records->empty())
                r.remote_address.ipv4 = (*r.a_records)[0];
            else
                r.remote_address.ipv6 = (*r.aaaa_records)[0];
            r.constraint_failed = false;
            continue;
        }
        // The IPv4 answers are used up: IPv6 is asked for only now.
        if (r.a_lookup_started && (!r.a_records || r.a_records->empty()) && !r.aaaa_lookup_started) {
            if (!renew_socket(slot))
                return false;
            if (!start_aaaa_query(r))
                return false;
            if (auto log = incident::log_debug(KREL_LOCATION)) {
                log.message("krel::network::communicator2::connect_socket\nQuerying DNS AAAA record.");
                log.add_field("Socket Id", r.id);
                log.add_field("Host Name", r.remote_address.host);
            }
            // The sequence continues in dns_aaaa_complete, and until then get_state must show
            // looking_up rather than error.
            r.constraint_failed = false;
            return true;
        }
        return false;
    }
}

socket::state communicator2::connect_socket_without_constraint_check(record& r) {
    // An empty feasible list gives a default address, and no local address is then set on the
    // socket. A port without an IP address is still passed on.
    const address first = r.feasible_local_addresses.empty() ? address() : r.feasible_local_addresses[0];
    if (auto log = incident::log_debug(KREL_LOCATION)) {
        log.message("krel::network::communicator2::connect_socket_without_constraint_check\nConnecting socket.");
        log.add_field("Socket Id", r.id);
        log.add_field("Desired Local Address", r.desired_local_address);
        log.add_field("Feasible Local Address", first);
        log.add_field("Remote Address", r.remote_address);
    }
    if (is_numeric(first) || first.port != 0)
        r.socket->set_local_address(first);
    r.socket->connect(r.remote_address);
    return r.socket->get_state();
}

// Compares the address a connected socket really uses with what the constraint now allows, and
// disconnects it on a mismatch. note doubles as the result: null means that the socket passes,
// otherwise it holds the reason for the log.
void communicator2::enforce_interface_constraint(record& r, const interface_snapshot& snapshot) {
    const char* note = nullptr;
    address actual;
    array<address> feasible;
    if (!r.socket->get_local_host(actual)) {
        note = "!socket->get_local_host()";
    } else if (!_constraint.apply(feasible, r.desired_local_address, r.remote_address, snapshot)) {
        note = "!_interface_constraint.apply()";
    } else {
        bool found = false;
        for (const address& a : feasible)
            found = found || same_ip(a, actual);
        if (!found)
            note = "Actual local address not in feasible set.";
    }
    r.constraint_failed = note != nullptr;
    if (!note)
        return;
    if (auto log = incident::log_debug(KREL_LOCATION)) {
        log.message("krel::network::communicator2::enforce_interface_constaint_core\nDisconnecting socket because "
                    "of unsatisfiable interface constraint.");
        log.add_field("Socket Id", r.id);
        log.add_field("Actual Local Address", actual);
        log.add_field("Desired Local Address", r.desired_local_address);
        log.add_field("Feasible Local Addresses", address_list_text(feasible));
        log.add_field("Note", string_ref(note));
    }
    r.socket->disconnect();
}

// ---- name look-ups

namespace {

// How long a hosts-file answer is good for; the file is looked at again on every query anyway.
constexpr std::int64_t hosts_answer_lifetime_ms = 300000;

// An answer known at once still reaches the caller as a message on the dispatcher, so the caller can
// store the handle first; releasing the handle before then drops the message unrun.
template <class Record>
handle2 post_known_answer(const shared_ptr<message::dispatcher>& dispatcher, auto_ptr<dns::request> request,
                          dns::client::result_callback<Record> done, auto_ptr<array<Record>> records) {
    struct answer {
        dns::client::result_callback<Record> done;
        auto_ptr<dns::request> request;
        auto_ptr<array<Record>> records;
    };
    auto held = make_shared<answer>();
    held->done = std::move(done);
    held->request = std::move(request);
    held->records = std::move(records);
    auto source = make_shared<message::source>(dispatcher);
    source->post(make_message([held] { held->done(std::move(held->request), std::move(held->records)); }));
    return handle2(source);
}

// Addresses from the system resolver or the override carry no TTL: their records never expire (-1).
template <class Record, class Value> auto_ptr<array<Record>> records_of(const optional<array<Value>>& values) {
    // A failed look-up stays a null list and is not confused with an empty one.
    if (!values)
        return {};
    auto list = make_auto<array<Record>>();
    for (const Value& v : *values) {
        Record rec;
        rec.expiry = -1;
        rec.address = v;
        list->push_back(std::move(rec));
    }
    return list;
}

template <class Record> auto_ptr<array<Record>> owned_records(optional<array<Record>> values) {
    if (!values)
        return {};
    return make_auto<array<Record>>(std::move(*values));
}

template <class Value, class Record> optional<array<Value>> values_of(const auto_ptr<array<Record>>& records) {
    if (!records)
        return {};
    array<Value> values;
    for (const Record& r : *records)
        values.push_back(r.address);
    return optional<array<Value>>(std::move(values));
}

auto_ptr<dns::request> request_of(name_query query) {
    auto r = make_auto<dns::request>();
    r->name = std::move(query.host_name);
    r->context = query.user_value;
    return r;
}

name_query query_of(auto_ptr<dns::request>& r) {
    if (!r)
        return {};
    return name_query{std::move(r->name), r->context};
}

template <class Record> void log_hosts_answer(array_const_ref<char> name, const Record& record) {
    if (auto log = incident::log_debug(KREL_LOCATION)) {
        log.message(std::is_same_v<Record, dns::a::record>
                        ? "krel::network::communicator2::dns_response_from_hosts_file\nUsing hosts file to resolve DNS A query."
                        : "krel::network::communicator2::dns_response_from_hosts_file\nUsing hosts file to resolve DNS AAAA query.");
        log.add_field("Name", name);
        string text;
        if constexpr (std::is_same_v<Record, dns::a::record>) {
            address::append_ipv4(text, record.address);
            log.add_field("IPv4", text);
        } else {
            address::append_ipv6(text, record.address);
            log.add_field("IPv6", text);
        }
    }
}

} // namespace

handle2 communicator2::dns_query_a(name_query query, ipv4_completion done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return dns_query_a(request_of(std::move(query)),
                       dns::client::result_callback<dns::a::record>(
                           [done = std::move(done)](auto_ptr<dns::request> r, auto_ptr<array<dns::a::record>> list) {
                               done(query_of(r), values_of<std::uint32_t>(list));
                           }));
}

handle2 communicator2::dns_query_aaaa(name_query query, ipv6_completion done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return dns_query_aaaa(request_of(std::move(query)),
                          dns::client::result_callback<dns::aaaa::record>(
                              [done = std::move(done)](auto_ptr<dns::request> r, auto_ptr<array<dns::aaaa::record>> list) {
                                  done(query_of(r), values_of<ipv6_address>(list));
                              }));
}

// Sends the query through the built-in DNS client; query names the member function to call.
// Without custom servers the system's list is read again before each query, so a changed system
// configuration is picked up by the next one.
template <class Record, class Query>
handle2 communicator2::builtin_query(Query query, auto_ptr<dns::request> request,
                                     dns::client::result_callback<Record> done) {
    if (_parameters.custom_dns_servers.empty()) {
        refresh_name_servers();
        apply_name_servers();
    }
    return ((*_dns_client).*query)(std::move(request), std::move(done));
}

// Searches for A or AAAA records and stops at the first source that answers or accepts the query.
// The system resolver is left out when custom servers are set or builtin_only is true. For a null
// request the handle is empty and done is not called.
template <class Record>
handle2 communicator2::address_query(auto_ptr<dns::request> request, dns::client::result_callback<Record> done) {
    constexpr bool v4 = std::is_same_v<Record, dns::a::record>;
    if (!request)
        return {};
    if (_dns_override) {
        const auto known = [&] {
            if constexpr (v4)
                return _dns_override->resolve_a(request->name.view());
            else
                return _dns_override->resolve_aaaa(request->name.view());
        }();
        // There are two levels: an empty known means that the override has no opinion and the
        // search goes on, while a known without a list is a firm failure that is delivered as a
        // null list.
        if (known)
            return post_known_answer(_dispatcher, std::move(request), std::move(done), records_of<Record>(*known));
    }
    if (auto_ptr<array<Record>> hosts = hosts_answer<Record>(request->name.view()))
        return post_known_answer(_dispatcher, std::move(request), std::move(done), std::move(hosts));
    if (_parameters.custom_dns_servers.empty() && !_parameters.builtin_only) {
        // The completion is shared with the built-in fall-back, which needs it when nothing was submitted.
        auto shared_done = make_shared<dns::client::result_callback<Record>>(std::move(done));
        const auto deliver = [shared_done](name_query q, const auto& answer) {
            (*shared_done)(request_of(std::move(q)), records_of<Record>(answer));
        };
        // The name is copied, not moved, since the request is still needed if the resolver does
        // not accept the query.
        name_query query{string(request->name.view()), request->context};
        handle2 h;
        if constexpr (v4)
            h = _resolver->query_a(std::move(query), ipv4_completion(deliver));
        else
            h = _resolver->query_aaaa(std::move(query), ipv6_completion(deliver));
        if (h)
            return h;
        // No query was submitted, so the completion is taken back for the built-in client.
        done = std::move(*shared_done);
    }
    if constexpr (v4)
        return builtin_query<Record>(&dns::client::query_a, std::move(request), std::move(done));
    else
        return builtin_query<Record>(&dns::client::query_aaaa, std::move(request), std::move(done));
}

handle2 communicator2::dns_query_a(auto_ptr<dns::request> request, dns::client::result_callback<dns::a::record> done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return address_query(std::move(request), std::move(done));
}

handle2 communicator2::dns_query_aaaa(auto_ptr<dns::request> request,
                                      dns::client::result_callback<dns::aaaa::record> done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return address_query(std::move(request), std::move(done));
}

handle2 communicator2::dns_query_srv(auto_ptr<dns::request> request, dns::client::result_callback<dns::srv::record> done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!request)
        return {};
    // Puts the ordering in front of the caller's completion, so override and network answers both
    // pass through it. A null list or a single record needs no ordering.
    dns::client::result_callback<dns::srv::record> ordered(
        [done = std::move(done)](auto_ptr<dns::request> r, auto_ptr<array<dns::srv::record>> list) {
            if (list && list->size() >= 2)
                dns::order_srv_records(*list);
            done(std::move(r), std::move(list));
        });
    if (_dns_override) {
        if (optional<srv_answer> known = _dns_override->resolve_srv(request->name.view()))
            return post_known_answer(_dispatcher, std::move(request), std::move(ordered), owned_records(std::move(*known)));
    }
    return builtin_query<dns::srv::record>(&dns::client::query_srv, std::move(request), std::move(ordered));
}

handle2 communicator2::dns_query_naptr(auto_ptr<dns::request> request,
                                       dns::client::result_callback<dns::naptr::record> done) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!request)
        return {};
    if (_dns_override) {
        if (optional<naptr_answer> known = _dns_override->resolve_naptr(request->name.view()))
            return post_known_answer(_dispatcher, std::move(request), std::move(done), owned_records(std::move(*known)));
    }
    return builtin_query<dns::naptr::record>(&dns::client::query_naptr, std::move(request), std::move(done));
}

// Reloads the file, then returns the first entry that has the wanted name and an address of the
// wanted family, as a list of one. Null means that no entry fits, and address_query goes on to the
// next source.
template <class Record> auto_ptr<array<Record>> communicator2::hosts_answer(array_const_ref<char> name) {
    constexpr bool v4 = std::is_same_v<Record, dns::a::record>;
    std::int32_t result = 0;
    _hosts_reader.reload(result, _hosts_entries, _hosts_file_path.view());
    for (const address& e : _hosts_entries) {
        if (!(v4 ? e.ipv4 != 0 : e.has_ipv6()) || !dns::names_equal(e.host.view(), name))
            continue;
        Record r;
        // The expiry is a point in time in milliseconds: 300000 ms from now is five minutes ahead.
        r.expiry = dns::now_ms() + hosts_answer_lifetime_ms;
        if constexpr (v4)
            r.address = e.ipv4;
        else
            r.address = e.ipv6;
        log_hosts_answer(name, r);
        auto list = make_auto<array<Record>>();
        list->push_back(r);
        return list;
    }
    return {};
}

auto_ptr<array<dns::a::record>> communicator2::dns_response_from_hosts_file_a(array_const_ref<char> name) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return hosts_answer<dns::a::record>(name);
}

auto_ptr<array<dns::aaaa::record>> communicator2::dns_response_from_hosts_file_aaaa(array_const_ref<char> name) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return hosts_answer<dns::aaaa::record>(name);
}

// Rebuilds the server list: the system's servers first, with port 53 where none is given, then the
// root servers. When the system names no servers the list stays empty and no root servers are
// added.
void communicator2::refresh_name_servers() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _name_servers.clear();
    array<address> found;
    if (_system_dns_servers)
        _system_dns_servers(found);
    else
        posix::platform_dns_servers(found);
    if (found.empty())
        return;
    for (address& a : found) {
        if (a.port == 0)
            a.port = 53;
        _name_servers.push_back(std::move(a));
    }
    if (_root_servers) {
        for (const address& a : *_root_servers)
            _name_servers.push_back(a);
    } else {
        dns::append_root_nameservers(_name_servers);
    }
}

callback<void(array<address>&)> name_servers_from_resolv_conf(string path) {
    // The stub path is the configuration itself: a file naming only the local stub is taken as it is.
    return callback<void(array<address>&)>([path = std::move(path)](array<address>& out) {
        posix::platform_dns_servers(out, path.view(), path.view());
    });
}

// Appends the system's servers as they are found, without default ports or root servers, and
// leaves _name_servers alone.
void communicator2::append_system_name_servers(array<address>& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_system_dns_servers)
        _system_dns_servers(out);
    else
        posix::platform_dns_servers(out);
}

void communicator2::set_communication_desired(bool desired) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // An unchanged wish posts nothing; a post would use up the message an observer has installed
    // for the next real change.
    if (_communication_desired == desired)
        return;
    _communication_desired = desired;
    notify_comm_observers(&comm_observer::other);
}

void communicator2::apply_name_servers() {
    dns::client::options o;
    o.nameservers = _name_servers;
    // A negative setting becomes 0 before the cast; -1 would otherwise turn into 4294967295.
    o.min_ttl = static_cast<std::uint32_t>(std::max<std::int32_t>(_parameters.builtin_dns_min_ttl, 0));
    _dns_client->set_options(o);
}

// ---- settings

void communicator2::push_parameters() {
    _low_latency->set_network_parameters(_parameters);
    notify_comm_observers(&comm_observer::parameters_changed);
}

void communicator2::notify_comm_observers(message::holder comm_observer::*which) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A copy: an observer's owner may not unregister from inside a post, but stay safe if one does.
    const std::vector<comm_observer*> observers = _comm_observers;
    for (comm_observer* o : observers)
        (o->*which).post();
}

void communicator2::set_ip_options(const array_map<std::int32_t, std::int32_t>& ip_options,
                                   bool use_dual_stack_sockets) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _parameters.ip_options = ip_options;
    _parameters.use_dual_stack_sockets = use_dual_stack_sockets;
    push_parameters();
}

// Replaces the custom servers and hands them to the DNS client at once. With an empty list
// _name_servers is emptied too, and builtin_query fills it from the system before the next query.
void communicator2::set_dns_settings(const array<address>& custom_servers, std::int32_t builtin_min_ttl,
                                     bool builtin_only) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _parameters.custom_dns_servers = custom_servers;
    for (address& a : _parameters.custom_dns_servers)
        if (a.port == 0)
            a.port = 53;
    _parameters.builtin_dns_min_ttl = builtin_min_ttl;
    _parameters.builtin_only = builtin_only;
    _name_servers = _parameters.custom_dns_servers;
    apply_name_servers();
    push_parameters();
}

// The settings are read when a socket object is built. Sockets that already exist are not wrapped,
// but one renewed during its connect sequence follows the new settings.
void communicator2::set_socks4_proxy(bool enabled, const address& proxy, array_const_ref<char> user_id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _socks4_enabled = enabled;
    _socks4_proxy_address = proxy;
    _socks4_user_id = string(user_id);
}

// Stores the constraint, tells the observers, then checks the connected sockets against it with
// one snapshot of the interfaces. Sockets still connecting are left to socket_state_changed, which
// checks them when they connect.
void communicator2::set_interface_constraint(const interface_constraint& constraint) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _constraint = constraint;
    notify_comm_observers(&comm_observer::constraint_changed);
    if (_sockets.empty())
        return;
    interface_snapshot snapshot;
    _interface_detector->do_get_all_interfaces(snapshot);
    for (std::int32_t slot = _sockets.size() - 1; slot >= 0; --slot) {
        record* r = _sockets[slot].get();
        if (!r || r->constraint_failed || _constraint.empty() || !r->socket ||
            r->socket->get_state() != socket::state::connected)
            continue;
        enforce_interface_constraint(*r, snapshot);
    }
}

// The detector's message is used up when it is posted, so a new one has to be set for each change.
// It captures this, so the destructor has to take it back.
void communicator2::arm_network_changed() {
    _interface_detector->set_network_parameters_changed_message(
        make_message([this] { network_parameters_changed(); }));
}

void communicator2::network_parameters_changed() {
    if (auto log = incident::log_debug(KREL_LOCATION))
        log.message("krel::network::communicator2::network_parameters_changed");
    // Armed again before the handler runs, so that a change during the handler is not lost.
    arm_network_changed();
    if (_network_changed)
        _network_changed();
}

// ---- TLS

void communicator2::set_tls_options(const tls_options& options) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _parameters.tls_options = options;
    push_parameters();
}

// Returns a function that puts TLS on top of a given stream. Options, store and verifier callback
// are captured by value, so later calls to the setters do not change a wrapper already made, and
// the wrapper itself does not reach back into the factory.
communicator2::tls_wrapper communicator2::make_tls_layer(const stream_socket_options& options) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A socket's own TLS options replace the factory's as a whole; the two are not merged.
    const tls_options& chosen = options.tls_options ? *options.tls_options : _parameters.tls_options;
    low_latency::tls::client_stream_socket::options socket_options;
    socket_options.certificate_store = _certificate_store;
    socket_options.certificate_verifier = make_certificate_async_callback(options);
    socket_options.verifier_dispatcher = _dispatcher;
    protocol::tls::client2::options engine = chosen.to_client_options();
    engine.tolerate_missing_close_notify = options.tolerate_missing_close_notify;
    return tls_wrapper([engine = std::move(engine), socket_options](low_latency::stream_socket lower,
                                                                    array_const_ref<char> server_name) {
        protocol::tls::client2::options e = engine;
        if (!server_name.empty()) {
            protocol::tls::handshake::server_name name;
            // Type 0 is host_name in the TLS server_name extension. The name replaces whatever
            // names the options listed; with an empty server_name those stay as they are.
            name.name_type = 0;
            name.host_name = string(server_name);
            e.server_names.clear();
            e.server_names.push_back(std::move(name));
        }
        try {
            return low_latency::tls::make_client_stream_socket(std::move(lower), e, socket_options);
        } catch (const exception&) {
            return low_latency::stream_socket();
        }
    });
}

// Chooses who judges the server. A verifier set by the owner comes first; otherwise the built-in
// chain check runs against the factory's store, or against the system's CA bundle when no store is
// set.
callback<void(certificate_async_operation)> communicator2::make_certificate_async_callback(
    const stream_socket_options& options) const {
    if (_certificate_verifier) {
        if (_dispatcher)
            return _certificate_verifier; // the socket posts it to the factory's dispatcher itself
        // A factory on the default loop: the socket would call the verifier on its own thread, so the
        // operation is carried over to the loop here. The message owns it: destroyed unrun (the loop
        // is gone), it rejects the server.
        shared_ptr<message::dispatcher::multi_thread_context> loop = message_loop::owner_context();
        return callback<void(certificate_async_operation)>(
            [verifier = _certificate_verifier, loop](certificate_async_operation op) {
                auto_ptr<message> m = make_message(
                    [verifier, operation = std::make_shared<certificate_async_operation>(std::move(op))] {
                        verifier(std::move(*operation));
                    });
                if (loop)
                    loop->post(std::move(m));
            });
    }
    // The store is taken now rather than read from the factory later: the verifier may run on a
    // socket thread, and the factory may be gone by then.
    return callback<void(certificate_async_operation)>(
        [store = _certificate_store, identity = options.client_identity](certificate_async_operation op) {
            if (op.is_null())
                return;
            auto* guarded = store ? store.get()
                                  : const_cast<public_key_cryptography::guarded_certificate_store*>(system_trust_store());
            // No store at all (the system bundle unreadable) leaves no issuer to trust.
            const public_key_cryptography::x509::peer_chain_verdict verdict =
                check_server_chain(op.get_info(), guarded, 0x0101);
            if (!verdict.trusted()) {
                op.refuse(verdict.failure);
                return;
            }
            // The client identity goes out only when the server asked for one; otherwise it is
            // withheld even if configured.
            const bool send_identity = op.get_info().client_certificate_requested;
            op.complete(true, send_identity ? identity
                                            : shared_ptr<const public_key_cryptography::pem::binary_data>());
        });
}

// ---- server certificates

void communicator2::set_certificate_store(shared_ptr<public_key_cryptography::guarded_certificate_store> store) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Wrappers and callbacks made earlier keep the store they captured. A null store brings back
    // the system bundle.
    _certificate_store = std::move(store);
}

void communicator2::set_certificate_verifier(callback<void(certificate_async_operation)> verifier) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _certificate_verifier = std::move(verifier);
}

bool communicator2::feasible_local_addresses(array<address>& out, const address& desired, const address& remote) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _constraint.apply(out, desired, remote, *_interface_detector);
}

// Judges a chain at once for a caller that knows the dialled address. The anchors come from the
// same two lists as in check_server_chain, but the validation policy is the default one. No
// dialled address, or no store at all, means not trusted.
bool communicator2::is_server_chain_trusted(const optional<address>& dialled, array_const_ref<der::cursor> chain) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    using public_key_cryptography::certificate_store;
    namespace x509 = public_key_cryptography::x509;
    if (!dialled)
        return false;
    // The certificate must name what the user dialled: a resolved address proves nothing about a name.
    address identity = *dialled;
    // With a name dialled, the IP addresses are cleared so that only the name can match; a purely
    // numeric address has an empty host and keeps its IP as the identity.
    if (!identity.host.empty()) {
        identity.ipv4 = 0;
        identity.ipv6 = {};
    }
    const std::optional<address> expected(identity);
    const public_key_cryptography::guarded_certificate_store* guarded = _certificate_store.get();
    if (!guarded)
        guarded = system_trust_store();
    if (!guarded)
        return false;
    auto& lock = const_cast<critical_section&>(guarded->lock);
    // Held to the end of the method, because the verification is given the store as well as the
    // anchors. The cast above is needed as the store is seen as const here, while locking changes
    // the lock.
    scoped_lock hold(lock);
    const certificate_store& store = guarded->store;
    x509::trust_anchor_set anchors;
    for (const std::int32_t kind : {certificate_store::trusted_certificates,
                                    certificate_store::trusted_tls_server_certificates}) {
        if (const certificate_store::certificate_list* list = store.find_list(kind))
            for (const certificate_store::fingerprint_type& f : list->fingerprints())
                anchors.add_digest(f);
    }
    const x509::trust_anchor_set* anchor_list[] = {&anchors};
    return x509::verify_peer_chain(expected, chain, &store,
                                   array_const_ref<const x509::trust_anchor_set*>(anchor_list, 1),
                                   time::utc_now_calendar(), x509::validation_policy{});
}

} // namespace krel::network
