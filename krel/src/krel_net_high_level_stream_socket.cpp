/*
 * Opens a TCP or TLS stream and moves bytes between it and the buffers of a stream_transport.
 * While _connect exists the socket is connecting: it looks up A and then AAAA records, tries the
 * addresses in turn, talks to a SOCKS4 proxy if one is set and puts TLS on top. Success moves the
 * attempt into _socket and frees _connect, and the same flags handler then runs writes and reads.
 * Progress shows as flags plus a posted message, and the error flag is final. The public handle
 * checks the thread sequence and passes calls on, with fixed replies when it is empty.
 */
#include "krel_net_high_level_stream_socket.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_net_communicator2.h"
#include "krel_net_low_latency_sniffing_socket.h"
#include "krel_net_low_latency_tls_client_socket.h"
#include "krel_net_socks4_socket.h"
#include "krel_time.h"

namespace krel::network::high_level {

namespace {

namespace ll = low_latency;
using subscription = ll::simple_flags_changed::hidden::handle;

constexpr std::uint32_t reading_flags =
    socket_flags::reading_at_least | socket_flags::reading_exact | socket_flags::reading_all;
// A read pass hands the loop back after this long, so that a fast peer cannot hold it.
constexpr std::int64_t read_pass_limit_ms = 25;
// The least a pass asks for at a time, except in exact mode, so small requests do not turn into
// many small reads.
constexpr std::int32_t read_chunk = 2048;

bool is_numeric(const address& a) noexcept {
    return a.ipv4 != 0 || a.has_ipv6();
}

// Turns an address with no IP, port or host into "none", so that connecting gets no local address
// at all instead of one made of zeros.
optional<address> endpoint_or_none(const address& a) {
    if (!is_numeric(a) && a.port == 0 && a.host.empty())
        return {};
    return optional<address>(a);
}

std::int64_t now_ms() noexcept {
    const std::int64_t t = time::performance_counter();
    // Whole seconds and the rest are converted apart, because multiplying the full counter by 1000
    // could overflow. With a frequency of 10,000,000, a count of 25,000,000 gives 2000 + 500 =
    // 2500 ms.
    return t / time::performance_frequency * 1000 + (t % time::performance_frequency) * 1000 / time::performance_frequency;
}

error_value socket_code(socket_error::code c) noexcept {
    return socket_error::make_error_code(c);
}

error_value subcomponent_failure() noexcept {
    return generic_error::make(generic_error::subcomponent_failure);
}

} // namespace

namespace hidden {

// The working object behind the public handle. Callbacks and the owner's list hold its address, so
// it can be neither copied nor moved, and the owner must outlive it.
class stream_socket {
public:
    stream_socket(communicator2& owner, const optional<address>& local, const address& remote,
                  const stream_socket_options& options, array_const_ref<char> group, array_const_ref<char> log_context);
    ~stream_socket();
    stream_socket(const stream_socket&) = delete;
    stream_socket& operator=(const stream_socket&) = delete;

    // Keeps a pointer to the caller's transport and lends it this socket's output buffer. The
    // transport must stay alive for as long as the socket may read into it.
    void set_transport(stream_transport& t) {
        _transport = &t;
        t.outgoing = &_output;
    }
    void set_flags_changed_message(auto_ptr<message> m) {
        if (m)
            m->stamp_origin(KREL_LOCATION);
        _notification = std::move(m);
    }
    void post_flags_changed_message() { _notification.post(); }
    // Runs the flags handler from this socket's own loop. Asking the socket thread for a callback
    // instead would cost two thread hand-offs per request before any byte moves.
    void kick() { _kick.post(); }
    void reset_flags_changed_message() { _notification.reset(); }
    std::uint32_t flags() const noexcept { return _flags; }
    void get_errors(error_stack& out) const;
    // Empty until the connection phase is over, because only then does _socket hold anything.
    ll::endpoints endpoints() { return _socket.is_null() ? ll::endpoints{} : _socket.endpoints(); }
    void read_at_least(std::int32_t n);
    void read_all();
    std::int64_t read_time() const noexcept { return _read_time; }
    void reset_read_time() noexcept { _read_time = 0; }
    bool ended_without_close_notify() const noexcept { return _ended_without_close_notify; }
    void add_traffic_meter(const weak_ptr<ll::traffic_meter>& meter);
    void remove_traffic_meter(const weak_ptr<ll::traffic_meter>& meter);

private:
    // All that is needed only until the stream is up. It is freed on success but kept after a
    // failure, so that get_errors can still ask the failed attempt.
    struct connect_state {
        explicit connect_state(const shared_ptr<message::dispatcher>& d) : socks4_timer(d) {}

