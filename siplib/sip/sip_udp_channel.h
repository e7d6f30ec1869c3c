#pragma once

// SIP over UDP to one destination (RFC 3261 section 18): one low-latency datagram socket bound to a
// local address chosen for the remote address, every outgoing message written as one datagram, every
// datagram read parsed on its own. Datagrams are accepted only from the destination's IP address and
// from registered destination peers (or from anyone when the transport says so), so an unknown host
// cannot inject responses. A busy local port is given up for any port unless the port is enforced.
//
// Thread: the transport's; the socket's notices are posted there.

#include <cstdint>

#include "krel_net_low_latency_socket.h"
#include "sip/sip_parser.h"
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

    std::int32_t receive_buffer_size() const noexcept { return _receive_buffer_size; }

    void add_traffic_counter(const traffic_counter& counter) override {
        if (!_socket.is_null())
            _socket.add_traffic_meter(counter);
    }
    void remove_traffic_counter(const traffic_counter& counter) override {
        if (!_socket.is_null())
            _socket.remove_traffic_meter(counter);
    }

protected:
    bool do_send(tree& message) override;
    // A STUN Binding request (RFC 5389) to the STUN server, or to the peer when there is none; its
    // answer tells the channel its public address.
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
    // The transaction id of the Binding request in flight: only its answer may set the address.
    unsigned char _stun_transaction[12] = {};
    bool _stun_pending = false;
    krel::network::address _stun_mapped_address;
};

} // namespace Sip
