#pragma once

// The owner side of a TLS server in tests: its two pipes, helpers to feed it and take what it sent,
// the test identities as server certificates, and drivers that run it against our own client or
// OpenSSL's client in process, carrying the bytes across memory.

#include "krel_pem.h"
#include "krel_protocol_tls_server2.h"
#include "tls_client2_support.h"

#include <functional>
#include <string>

namespace krel_test {

inline krel::shared_ptr<tls::private_certificate> server_certificate_of(const test_identity& id) {
    const std::string pem = id.chain_and_key_pem();
    auto data = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
    krel::public_key_cryptography::pem::decode(*data,
                                               krel::string_ref(pem.data(), static_cast<std::int32_t>(pem.size())));
    auto certificate = krel::make_shared<tls::private_certificate>();
    certificate->load(data);
    return certificate;
}

inline const test_identity& server_ecdsa_identity() {
    static const test_identity id = make_test_identity(test_key::ecdsa_p256, "localhost");
    return id;
}

inline const test_identity& server_rsa_identity() {
    static const test_identity id = make_test_identity(test_key::rsa2048, "localhost");
    return id;
}

inline const test_identity& client_ecdsa_identity() {
    static const test_identity id = make_test_identity(test_key::ecdsa_p256, "client");
    return id;
}

// TLS 1.2 to 1.3, ECDHE-ECDSA AES-128-GCM (and TLS_AES_128_GCM_SHA256 derived from it), P-256 and
// ML-KEM-768, the ECDSA identity under "*".
inline tls::server2::options server_options_for(const test_identity& id) {
    tls::server2::options o;
    o.min_version = tls::tls_1_2;
    o.max_version = tls::tls_1_3;
    o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02B));
    o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02F));
    o.groups.push_back(tls::named_group::secp256r1);
    o.groups.push_back(tls::named_group::mlkem768);
    o.hosts.push_back(tls::host_entry{krel::string("*"), server_certificate_of(id)});
    return o;
}

inline tls::server2::options server_options() { return server_options_for(server_ecdsa_identity()); }

struct server_owner : endpoint_owner<server_owner> {
    explicit server_owner(tls::transport_type transport = tls::transport_type::tls,
                          krel::shared_ptr<krel::message::dispatcher> dispatcher = {})
        : server(transport, std::move(dispatcher)) {
        server.upper_output = &received;
        server.lower_output = &sent;
        received.on_data = krel::callback<void()>([this] { ++received_notices; });
        sent.on_data = krel::callback<void()>([this] { ++sent_notices; });
        server.state_message = krel::make_message([this] { on_state(); });
    }

    void on_state() {
        server.state_message = krel::make_message([this] { on_state(); });
        if (server.current_state() != tls::server2::state::received_client_finished)
            return;
        const auto* chain = server.peer_certificates();
        chain_size_seen = chain ? chain->size() : -1;
        if (auto_complete)
            server.complete_handshake();
    }

    tls::server2::state state() const { return server.current_state(); }

    tls::server2& endpoint() { return server; }
    const tls::server2& endpoint() const { return server; }

    // The first error's code in the TLS-ALERT domain, or -1.
    // The first alert among the server's errors, then the record layer's: a refusal the record layer
    // makes itself (application data outside its keys, an overlong record) reaches the server as a
    // subcomponent failure in front of it.
    int first_alert() const {
        krel::error_stack all;
        server.append_errors(all);
        for (std::int32_t i = 0; i < all.size(); ++i) {
            const krel::error_value& e = all[i].error;
            if (e == tls::alert_description::make(static_cast<std::uint8_t>(e.code())))
                return static_cast<int>(e.code());
        }
        return -1;
    }

    tls::server2 server;
    tls::chunk_pipe received;
    tls::chunk_pipe sent;
    int received_notices = 0;
    int sent_notices = 0;
    // Calls complete_handshake as soon as the client's Finished is verified.
    bool auto_complete = true;
    // The client's chain length when its Finished was verified: -1 without a Certificate message, -2
    // before.
    std::int32_t chain_size_seen = -2;
};

// Our client against our server: bytes (TLS) or datagrams (DTLS) carried both ways, the client taking
// the server's certificate as verified in received_server_hello_done, until `done` holds.
inline bool drive_pair(krel::message_pump& pump, client_owner& client, server_owner& server,
                       const std::function<bool()>& done, int max_rounds = 4000,
                       const std::function<void(tls::client2&)>& on_certificate = {}) {
    const bool dtls = client.client.transport_kind == tls::transport_type::dtls;
    for (int i = 0; i < max_rounds && !done(); ++i) {
        bool moved = false;
        if (client.state() == tls::client2::state::received_server_hello_done) {
            if (on_certificate)
                on_certificate(client.client);
            client.client.mark_peer_verified();
            client.client.continue_handshake();
            moved = true;
        }
        moved |= carry(client, server, dtls);
        moved |= carry(server, client, dtls);
        pump.run_once(moved ? 0 : 2);
    }
    return done();
}

// OpenSSL's client against our server.
inline bool drive_openssl_client(krel::message_pump& pump, openssl_peer& client, server_owner& server,
                                 const std::function<bool()>& done, int max_rounds = 4000) {
    const bool dtls = server.server.transport_kind == tls::transport_type::dtls;
    for (int i = 0; i < max_rounds && !done(); ++i) {
        client.step();
        bool moved = carry(client, server, dtls);
        moved |= carry(server, client, dtls);
        pump.run_once(moved ? 0 : 2);
    }
    return done();
}

// Client options matching server_options(): TLS 1.2 to 1.3, P-256, the ECDSA GCM suite.
inline tls::client2::options client_options_for_server(tls::protocol_version min, tls::protocol_version max) {
    tls::client2::options o = tls13_options();
    o.min_version = min;
    o.max_version = max;
    return o;
}

} // namespace krel_test
