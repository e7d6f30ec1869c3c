#pragma once

// Client handshakes prepared as a client would start them, for the client tests and the tls_client_fuzz
// target, so that seeds recorded by the tests meet the same offers: a handshake state whose ClientHello
// was built from fixed options, and a received flight cut out of concatenated handshake messages.
//
// tls_client_fuzz input: one selector byte (below), then the server's flight as handshake messages with
// their 4-byte headers one after the other; bytes left over that do not make a whole message form a last
// record as they are.

#include "krel_protocol_tls_client_handshake_1_2.h"

#include <cstdint>
#include <string_view>

namespace tls_client_offer_support {

namespace tls = krel::protocol::tls;
namespace hs = krel::protocol::tls::handshake;

// The offers, each with the version the record layer is taken to have negotiated.
inline constexpr unsigned char offer_1_2 = 0;         // TLS 1.2 only, negotiated 1.2
inline constexpr unsigned char offer_1_3_at_1_2 = 1;  // TLS 1.2 to 1.3, negotiated 1.2
inline constexpr unsigned char offer_1_0_at_1_1 = 2;  // TLS 1.0 to 1.2, negotiated 1.1
inline constexpr unsigned char offer_dtls_verify = 3; // DTLS 1.0 to 1.2 before a HelloVerifyRequest
inline constexpr unsigned char offer_selectors = 4;

inline const tls::cipher_suite offered_suites[] = {
    tls::cipher_suite::from_code(0xC02F), tls::cipher_suite::from_code(0xC02B),
    tls::cipher_suite::from_code(0xC013), tls::cipher_suite::from_code(0x009E),
    tls::cipher_suite::from_code(0x0033), tls::cipher_suite::from_code(0x002F),
    tls::cipher_suite::from_code(0x009C), tls::cipher_suite::from_code(0x000A),
};
inline const tls::named_group offered_groups[] = {tls::named_group::secp256r1, tls::named_group::secp384r1,
                                                  tls::named_group::brainpoolP256r1};
inline const std::uint16_t offered_srtp[] = {0x0001, 0x0007};
inline const std::uint8_t offered_mki[] = {1, 2};

struct offer_names {
    krel::array<krel::string> alpn;
    offer_names() {
        alpn.push_back(krel::string("h2"));
        alpn.push_back(krel::string("http/1.1"));
    }
};

inline tls::protocol_version negotiated_of(unsigned char offer) {
    return offer == offer_1_0_at_1_1 ? tls::tls_1_1 : tls::tls_1_2;
}

// A state as start leaves it, the ClientHello built from fixed options (random 0x11...; the session id
// of a TLS 1.3 offer is random). use_srtp, which OpenSSL's TLS server refuses outside DTLS, only when
// asked for.
inline void prepare(tls::client::handshake_state& state, unsigned char offer, bool with_srtp = true) {
    static const offer_names names;
    tls::client::hello_options options;
    options.transport = offer == offer_dtls_verify ? tls::transport_type::dtls : tls::transport_type::tls;
    options.min_version =
        offer == offer_1_2 ? tls::tls_1_2 : (offer == offer_dtls_verify ? tls::tls_1_1 : tls::tls_1_0);
    options.max_version = offer == offer_1_3_at_1_2 ? tls::tls_1_3 : tls::tls_1_2;
    options.cipher_suites = krel::array_const_ref<tls::cipher_suite>(offered_suites, 8);
    options.groups = krel::array_const_ref<tls::named_group>(offered_groups, 3);
    options.application_protocols = names.alpn.view();
    if (with_srtp) {
        options.srtp_profiles = krel::array_const_ref<std::uint16_t>(offered_srtp, 2);
        options.srtp_mki = krel::array_const_ref<std::uint8_t>(offered_mki, 2);
    }
    hs::random_value random;
    for (std::uint8_t& b : random)
        b = 0x11;
    tls::client::prepare_handshake_state(state, options, random);
    state.min_rsa_bits = 2048;
    state.min_dh_bits = 2048;
}

// Handshake messages one after the other, each a record of epoch 0 with the given sequence numbers.
inline hs::flight cut_flight(std::string_view bytes,
                             tls::transport_type transport = tls::transport_type::tls) {
    hs::flight flight;
    std::size_t at = 0;
    std::uint16_t sequence = 0;
    while (at < bytes.size() && flight.size() < hs::flight::max_entries) {
        std::size_t size = bytes.size() - at;
        if (size >= 4) {
            const std::size_t length = static_cast<unsigned char>(bytes[at + 1]) << 16 |
                                       static_cast<unsigned char>(bytes[at + 2]) << 8 |
                                       static_cast<unsigned char>(bytes[at + 3]);
            if (4 + length <= size)
                size = 4 + length;
        }
        hs::flight_entry entry;
        entry.message_sequence = transport == tls::transport_type::dtls ? sequence++ : 0;
        entry.bytes.assign(krel::array_const_ref<char>(bytes.data() + at, static_cast<std::int32_t>(size)));
        flight.push(std::move(entry));
        at += size;
    }
    return flight;
}

} // namespace tls_client_offer_support
