#pragma once

// A channel carries the traffic of one resolved destination (host, port, transport, with its ordered
// candidate addresses). The base class holds what does not depend on the socket kind: the destination,
// the channel's local, mapped and remote addresses, the send queue with the last changes made to every
// outgoing message (Max-Forwards, top Via with rport and alias, Contact, Warning, User-Agent), and the
// receive path that stamps incoming messages with their source, fills Via "received"/"rport" (RFC 3261
// section 18.2.1, RFC 3581) and hands them to the transport's callbacks.
//
// A channel reports a failure once, through `post_error`, which posts the transport's `channel_failed`;
// the transport then destroys it. Every notice goes through the channel's own message source, so
// destroying the channel cancels those still queued.
//
// Thread: the transport's (the core message loop's); nothing is locked.

#include <cstdint>
#include <memory>
#include <optional>

#include "krel_array.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_network_address.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"
#include "sip/sip_message.h"
#include "sip/sip_parser.h"
#include "sip/sip_transport.h"

namespace Sip {

struct destination_entry {
    krel::network::address address;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    // Seconds of DNS lifetime left.
    std::int32_t ttl = 86400;

    bool unresolved() const noexcept { return address.ipv4 == 0 && !address.has_ipv6(); }
};

struct destination {
    // Entry 0 is the address in use.
    krel::array<destination_entry> entries;
    abstract_transport::error_info info;
    // IPv6 may be used for this destination.
    bool ipv6_usable = false;
};

enum class channel_state : std::int32_t { stopped = 0, starting = 1, running = 2, error = 3 };
// "Stopped", "Starting", "Running", "Error"; "!!!" for any other value.
text_ref channel_state_name(channel_state s) noexcept;

// The URI "transport" parameter of a transport name: "tcp" for "tcp" and "tls" (a sips: URI), "tls"
// for "tls+sip:", else "udp".
text_ref uri_transport_param(text_ref transport) noexcept;
// The Via transport token: "TCP", "TLS" for "tls" and "tls+sip:", else "UDP".
text_ref via_transport(text_ref transport) noexcept;
// The lifetime in seconds of a destination's DNS data: its smallest TTL, within 600 to 86400; 86400
// without entries.
std::int32_t destination_lifetime(krel::array_const_ref<destination_entry> entries) noexcept;
// Appends a "Destination" child (host-name, host, port) under the root's "IdenticalDestinations" for
// every name of the destination.
void add_identical_destinations(const abstract_transport::error_info& info, tree& message);
// Copies the host name of the first entry (with a host name) that has the address's IP into it.
bool find_destination_host_name(const destination& d, krel::network::address& address);
// Whether a Via "received" text is a public IPv4 or IPv6 address (not private, loopback, link-local,
// shared or 464XLAT).
bool is_public_address(text_ref text) noexcept;
// The name record of an address: empty host name, the IP text (or its host text), the port.
name_record address_name_record(const krel::network::address& address);

class transport_channel {
protected:
    // Debug builds: the thread that first calls an entry point owns the object; derived classes
    // assert it at their own entry points too. Declared first, so it is there for every other
    // member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    transport_channel(transport2& owner, std::unique_ptr<destination> d);
    virtual ~transport_channel();
    transport_channel(const transport_channel&) = delete;
    transport_channel& operator=(const transport_channel&) = delete;

    // Queues the message (an equal one already queued is dropped) and drains the queue when it was
    // empty.
    void send(krel::auto_ptr<tree> message);
    // Offers the queued messages, oldest first, until `do_send` refuses one.
    void try_send();

    // Adds a further name of the destination; true when it was new (the addresses are then reported
    // again).
    bool add_destination_name(const name_record& record);
    void add_destination_names(krel::array_const_ref<name_record> records);

    // One beat of the transport's keep-alive ticker (every 3 s while keep-alive is on): sends a
    // keep-alive once `per_keep_alive` ticks passed without an outgoing message, then checks for a
    // dead channel.
    void tick(std::uint32_t elapsed, std::int32_t per_keep_alive);
    // Two or more requests unanswered for 41 s with nothing received: the channel is reported dead.
    void dead_channel_check();
    static constexpr std::int64_t dead_channel_ms = 41000;

    const destination& dest() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return *_destination;
    }
    std::unique_ptr<destination> take_destination() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return std::move(_destination);
    }
    const krel::network::address& local_address() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _local_address;
    }
    const krel::network::address& mapped_address() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _mapped_address;
    }
    const krel::network::address& remote_address() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _remote_address;
    }
    std::int32_t queue_size() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _queue.size();
    }
    std::uint32_t requests_since_receipt() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _requests_since_receipt;
    }

    // Counting starts at once on the channel's socket, or with its next socket.
    virtual void add_traffic_counter(const traffic_counter& counter) = 0;
    virtual void remove_traffic_counter(const traffic_counter& counter) = 0;
    // For a channel whose local port the next channel to the same destination binds at once: the
    // socket closes with the channel instead of being held bound by the socket mortuary, and the
    // result is until when it was to be held there (socket_mortuary::now_seconds; 0: not at all).
    virtual std::int64_t give_up_socket_retention() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return 0;
    }

    std::int64_t destination_expiry = -1;
    bool refresh_pending = false;
    // Set when a registrar answered a REGISTER with 408, or with 503 while the destination had another
    // address to try: it still knows our registration at this channel's local port and may answer the
    // next REGISTER there.
    bool refused_by_registrar = false;

