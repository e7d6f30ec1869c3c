#pragma once

// SIP over TCP or TLS to one destination through a connection of the socket factory
// (`transport_network::connections`), the stream channel that accounts with
// `use_legacy_stream_channel` get. Framing, the RFC 5626 CRLF keep-alive and the trace lines are those
// of the socket-based stream channel; what differs is the life of the connection:
//
// - Nothing is dialled until the first message, which waits in the queue until the connection is up.
// - A failed attempt is retried at once where a new attempt can cure it: a busy local port (unless the
//   port is enforced) with any port, an unreachable IPv4 address behind NAT64 with its synthesised
//   IPv6 address, a refused or unreachable address with the destination's next one. Connected from
//   an IPv6 or 464XLAT address to an IPv4 entry while a later entry has IPv6, the channel moves to
//   that entry. Every other failure, the loss of a running connection and an ill-formed message end
//   the channel (`post_error`).
// - Its byte counts go to the transport's traffic counters, under each counter's own lock.
//
// A TLS connection is given the account's TLS options and client identity; the server's certificate
// is checked against the socket factory's certificate store, for the SIP domain (RFC 5922) unless the
// settings trust names learnt from DNS.
//
// Thread: the transport's, which must also be the socket factory's; the connection's and the NAT64
// detector's notices are posted there.

#include <cstdint>

#include "krel_handle.h"
#include "krel_net_connection2.h"
#include "sip/sip_parser.h"
#include "sip/sip_transport_channel.h"

namespace Sip {

class connection_channel final : public transport_channel {
public:
    // `owner.network().connections` must be set. The destination's transport decides TCP or TLS
    // ("tcp" is TCP, everything else TLS).
    connection_channel(transport2& owner, std::unique_ptr<destination> d,
                       krel::network::address desired_local, bool enforce_local_port);
    ~connection_channel() override;

    krel::network::connection2::state connection_state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _connection.get_state();
    }

    // The channel feeds the counters from the connection's byte counts itself (see above).
    void add_traffic_counter(const traffic_counter&) override { KREL_ASSERT_SEQUENCE(_sequence); }
    void remove_traffic_counter(const traffic_counter&) override { KREL_ASSERT_SEQUENCE(_sequence); }

protected:
    bool do_send(tree& message) override;
    // A double CRLF (RFC 5626 section 4.4.1) while connected; nothing otherwise.
    void send_keep_alive() override;

private:
    // A reconnect is always bind, then start: the old socket goes, the notices are bound again.
    void conn_bind();
    void conn_start();
    void reconnect();
    void bind_state_notification();
    void conn_state_changed();
    void conn_connected();
    void conn_not_connected();
    void conn_can_read();
    void conn_traffic(int written, int read);
    // The NAT64 detector's notice while the channel waits for it (`nat64_detector_ready`).
    void nat64_detector_state_changed();
    void write_out(krel::array_const_ref<char> text);
    void set_desired_port_back() noexcept { _desired_local_address.port = _desired_local_port; }

    bool _tls;
    std::uint16_t _desired_local_port;
    // When set, a busy local port is a failure rather than a reason to take any port.
    bool _enforce_local_port;
    // Its port is the port of the next connection attempt.
    krel::network::address _desired_local_address;
    krel::network::connection2 _connection;
    parser _parser{framing::stream};
    parsed_message_queue _received;
    // Set once the channel reported its failure: nothing is read or retried afterwards.
    bool _failed = false;
    krel::handle2 _nat64_wait;
};

} // namespace Sip
