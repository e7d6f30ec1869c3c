// The socket factory: creates TCP, TLS and UDP sockets for its owners and names each by a socket id
// that is never reused while the factory lives; resolves host names and runs the connect sequence over
// every answer and every feasible local address; keeps the network settings; holds connections to
// the interface constraint; and decides whether a TLS server's certificate chain is trusted.
//
// Notifications to an owner (connect, readable, writable) are messages posted on the factory's
// dispatcher, never calls from inside the operation that caused them; an owner learns the outcome of
// a connect from get_state and get_errors once its connect callback has run.
//
// Threads: every operation and every notification runs on the dispatcher's thread (the process's
// default message loop when the dispatcher is null). The system resolver's worker threads and the
// low-latency socket-group threads run elsewhere and reach the factory only through posted messages.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "krel_array.h"
#include "krel_asn1_der.h"
#include "krel_callback.h"
#include "krel_certificate_store.h"
#include "krel_error.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_net_certificate_async_operation.h"
#include "krel_net_dns_client.h"
#include "krel_net_high_level_stream_socket.h"
#include "krel_net_hosts_file_reader.h"
#include "krel_net_interface.h"
#include "krel_net_interface_constraint.h"
#include "krel_net_low_latency_socket.h"
#include "krel_net_socket.h"
#include "krel_net_socket_options.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::network {

class comm_observer; // krel_net_comm_observer.h

// A name look-up: the name asked for and a value of the caller's choosing, handed back with the answer.
struct name_query {
    string host_name;
    std::uint64_t user_value = 0;
};

// Answers of a look-up, in the order received; absent when the name has no address of that family.
using ipv4_answer = optional<array<std::uint32_t>>;
using ipv6_answer = optional<array<ipv6_address>>;
using srv_answer = optional<array<dns::srv::record>>;
using naptr_answer = optional<array<dns::naptr::record>>;

using ipv4_completion = callback<void(name_query, ipv4_answer)>;
using ipv6_completion = callback<void(name_query, ipv6_answer)>;

// A resolver that answers before every other source when it knows the name (tests, embedders). Runs on
// the factory's thread and must answer at once.
class dns_override_resolver {
public:
    virtual ~dns_override_resolver();
    // Absent: not known here, ask the next source.
    virtual optional<ipv4_answer> resolve_a(array_const_ref<char> name) = 0;
    virtual optional<ipv6_answer> resolve_aaaa(array_const_ref<char> name) = 0;
    // Not known by default.
    virtual optional<srv_answer> resolve_srv(array_const_ref<char> name);
    virtual optional<naptr_answer> resolve_naptr(array_const_ref<char> name);
};

// The look-up that the factory runs off its own thread (the operating system's resolver by default).
// A completion runs on the factory's dispatcher; releasing the handle before that cancels it.
class name_resolver {
public:
    virtual ~name_resolver();
    // A null handle means nothing was started and no completion will run.
    virtual handle2 query_a(name_query query, ipv4_completion done) = 0;
    virtual handle2 query_aaaa(name_query query, ipv6_completion done) = 0;
};

// A source of the system's DNS servers (environment::system_dns_servers) that reads another
// resolver configuration than the system's, in resolv.conf form, each time it is asked.
callback<void(array<address>&)> name_servers_from_resolv_conf(string path);

class communicator2 {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    class tcp_socket;
    class tls_socket2;
    class udp_socket;

    // Makes the socket object of a stream record in place of the built-in TCP adapter; the factory then
    // opens it. A null result refuses the socket.
    using stream_socket_maker = callback<auto_ptr<socket>(const stream_socket_options& options)>;

    // What the factory runs on; every member may be empty and is then made or left out:
    struct environment {
        // The sockets' engine; the platform communicator when empty.
        shared_ptr<low_latency::communicator> low_latency;
        // The interface snapshots and change notices; the platform detector when empty.
        shared_ptr<interface_detector_base> interface_detector;
        // Asked first for every A and AAAA look-up; none when empty.
        shared_ptr<dns_override_resolver> dns_override;
        // Off-thread look-ups; the operating system's resolver when empty.
        shared_ptr<name_resolver> resolver;
        // Stream sockets of every protocol come from here when set (tests); else the built-in TCP
        // and TLS adapters.
        stream_socket_maker stream_maker;
        // The TLS client layer of high-level stream sockets; the factory's own (make_tls_layer) when
        // empty.
        high_level::tls_layer_maker tls_layer;
        // The built-in DNS client; one on the factory's dispatcher when empty.
        shared_ptr<dns::client> dns_client;
        // The hosts file consulted before any server; the platform's when absent, none when empty.
        optional<string> hosts_file_path;
        // Appends the DNS servers the machine uses (resolv.conf when empty).
        callback<void(array<address>&)> system_dns_servers;
        // Follow the system's servers in the built-in client's list; the thirteen published root
        // servers when absent.
        optional<array<address>> root_servers;
    };