        ll::stream_socket attempt;
        // Declared after `attempt`, so it is destroyed before the socket it watches.
        subscription attempt_subscription;
        // The first attempt that failed. It is put back as `attempt` when everything has failed,
        // so the owner sees the errors of the first try and not those of the last.
        ll::stream_socket first_failed;
        handle2 dns_query;
        ipv4_answer a_records;
        ipv6_answer aaaa_records;
        // Set when a host name had to be looked up; further addresses are tried only in that case.
        bool resolved_by_name = false;
        bool aaaa_started = false;
        // No local address suits the current remote one. It counts like a connection error and
        // leads on to the next address.
        bool constraint_failed = false;
        // Empty when no proxy is used. `socks4_cursor` plus `socks4_unsent` equals its size during
        // the exchange.
        string socks4_request;
        std::int32_t socks4_unsent = 0;
        std::int32_t socks4_cursor = 0;
        unsigned char socks4_reply[socks4::reply_size] = {};
        std::int32_t socks4_reply_count = 0;
        message::source socks4_timer;
        // The front one is in use; those behind it are still to be tried for the same remote
        // address.
        array<address> feasible_local_addresses;
        address desired_local_address;
        // Where the connection really goes, which is the proxy if there is one. `target_address`
        // stays what the caller asked for and supplies the name for TLS.
        address remote_address;
        address target_address;
        stream_socket_options options;
        string group_name;
        // Meters added before there is a socket; they are handed over once it is connected.
        std::vector<weak_ptr<ll::traffic_meter>> pending_meters;
    };

    void set_flags(std::uint32_t f);
    void fail(const error_value& code, const location& where, array_const_ref<char> note = {});
    void log(array_const_ref<char> function, array_const_ref<char> text, const address* field = nullptr,
             array_const_ref<char> field_name = {});

    void dns_a_done(name_query query, ipv4_answer answer);
    void dns_aaaa_done(name_query query, ipv6_answer answer);
    void connect_socket();
    bool connect_socket_loop();
    bool aaaa_step();
    void close_attempt();
    void connect_socket_without_constraint_check();
    bool start_tls();
    void subscribe_attempt();
    bool socks4_granted() const noexcept;
    bool socks4_exchange_complete() const noexcept;
    void socket_flags_changed();
    void socket_flags_changed_connecting();
    bool socks4_step(std::uint32_t f);
    void fail_attempt(array_const_ref<char> note);
    void socket_flags_changed_connected();
    void read_pass();
    void output_changed();
    void arm_kick();

