#pragma once

// The transport under the transaction layer: it takes every outgoing message with its destination in
// the root attributes ("host-name", "host", "port", "transport", "dns-srv-name"), resolves names (SRV
// when no port is given, then A and AAAA, RFC 3263), keeps one channel per resolved destination and
// transport, and hands received messages, destination failures and channel addresses back through the
// callbacks of `abstract_transport`, always as posted messages that run after the current operation.
//
// Nothing is reported to the sender of a message: a message that cannot be sent is dropped, and the
// destination's failure reaches `on_error` with the errors that caused it. Messages offered while
// network communication is not wanted are held and sent in order once it is.
//
// Thread: the dispatcher's (the core message loop's); no member is locked. Socket and DNS notices are
// posted there.

#include <cstdint>
#include <memory>
#include <vector>

#include "krel_callback.h"
#include "krel_certificate_store.h"
#include "krel_error.h"
#include "krel_handle.h"
#include "krel_incident.h"
#include "krel_message.h"
#include "krel_net_communicator2.h"
#include "krel_net_dns.h"
#include "krel_net_dns_client.h"
#include "krel_net_interface.h"
#include "krel_net_low_latency_socket.h"
#include "krel_net_nat64_detector.h"
#include "krel_net_tls_options.h"
#include "krel_network_address.h"
#include "krel_pem.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_ticker.h"
#include "sip/sip_failure_history.h"
#include "sip/sip_ip_set.h"
#include "sip/sip_message.h"
#include "sip/sip_peer_registry.h"
#include "sip/sip_socket_mortuary.h"
#include "sip/sip_transaction.h"
#include "sip/sip_transport_records.h"

namespace Sip {

// A counter of the bytes (and datagrams) that the transport's channels carry. Its owner holds it; a
// channel adds to it under the counter's own lock, from the transport's thread, while the owner may
// read it from any thread.
using traffic_counter = krel::weak_ptr<krel::network::low_latency::traffic_meter>;

class abstract_transport : public transaction_transport {
protected:
    // Debug builds: the thread that first calls an entry point owns the object; derived classes
    // assert it at their own entry points too. Declared first, so it is there for every other
    // member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    using error_info = transport_error_info;
    using channel_addresses = transport_channel_addresses;
    using channel_addresses_info = transport_channel_addresses_info;

    krel::callback<void(krel::auto_ptr<tree>)> on_response;
    krel::callback<void(krel::auto_ptr<tree>)> on_request;
    krel::callback<void(krel::auto_ptr<error_info>)> on_error;
    // Called synchronously with every message just before a channel writes it; it may change it.
    krel::callback<void(tree&)> on_pre_send;
    krel::callback<void(krel::auto_ptr<channel_addresses_info>)> on_channel_addresses;

    ~abstract_transport() override;

    // Received requests and responses and destination failures go to the layer while it lives.
    void attach(transaction& layer) override;
    void detach(transaction& layer) override;

    virtual void enable_keep_alive(bool enable, std::int32_t interval_ms);
    virtual void do_network_parameters_changed();
    // Whether network communication is wanted now; a transport that does not follow it always is.
    virtual bool communication_desired() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return true;
    }
    // The traffic of every channel, present and future, is counted in the counter until it is removed
    // (every entry with the same owner) or its owner lets it go. Nothing is counted by default.
    virtual void add_traffic_counter(const traffic_counter& counter);
    virtual void remove_traffic_counter(const traffic_counter& counter);
};

class RefreshSchedulerFactory; // Sip_IRegistration.h

// The layer's information shared by the transports of one engine; it outlives them.
struct global_info {
    failure_history failures;
    peer_registry peers;
    // Holds the sockets of ended registrations until their deadline; ticks on the default loop.
    std::unique_ptr<socket_mortuary> mortuary = std::make_unique<socket_mortuary>(nullptr);
    // When set, every registration made for an account refreshes through a scheduler of this
    // factory's instead of its own timer.
    std::shared_ptr<RefreshSchedulerFactory> refresh_scheduler_factory;
};

