#pragma once

// The transaction layer: client and server transactions (RFC 3261 section 17 with the Accepted states
// of RFC 6026), their retransmission and time-out timers, matching of incoming messages to them, CANCEL
// construction and ending transactions by id.
//
// The layer talks to the network through `transaction_transport`, which hands it the dispatcher every
// report and timer runs on. Every report to the transaction user is posted through that dispatcher and
// runs after the current operation returned; only `message_authenticate` is called synchronously.
//
// Timer values (milliseconds): the first retransmission waits 2000, retransmissions of non-INVITE
// requests and of final responses are capped at 4000, requests and final responses time out after
// 32000, an acknowledged INVITE client transaction absorbs response retransmissions for 40000, a
// completed non-INVITE client transaction for 5000, a confirmed INVITE server transaction for 5000.
//
// Matching (RFC 3261 sections 17.1.3 and 17.2.3) goes through indexes, so its cost does not grow with
// the number of live transactions: responses by top Via branch and CSeq method; requests with a
// "z9hG4bK" branch by branch, sent-by and method (an ACK finds its INVITE); requests without it by
// their RFC 2543 identity (Request-URI, From tag, Call-ID, CSeq, top Via, To tag). A server transaction
// keeps what absorbing retransmissions needs (its match key, where the request came from, the last
// response), not the request.
//
// Server transactions are bounded (`server_limit`): a new request past the bound first ends the oldest
// transaction that only absorbs retransmissions (a completed non-INVITE, a confirmed INVITE), and when
// none does, it is answered 503 with Retry-After outside any transaction and not delivered. Once the
// transactions a flood left have ended, the freed heap is handed back to the system.
//
// Not synchronised: every call on the dispatcher's thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel_callback.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_net_dns_client.h"
#include "krel_shared_ptr.h"
#include "sip/sip_message.h"
#include "sip/sip_transport_records.h"

namespace Sip {

class transaction;

// What the layer needs of a transport: its dispatcher and a send. Received messages come back through
// transaction::receive_request / receive_response on the dispatcher's thread.
class transaction_transport {
public:
    virtual ~transaction_transport();
    // The layer that sends through this transport, from its construction to its destruction: a
    // transport that reports received messages and failures connects them to it here, and lets go
    // of it in `detach`.
    virtual void attach(transaction& layer);
    virtual void detach(transaction& layer);
    virtual krel::shared_ptr<krel::message::dispatcher> dispatcher() = 0;
    virtual void do_send(krel::auto_ptr<tree> message) = 0;
    // Where NAPTR queries for requests without a transport go; none: such requests use the
    // best-effort transports of their Request-URI.
    virtual krel::network::dns::client* dns_client() { return nullptr; }
};

struct transaction_timers {
    static constexpr std::int32_t t1 = 2000;          // first retransmission (Timers A, E, G)
    static constexpr std::int32_t t2 = 4000;          // cap of E and G
    static constexpr std::int32_t timeout = 32000;    // Timers B, F, H, J, L, M
    static constexpr std::int32_t invite_wait = 40000; // Timer D
    static constexpr std::int32_t t4 = 5000;          // Timers I and K
};

struct transaction_limits {
    // Server transactions at once. Each costs some 4 KiB while it absorbs retransmissions (Timer J
    // keeps a completed one 32 s), so a flood may take about 16 MiB; a softphone's own traffic is a
    // few transactions a second.
    static constexpr std::int32_t servers = 4096;
    // The Retry-After of the 503 that refuses a request past the bound.
    static constexpr std::int32_t refusal_retry_after_s = 5;
    // A drain from at least this many server transactions down to a thirty-second of them gives the freed
    // heap back.
    static constexpr std::int32_t trim_after = 1024;
};

class transaction {
public:
    using id_type = std::uint32_t;
    using tree_callback = krel::callback<void(id_type, krel::auto_ptr<tree>)>;
    using error_callback = krel::callback<void(id_type, krel::shared_ptr<const krel::error_stack>)>;

