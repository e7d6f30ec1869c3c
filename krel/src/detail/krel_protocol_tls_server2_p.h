#pragma once

// Small helpers shared by the source files of the TLS server.

#include "detail/krel_protocol_tls_endpoint_p.h"
#include "krel_protocol_tls_server2.h"

#include <cstdint>

namespace krel::protocol::tls::server2_detail {

// Where a public-key step of the handshake runs. A P-256 key agreement or signature takes about as
// long as each of the two thread wake-ups that handing it to the pool and its answer back would cost,
// and the handshake waits for it either way, so it runs on the server's own thread; anything slower
// (RSA, finite-field groups, larger curves, post-quantum and hybrid groups) goes to the pool.
inline background_work_placement placement_for(named_group group) noexcept {
    return group == named_group::secp256r1 ? background_work_placement::owner_thread
                                           : background_work_placement::pool;
}

// The same for a step that also signs with the server's key.
inline background_work_placement placement_for(named_group group, const private_certificate& signer) noexcept {
    const bool brief_signature = !signer.has_rsa_key && !signer.has_mldsa_key && signer.has_ec_key &&
                                 signer.ec_key.parameters.curve == public_key_cryptography::ecc::named_curve::secp256r1;
    return brief_signature ? placement_for(group) : background_work_placement::pool;
}

// Warning alerts the server lets pass in a row; the next one ends the connection.
inline constexpr std::int32_t max_warning_alerts_in_a_row = 4;

// What message_type gives for a change_cipher_spec entry.
inline constexpr std::uint8_t change_cipher_spec_type = 255;

using endpoint_detail::bytes_of;
using endpoint_detail::chars_of;
using endpoint_detail::handshake_message;
using endpoint_detail::message_body;

// The handshake message type of a flight entry; 255 for a change_cipher_spec.
inline std::uint8_t message_type(const handshake::flight_entry& e) noexcept {
    if (e.content_type != content_type::handshake || e.bytes.empty())
        return change_cipher_spec_type;
    return static_cast<std::uint8_t>(e.bytes[0]);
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