struct transport_settings {
    bool keep_hash_in_user = false;
    // The User-Agent value given to messages that carry none; empty: none added.
    krel::string user_agent;
    // Where UDP channels send their STUN keep-alives; none: to the SIP peer itself (RFC 5626).
    krel::network::address stun_server;
    // The local address (and port; 0 for any) that new channels bind to.
    krel::network::address local_address;
    // AAAA look-ups, and IPv6 destinations, only when set and a local interface has IPv6.
    bool enable_dns_aaaa = true;
    // RFC 5923 "alias" on the top Via of requests over TCP and TLS.
    bool enable_sip_via_alias = true;
    // Accept UDP datagrams from any sender, not only from the destination and registered peers.
    bool udp_from_unknown_addresses = false;
    // When it holds subnets, the only further senders (beside the destination's own address) that UDP
    // channels take datagrams from; when empty, the registered destination peers are.
    krel::shared_ptr<ip_set> known_addresses;
    // UDP keep-alives go to every address of the destination, not only to the one in use, so that
    // the NAT keeps a binding open toward each server that may send to us.
    bool udp_pings_to_all_known_addresses = false;
    // Skips the STUN check (RFC 3489 CHANGED-ADDRESS) for a NAT that maps per destination.
    bool ignore_symmetric_nat = false;
    // A UDP socket that carried a REGISTER stays bound in the socket mortuary for twice the requested
    // registration time after its channel ends, so that no other program takes the port the
    // registrar still sends to.
    bool retain_registration_sockets = false;
    // Drops resolved addresses under 64:ff9b::/96 that stand for an IPv4 address listed as well, so
    // that the direct IPv4 path is used rather than the translator.
    bool avoid_nat64_if_possible = false;
    // On a 464XLAT network, IPv6 literals under 64:ff9b::/96 in Contact, Route and Record-Route whose
    // IPv4 address shares this many leading bits (1 to 32) with the sender's count as rewritten by
    // the translator's SIP helper.
    std::int32_t undo_ipv6_sip_alg_prefix_bits = 24;
    // Such literals are put back to their IPv4 addresses in SIP headers (else only logged).
    bool undo_ipv6_sip_alg_in_sip = false;
    // Likewise in SDP bodies; applied by the user agent, which reads the bodies.
    bool undo_ipv6_sip_alg_in_sdp = false;
    // The anchors servers are checked against; the system CA bundle when empty.
    krel::shared_ptr<krel::public_key_cryptography::guarded_certificate_store> tls_certificate_store;
    // The SIP domain a TLS server's certificate must name (RFC 5922 section 7.3). Empty: the name the
    // request was addressed to, before any SRV look-up.
    krel::string tls_domain;
    // Checks certificates against the names DNS gave (SRV targets) instead: those come from
    // unauthenticated answers, so an attacker who can answer for DNS could choose them.
    bool use_discovered_names_to_verify_certificates = false;
    // The TLS versions and algorithms of the account's TLS channels; the built-in defaults (TLS 1.2 and
    // up) when empty.
    krel::shared_ptr<krel::network::tls_options> tls_options;
    // The certificate chain and private key (PEM) offered when a TLS server asks for a client
    // certificate; none is offered when empty.
    krel::shared_ptr<const krel::public_key_cryptography::pem::binary_data> tls_client_identity;
    // Stream destinations get a channel over a connection of `transport_network::connections` (which
    // must then be set) instead of one over a low-latency socket.
    bool use_legacy_stream_channel = false;
};

// What the transport reaches the network through. Every member but `sockets` and `dns` may be empty.
struct transport_network {
    // Where everything runs and is posted; the default message loop when empty.
    krel::shared_ptr<krel::message::dispatcher> dispatcher;
    krel::shared_ptr<krel::network::low_latency::communicator> sockets;
    krel::shared_ptr<krel::network::dns::client> dns;
    // Chooses the local address toward a remote one when the settings name none, and tells whether
    // IPv6 is available.
    krel::shared_ptr<krel::network::interface_detector_base> interfaces;
    krel::shared_ptr<krel::network::nat64_detector> nat64;
    // The socket factory whose connections carry the legacy stream channels; its certificate store
    // judges their TLS servers.
    krel::shared_ptr<krel::network::communicator2> connections;
    // When set, TLS stream channels are layered by what it makes for the channel's options: the
    // owner's judgement of server chains (its verifier, trust anchors and exceptions) and its choice
    // of client certificate per server, in place of the settings' certificate store and identity.
    krel::callback<krel::network::communicator2::tls_wrapper(const krel::network::stream_socket_options&)> tls_layer;
};

