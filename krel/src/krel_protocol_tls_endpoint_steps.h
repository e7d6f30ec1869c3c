#pragma once

// The data-path steps the TLS client and server share (their bodies are in
// detail/krel_protocol_tls_endpoint_p.h), declared once so that both endpoints can name them as the
// friends that reach their private members.

#include "krel_protocol_tls_alert.h"
#include "krel_protocol_tls_handshake_flight.h"
#include "krel_protocol_tls_pipe.h"
#include "krel_protocol_tls_security_parameters.h"

namespace krel::protocol::tls::endpoint_detail {
template <class Endpoint> void queue_alert(Endpoint& e, alert value);
template <class Endpoint> void flush_outgoing(Endpoint& e);
template <class Endpoint> void check_disconnected(Endpoint& e);
template <class Endpoint> void pass_through(Endpoint& e, chunk_pipe& from, chunk_pipe* to);
template <class Endpoint> void network_incoming(Endpoint& e, bool records_running);
template <class Endpoint, class EarlyDataFits, class LogMissingCloseNotify>
void record_application_incoming(Endpoint& e, EarlyDataFits&& early_data_fits,
                                 LogMissingCloseNotify&& log_missing_close_notify);
template <class Endpoint> void application_outgoing(Endpoint& e);
template <class Endpoint> void record_outgoing(Endpoint& e);
template <class Endpoint> void install_handshake_traffic_keys_1_3(Endpoint& e);
template <class Endpoint> void install_application_traffic_keys_1_3(Endpoint& e);
template <class Endpoint>
void read_key_update_1_3(Endpoint& e, handshake::flight& f, secret_selector peer_traffic);
template <class Endpoint> void send_key_update_1_3(Endpoint& e, secret_selector own_traffic);
} // namespace krel::protocol::tls::endpoint_detail