    stream_transport* _transport = nullptr;
    // What the owner writes into. output_changed() moves its content to _pending_output, so the
    // owner can fill it again while older bytes are on their way.
    stream_buffer _output;
    ll::stream_socket _socket;
    subscription _flags_subscription;
    message::holder _notification;
    message::holder _kick;
    // Errors of this layer only; get_errors adds those of the socket below.
    error_stack _errors;
    std::uint32_t _flags = 0;
    // Bytes still missing before the owner is told. Zero means the current request is met.
    std::int32_t _wanted = 0;
    std::int64_t _read_time = 0;
    bool _ended_without_close_notify = false;
    string _pending_output;
    // Bytes at the front of _pending_output already accepted by the socket.
    std::int32_t _pending_offset = 0;
    communicator2* _owner;
    string _log_name;
    std::unique_ptr<connect_state> _connect;
};

stream_socket::stream_socket(communicator2& owner, const optional<address>& local, const address& remote,
                             const stream_socket_options& options, array_const_ref<char> group,
                             array_const_ref<char> log_context)
    : _notification(owner.dispatcher()), _kick(owner.dispatcher()), _owner(&owner), _log_name(log_context),
      _connect(std::make_unique<connect_state>(owner.dispatcher())) {
    append_instance_tag(_log_name, "HlStreamSocket", reinterpret_cast<std::uintptr_t>(this));
    // Entered before the first early return, so that a socket which fails in its constructor is
    // also listed until its destructor runs.
    _owner->_high_level_sockets.push_back(this);
    _output.changed = callback<void()>([this] { output_changed(); });
    arm_kick();
    connect_state& c = *_connect;

    // Failures in the constructor do not throw: they set the error flag and the object is handed
    // out as usual, to be asked for its errors.
    if (options.protocol != stream_protocol::tcp && options.protocol != stream_protocol::tls) {
        string note;
        string::append_formatted(note, "Unsupported socket protocol: %{}.", stream_protocol_text(options.protocol));
        fail(socket_code(socket_error::general), KREL_LOCATION, note.view());
        return;
    }
    if (local)
        c.desired_local_address = *local;
    c.remote_address = remote;
    c.target_address = remote;
    c.options = options;

    if (_owner->socks4_enabled() && !options.bypass_proxy) {
        string target_text;
        remote.append_to(target_text);
        // A SOCKS4 request has room for an IPv4 address only. An address that also has a host name
        // or an IPv4 part gets past this test and is left to make_request.
        if (remote.host.empty() && remote.ipv4 == 0 && remote.has_ipv6()) {
            string note;
            string::append_formatted(note, "Cannot connect to IPv6 address via SOCKS4 proxy: %{}.", target_text);
            fail(socket_code(socket_error::cannot_connect), KREL_LOCATION, note.view());
            return;
        }
        optional<string> request = socks4::make_request(remote, _owner->socks4_user_id().view());
        if (!request) {
            string note;
            string::append_formatted(note, "Cannot name the target in a SOCKS4 request: %{}.", target_text);
            fail(socket_code(socket_error::cannot_connect), KREL_LOCATION, note.view());
            return;
        }
        // From here on the proxy is the remote address, so a lookup resolves the proxy's name, not
        // the target's.
        c.socks4_request = std::move(*request);
        c.remote_address = _owner->socks4_proxy_address();
    }
    c.group_name = string(group);
    set_flags(_flags | socket_flags::connecting);

    // With a host name the constructor ends here and dns_a_done goes on with connecting. A null
    // query handle means the lookup did not start and no answer will come.
    if (!is_numeric(c.remote_address)) {
        c.resolved_by_name = true;
        c.dns_query = _owner->dns_query_a(name_query{string(c.remote_address.host.view()), 0},
                                          ipv4_completion([this](name_query q, ipv4_answer a) {
                                              dns_a_done(std::move(q), std::move(a));
                                          }));
        if (c.dns_query) {
            log("stream_socket", "\nQuerying DNS A record.");
        } else {
            string note;
            string::append_formatted(note, "Failed to initiate DNS A query: %{}.", c.remote_address.host);
            fail(socket_code(socket_error::general), KREL_LOCATION, note.view());
        }
        return;
    }
    connect_socket();
}

// Everything that could call back into this object is dropped here: the lookup and the attempt
// with _connect, then the messages, then the subscription, which goes before the socket it
// watches.
stream_socket::~stream_socket() {
    auto& list = _owner->_high_level_sockets;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    _connect.reset();
    // Text storage is zero-filled when freed, so the pending output leaves nothing behind.
    _pending_output = string();
    _notification.reset();
    _kick.reset();
    _flags_subscription.reset();
    _socket = ll::stream_socket();
}

void stream_socket::log(array_const_ref<char> function, array_const_ref<char> text, const address* field,
                        array_const_ref<char> field_name) {
    if (auto entry = incident::log_debug(KREL_LOCATION)) {
        string message("krel::network::high_level::stream_socket::");
        message.append(function);
        message.append(text);
        entry.message(message);
        entry.add_field("Log Name", _log_name);
        if (field)
            entry.add_field(field_name, *field);
    }
}

// Posts the owner's message only when the flags really change, so repeated calls with the same
// value cause no wake-ups.
void stream_socket::set_flags(std::uint32_t f) {
    if (f == _flags)
        return;
    _flags = f;
    _notification.post();
}

// The first failure wins and later ones are ignored. Nothing in this class clears the error flag
// again.
void stream_socket::fail(const error_value& code, const location& where, array_const_ref<char> note) {
    if (_flags & socket_flags::error)
        return;
    _errors.push(code, where, note);
    set_flags(_flags | socket_flags::error);
}

// Lists this layer's errors first, then those of the connected socket or, before that, of the
// current attempt.
void stream_socket::get_errors(error_stack& out) const {
    out.append(_errors.entries());
    if (!_socket.is_null())
        const_cast<ll::stream_socket&>(_socket).get_errors(out);
    else if (_connect && !_connect->attempt.is_null())
        _connect->attempt.get_errors(out);
}

// ---- the connection phase

void stream_socket::dns_a_done(name_query, ipv4_answer answer) {
    // Without a record the IPv4 address stays 0, so connect_socket finds nothing numeric to
    // connect to and goes on to the AAAA lookup.
    connect_state& c = *_connect;
    c.dns_query.reset();
    c.a_records = std::move(answer);
    if (c.a_records && !c.a_records->empty())
        c.remote_address.ipv4 = (*c.a_records)[0];
    log("dns_a_done", "\nAnswered.", &c.remote_address, "Remote Address");
    connect_socket();
}

void stream_socket::dns_aaaa_done(name_query, ipv6_answer answer) {
    connect_state& c = *_connect;
    c.dns_query.reset();
    c.aaaa_records = std::move(answer);
    // The IPv4 part is cleared so that the address names the IPv6 endpoint alone. If there was no
    // record either, it is no longer numeric and connecting ends in failure.
    c.remote_address.ipv4 = 0;
    if (c.aaaa_records && !c.aaaa_records->empty())
        c.remote_address.ipv6 = (*c.aaaa_records)[0];
    log("dns_aaaa_done", "\nAnswered.", &c.remote_address, "Remote Address");
    connect_socket();
}

bool stream_socket::socks4_exchange_complete() const noexcept {
    const connect_state& c = *_connect;
    return c.socks4_unsent == 0 && c.socks4_reply_count == socks4::reply_size;
}

// False without a proxy, as there is no request then, and also false while the reply is
// incomplete.
bool stream_socket::socks4_granted() const noexcept {
    const connect_state& c = *_connect;
    return !c.socks4_request.empty() && socks4_exchange_complete() &&
           socks4::is_granted(array_const_ref<unsigned char>(c.socks4_reply, socks4::reply_size));
}

// Starts the first attempt or, after a failure, the next one. Every connection to a proxy needs
// the whole exchange again, so its progress and timer are reset first.
void stream_socket::connect_socket() {
    connect_state& c = *_connect;
    if (!c.socks4_request.empty()) {
        c.socks4_unsent = c.socks4_request.size();
        c.socks4_cursor = 0;
        c.socks4_reply_count = 0;
        c.socks4_timer.cancel_all();
    }
    // True means an attempt or a lookup is under way and a later callback carries on from there.
    if (connect_socket_loop())
        return;
    // Brings back the first failed socket for get_errors. The failure reported below has no effect
    // if a more exact one was recorded on the way.
    if (!c.first_failed.is_null()) {
        c.attempt_subscription.reset();
        c.attempt = std::move(c.first_failed);
    }
    c.attempt_subscription.reset();
    log("connect_socket", "\nAll connection attempts failed.");
    fail(socket_code(socket_error::cannot_connect), KREL_LOCATION, "All connection attempts failed.");
}

// Picks the next thing to try: another local address for the same remote one, then the next A
// record, then the next AAAA record. When the A records run out it asks for AAAA records, once. It
// returns true if something is now in progress and false if nothing is left.
bool stream_socket::connect_socket_loop() {
    connect_state& c = *_connect;
    for (;;) {
        // With no attempt and an IP address at hand this is a fresh try. Otherwise the current
        // attempt has failed and the code below decides what follows.
        if (c.attempt.is_null() && is_numeric(c.remote_address)) {
            const bool allowed =
                _owner->feasible_local_addresses(c.feasible_local_addresses, c.desired_local_address, c.remote_address);
            c.constraint_failed = !allowed;
            if (allowed) {
                connect_socket_without_constraint_check();
                return !c.attempt.is_null();
            }
        }
        error_stack errors;
        if (!c.attempt.is_null())
            c.attempt.get_errors(errors);
        // Only failures that another address might avoid lead to a new try; any other error ends
        // the connection at once.
        bool retryable = c.constraint_failed;
        for (const socket_error::code code : {socket_error::bad_server_certificate, socket_error::cannot_connect,
                                              socket_error::network_unreachable, socket_error::host_unreachable})
            retryable = retryable || errors.contains(socket_code(code));
        if (!retryable) {
            // There is no IP address because the A lookup gave none, so the other record type is
            // next.
            if (!is_numeric(c.remote_address))
                return aaaa_step();
            return false;
        }
        // The proxy has already reached the target, so the failure came after that and another
        // address of the proxy is not tried.
        if (socks4_granted())
            return false;
        // With local addresses A and B, a failure from A removes it and connects from B. When only
        // one is left, the remote address has to change.
        if (c.feasible_local_addresses.size() > 1) {
            close_attempt();
            c.feasible_local_addresses.erase(0, 1);
            connect_socket_without_constraint_check();
            return !c.attempt.is_null();
        }
        bool another = false;
        // The front record is the one just tried, so it is removed; what is then at the front
        // comes next.
        if (c.resolved_by_name && c.a_records && !c.a_records->empty()) {
            c.a_records->erase(0, 1);
            another = !c.a_records->empty();
        }
        // AAAA records are used up only after the A records are, since the front AAAA record has
        // not been tried before that.
        if (!another && (!c.a_records || c.a_records->empty()) && c.aaaa_started && c.aaaa_records &&
            !c.aaaa_records->empty()) {
            c.aaaa_records->erase(0, 1);
            another = !c.aaaa_records->empty();
        }
        if (!another)
            return aaaa_step();
        // Leaves `attempt` null, so the next turn of the loop goes into the connecting branch with
        // the address set below.
        close_attempt();
        if (c.resolved_by_name && c.a_records && !c.a_records->empty()) {
            c.remote_address.ipv4 = (*c.a_records)[0];
        } else {
            c.remote_address.ipv4 = 0;
            c.remote_address.ipv6 = (*c.aaaa_records)[0];
        }
        c.constraint_failed = false;
        if (!c.socks4_request.empty()) {
            // The next turn opens a new connection to the proxy, so the request has to be sent
            // again from its first byte.
            c.socks4_unsent = c.socks4_request.size();
            c.socks4_cursor = 0;
            c.socks4_reply_count = 0;
            c.socks4_timer.cancel_all();
        }
    }
}

// Starts the AAAA lookup, at most once per socket and only for a name whose A records are missing
// or used up. True means that dns_aaaa_done will carry on; false means nothing more can be tried.
bool stream_socket::aaaa_step() {
    connect_state& c = *_connect;
    if (socks4_granted() || !c.resolved_by_name || (c.a_records && !c.a_records->empty()) || c.aaaa_started)
        return false;
    close_attempt();
    c.aaaa_started = true;
    c.dns_query = _owner->dns_query_aaaa(name_query{string(c.remote_address.host.view()), 0},
                                         ipv6_completion([this](name_query q, ipv6_answer a) {
                                             dns_aaaa_done(std::move(q), std::move(a));
                                         }));
    if (c.dns_query) {
        log("connect_socket", "\nQuerying DNS AAAA record.");
        return true;
    }
    string note;
    string::append_formatted(note, "Failed to initiate DNS AAAA query: %{}.", c.remote_address.host);
    fail(socket_code(socket_error::general), KREL_LOCATION, note.view());
    return false;
}

// Stops watching the attempt before moving or destroying it. The first failed socket is kept for
// its errors, later ones are dropped.
void stream_socket::close_attempt() {
    connect_state& c = *_connect;
    c.attempt_subscription.reset();
    if (c.attempt.is_null())
        return;
    if (c.first_failed.is_null())
        c.first_failed = std::move(c.attempt);
    else
        c.attempt = ll::stream_socket();
}

// Watches the object now in `attempt`. Since TLS and capture replace that object, this must be
// called after the last replacement.
void stream_socket::subscribe_attempt() {
    connect_state& c = *_connect;
    c.attempt_subscription = ll::simple_flags_changed::hidden::notify_flags_changed(
        c.attempt, _owner->dispatcher(), callback<void()>([this] { socket_flags_changed(); }));
}

void stream_socket::connect_socket_without_constraint_check() {
    connect_state& c = *_connect;
    const address first = c.feasible_local_addresses.empty() ? address() : c.feasible_local_addresses[0];
    log("connect_socket_without_constraint_check", "\nConnecting...", &c.remote_address, "Remote Address");
    // The attempt itself is always plain TCP: TLS is layered over it here, after any proxy exchange.
    stream_socket_options request;
    request.traffic_class = c.options.traffic_class;
    request.second_field = c.options.second_field;
    // Capture is off for the raw socket, as the wrapper is put on further down in this method.
    request.capture = false;
    const optional<address> local = endpoint_or_none(first);
    const optional<address> remote(c.remote_address);
    c.attempt_subscription.reset();
    ll::stream_socket made;
    _owner->low_latency()->connect_stream(made, &local, &remote, request, c.group_name.view());
    c.attempt = std::move(made);
    // Without a proxy TLS starts right away. With one it has to wait, because the SOCKS4 exchange
    // comes first and in plain bytes; socket_flags_changed_connecting starts it after the grant.
    if (!c.attempt.is_null() && c.options.protocol == stream_protocol::tls && c.socks4_request.empty())
        start_tls();
    // The connection or the TLS layer could not be made. The error is recorded here, and the
    // callers see the null attempt.
    if (c.attempt.is_null()) {
        log("connect_socket_without_constraint_check", "\nFailed to create socket.");
        fail(subcomponent_failure(), KREL_LOCATION, "Failed to create socket.");
        return;
    }
    c.attempt = ll::wrap_for_capture(*_owner->low_latency(), c.options.capture, std::move(c.attempt));
    subscribe_attempt();
}

// Gives the attempt to the TLS layer and takes back the wrapped one. Without a maker, or if the
// maker yields nothing, the attempt is null afterwards, so callers must test the result and
// subscribe again.
bool stream_socket::start_tls() {
    connect_state& c = *_connect;
    const tls_layer_maker& maker = _owner->tls_layer();
    if (!maker) {
        c.attempt = ll::stream_socket();
        return false;
    }
    // The name comes from the target even when a proxy is used: its `extra` text if there is one,
    // else its host.
    const string& name = !c.target_address.extra.empty() ? c.target_address.extra : c.target_address.host;
    c.attempt = maker(std::move(c.attempt), name.view(), c.options);
    return !c.attempt.is_null();
}

void stream_socket::socket_flags_changed() {
    // A failed socket is final: late notices of its sockets change nothing.
    if (_flags & socket_flags::error)
        return;
    if (_connect) {
        socket_flags_changed_connecting();
        // When connecting has just succeeded the data phase runs in the same call, so output and
        // read requests made earlier need no second notice.
        if (_connect)
            return;
    }
    socket_flags_changed_connected();
}

// Puts an error on the low-level attempt and not on this socket. cannot_connect is one of the
// codes that lead to another address, so a bad proxy connection does not end everything.
void stream_socket::fail_attempt(array_const_ref<char> note) {
    error_stack e;
    e.push(socket_code(socket_error::cannot_connect), KREL_LOCATION, note);
    _connect->attempt.fail(std::move(e));
}

// Handles a flags notice before the stream is up. Errors go to connect_socket for the next try,
// then the proxy exchange is brought to its end, and at last the attempt becomes the connected
// socket.
void stream_socket::socket_flags_changed_connecting() {
    connect_state& c = *_connect;
    const std::uint32_t f = c.attempt.is_null() ? ll::socket_flags::error : c.attempt.flags();
    if (f & ll::socket_flags::error) {
        connect_socket();
        return;
    }
    if (!c.socks4_request.empty() && !socks4_exchange_complete()) {
        if (!socks4_step(f))
            return;
        // The reply is complete but not a grant. This returns to wait for the attempt's own error
        // notice, which starts the next try.
        if (!socks4_granted()) {
            fail_attempt("SOCKS4: The proxy failed to connect to the remote host.");
            return;
        }
        if (c.options.protocol == stream_protocol::tls) {
            c.attempt_subscription.reset();
            if (!start_tls()) {
                fail(subcomponent_failure(), KREL_LOCATION, "Failed to create socket.");
                return;
            }
            // The TLS socket is a new object, so it is watched anew. The next notice skips the
            // finished exchange and waits below until the socket can be written.
            subscribe_attempt();
            return;
        }
    } else if (f & ll::socket_flags::write_would_block) {
        // An attempt counts as connected once it can be written; until then there is nothing to
        // do.
        return;
    }
    _socket = std::move(c.attempt);
    // The callback refers to this object and not to the connection state, so the subscription
    // stays valid when _connect is freed.
    _flags_subscription = std::move(c.attempt_subscription);
    for (const weak_ptr<ll::traffic_meter>& m : c.pending_meters)
        _socket.add_traffic_meter(m);
    log("socket_flags_changed_connecting", "\nConnected.", &c.target_address, "Remote Address");
    // `c` refers into _connect and must not be used after this.
    _connect.reset();
    set_flags((_flags & ~socket_flags::connecting) | socket_flags::connected);
}

// Moves the proxy exchange on as far as it goes and returns true only when the full reply is in.
// On false, it either waits for another notice or has put an error on the attempt.
bool stream_socket::socks4_step(std::uint32_t f) {
    connect_state& c = *_connect;
    ll::stream_socket& s = c.attempt;
    // Nothing has been sent and the socket cannot be written, so the connection to the proxy is
    // not up yet.
    if (c.socks4_unsent == c.socks4_request.size() && (f & ll::socket_flags::write_would_block))
        return false;
    if (c.socks4_unsent > 0) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.socks4_request.data()) + c.socks4_cursor;
        const ll::stream_write_result w = s.write(array_const_ref<std::uint8_t>(bytes, c.socks4_unsent));
        const std::int32_t sent = std::min<std::int32_t>(static_cast<std::int32_t>(w.count), c.socks4_unsent);
        // If 12 of 20 bytes are taken, the cursor becomes 12 and 8 stay unsent for the next
        // notice.
        c.socks4_cursor += sent;
        c.socks4_unsent -= sent;
        if (c.socks4_unsent > 0) {
            // Asks to be told when writing is possible again. An error that came up meanwhile is
            // posted by hand, so that the handler surely sees it.
            s.set_would_block(ll::socket_flags::write_would_block);
            if (s.flags() & ll::socket_flags::error)
                s.post_flags_changed();
            return false;
        }
        // The clock starts when the last byte of the request is out, which happens once per
        // exchange. The callback tests the state again, as the connection may have been made or
        // have failed by the time it runs.
        c.socks4_timer.post_delayed(make_message([this] {
                                        if (_connect && !_connect->attempt.is_null() &&
                                            !(_flags & socket_flags::error))
                                            fail_attempt("SOCKS4: The proxy didn't respond in a timely manner.");
                                    }),
                                    _owner->socks4_reply_timeout_ms());
    }
    // Asks for no more than the rest of the reply. Bytes that follow it belong to TLS or to the
    // owner and must stay in the socket.
    const ll::stream_read_result r = s.read(array_ref<std::uint8_t>(c.socks4_reply + c.socks4_reply_count,
                                                                    socks4::reply_size - c.socks4_reply_count));
    c.socks4_reply_count += std::min<std::int32_t>(static_cast<std::int32_t>(r.count),
                                                   socks4::reply_size - c.socks4_reply_count);
    if (c.socks4_reply_count == socks4::reply_size) {
        c.socks4_timer.cancel_all();
        // An error that came along with the last byte outweighs the reply and is handled as a
        // failed attempt.
        if (s.flags() & ll::socket_flags::error) {
            s.post_flags_changed();
            return false;
        }
        return true;
    }
    s.set_would_block(ll::socket_flags::read_would_block);
    const std::uint32_t now = s.flags();
    if (now & ll::socket_flags::error) {
        s.post_flags_changed();
        return false;
    }
    // The proxy closed its side before the reply was whole.
    if (now & ll::socket_flags::read_finished)
        fail_attempt("SOCKS4: Premature end of stream.");
    return false;
}