    // A connect attempt that gets neither an answer nor a refusal fails after this long.
    static constexpr std::int32_t default_connect_timeout_ms = 15000;

    explicit communicator2(environment env = {}, shared_ptr<message::dispatcher> dispatcher = {});
    ~communicator2();
    communicator2(const communicator2&) = delete;
    communicator2& operator=(const communicator2&) = delete;

    // ---- sockets by id. An absent id is one no live (not closing) record carries.

    // The new id, or -1 when the protocol is not TCP/TLS (stream) or UDP (datagram) or the socket
    // object refuses to open; a refusal spends no id.
    std::int32_t create_socket(const stream_socket_options& options);
    std::int32_t create_socket(const datagram_socket_options& options);

    // Starts the connect sequence: true when an attempt or a name query is under way; the callback
    // then runs exactly once (unless the socket is closed first), when the socket is connected or when
    // every address has failed. False (the callback dropped) for an absent id, a socket that is not
    // Not Connected, or one whose look-up is still pending.
    bool connect(std::int32_t id, const address& remote, callback<void(int)> on_connect);
    // False for an absent id. A socket left Disconnecting lingers until that ends, but its id is absent
    // at once and none of its notifications runs any more.
    bool close(std::int32_t id);
    // Invalid for an absent id; Error after an interface-constraint failure; Looking Up while a name
    // query is pending; otherwise the socket object's state.
    socket::state get_state(std::int32_t id) const;
    // Appends the socket's errors: "Bad socket id." (generic Precondition Violation) for an absent id,
    // KREL-SOCKET Unsatisfiable Interface Constraint after a constraint failure.
    error_stack& get_errors(std::int32_t id, error_stack& out) const;
    bool get_local_host(std::int32_t id, address& out) const;
    // The socket's peer ended its data over TLS without a close_notify alert (socket.h); false for an
    // absent id.
    bool ended_without_close_notify(std::int32_t id) const;
    // Only while the socket object is Not Connected; otherwise ignored.
    void set_local_address(std::int32_t id, const address& local);
    bool set_traffic_callback(std::int32_t id, callback<void(int, int)> fn);
    // Byte counts of the socket object (-1 for an absent id).
    std::int32_t read(std::int32_t id, array_ref<unsigned char> buffer);
    std::int32_t write(std::int32_t id, array_const_ref<unsigned char> data);
    // One-shot notifications; false (the callback dropped) unless the socket is Connected.
    bool want_read(std::int32_t id, callback<void(int)> fn);
    bool want_write(std::int32_t id, callback<void(int)> fn);
    // Not offered by this factory: always false, the callback dropped.
    bool start_sasl_handshake(std::int32_t id, callback<void(int)> fn);

