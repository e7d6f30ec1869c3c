#pragma once

// Small helpers shared by the source files of the TLS client.

#include "detail/krel_protocol_tls_endpoint_p.h"
#include "krel_protocol_tls_client2.h"

#include <cstdint>

namespace krel::protocol::tls::client2_detail {

using endpoint_detail::bytes_of;
using endpoint_detail::chars_of;
using endpoint_detail::handshake_message;
using endpoint_detail::message_body;

inline handshake::byte_view bytes_of(const array<unsigned char>& a) noexcept {
    return handshake::byte_view(a.data(), a.size());
}

// The handshake message type of a flight entry (6 for a HelloRetryRequest); 255 for a change_cipher_spec.
inline std::uint8_t message_type(const handshake::flight_entry& e) noexcept {
    return handshake::peek_message_type(e.content_type, bytes_of(e.bytes), transport_type::tls);
}

inline bool is_state_for_alerts(client2::state s) noexcept {
    return s == client2::state::waiting_for_server_hello_done ||
           s == client2::state::received_server_hello_done || s == client2::state::connecting ||
           s == client2::state::connected;
}

} // namespace krel::protocol::tls::client2_detail
