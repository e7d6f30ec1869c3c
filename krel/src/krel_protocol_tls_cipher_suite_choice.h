#pragma once

// The TLS server's choices over its configuration and the client's offer: which configured suites its
// certificate can serve at the negotiated version, which suite answers a ClientHello, and which
// configured hosts carry a certificate that cannot be used at all.
//
// Pure functions over lists, thread-safe; none allocates except when appending to the caller's text.
// What follows from a result (an alert for "no common suite", a log entry for unusable hosts) is the
// server's matter.

#include "krel_array.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_protocol_tls_public_key_cryptography.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::protocol::tls {

// One host the server answers for: the name the client asks for and the certificate that answers it.
// The certificate is shared with the server's options and every handshake that uses it.
struct host_entry {
    string host_name;
    shared_ptr<private_certificate> certificate;
};

// Keeps the suites that the certificate can serve at the negotiated version, each looked up with
// find_cipher_suite (a code outside the table counts as key exchange none, without HKDF):
//   - an ECDHE_ECDSA suite needs an EC key; an RSA, DHE_RSA or ECDHE_RSA suite needs an RSA key;
//   - an ML-DSA key signs only from TLS 1.3 on, so below it every suite is dropped;
//   - below TLS 1.2 (so DTLS 1.0) only the suites of the legacy MD5/SHA-1 PRF are kept;
//   - from TLS 1.3 on only suites with an HKDF hash are kept.
// The kept suites are moved to the front in their order and their number is returned; the caller
// truncates the list to it. The dropped ones fill the rest, in no particular order.
std::int32_t filter_cipher_suites(array_ref<cipher_suite> suites, const private_certificate& certificate,
                                  protocol_version version) noexcept;

// The suite that answers the client: of A, the first own suite the client offers, and B, the first
// offered suite the server has, the one whose ranks in the two lists add up to less; ties go to A, the
// server's preference (the rule of choose_signature_scheme). Returns the chosen suite's index in own,
// or own.size() when the peer list is empty or the lists share no suite.
std::int32_t choose_cipher_suite(array_const_ref<cipher_suite> own,
                                 array_const_ref<cipher_suite> peer) noexcept;

// Appends to `text` the name of every host whose certificate is not usable (a missing certificate
// included), from the last entry to the first, each preceded by a line feed unless the text is still
// empty; returns how many there are.
std::int32_t list_unusable_hosts(array_const_ref<host_entry> hosts, string& text);

} // namespace krel::protocol::tls
