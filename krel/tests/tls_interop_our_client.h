#pragma once

// Our TLS client (krel::protocol::tls::client2) as the client side of an interop cell: a small owner
// that joins the client's pipes to a socket and runs the default message loop (through a headless
// pump) until what the cell waits for has happened. It plays the part of the socket layer's owners:
// on "Received Server Hello Done" it checks the server's chain against the test CA and the name
// "localhost" (with OpenSSL's verifier, independent of ours), presents the client certificate when the
// server asked for one, and continues the handshake.
//
// What the handshake settled on (suite, group, HelloRetryRequest) is read from the server's plaintext
// handshake records as they pass, not from the client, so the cell checks the wire.
//
// Thread: the test's thread, which owns the default message loop while the adapter lives.

#include "krel_message_pump.h"
#include "krel_pem.h"
#include "krel_protocol_tls_client2.h"
#include "krel_protocol_tls_key_exporter.h"
#include "krel_protocol_tls_public_key_cryptography.h"
#include "tls_interop_support.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace krel_test::interop {
namespace {

namespace tls = krel::protocol::tls;

inline krel::string to_krel_string(std::string_view bytes) {
    krel::string out;
    out.append(krel::array_const_ref<char>(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    return out;
}

class our_client final : public client_under_test {
public:
    std::string handshake(const cell& c, const test_pki& pki, std::uint16_t port) override {
        _dtls = c.transport == transport_kind::dtls;
        _peek = std::make_unique<server_flight_peek>(c.transport);
        _socket = _dtls ? udp_connect(port) : tcp_connect(port);
        if (!_socket.valid())
            return "cannot connect";
        _pki = &pki;
        _wants_client_certificate = c.client_certificate;
        _client =
            std::make_unique<tls::client2>(_dtls ? tls::transport_type::dtls : tls::transport_type::tls);
        _client->upper_output = &_application;
        _client->lower_output = &_network;
        // Application data waits in the pipe until the test reads it.
        _application.on_data = krel::callback<void()>([] {});
        _network.on_data = krel::callback<void()>([this] { send_network(); });

        tls::client2::options o;
        o.min_version = c.dtls_1_0 ? tls::dtls_1_0 : tls::tls_1_2;
        o.max_version = c.dtls_1_0 ? tls::dtls_1_0 : c.client_offers_1_3 ? tls::tls_1_3 : tls::tls_1_2;
        o.cipher_suites.push_back(tls::cipher_suite::from_code(c.offered_suite));
        for (std::uint16_t g : c.offered_groups)
            if (g != 0)
                o.groups.push_back(static_cast<tls::named_group>(g));
        tls::handshake::server_name name;
        name.host_name = "localhost";
        o.server_names.push_back(name);
        if (_dtls)
            o.srtp_profiles.push_back(1); // SRTP_AES128_CM_SHA1_80
        _client->start(std::move(o));
        if (!pump_until([&] { return connected_or_failed(); }))
            return "handshake did not end; state " + state_name();
        if (_client->current_state() != tls::client2::state::connected)
            return "handshake failed; state " + state_name() + "; " + _verify_error + "; " + errors();
        return {};
    }

    bool write(std::string_view bytes) override {
        _client->upper_input.push(to_krel_string(bytes));
        _client->upper_input.notify();
        return _client->current_state() == tls::client2::state::connected;
    }

    bool read(std::string& into, std::size_t size) override {
        return pump_until([&] {
                   while (!_application.empty()) {
                       const krel::string chunk = _application.pop();
                       into.append(chunk.data(), static_cast<std::size_t>(chunk.size()));
                   }
                   return into.size() >= size || _client->current_state() == tls::client2::state::error;
               }) &&
               into.size() >= size;
    }

    std::optional<std::string> export_keying_material(const char* label, std::size_t size) override {
        std::string out(size, '\0');
        tls::byte_span span(reinterpret_cast<unsigned char*>(out.data()), static_cast<std::int32_t>(size));
        tls::key_exporter::export_keying_material(_client->exporter(), {&span, 1},
                                                  {label, static_cast<std::int32_t>(std::strlen(label))});
        return out;
    }

    std::uint16_t negotiated_suite() override { return _peek->suite(); }
    std::uint16_t negotiated_group() override { return _peek->group(); }
    int client_hellos_sent() override { return _peek->hello_retry() ? 2 : 1; }
    bool encrypt_then_mac() override { return _peek->encrypt_then_mac(); }

    bool close() override {
        _client->upper_input.ended = true;
        _client->upper_input.notify();
        _closing = true;
        return pump_until([&] {
                   return _client->current_state() == tls::client2::state::disconnected ||
                          _client->current_state() == tls::client2::state::error;
               }) &&
               _client->current_state() == tls::client2::state::disconnected;
    }

private:
    std::string state_name() const {
        const krel::string_ref name = tls::client2::state_name(_client->current_state());
        return std::string(name.data(), static_cast<std::size_t>(name.size()));
    }

    std::string errors() const {
        krel::error_stack all;
        _client->append_errors(all);
        krel::string s;
        all.to_string(s);
        return std::string(s.data(), static_cast<std::size_t>(s.size()));
    }

    bool connected_or_failed() const {
        const auto s = _client->current_state();
        return s == tls::client2::state::connected || s == tls::client2::state::error ||
               s == tls::client2::state::disconnected;
    }

    // The owner's turn comes once per handshake, when the server's flight has been read.
    void watch_state() {
        if (_client->current_state() == tls::client2::state::received_server_hello_done && !_judged) {
            _judged = true;
            judge_server();
        }
    }

    void judge_server() {
        if (!chain_trusted()) {
            _client->fail_with_alert(tls::alert::fatal(tls::alert_description::bad_certificate),
                                     KREL_LOCATION, "the test CA does not vouch for the server");
            return;
        }
        if (_wants_client_certificate && _client->certificate_request()) {
            std::ifstream cert(_pki->client_certificate_file()), key(_pki->client_key_file());
            const std::string text = std::string(std::istreambuf_iterator<char>(cert), {}) +
                                     std::string(std::istreambuf_iterator<char>(key), {});
            auto pem = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
            krel::public_key_cryptography::pem::decode(*pem,
                                                       {text.data(), static_cast<std::int32_t>(text.size())});
            auto identity = krel::make_shared<tls::private_certificate>();
            identity->load(pem);
            _client->set_client_certificate(identity);
        }
        // The chain was judged above with OpenSSL's verifier, so ours stays out of this check.
        _client->mark_peer_verified();
        _client->continue_handshake();
    }

    bool chain_trusted() {
        const auto chain = _client->peer_certificates();
        if (chain.size() == 0) {
            _verify_error = "no server certificate";
            return false;
        }
        std::vector<X509*> certificates;
        for (const auto& der : chain) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
            certificates.push_back(d2i_X509(nullptr, &p, der.size()));
        }
        const unsigned char* ca_der =
            reinterpret_cast<const unsigned char*>(_pki->ca_certificate_der().data());
        X509* ca = d2i_X509(nullptr, &ca_der, static_cast<long>(_pki->ca_certificate_der().size()));
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, ca);
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        for (std::size_t i = 1; i < certificates.size(); ++i)
            sk_X509_push(untrusted, certificates[i]);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        bool ok = certificates[0] && X509_STORE_CTX_init(ctx, store, certificates[0], untrusted) == 1;
        if (ok) {
            X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
            ok = X509_verify_cert(ctx) == 1;
            if (!ok)
                _verify_error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
        }
        X509_STORE_CTX_free(ctx);
        sk_X509_free(untrusted);
        X509_STORE_free(store);
        X509_free(ca);
        for (X509* x : certificates)
            X509_free(x);
        return ok;
    }

    void send_network() {
        while (!_network.empty()) {
            const krel::string chunk = _network.pop();
            // Over DTLS each chunk is one datagram.
            send_all(_socket.get(), {chunk.data(), static_cast<std::size_t>(chunk.size())});
        }
    }

    // Turns the loop and moves received bytes (datagrams) into the client until done() holds.
    //
    // A datagram socket has no end of stream, yet the client ends its application side only once the
    // network input has ended after the server's close_notify. So over DTLS this owner ends the input
    // itself once its own close_notify has gone out and the socket has stayed quiet for a while: a
    // server that answered with close_notify has said its last word by then, and one that did not
    // leaves the client failing on the missing alert.
    template <typename F> bool pump_until(F&& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        auto last_datagram = std::chrono::steady_clock::now();
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline)
                return false;
            _pump.run_once(0);
            watch_state();
            std::string bytes;
            bool ended = false;
            if (receive_some(_socket.get(), bytes, 1ms, _dtls ? nullptr : &ended)) {
                last_datagram = now;
                _peek->received_records(bytes);
                _client->lower_input.push(to_krel_string(bytes));
                _client->lower_input.notify();
            } else if (_dtls && _closing && _network.ended && now - last_datagram > dtls_quiet_time) {
                ended = true;
            }
            if (ended && !_client->lower_input.ended) {
                _client->lower_input.ended = true;
                _client->lower_input.notify();
            }
        }
        return true;
    }

    static constexpr auto dtls_quiet_time = 300ms;

    // The pump holds the default message loop for the client's messages and background work.
    krel::message_pump _pump;
    const test_pki* _pki = nullptr;
    bool _dtls = false;
    bool _wants_client_certificate = false;
    bool _judged = false;
    bool _closing = false;
    std::string _verify_error;
    unique_fd _socket;
    std::unique_ptr<server_flight_peek> _peek;
    tls::chunk_pipe _application;
    tls::chunk_pipe _network;
    // The client points at the pipes above: destroyed first.
    std::unique_ptr<tls::client2> _client;
};

} // namespace
} // namespace krel_test::interop