// ---- the data phase

void stream_socket::output_changed() {
    // After the end of output was announced, or after an error, further output is ignored.
    if (_flags & (socket_flags::finishing_write | socket_flags::write_finished | socket_flags::error))
        return;
    if (_output.data.empty() && !_output.finished)
        return;
    // With nothing pending the texts are swapped, which saves a copy. Otherwise the new bytes go
    // behind those not yet sent, which keeps their order.
    if (_pending_output.empty()) {
        _pending_output.swap(_output.data);
    } else {
        _pending_output.append(_output.data.view());
        _output.data.clear();
    }
    // `writing` is set even when only the end was announced. The handler then writes zero bytes,
    // finds nothing pending and closes the writing side.
    std::uint32_t f = _flags | socket_flags::writing;
    if (_output.finished)
        f |= socket_flags::finishing_write;
    set_flags(f);
    // Before the connection is up the bytes just wait; the handler sends them when connecting
    // succeeds.
    if (_flags & socket_flags::connected)
        kick();
}

void stream_socket::arm_kick() {
    // Installed again before the handler runs, so that a kick asked for from inside it is not lost.
    _kick = make_message([this] {
        arm_kick();
        socket_flags_changed();
    });
}

// Asks to be told once n more bytes have arrived. It replaces an earlier request and does not add
// to it, and it has no effect without a transport, with n below 1, or after the end or an error.
void stream_socket::read_at_least(std::int32_t n) {
    if (!_transport || n <= 0 || (_flags & (socket_flags::read_finished | socket_flags::error)))
        return;
    _wanted = n;
    set_flags((_flags & ~(socket_flags::reading_exact | socket_flags::reading_all)) | socket_flags::reading_at_least);
    if (_flags & socket_flags::connected)
        kick();
}

