#pragma once

// The tests' one way into the TLS server's private members: the handshake's records and options, the
// negotiated parameters, the write epoch, the records on their way to the record layer, and the state
// machine's own step.

#include "krel_protocol_tls_server2.h"

namespace krel::protocol::tls {

class server2_test_peer {
public:
    // Null before start() and once connected.
    static const server2::handshake_context* handshake(const server2& s) noexcept {
        return s.handshake.get();
    }
    static std::uint64_t key_usage_limit(const server2& s) noexcept { return s.key_usage_limit; }
    static std::int32_t write_epoch(const server2& s) noexcept { return s.write_epoch; }
    static const security_parameters& parameters(const server2& s) noexcept { return s.parameters; }
    // The records the server hands to its record layer for protection.
    static record_pipe& records_to_protect(server2& s) noexcept { return s.record_layer.upper_input; }
    static void set_state(server2& s, server2::state next) { s.set_state(next); }
};

} // namespace krel::protocol::tls
