// The library's own DNS resolver: A, AAAA, SRV and NAPTR queries (MX answers are processed and
// cached too) over UDP, and over TCP when an answer does not fit a datagram, answered from the
// loopback name, the cache, a transaction already running
// for the same name, or a new transaction sent to the configured nameservers or, when none are
// configured, walked down from the root servers through referrals. Answers and failures are cached
// per name and type; CNAME chains are followed.
//
// Off-path answers are refused: every query leaves from a fresh socket on a random port with an
// identifier from the secure generator, and an answer counts only when it comes from the address
// and port asked and echoes the question. A referral is followed only to a zone that holds the
// name asked and lies below the zone of the server that gave it; glue is taken only for names inside
// the delegated zone, and no address is taken from an answer's additional section when its answer
// section is empty.
//
// Results are always posted through the message loop (never delivered inside the call that causes
// them); releasing a query's handle cancels its result. Thread: the thread of the default message
// loop (the ticker's), no locks.
#pragma once

#include <cstdint>

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_net_dns.h"
#include "krel_random_fortuna.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"

namespace krel::network::dns {

class client {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    struct options {
        array<address> nameservers;
        std::uint32_t dnssec_ok = 0;
        std::uint32_t min_ttl = 0;
    };

    template <class Record>
    using result_callback = callback<void(auto_ptr<request>, auto_ptr<array<Record>>)>;

    class transport {
    public:
        struct transaction {
            std::uint32_t id = 0;
            string name;
            std::int32_t type = 0;
            bytes query;
            bytes response;
            // Still to be asked; a nameserver is one IP address (IPv4 or IPv6) and its port.
            array<address> nameservers;
            array<string> nameserver_names;
            // The zone those nameservers were asked for: empty (the root) for the configured servers
            // and the root servers, then each followed referral's zone.
            string zone;
            // Nameservers (address and port) that have answered this transaction.
            array<address> answered;
            address responding_nameserver;
            handle2 pending_a_lookup;
            handle2 pending_aaaa_lookup;
            std::int32_t result = result::success;
        };
        using completion = callback<void(auto_ptr<transaction>)>;

        virtual ~transport();
        virtual krel::message::source& message_source() = 0;
        virtual void start(auto_ptr<transaction> t, completion done) = 0;
        virtual void kick() = 0;
    };
    class transport2;

    // Results and timers go through `dispatcher` (the default message loop when empty). `t` replaces
    // the UDP transport (tests); an empty one makes a transport2 on the same dispatcher.
    explicit client(shared_ptr<krel::message::dispatcher> dispatcher = {}, auto_ptr<transport> t = {});
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Copies the options; nameservers without an IP address are dropped (and logged), and one with
    // port 0 gets 53.
    void set_options(const options& value);
    const options& get_options() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _options;
    }

    // The servers a transaction starts from when no nameserver is configured: the built-in root
    // servers unless replaced (tests point them at loopback servers). The port given to
    // nameservers learnt from referrals (53 unless replaced, for the same tests).
    void set_root_nameservers(array<address> roots);
    void set_referral_port(std::uint16_t port) noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        _referral_port = port;
    }

    // The query operations: the handle is the pending query; releasing it cancels the result. The
    // callback runs once, on a later turn of the loop, with the request and the records (null when
    // there are none); after 20 s without an answer it runs with null.
    handle2 query_a(auto_ptr<request> r, result_callback<a::record> done);
    handle2 query_aaaa(auto_ptr<request> r, result_callback<aaaa::record> done);
    handle2 query_naptr(auto_ptr<request> r, result_callback<naptr::record> done);
    handle2 query_srv(auto_ptr<request> r, result_callback<srv::record> done);

    // A change of network parameters drops the cached failures; flush_cache drops everything.
    void network_parameters_changed();
    void flush_cache();
    void flush_cached_failures();

    // Introspection for tests and diagnostics.
    std::int32_t cache_size(std::int32_t record_type) const noexcept;
    std::int32_t held_transaction_count() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _held.size();
    }
    std::uint32_t transaction_counter() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _transaction_counter;
    }

    // How long a query waits for its result before it is answered with null.
    static constexpr std::int32_t query_timeout_ms = 20000;

    struct state; // the per-type caches and pending lists (defined with the client)

private:
    template <class Record> friend struct typed;
    friend struct client_access;

    auto_ptr<transport::transaction> create_transaction(array_const_ref<char> name, std::int32_t record_type);
    void set_initial_nameservers(transport::transaction& t);
    void transaction_complete(auto_ptr<transport::transaction> t);
    void continue_transaction(auto_ptr<transport::transaction> t);
    enum class referral { none, followed, refused };
    bool drop_responding_nameserver(transport::transaction& t);
    bool is_nameserver_error(transport::transaction& t, const message& m);
    referral recurse(transport::transaction& t, const message& m);
    void nameserver_resolved(std::uint64_t context, const string& name, const array<address>& found, bool ipv6);
    void nameserver_query_complete(std::int32_t index);
    void submit(auto_ptr<transport::transaction> t);

    shared_ptr<krel::message::dispatcher> _dispatcher;
    auto_ptr<transport> _transport;
    auto_ptr<state> _state;
    auto_ptr_array<transport::transaction> _held;
    random::uniform::generator::shared_ref _generator;
    options _options;
    array<address> _roots;
    std::uint16_t _referral_port = 53;
    std::uint32_t _transaction_counter = 0;
};

// Appends the thirteen root servers of the published root hints (a to m, port 53).
void append_root_nameservers(array<address>& out);

} // namespace krel::network::dns