protected:
    // Writes one message: true when it was taken (written, or dropped because the channel cannot carry
    // it; a taken message may have been changed on the way), false to keep it queued, unchanged, until
    // the channel is ready.
    virtual bool do_send(tree& message) = 0;
    // Keeps the NAT binding and the peer's idea of the connection alive (RFC 5626).
    virtual void send_keep_alive() = 0;

    // Applies the last changes to the message, calls `on_pre_send`, and appends its wire text to `out`.
    void prepare_outgoing_message(krel::string& out, tree& message, const krel::network::address& local);
    // Reports the channel's failure: the errors go into the destination's info and the transport is told.
    void post_error(krel::error_stack& errors);
    // The desired local address without the IP family that the remote address does not use.
    krel::network::address adjust_desired_local_ip_address_if_necessary(krel::network::address desired) const;
    void publish_channel_addresses();
    // Stamps a received message with its source and hands it to the transaction layer.
    void receive(const krel::network::address* public_address, const krel::network::address& local,
                 krel::network::address sender, krel::auto_ptr<tree> message);
    // The checks a user agent makes on what it receives (RFC 3261 section 8.2, RFC 4475), made where the
    // message's lines are still at hand: false for a response that fails them (it is dropped, logged);
    // a request that fails them goes on marked with its verdict (`mark_refused`), so that the user agent
    // answers it through the transaction it opens.
    bool admit(parsed_message& message);
    void note_data_received() noexcept { _requests_since_receipt = 0; }
    // Notes entry 0 as failed and, when an untried entry is left, makes it entry 0 (the failed one
    // goes last); false when every entry has been tried. The caller moves `_remote_address`.
    bool fail_current_and_select_alternative_address();
    void ban_current_address();
    // Untried entries after entry 0.
    std::int32_t alternatives_left() const noexcept { return _alternatives_left; }
    // An untried entry after entry 0 that has not failed lately either (another server worth trying).
    bool has_fresh_alternative() const;
    // The SIP domain a TLS server's certificate must carry (RFC 5922 section 7.3); empty for an IP
    // address, whose certificate must carry that address instead.
    krel::string tls_identity() const;
    // The "Request Only" traffic statement of a message written on a stream, credentials masked.
    void log_outgoing_stream_text(krel::array_const_ref<char> text);
    // The same for a message read from a stream, its text rebuilt from the framed header lines and body
    // (a stream has no datagram to show as it arrived).
    void log_incoming_stream_message(const parsed_message& message);
    // Gives a new socket the transport's traffic counters.
    template <class Socket> void add_traffic_counters_to(Socket& socket) const {
        for (const traffic_counter& c : _owner.traffic_counters())
            socket.add_traffic_meter(c);
    }
    // Whether one of the entries still to be tried has an IPv6 address.
    bool has_ipv6_alternative() const noexcept;

    // What the stream channels do about NAT64 (RFC 6146, RFC 6877).
    // Connected from `local`, an IPv6 or 464XLAT client address, to an IPv4 remote address while an
    // entry still to be tried has IPv6: the path runs through a translator that entry avoids. On true
    // the entries before the first IPv6 one have been failed and the remote address is that entry;
    // the caller connects again.
    bool leave_nat64_for_ipv6_entry(const krel::network::address& local);
    // Whether a connection that failed with `errors` may reach the remote IPv4 address through its
    // NAT64 synthesis: the destination can use IPv6, the network was unreachable, no entry still to be
    // tried has IPv6, and there is a detector to find the translator's prefix.
    bool nat64_synthesis_may_help(const krel::error_stack& errors) const;
    // Whether the NAT64 detector knows its rule; detection is started when it has not run. When it does
    // not, `on_change` is subscribed to its next state change, unless `wait` already holds a
    // subscription. `wait` is empty again once the detector is ready.
    bool nat64_detector_ready(krel::handle2& wait, krel::callback<void()> on_change);
    // The remote address becomes the synthesis of its IPv4 address under the detector's rule (RFC 6052)
    // and keeps no IPv4 address.
    void synthesize_remote_address();

    transport2& _owner;
    std::unique_ptr<destination> _destination;
    krel::network::address _local_address;
    krel::network::address _mapped_address;
    krel::network::address _remote_address;
    // Copied from the transport's: cancels this channel's notices when it goes.
    krel::message::source _source;

private:
    krel::array<krel::auto_ptr<tree>> _queue; // newest first
    std::int32_t _alternatives_left = 0;
    std::int64_t _keep_alive_ticks = 0;
    std::int64_t _created_at_ms;
    std::uint32_t _requests_since_receipt = 0;
    std::int64_t _first_unanswered_request_at = 0;
};

// A channel over one socket of its own (UDP, or a stream connection): the state and the desired local
// address that both kinds keep.
class socket_channel : public transport_channel {
public:
    channel_state state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }

protected:
    socket_channel(transport2& owner, std::unique_ptr<destination> d, krel::network::address desired_local,
                   bool enforce_local_port);

    // Starts the socket of a stopped channel. Then empty when a message can be written now, else what
    // `do_send` answers: false while the socket starts (the message stays queued), true once the
    // channel failed (the message is dropped).
    std::optional<bool> start_or_refuse();
    virtual void socket_start() = 0;

    std::uint16_t _desired_local_port;
    // When set, a busy local port is a failure rather than a reason to take any port.
    bool _enforce_local_port;
    // Its port is the port asked for at the next socket start.
    krel::network::address _desired_local_address;
    channel_state _state = channel_state::stopped;
};

} // namespace Sip