void stream_socket::read_all() {
    if (!_transport || (_flags & (socket_flags::read_finished | socket_flags::error)))
        return;
    // One byte is enough to tell the owner; the handler sets this back to 1 after each report, so
    // reading goes on until the stream ends.
    _wanted = 1;
    set_flags((_flags & ~(socket_flags::reading_exact | socket_flags::reading_at_least)) | socket_flags::reading_all);
    if (_flags & socket_flags::connected)
        kick();
}

// Reads straight into the owner's incoming text until nothing more is there, an exact request is
// met or the time is up. `_wanted` falls by what arrived but not below zero.
void stream_socket::read_pass() {
    string& data = _transport->incoming.data;
    const std::int64_t start = now_ms();
    std::int64_t elapsed = 0;
    for (;;) {
        const bool exact = (_flags & socket_flags::reading_exact) != 0;
        // A request for 5000 bytes asks for 5000; if 1500 come, the next read asks for 3500. Once
        // the request is met, reads of 2048 go on, so the owner may get more than asked for.
        const std::int32_t chunk = exact ? _wanted : std::max(_wanted, read_chunk);
        if (chunk <= 0)
            break;
        const std::int32_t old = data.size();
        // The text grows by the full chunk before the read and is cut to the real count after it.
        // The data pointer is fetched anew each time because growing may move the storage.
        data.resize(old + chunk);
        const ll::stream_read_result r =
            _socket.read(array_ref<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data.data()) + old, chunk));
        const std::int32_t count = std::min<std::int32_t>(static_cast<std::int32_t>(r.count), chunk);
        data.resize(old + count);
        _wanted -= std::min(count, _wanted);
        elapsed = now_ms() - start;
        if (count == 0 || (exact && _wanted == 0) || elapsed >= read_pass_limit_ms)
            break;
    }
    _read_time += elapsed;
}

