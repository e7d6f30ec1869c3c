#pragma once

// The one seam through which tests reach into a TLS client beyond its interface: replacing its key
// agreement and its first ClientHello, so that a recorded handshake can be replayed byte for byte.

#include "krel_protocol_tls_client2.h"

namespace krel::protocol::tls {

struct client2_test_peer {
    using key_agreement_hook = client2::key_agreement_hook;
    using client_hello_hook = client2::client_hello_hook;

    // Takes effect for the key exchanges started from now on.
    static void replace_key_agreement(client2& c, key_agreement_hook hook) noexcept {
        c._key_agreement_replacement = hook;
    }
    // Called by start() once the ClientHello is filled, before it is first sent.
    static void replace_client_hello(client2& c, client_hello_hook hook) noexcept {
        c._client_hello_replacement = hook;
    }
};

} // namespace krel::protocol::tls