    const shared_ptr<low_latency::communicator>& low_latency() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _low_latency;
    }
    // Where every notification of the factory runs (null: the process's default message loop).
    const shared_ptr<message::dispatcher>& dispatcher() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _dispatcher;
    }

    // Posts, for every registered observer in registration order, the message held in the given holder
    // of it. Settings changes call it with parameters_changed or constraint_changed.
    void notify_comm_observers(message::holder comm_observer::*which);

    // ---- high-level stream sockets (krel_net_high_level_stream_socket.h). The socket starts
    // connecting at once; it does not enter the socket table and must be gone before the factory.
    high_level::stream_socket connect_stream(const optional<address>& local, const address& remote,
                                             const stream_socket_options& options, array_const_ref<char> group,
                                             array_const_ref<char> log_context);
    high_level::stream_socket connect_stream(const address& remote, const stream_socket_options& options,
                                             array_const_ref<char> log_context);
    // The local addresses (in order) from which `remote` may be reached under the interface
    // constraint; false, with none, when the constraint allows no connection.
    bool feasible_local_addresses(array<address>& out, const address& desired, const address& remote);

    // ---- name look-ups. Answers always arrive later, as messages on the dispatcher; a null handle
    // means no look-up was started. The sources are those of the record forms below; the built-in
    // client sends from the default message loop's ticker, so it needs that loop running on this
    // thread. Handles must be released before the factory goes.
    handle2 dns_query_a(name_query query, ipv4_completion done);
    handle2 dns_query_aaaa(name_query query, ipv6_completion done);

    // The same look-ups with the DNS client's requests and records. Each query asks, in turn: the
    // override resolver; for A and AAAA the hosts file; the built-in client when custom servers are
    // set; for A and AAAA the system resolver unless the settings ask for the built-in client only;
    // else the built-in client with the system's servers followed by the root servers. The callback
    // gets the request back and the records (null for no answer, and after 20 s without one); SRV
    // records arrive ordered for use (priority, then weighted random), NAPTR records as received.
    // Releasing the handle first cancels the callback.
    handle2 dns_query_a(auto_ptr<dns::request> request, dns::client::result_callback<dns::a::record> done);
    handle2 dns_query_aaaa(auto_ptr<dns::request> request, dns::client::result_callback<dns::aaaa::record> done);
    handle2 dns_query_srv(auto_ptr<dns::request> request, dns::client::result_callback<dns::srv::record> done);
    handle2 dns_query_naptr(auto_ptr<dns::request> request, dns::client::result_callback<dns::naptr::record> done);

    // The hosts file's first entry of that family whose name equals `name` ignoring ASCII case, as
    // one record valid for 300 s; null when there is none. The file is read again when it changed.
    auto_ptr<array<dns::a::record>> dns_response_from_hosts_file_a(array_const_ref<char> name);
    auto_ptr<array<dns::aaaa::record>> dns_response_from_hosts_file_aaaa(array_const_ref<char> name);

    // Rebuilds the built-in client's server list from the system's servers (port 53 where none is
    // given) followed by the root servers; empty when the system reports none.
    void refresh_name_servers();
    // The list the built-in client uses when no custom servers are set.
    const array<address>& name_servers() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _name_servers;
    }
    dns::client& dns_client() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return *_dns_client;
    }
    // Appends the DNS servers the machine uses, as the system reports them now (the environment's
    // source, else resolv.conf); their ports are left as reported (0 when none is written).
    void append_system_name_servers(array<address>& out) const;

    // ---- settings. Each replaces its part whole and is copied into the low-latency communicator, so
    // sockets created afterwards use it.
    void set_ip_options(const array_map<std::int32_t, std::int32_t>& ip_options, bool use_dual_stack_sockets);
    // Custom servers without a port get 53; with any set, the built-in client asks only them and the
    // system resolver is not used.
    void set_dns_settings(const array<address>& custom_servers, std::int32_t builtin_min_ttl, bool builtin_only);
    const network_parameters& get_network_parameters() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _parameters;
    }
    // Stores the constraint and disconnects every Connected socket whose local address it excludes
    // (they then read Error with Unsatisfiable Interface Constraint). Sockets still connecting are
    // checked when they connect.
    void set_interface_constraint(const interface_constraint& constraint);
    const interface_constraint& get_interface_constraint() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _constraint;
    }
    // The detector the factory takes its snapshots and change notices from.
    const shared_ptr<interface_detector_base>& interface_detector() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _interface_detector;
    }
    // Whether the program wants to communicate at all (true until someone says otherwise). A change
    // posts every observer's `other` message (krel_net_comm_observer.h); setting the same value again
    // posts nothing.
    bool communication_desired() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _communication_desired;
    }
    void set_communication_desired(bool desired);
    // Called (as a posted message) after the interface detector reports a change.
    void set_network_changed_callback(callback<void()> fn) {
        KREL_ASSERT_SEQUENCE(_sequence);
        _network_changed = std::move(fn);
    }

    // Stream sockets created afterwards reach their targets through this SOCKS4 proxy unless their
    // options bypass it; the proxy resolves target names itself. Disabled by default.
    void set_socks4_proxy(bool enabled, const address& proxy, array_const_ref<char> user_id);
    bool socks4_enabled() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _socks4_enabled;
    }
    const address& socks4_proxy_address() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _socks4_proxy_address;
    }
    const string& socks4_user_id() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _socks4_user_id;
    }
    // How long a high-level stream socket waits for the proxy's reply after its request (30 s).
    void set_socks4_reply_timeout_ms(std::int32_t ms) noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        _socks4_reply_timeout_ms = ms;
    }
    std::int32_t socks4_reply_timeout_ms() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _socks4_reply_timeout_ms;
    }
    const high_level::tls_layer_maker& tls_layer() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _tls_layer;
    }

    // ---- TLS.
    // Replaces the TLS options of sockets created afterwards that carry none of their own.
    void set_tls_options(const tls_options& options);

    // The TLS client layer over a connected or connecting stream socket as this factory makes it for
    // sockets with `options`: their own TLS options or else the factory's current ones, the server
    // name given (when not empty) as the only name sent and the identity checked, the factory's
    // certificate check and the options' client identity. A null socket when it cannot be made. The
    // layer keeps what it took from the factory, so it may outlive it.
    using tls_wrapper =
        callback<low_latency::stream_socket(low_latency::stream_socket lower, array_const_ref<char> server_name)>;
    tls_wrapper make_tls_layer(const stream_socket_options& options) const;

    // The server-certificate verifier of TLS sockets with `options`. It judges the chain against the
    // certificate store as set now (the system's CA bundle without one; nothing is trusted when that
    // cannot be read) for the name dialled, and answers a trusted server that asks for a client
    // certificate with the options' client identity. It completes every operation within the call
    // and may run on any thread.
    callback<void(certificate_async_operation)> make_certificate_async_callback(
        const stream_socket_options& options) const;

    // ---- server certificates.
    // Replaces the store whose "Trusted Certificates" and "Trusted TLS Server Certificates" lists are the
    // trust anchors. Without a store the system's CA bundle is used instead; when that cannot be read,
    // every chain is refused. Name constraints of the chain are always enforced.
    void set_certificate_store(shared_ptr<public_key_cryptography::guarded_certificate_store> store);

    // Whether the chain (end entity first, DER) is trusted for the server that was dialled. A dialled
    // host name is what the certificate must name; the numeric address it resolved to is not consulted.
    // A dialled numeric address must appear as an IP address name. No remote address trusts nothing.
    bool is_server_chain_trusted(const optional<address>& dialled, array_const_ref<der::cursor> chain) const;

    // ---- the owner's judgement of server chains.
    // Hands the chains of TLS sockets made afterwards to `verifier`, run on the factory's thread,
    // instead of the built-in check; it must complete (or drop, which rejects) every operation it
    // gets. An empty callback restores the built-in check.
    void set_certificate_verifier(callback<void(certificate_async_operation)> verifier);

    // ---- connect attempts. The time an attempt may take before it counts as failed (Cannot Connect,
    // "Timed out."); for sockets created afterwards.
    void set_connect_timeout_ms(std::int32_t ms) noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        _connect_timeout_ms = ms;
    }