class transport_channel; // sip_transport_channel.h
struct destination;      // sip_transport_channel.h

class transport2 final : public abstract_transport {
public:
    // `global` must outlive the transport.
    transport2(transport_network network, global_info& global, transport_settings settings);
    ~transport2() override;
    transport2(const transport2&) = delete;
    transport2& operator=(const transport2&) = delete;

    // ---- transaction_transport
    krel::shared_ptr<krel::message::dispatcher> dispatcher() override {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _network.dispatcher;
    }
    void do_send(krel::auto_ptr<tree> message) override;
    krel::network::dns::client* dns_client() override {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _network.dns.get();
    }

    // ---- abstract_transport
    void detach(transaction& layer) override;
    void do_network_parameters_changed() override;
    void add_traffic_counter(const traffic_counter& counter) override;
    void remove_traffic_counter(const traffic_counter& counter) override;
    const std::vector<traffic_counter>& traffic_counters() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _traffic_counters;
    }
    // Every channel gets a keep-alive after `interval_ms` without outgoing messages, in 3 s ticks
    // rounded up; the same ticks drive the dead-channel check. Off when `enable` is false or the
    // interval is 0.
    void enable_keep_alive(bool enable, std::int32_t interval_ms) override;
    static constexpr std::int32_t keep_alive_tick_ms = 3000;
    // Ticks between keep-alives; 0 while keep-alive is off.
    std::int32_t keep_alive_period() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _keep_alive_period;
    }

    // The communicator's communication-desired state: while it is false messages are held; when it
    // falls, queries and channels are dropped, when it rises the held messages are sent in order.
    void set_communication_desired(bool desired);
    bool communication_desired() const noexcept override {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _communication_desired;
    }

    static bool is_encrypted_transport(text_ref transport) noexcept;
    // The host channels write into Via, Contact and Warning for a local host text: the same text.
    static krel::string advertised_host(text_ref local_host);
    // The channels in order of creation.
    transport_channel& channel(std::int32_t index) noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return *_channels[static_cast<std::size_t>(index)];
    }

    // ---- for the channels
    const transport_settings& settings() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _settings;
    }
    const transport_network& network() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _network;
    }
    global_info& global() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _global;
    }
    krel::message::source& message_source() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _source;
    }
    // Received messages posted to the layer and not yet taken. A channel reads no more datagrams while
    // `max_waiting_received` wait, and at most `received_per_turn` in one turn, each turn queued behind
    // the work the last one posted: a flood waits in the socket's own buffer, where the system drops
    // what does not fit, instead of in this process.
    static constexpr std::int32_t max_waiting_received = 256;
    static constexpr std::int32_t received_per_turn = 64;
    std::int32_t waiting_received() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _waiting_received;
    }
    // The most that waited at once since the transport began or `reset_waiting_received_peak`.
    std::int32_t waiting_received_peak() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _waiting_received_peak;
    }
    void reset_waiting_received_peak() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        _waiting_received_peak = _waiting_received;
    }
    // Posts a received message to `to` (`on_request` or `on_response`), counted while it waits.
    void post_received(const krel::callback<void(krel::auto_ptr<tree>)>& to, krel::auto_ptr<tree> message);
    // Registers every address of the destination as a destination peer, then purges old peers.
    void register_destination_peers(const destination& d);
    void register_peer(const krel::network::address& address, text_ref host_name, text_ref extra,
                       std::int64_t now_ms);
    // The target of a failed channel's notice: drops the channel, notes dead or unreachable ends in
    // the failure history and reports the destination to `on_error`.
    void channel_failed(transport_channel* channel);

    std::int32_t channel_count() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_channels.size());
    }
    std::int32_t held_count() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_held.size());
    }
    std::int32_t query_count() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_srv_queries.size() + _a_queries.size() + _aaaa_queries.size());
    }