// One round of the data phase: write pending output, read if the owner asked for it, work out the
// new flags, and call the owner last. The flags are collected in `f` and stored once near the end,
// so the owner gets at most one message for them.
void stream_socket::socket_flags_changed_connected() {
    if ((_flags & socket_flags::error) || _socket.is_null())
        return;
    std::uint32_t f = _flags;
    if (f & socket_flags::writing) {
        const std::int32_t left = _pending_output.size() - _pending_offset;
        const ll::stream_write_result w = _socket.write(array_const_ref<std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(_pending_output.data()) + _pending_offset, left));
        _pending_offset += std::min<std::int32_t>(static_cast<std::int32_t>(w.count), left);
        // The written front is dropped only once it is most of the text, so a large output is not
        // moved down after every partial write.
        if (_pending_offset == _pending_output.size()) {
            _pending_output.clear();
            _pending_offset = 0;
        } else if (_pending_offset > _pending_output.size() / 2) {
            // With 10000 bytes pending and 6000 written, the front is removed and 4000 remain at
            // offset 0. With 4000 written only the offset moves.
            _pending_output.erase(0, _pending_offset);
            _pending_offset = 0;
        }
        if (_pending_output.empty()) {
            // The writing side is closed only when the last pending byte has been taken, or the
            // end of the output would be lost.
            f &= ~socket_flags::writing;
            if (f & socket_flags::finishing_write)
                _socket.finish_write();
        }
    }
    const bool was_reading = (f & reading_flags) != 0;
    if (was_reading && _transport) {
        _flags = f; // the pass reads the exact-mode bit
        read_pass();
        // A met request ends the reading until the owner asks again; read_all stays on.
        if (_wanted == 0 && !(f & socket_flags::reading_all))
            f &= ~reading_flags;
    }
    // Taken after the write and the read, so an end or an error that they brought up is handled in
    // this round.
    const std::uint32_t s = _socket.flags();
    if ((f & socket_flags::finishing_write) && (s & ll::socket_flags::write_finished))
        f = (f & ~socket_flags::finishing_write) | socket_flags::write_finished;
    bool call_user = false;
    // The end of the stream is reported only while the owner is reading.
    if (was_reading && _transport) {
        if (s & ll::socket_flags::read_finished) {
            // Only our TLS layer tells whether close_notify came; any other stream ends as it says.
            if (auto* tls = static_cast<ll::tls::client_stream_socket*>(_socket.query(ll::tls::client_stream_socket::type_id)))
                _ended_without_close_notify = !(tls->flags() & ll::tls::socket_flags::close_notify_received);
            // Set even when fewer bytes came than were wanted; the owner has to look at `finished`
            // as well as at the size.
            _transport->incoming.finished = true;
            f = (f & ~reading_flags) | socket_flags::read_finished;
            call_user = true;
        }
        if (_wanted == 0) {
            if (f & socket_flags::reading_all)
                _wanted = 1;
            call_user = true;
        }
    }
    // Stored without a post above; the post compares against what the owner last saw.
    const std::uint32_t seen = _flags;
    _flags = f;
    if (_flags != seen)
        _notification.post();
    // The error is set after the data of this round was delivered to the buffer, and the owner is
    // still called below, so bytes that came before the failure are not held back.
    if (s & ll::socket_flags::error) {
        fail(subcomponent_failure(), KREL_LOCATION);
    } else {
        // Notices are asked for only in the directions still in use. With neither, the socket
        // stays quiet until a new request kicks the handler.
        std::uint32_t mask = 0;
        if (_flags & reading_flags)
            mask |= ll::socket_flags::read_would_block;
        if (_flags & socket_flags::writing)
            mask |= ll::socket_flags::write_would_block;
        if (mask)
            _socket.set_would_block(mask);
    }
    // Must stay the last step: the owner's callback may change or destroy this socket, so no
    // member is used after it.
    if (call_user && _transport && _transport->incoming.changed)
        _transport->incoming.changed();
}