    // Requests that open a server transaction (with their id) and ACKs outside any (with id 0).
    tree_callback request_handler;
    // Errors of server transactions.
    error_callback request_error;
    // The callbacks of client transactions started without callbacks of their own.
    tree_callback response_handler;
    error_callback response_error;
    // Called synchronously with every message the layer creates or is given to send, before it is
    // stored or sent; it may change the message. Must be set before the first message.
    krel::callback<void(tree&)> message_authenticate;
    // Called synchronously with every message a channel is about to write; it may change it.
    krel::callback<void(tree&)> message_pre_send;
    // Every destination failure the transport reports, unless failovers absorbed it whole.
    krel::callback<void(krel::auto_ptr<transport_error_info>)> transport_error;
    // The addresses a channel of the transport uses, each time they change.
    krel::callback<void(krel::auto_ptr<transport_channel_addresses_info>)> transport_channel_addresses_changed;

    explicit transaction(krel::shared_ptr<transaction_transport> transport);
    ~transaction();
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    // Starts a client transaction for `request`, whose "transport" attribute names the transport
    // ("udp" is the only unreliable one). Without one ("auto" in any case counts as none) an IP host
    // gets "udp", and a host name the transport of its NAPTR answer (RFC 3263 section 4.1), asked once
    // per host for the layer's life; the request waits unsent for the answer. A "sips:" request only
    // ever goes over TLS. A new branch replaces the top Via's unless the method is CANCEL, which must
    // share its INVITE's branch.
    id_type start_client_transaction(krel::auto_ptr<tree> request, tree_callback on_response,
                                     error_callback on_error);
    id_type start_client_transaction(krel::auto_ptr<tree> request);

    // A response of the transaction user on a server transaction. An unknown id drops it; a transaction
    // that takes no more responses raises krel::general_exception and sends nothing.
    void send_server_response(id_type id, krel::auto_ptr<tree> response);

    // Incoming messages from the transport.
    void receive_request(krel::auto_ptr<tree> request);
    void receive_response(krel::auto_ptr<tree> response);
    // A destination failure from the transport: the server transactions it concerns are told, the
    // client transactions move to their host's next NAPTR transport when the failure allows it
    // ("Transport Dead Channel", "Cannot Connect") and otherwise fail and end.
    void receive_error(krel::auto_ptr<transport_error_info> info);
    // A channel's addresses from the transport: posted on to `transport_channel_addresses_changed`.
    void channel_addresses_changed(krel::auto_ptr<transport_channel_addresses_info> info);

    // Sends a request or response outside any transaction: no retransmission, no time-out, no report.
    // A request gets a fresh branch (an ACK for a 2xx is a transaction of its own) except a CANCEL,
    // which keeps its INVITE's; `message_authenticate` sees the message before the transport does.
    // The "transport" attribute goes to the transport as it stands.
    void send_stateless(krel::auto_ptr<tree> message);

    // A CANCEL for the client transaction `id` (same Request-URI, Call-ID, From, To, CSeq number, Via
    // list and route); empty when no client transaction has that id.
    krel::auto_ptr<tree> create_cancel_request(id_type id) const;
    // Ends a transaction at once: nothing is sent, nothing reported. Unknown ids do nothing.
    void terminate_client_transaction(id_type id);
    void terminate_server_transaction(id_type id);

    // "z9hG4bK" and 16 letters or digits.
    static krel::stable_array<char> make_branch();
    // The 400 for a request that lacks mandatory headers, with placeholders for what is missing.
    static krel::auto_ptr<tree> make_bad_request_response(const tree& request, text_ref phrase);

    std::int32_t client_count() const noexcept { return static_cast<std::int32_t>(_clients.size()); }
    std::int32_t server_count() const noexcept { return static_cast<std::int32_t>(_servers.size()); }
    // The bound on server transactions (at least 1); lowering it ends nothing that lives.
    std::int32_t server_limit() const noexcept { return _server_limit; }
    void set_server_limit(std::int32_t limit) noexcept { _server_limit = limit < 1 ? 1 : limit; }
    // The most server transactions there were at once since the layer began or `reset_server_peak`.
    std::int32_t server_peak() const noexcept { return _server_peak; }
    void reset_server_peak() noexcept { _server_peak = server_count(); }
    // Requests past the bound: those that ended an absorbing transaction early, and those refused.
    std::uint64_t servers_ended_early() const noexcept { return _servers_ended_early; }
    std::uint64_t requests_refused() const noexcept { return _requests_refused; }

private:
    enum class client_state : std::int32_t {
        invite_calling,
        invite_proceeding,
        invite_accepted,
        invite_completed,
        trying,
        proceeding,
        completed,
    };
    enum class server_state : std::int32_t {
        invite_proceeding,
        invite_accepted,
        invite_completed,
        invite_confirmed,
        trying,
        proceeding,
        completed,
    };
    struct client_record;
    struct server_record;
    struct legacy_identity;
    struct naptr_target;
    using timer_op = void (transaction::*)(id_type);
    class timer_message;
    class delivery_message;
    class error_message;

