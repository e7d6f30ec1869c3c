#pragma once

// SIP over TCP to one destination (RFC 3261 section 18): one low-latency stream socket, messages
// written as text and the received byte stream cut into messages by the stream parser, which reads a
// body by its Content-Length so that two messages in one segment, or one message split over several,
// come out whole. A refused connection moves on to the destination's next address, an unreachable
// IPv4 address on an IPv6-only network to its NAT64 synthesis (once the NAT64 detector has found the
// translator's prefix; the start waits for it), and a connection made through NAT64 to an IPv4 address
// moves to a later IPv6 entry of the destination before anything is sent; a failure once
// running, or an ill-formed message, ends the channel (the transport drops it), and the channel never
// reconnects after it ran. TLS runs over the TCP connection once it is up; the server's certificate
// must name the configured SIP domain (RFC 5922), not a name learnt from DNS, unless the settings
// say otherwise.
//
// Thread: the transport's; the socket's notices are posted there.

#include <cstdint>

#include "krel_net_low_latency_socket.h"
#include "sip/sip_parser.h"
#include "sip/sip_transport_channel.h"

namespace Sip {

class stream_channel final : public socket_channel {
public:
    stream_channel(transport2& owner, std::unique_ptr<destination> d, krel::network::address desired_local,
                   bool enforce_local_port);
    ~stream_channel() override;

    void add_traffic_counter(const traffic_counter& counter) override;
    void remove_traffic_counter(const traffic_counter& counter) override;

protected:
    bool do_send(tree& message) override;
    void send_keep_alive() override;

private:
    void socket_start() override;
    void socket_stop();
    void socket_flags_changed();
    void socket_flags_changed_in_starting(std::uint32_t flags);
    // The NAT64 detector's notice while a start waits for it (`nat64_detector_ready`).
    void nat64_detector_state_changed();
    void subscribe();
    void fail(krel::error_stack errors);
    void flush();
    void read_all();

    bool _tls = false;
    // The TLS layer is over the connection; its handshake ends the start.
    bool _tls_started = false;
    krel::network::low_latency::stream_socket _socket;
    // Declared after the socket so that it ends first.
    krel::network::low_latency::simple_flags_changed::hidden::handle _subscription;
    parser _parser{framing::stream};
    parsed_message_queue _received;
    // Written text the socket has not taken yet.
    krel::string _output;
    krel::handle2 _nat64_wait;
};

} // namespace Sip
