// The plain records every socket creation reads: the options of a stream socket, of a datagram
// socket, and the network parameters the socket factory keeps and copies into the low-latency
// communicator.
//
// Values: copies are independent, except that copies of stream options share the TLS options and the
// client identity they point to. A plain value, one thread at a time.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_net_socket_error.h"
#include "krel_net_tls_options.h"
#include "krel_network_address.h"
#include "krel_pem.h"
#include "krel_shared_ptr.h"

namespace krel::network {

struct stream_socket_options {
    // Key into network_parameters::ip_options: the type-of-service byte of the socket's packets;
    // a class without an entry is not marked.
    std::int32_t traffic_class = 0;
    // Carried unchanged into derived connect requests; no meaning in the socket layer.
    std::int32_t second_field = 0;
    // The factory's SOCKS4 proxy is not used for this socket.
    bool bypass_proxy = false;
    // The socket may be wrapped for traffic capture.
    bool capture = true;
    stream_protocol protocol = stream_protocol::tcp;
    // The TLS client's options for this socket; empty: the factory's current ones.
    shared_ptr<::krel::network::tls_options> tls_options;
    // Certificate and key offered when a TLS server asks for a client certificate; may be empty.
    shared_ptr<const public_key_cryptography::pem::binary_data> client_identity;
    // The TLS peer may end the connection without close_notify: the read side then finishes instead
    // of failing, and ended_without_close_notify tells such an end apart. Only for an owner whose
    // protocol shows where its messages end (SIP, HTTP with a length or chunks); for any other a
    // cut would pass as the end of the data.
    bool tolerate_missing_close_notify = false;
    // Largest byte count handed to one send call of a platform stream socket; must be positive.
    std::int32_t send_chunk_size = 1200;
    // Asks for a buffered socket object; the low-latency layer refuses it.
    bool buffered = false;
};

struct datagram_socket_options {
    std::int32_t traffic_class = 0;
    datagram_protocol protocol = datagram_protocol::udp;
    bool capture = true;
    // Read and write failures other than an oversized datagram put the socket into its error state;
    // when clear they are only reported to the caller of that read or write.
    bool fail_on_error = false;
};

struct network_parameters {
    array<address> custom_dns_servers;
    std::int32_t builtin_dns_min_ttl = 0; // seconds
    bool builtin_only = false;
    // Traffic class -> type-of-service byte; 0, or a class without an entry, means no marking.
    array_map<std::int32_t, std::int32_t> ip_options;
    // IPv6 sockets that carry IPv4 traffic too.
    bool use_dual_stack_sockets = false;
    ::krel::network::tls_options tls_options;
};

} // namespace krel::network