// Goes to the live socket, or is kept for it while connecting. A meter on the list does not see
// the traffic of the connection phase.
void stream_socket::add_traffic_meter(const weak_ptr<ll::traffic_meter>& meter) {
    if (!_socket.is_null())
        _socket.add_traffic_meter(meter);
    else if (_connect)
        _connect->pending_meters.push_back(meter);
}

void stream_socket::remove_traffic_meter(const weak_ptr<ll::traffic_meter>& meter) {
    if (!_socket.is_null()) {
        _socket.remove_traffic_meter(meter);
    } else if (_connect) {
        auto& list = _connect->pending_meters;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const weak_ptr<ll::traffic_meter>& m) {
                                      // Compares the control blocks, which also finds a meter that
                                      // no longer exists.
                                      return m.control_block() == meter.control_block();
                                  }),
                   list.end());
    }
}

} // namespace hidden

// ---- the handle

stream_socket::stream_socket() noexcept = default;
stream_socket::stream_socket(std::unique_ptr<hidden::stream_socket> impl) noexcept : _impl(std::move(impl)) {}
stream_socket::stream_socket(stream_socket&&) noexcept = default;
stream_socket& stream_socket::operator=(stream_socket&&) noexcept = default;
stream_socket::~stream_socket() = default;

// Destroys the working object and with it the connection. The handle is empty afterwards, and
// flags() then reports an error.
void stream_socket::reset() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    _impl.reset();
}