    static text_ref client_state_name(client_state state) noexcept;
    client_record* find_client_transaction(text_ref branch, text_ref method) const;
    server_record* find_server_transaction(const tree& request) const;
    client_record* find_client(id_type id) const noexcept;
    server_record* find_server(id_type id) const noexcept;
    id_type next_id(id_type& counter) noexcept;

    void deliver(const tree_callback& to, id_type id, krel::auto_ptr<tree> message);
    void arm(krel::message::source& timer, std::int32_t delay_ms, timer_op op, id_type id);
    void send(krel::auto_ptr<tree> message);
    void send_copy(const tree& message);

    void client_send(client_record& c, krel::auto_ptr<tree> request);
    void client_response(client_record& c, krel::auto_ptr<tree> response);
    void client_acknowledge(client_record& c, const tree& response);
    void client_report_timeout(client_record& c);
    void client_invite_retransmit(id_type id);
    void client_retransmit(id_type id);
    void client_timeout(id_type id);
    void client_end(id_type id);
    void client_terminate(client_record& c);
    bool client_next_target(client_record& c);
    void dns_naptr_done(krel::auto_ptr<krel::network::dns::request> request,
                        krel::auto_ptr<krel::array<krel::network::dns::naptr::record>> records);

    void keep_response(server_record& s, const tree& response);
    void server_request(server_record& s, krel::auto_ptr<tree> request);
    void server_retransmit(id_type id);
    void server_timeout(id_type id);
    void server_end(id_type id);
    void server_terminate(server_record& s);
    // Makes room for one more server transaction; false when every one still has work to do.
    bool make_server_room();
    // Ends transactions that only absorb retransmissions in the order they began to.
    void link_absorbing(server_record& s);
    void unlink_absorbing(server_record& s) noexcept;
    void refuse_request(const tree& request);
    void trim_after_drain();

    krel::shared_ptr<transaction_transport> _transport;
    // By id, which also orders them by age (ids only grow until they wrap after 2^32 transactions).
    std::map<id_type, std::unique_ptr<client_record>> _clients;
    // Branch and CSeq method -> the clients that sent them; a CANCEL shares its INVITE's branch but not
    // its method, and two CANCELs of one INVITE share both (the oldest is matched first).
    std::unordered_multimap<std::string, client_record*> _client_keys;
    id_type _next_client = 1;
    std::map<id_type, std::unique_ptr<server_record>> _servers;
    // Method, branch and sent-by -> the server of a "z9hG4bK" request: unique, since a request with
    // the key of a live server is that server's retransmission.
    std::unordered_map<std::string, server_record*> _server_keys;
    // Call-ID, From tag and CSeq number -> the servers of requests without the cookie; the rest of
    // their identity is compared on each candidate.
    std::unordered_multimap<std::string, server_record*> _legacy_server_keys;
    id_type _next_server = 1;
    // The transactions that only absorb retransmissions, oldest first (links in the records).
    server_record* _absorbing_oldest = nullptr;
    server_record* _absorbing_newest = nullptr;
    std::int32_t _server_limit = transaction_limits::servers;
    std::int32_t _server_peak = 0;
    // The most server transactions since the heap was last given back.
    std::int32_t _server_high_water = 0;
    std::uint64_t _servers_ended_early = 0;
    std::uint64_t _requests_refused = 0;
    // Where the final responses of non-INVITE server transactions are kept (their pieces may outlive it).
    krel::xml::node_pool _response_pool;
    krel::shared_ptr<const krel::error_stack> _timed_out;
    // One per host name, never dropped: a host's NAPTR answer serves the layer's whole life.
    std::vector<std::unique_ptr<naptr_target>> _naptr_targets;
    // Declared last so that it is destroyed first: no report posted by the layer runs after it.
    krel::message::source _source;
};

} // namespace Sip
