// A TLS client over a connected low-latency stream socket, for callers outside the core library: the
// TLS engine's headers lean on private ones of this library, so the layers above reach the client
// stream socket through this function and its plain settings instead.
//
// The server is checked as krel_net_low_latency_tls_client_socket.h describes: against the lower
// socket's remote address (its host name when it has one, else its IP address), which is also the
// server name sent. Threads: as make_client_stream_socket.
#pragma once

#include "krel_net_low_latency_socket.h"
#include "krel_shared_ptr.h"

namespace krel::public_key_cryptography {
struct guarded_certificate_store;
}

namespace krel::network::low_latency::tls {

struct client_settings {
    // The trust anchors; empty: the system CA bundle.
    shared_ptr<public_key_cryptography::guarded_certificate_store> certificate_store;
};

// The TLS socket that owns `lower`; null when it cannot be made. The default TLS options apply
// (TLS 1.2 at least).
stream_socket wrap_client(stream_socket lower, const client_settings& settings);

} // namespace krel::network::low_latency::tls
