#pragma once

// Small helpers shared by the source files of the TLS server.

#include "krel_protocol_tls_server2.h"

#include <cstdint>

namespace krel::protocol::tls::server2_detail {

// What message_type gives for a change_cipher_spec entry.
inline constexpr std::uint8_t change_cipher_spec_type = 255;

inline handshake::byte_view bytes_of(const string& s) noexcept {
    return handshake::byte_view(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

inline string_ref chars_of(handshake::byte_view v) noexcept {
    return string_ref(reinterpret_cast<const char*>(v.data()), v.size());
}

// The handshake message type of a flight entry; 255 for a change_cipher_spec.
inline std::uint8_t message_type(const handshake::flight_entry& e) noexcept {
    if (e.content_type != content_type::handshake || e.bytes.empty())
        return change_cipher_spec_type;
    return static_cast<std::uint8_t>(e.bytes[0]);
}

// The body of a handshake message of that type whose 24-bit length covers the rest exactly.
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

inline void record_in_transcript(transcript& t, const handshake::flight_entry& e) {
    transcript_message m;
    m.message_sequence = e.message_sequence;
    m.bytes.append(bytes_of(e.bytes));
    t.messages.push_back(std::move(m));
}

template <class List, class T> bool contains(const List& list, const T& value) noexcept {
    for (const auto& v : list)
        if (v == value)
            return true;
    return false;
}

// The choice between the server's list and the peer's: the first own element the peer has against the
// first peer element the server has; the smaller sum of the two ranks wins, ties to the server. The index
// in `own`, or -1.
template <class T> std::int32_t select_common(array_const_ref<T> own, array_const_ref<T> peer) noexcept {
    std::int32_t own_i = -1, own_j = -1, peer_k = -1, peer_l = -1;
    for (std::int32_t i = 0; i < own.size() && own_i < 0; ++i)
        for (std::int32_t j = 0; j < peer.size(); ++j)
            if (own[i] == peer[j]) {
                own_i = i;
                own_j = j;
                break;
            }
    if (own_i < 0)
        return -1;
    for (std::int32_t k = 0; k < peer.size() && peer_k < 0; ++k)
        for (std::int32_t l = 0; l < own.size(); ++l)
            if (peer[k] == own[l]) {
                peer_k = k;
                peer_l = l;
                break;
            }
    return peer_k + peer_l < own_i + own_j ? peer_l : own_i;
}

} // namespace krel::protocol::tls::server2_detail
