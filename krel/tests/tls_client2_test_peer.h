#pragma once

// The one seam through which tests reach into a TLS client beyond its interface: its handshake
// context, its own error entries, epochs, parameters and record pipe, single state steps, and the
// replacement of its key agreement and first ClientHello, so that a recorded handshake can be
// replayed byte for byte.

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

    // Null outside a handshake.
    static client2::handshake_context* handshake(client2& c) noexcept { return c.handshake.get(); }
    static const client2::handshake_context* handshake(const client2& c) noexcept {
        return c.handshake.get();
    }
    // The client's own entries, without the record layer's (append_errors gives both).
    static const error_stack& errors(const client2& c) noexcept { return c.errors; }
    static std::int32_t write_epoch(const client2& c) noexcept { return c.write_epoch; }
    static security_parameters& parameters(client2& c) noexcept { return c.parameters; }
    static std::uint64_t key_usage_limit(const client2& c) noexcept { return c.key_usage_limit; }
    // The records the record layer hands up; a test may push records as the layer would.
    static record_pipe& record_input(client2& c) noexcept { return c.record_input; }

    static void set_state(client2& c, client2::state next) { c.set_state(next); }
    static void set_state_error(client2& c, alert value, const location& where, string_ref note = {}) {
        c.set_state_error(value, where, note);
    }
};

} // namespace krel::protocol::tls
