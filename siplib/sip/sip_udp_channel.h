#pragma once

// SIP over UDP to one destination (RFC 3261 section 18): one low-latency datagram socket bound to a
// local address chosen for the remote address, every outgoing message written as one datagram, every
// datagram read parsed on its own. Datagrams are accepted only from the destination's IP address and
// from registered destination peers (or from anyone when the transport says so), so an unknown host
// cannot inject responses. A busy local port is given up for any port unless the port is enforced.
//
// With a STUN server set, the channel holds its SIP messages for a short start phase (a Binding request
// every 200 ms, at most 4) so that it knows its public address first, and checks through the server's
// CHANGED-ADDRESS (RFC 3489) whether the NAT maps per destination. On an IPv6-only network it reaches
// IPv4 destinations through the NAT64 translator's prefix. A socket that carried a REGISTER may be
// handed to the socket mortuary when the channel ends, keeping its port bound while the registrar
// still sends to it.
//
// Thread: the transport's; the socket's notices are posted there.

#include <cstdint>

#include "krel_handle.h"
#include "krel_message.h"
#include "krel_net_dns.h"
#include "krel_net_low_latency_socket.h"
#include "krel_net_stun.h"
#include "sip/sip_parser.h"
#include "sip/sip_socket_mortuary.h"
#include "sip/sip_transport_channel.h"

namespace Sip {

class udp_channel final : public socket_channel {
public:
    // The largest datagram read; the buffer starts smaller and grows when a datagram fills it.
    static constexpr std::int32_t max_receive_buffer = 8192;
    // Datagrams above this are logged with a warning: they risk IP fragmentation.
    static constexpr std::int32_t safe_size = 1400;

    udp_channel(transport2& owner, std::unique_ptr<destination> d, krel::network::address desired_local,
                bool enforce_local_port);
    ~udp_channel() override;

    std::int32_t receive_buffer_size() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _receive_buffer_size;
    }
    // Binding requests of the STUN start phase; the phase is over once this many were counted.
    static constexpr std::int32_t stun_attempts = 5;
    static constexpr std::int32_t stun_retry_ms = 200;
    // The mapped address of the last STUN answer taken, and until when (whole seconds of
    // socket_mortuary::now_seconds) the mortuary is to keep the socket; 0: not at all.
    const krel::network::address& stun_mapped_address() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _stun.mapped;
    }
    std::int64_t socket_deadline() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _socket_deadline;
    }
    // STUN answers taken (their transaction id matched and they carried a mapped address).
    std::int32_t stun_answers() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _stun.answers;
    }

    void add_traffic_counter(const traffic_counter& counter) override {
        KREL_ASSERT_SEQUENCE(_sequence);
        if (!_socket.is_null())
            _socket.add_traffic_meter(counter);
    }
    void remove_traffic_counter(const traffic_counter& counter) override {
        KREL_ASSERT_SEQUENCE(_sequence);
        if (!_socket.is_null())
            _socket.remove_traffic_meter(counter);
    }
    std::int64_t give_up_socket_retention() noexcept override;
    // The deadline of an earlier channel's registration socket: a socket of this channel that
    // carries a REGISTER is held in the mortuary at least that long.
    void inherit_socket_retention(std::int64_t deadline) noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        _inherited_socket_deadline = deadline;
    }

protected:
    bool do_send(tree& message) override;
    // A STUN Binding request (RFC 5389) to the SIP server, which keeps the NAT binding toward it open,
    // and while the STUN server has something to tell, one to it; the answers tell the channel its
    // public address. During the start phase it counts the phase's attempts and ends the phase.
    void send_keep_alive() override;

private:
    void socket_start() override;
    void stop_socket();
    void socket_flags_changed();
    void socket_flags_changed_in_starting();
    void socket_failed(krel::error_stack errors);
    void socket_read();
    bool socket_write(const krel::network::address& to, krel::array_const_ref<char> data);
    void receive_sip();
    void receive_stun();
    bool is_known_source(const krel::network::address& a) const;
    void log_datagram(bool outgoing, const krel::network::address& peer, krel::array_const_ref<char> data);
    void add_state_fields(krel::incident::hidden::log& s) const;
    void add_socket_fields(krel::incident::hidden::log& s);

    // Hands the socket to the mortuary with its deadline (which destroys it at once without one).
    void retire_socket();
    void retain_socket_for_registration(const tree& message);
    // Starts the network's NAT64 detection when needed; true once it has ended, else the channel
    // is called back when its state changes.
    bool wait_for_nat64_detector();
    void nat64_detector_state_changed();

    void reset_stun();
    void start_stun();
    // Starts the A (else the AAAA) query for the STUN server's host name; empty when it cannot.
    krel::handle2 look_up_stun_server(bool ipv6);
    void stun_server_a_done(krel::auto_ptr<krel::network::dns::request> r,
                            krel::auto_ptr<krel::array<krel::network::dns::a::record>> records);
    void stun_server_aaaa_done(krel::auto_ptr<krel::network::dns::request> r,
                               krel::auto_ptr<krel::array<krel::network::dns::aaaa::record>> records);
    void send_binding_request(const krel::network::address& to);
    // Reports a public address learnt by STUN as the channel's mapped address.
    void publish_stun_mapped_address();

    // The subscription goes before the socket it watches.
    krel::network::low_latency::datagram_socket _socket;
    krel::network::low_latency::simple_flags_changed::hidden::handle _subscription;
    krel::network::address _datagram_source;
    krel::string _datagram;
    krel::network::address _previous_source;
    krel::string _previous_datagram;
    parser _parser{framing::datagram};
    parsed_message_queue _parsed_queue;
    krel::auto_ptr<tree> _parsed;
    std::int32_t _receive_buffer_size = 2048;

    struct stun_state {
        explicit stun_state(krel::shared_ptr<krel::message::dispatcher> dispatcher)
            : retry_source(std::move(dispatcher)) {}

        // The STUN server of this phase; its IP is looked up when the setting names a host only.
        krel::network::address server;
        bool ignore_symmetric_nat = false;
        // The server's second address while the NAT check waits for its answer.
        krel::network::address changed_address;
        krel::handle2 resolution;
        std::int32_t attempts = 0;
        // Every request of a phase carries this transaction id, and only answers that echo it are taken.
        krel::network::stun::message request;
        krel::network::address mapped;
        // Where the answer that gave `mapped` came from.
        krel::network::address responder;
        std::int32_t answers = 0;
        // The start phase's timer, on the transport's dispatcher; cancelled whenever the socket stops.
        krel::message::source retry_source;
    };
    stun_state _stun;
    krel::handle2 _nat64_subscription;
    socket_mortuary::reservation _mortuary_reservation;
    std::int64_t _socket_deadline = 0;
    std::int64_t _inherited_socket_deadline = 0;
};

} // namespace Sip
