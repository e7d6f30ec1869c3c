#pragma once

// Small helpers shared by the source files of the TLS client.

#include "krel_protocol_tls_client2.h"

#include <cstdint>

namespace krel::protocol::tls::client2_detail {

inline handshake::byte_view bytes_of(const string& s) noexcept {
    return handshake::byte_view(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

inline handshake::byte_view bytes_of(const array<unsigned char>& a) noexcept {
    return handshake::byte_view(a.data(), a.size());
}

inline string_ref chars_of(handshake::byte_view v) noexcept {
    return string_ref(reinterpret_cast<const char*>(v.data()), v.size());
}

// The handshake message type of a flight entry (6 for a HelloRetryRequest); 255 for a change_cipher_spec.
inline std::uint8_t message_type(const handshake::flight_entry& e) noexcept {
    return handshake::peek_message_type(e.content_type, bytes_of(e.bytes), transport_type::tls);
}

// The body of a handshake message whose 24-bit length matches the bytes after its header; false when it
// does not.
inline bool message_body(const handshake::flight_entry& e, std::uint8_t type, handshake::byte_view& body) {
    const handshake::byte_view b = bytes_of(e.bytes);
    if (e.content_type != content_type::handshake || b.size() < 4 || b[0] != type)
        return false;
    const std::int32_t length = b[1] << 16 | b[2] << 8 | b[3];
    if (length != b.size() - 4)
        return false;
    body = b.sub(4);
    return true;
}

// A whole handshake message: type, 24-bit length, body.
inline string handshake_message(std::uint8_t type, const string& body) {
    string out;
    out.reserve(body.size() + 4);
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(body.size() >> 16));
    out.push_back(static_cast<char>(body.size() >> 8));
    out.push_back(static_cast<char>(body.size()));
    out.append(body.view());
    return out;
}

inline bool is_state_for_alerts(client2::state s) noexcept {
    return s == client2::state::waiting_for_server_hello_done ||
           s == client2::state::received_server_hello_done || s == client2::state::connecting ||
           s == client2::state::connected;
}

} // namespace krel::protocol::tls::client2_detail