private:
    struct dns_query;
    using query_list = std::vector<std::unique_ptr<dns_query>>;

    std::size_t find_channel(const name_record& record, text_ref transport) const noexcept;
    std::unique_ptr<destination> make_destination(const name_record& record,
                                                  const krel::network::address& address, text_ref transport);
    std::unique_ptr<transport_channel> create_channel(std::unique_ptr<destination> d);
    struct registrar_port;
    // The local port kept for the destination by `channel_failed`, taken out of the list; port 0
    // without.
    registrar_port take_registrar_port(const destination& d);
    void post_failure(std::unique_ptr<destination> d);
    void clear_state();

    static krel::string srv_query_name(const tree& message, text_ref host, text_ref transport);
    bool start_srv(std::unique_ptr<dns_query> q);
    void dns_srv_done(krel::auto_ptr<krel::network::dns::request> r,
                      krel::auto_ptr<krel::array<krel::network::dns::srv::record>> records);
    void dns_a(std::unique_ptr<dns_query> q);
    void dns_a_done(krel::auto_ptr<krel::network::dns::request> r,
                    krel::auto_ptr<krel::array<krel::network::dns::a::record>> records);
    void dns_aaaa(std::unique_ptr<dns_query> q);
    void dns_aaaa_done(krel::auto_ptr<krel::network::dns::request> r,
                       krel::auto_ptr<krel::array<krel::network::dns::aaaa::record>> records);
    void dns_finished(std::unique_ptr<dns_query> q);
    // Drops the destination's NAT64 synthesised addresses that stand for one of its IPv4 addresses.
    void dns_prune_ipv6(dns_query& q);
    // For an IP literal that no channel serves: looks for a channel under the IPv6 address the NAT64
    // rule gives for its IPv4 address, then under the IPv4 address itself (a well-known NAT64 literal
    // goes back to it), and readdresses the message. The channel's index, or the channel count.
    std::size_t remap_ip_family(tree& message, name_record& record, text_ref transport);
    static std::unique_ptr<dns_query> take(query_list& list, const void* tag);
    // The last entry still to be looked up, or -1.
    static std::int32_t last_unresolved(const destination& d) noexcept;
    // Appends the query; true when a query for the same name is already there (it then waits).
    static bool enlist(query_list& list, std::unique_ptr<dns_query> q);
    static krel::auto_ptr<krel::network::dns::request> request_for(dns_query& q);
    // The query an answer is for and then, in list order, those that waited behind it for the same
    // name, all out of `list` with their requests released; empty when the query is gone (the lists
    // were cleared since).
    static std::vector<std::unique_ptr<dns_query>> take_answered(query_list& list,
                                                                 const krel::network::dns::request& r);
    void keep_alive_tick(std::uint32_t elapsed);

    transport_network _network;
    global_info& _global;
    transport_settings _settings;
    bool _communication_desired = true;
    query_list _srv_queries;
    query_list _a_queries;
    query_list _aaaa_queries;
    // In order of creation.
    std::vector<std::unique_ptr<transport_channel>> _channels;
    // The local port of each UDP channel that a registrar's 503 or 408 ended, with the names of its
    // destination. Registrars (and NATs on the way) keep sending a registration's answers to the port
    // they first saw, so the next channel to the same destination binds that port again. The ended
    // channel's socket closes rather than wait bound in the socket mortuary; how long the mortuary
    // was to hold it for the registration passes to the next channel.
    struct registrar_port {
        krel::array<name_record> names;
        krel::string transport;
        std::uint16_t port = 0;
        std::int64_t socket_deadline = 0;
    };
    std::vector<registrar_port> _registrar_ports;
    std::vector<krel::auto_ptr<tree>> _held;
    std::int32_t _keep_alive_interval = 0;
    std::int32_t _keep_alive_period = 0;
    krel::shared_ptr<krel::ticker::entry> _keep_alive_subscription;
    std::vector<traffic_counter> _traffic_counters;
    std::int32_t _waiting_received = 0;
    std::int32_t _waiting_received_peak = 0;
    // Declared last so that it is destroyed first: nothing the transport posted runs after it.
    krel::message::source _source;
};

} // namespace Sip