private:
    friend class comm_observer;
    friend class high_level::hidden::stream_socket;
    struct record;

    record* find(std::int32_t id) const noexcept;
    std::int32_t find_free_slot();
    std::int32_t add_record(std::unique_ptr<record> r);
    void make_socket_object(record& r, std::int32_t slot);
    void delete_slot(std::int32_t slot);
    void record_activity(record& r);

    void socket_state_changed(int slot);
    void socket_readable(int slot);
    void socket_writable(int slot);

    void dns_a_complete(name_query query, ipv4_answer answer);
    void dns_aaaa_complete(name_query query, ipv6_answer answer);
    bool connect_socket(std::int32_t slot);
    socket::state connect_socket_without_constraint_check(record& r);
    void connect_or_finish(std::int32_t slot);
    bool renew_socket(std::int32_t slot);
    bool start_aaaa_query(record& r);
    void enforce_interface_constraint(record& r, const interface_snapshot& snapshot);

    template <class Record>
    handle2 address_query(auto_ptr<dns::request> request, dns::client::result_callback<Record> done);
    template <class Record> auto_ptr<array<Record>> hosts_answer(array_const_ref<char> name);
    template <class Record, class Query>
    handle2 builtin_query(Query query, auto_ptr<dns::request> request, dns::client::result_callback<Record> done);
    void apply_name_servers();
    void push_parameters();
    void arm_network_changed();
    void network_parameters_changed();

    shared_ptr<message::dispatcher> _dispatcher;
    shared_ptr<low_latency::communicator> _low_latency;
    shared_ptr<interface_detector_base> _interface_detector;
    shared_ptr<dns_override_resolver> _dns_override;
    shared_ptr<name_resolver> _resolver;
    stream_socket_maker _stream_maker;
    network_parameters _parameters;
    interface_constraint _constraint;
    shared_ptr<public_key_cryptography::guarded_certificate_store> _certificate_store;
    std::int32_t _connect_timeout_ms = default_connect_timeout_ms;
    callback<void()> _network_changed;
    // Slots are null or own one record; a record keeps its slot for life (the socket object reports
    // with the slot index).
    array<std::unique_ptr<record>> _sockets;
    std::int32_t _next_socket_id = 0;
    std::int32_t _entropy_pool_index = 0;
    // Delivers the prepared answers of look-ups known at once; released with the factory.
    message::source _immediate_answers;
    std::vector<comm_observer*> _comm_observers;
    bool _socks4_enabled = false;
    address _socks4_proxy_address;
    string _socks4_user_id;
    std::int32_t _socks4_reply_timeout_ms = 30000;
    high_level::tls_layer_maker _tls_layer;
    // The live high-level stream sockets made by connect_stream.
    std::vector<high_level::hidden::stream_socket*> _high_level_sockets;
    // The DNS path: the client, the hosts file and the server list of the built-in client.
    shared_ptr<dns::client> _dns_client;
    hosts_file_reader _hosts_reader;
    array<address> _hosts_entries;
    string _hosts_file_path;
    callback<void(array<address>&)> _system_dns_servers;
    optional<array<address>> _root_servers;
    array<address> _name_servers;
    // Replaces the built-in chain check when set.
    callback<void(certificate_async_operation)> _certificate_verifier;
    bool _communication_desired = true;
};

} // namespace krel::network