void stream_socket::set_transport(stream_transport& transport) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_impl)
        _impl->set_transport(transport);
}

void stream_socket::set_flags_changed_message(auto_ptr<message> m) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_impl)
        _impl->set_flags_changed_message(std::move(m));
}

void stream_socket::post_flags_changed_message() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_impl)
        _impl->post_flags_changed_message();
}

void stream_socket::reset_flags_changed_message() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_impl)
        _impl->reset_flags_changed_message();
}

// An empty handle reads as failed, so code that checks the flags needs no separate test for it.
std::uint32_t stream_socket::flags() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _impl ? _impl->flags() : socket_flags::error;
}

// Writes the value in hex and then the names of the known bits in table order, for example
// ":connected,writing" after the number. Bits without a name show only in the number, and 0 gives
// "0x00000000" alone.
void stream_socket::format_flags(std::uint32_t value, string& out) {
    string::append_formatted(out, "0x%{08X}", value);
    static constexpr struct {
        std::uint32_t bit;
        const char* name;
    } names[] = {{socket_flags::connecting, "connecting"},
                 {socket_flags::connected, "connected"},
                 {socket_flags::reading_at_least, "reading_at_least"},
                 {socket_flags::reading_exact, "reading_exact"},
                 {socket_flags::reading_all, "reading_all"},
                 {socket_flags::writing, "writing"},
                 {socket_flags::read_finished, "read_finished"},
                 {socket_flags::finishing_write, "finishing_write"},
                 {socket_flags::write_finished, "write_finished"},
                 {socket_flags::error, "error"}};
    bool first = true;
    for (const auto& n : names) {
        if (!(value & n.bit))
            continue;
        out += first ? ':' : ',';
        out.append(array_const_ref<char>(n.name));
        first = false;
    }
}

// An empty handle has no error list, so a precondition error is added to explain the error flag it
// reports.
void stream_socket::get_errors(error_stack& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_impl)
        _impl->get_errors(out);
    else
        out.push(generic_error::make(generic_error::precondition_violation), KREL_LOCATION,
                 "Accessing null krel::network::high_level::stream_socket object.");
}

low_latency::endpoints stream_socket::endpoints() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _impl ? _impl->endpoints() : low_latency::endpoints{};
}

void stream_socket::read_at_least(std::int32_t n) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_impl)
        _impl->read_at_least(n);
}

void stream_socket::read_all() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_impl)
        _impl->read_all();
}

std::int64_t stream_socket::read_time() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _impl ? _impl->read_time() : 0;
}

void stream_socket::reset_read_time() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_impl)
        _impl->reset_read_time();
}

// False for an empty handle, and also until a TLS stream has been read to its end.
bool stream_socket::ended_without_close_notify() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _impl && _impl->ended_without_close_notify();
}

void stream_socket::add_traffic_meter(const weak_ptr<low_latency::traffic_meter>& meter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_impl)
        _impl->add_traffic_meter(meter);
}

void stream_socket::remove_traffic_meter(const weak_ptr<low_latency::traffic_meter>& meter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_impl)
        _impl->remove_traffic_meter(meter);
}

} // namespace krel::network::high_level

namespace krel::network {

// The returned handle always holds a working object, even if connecting failed at once; the caller
// learns of that from flags() and get_errors().
high_level::stream_socket communicator2::connect_stream(const optional<address>& local, const address& remote,
                                                        const stream_socket_options& options,
                                                        array_const_ref<char> group, array_const_ref<char> log_context) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return high_level::stream_socket(
        std::make_unique<high_level::hidden::stream_socket>(*this, local, remote, options, group, log_context));
}

// The short form: any local address and no group.
high_level::stream_socket communicator2::connect_stream(const address& remote, const stream_socket_options& options,
                                                        array_const_ref<char> log_context) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return connect_stream(optional<address>(), remote, options, {}, log_context);
}

} // namespace krel::network
