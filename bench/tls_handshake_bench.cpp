// A full TLS 1.3 client handshake (ECDHE P-256, server certificate ECDSA P-256 under a test CA) against
// OpenSSL's server, in process over memory buffers. Only the client's own calls are timed (manual
// time): the server's share of the work is the same whichever client faces it and would blur the
// ratio. Keys, certificates and both library contexts are made once; every iteration is a fresh
// connection whose client verifies the server's chain and name, as a real client does.
//
// Beside the full handshake, OpenSSL's client resuming a session (PSK with ECDHE, no certificate) is
// the baseline a client with resumption would reach. Before timing, each benchmark checks that its
// handshake completed with TLS_AES_128_GCM_SHA256 on P-256 and that both sides export the same keys.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

EVP_PKEY* p256_key() {
    return EVP_EC_gen("P-256");
}

X509* make_certificate(EVP_PKEY* key, EVP_PKEY* issuer_key, X509* issuer, const char* common_name, bool ca,
                       long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value)) {
            X509_add_ext(cert, e, -1);
            X509_EXTENSION_free(e);
        }
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "critical,CA:FALSE");
        add(NID_key_usage, "critical,digitalSignature");
        add(NID_ext_key_usage, "serverAuth");
        add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
}

// The test PKI and OpenSSL's server context, made once for all benchmarks.
struct fixture {
    EVP_PKEY* ca_key = p256_key();
    X509* ca = make_certificate(ca_key, ca_key, nullptr, "Bench CA", true, 1);
    EVP_PKEY* server_key = p256_key();
    X509* server_certificate = make_certificate(server_key, ca_key, ca, "localhost", false, 2);
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());

    fixture() {
        for (SSL_CTX* ctx : {server, client}) {
            SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
            SSL_CTX_set1_groups_list(ctx, "P-256");
            SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
        }
        SSL_CTX_use_certificate(server, server_certificate);
        SSL_CTX_use_PrivateKey(server, server_key);
        // One ticket per connection is what a client needs for its next resumption.
        SSL_CTX_set_num_tickets(server, 1);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(client), ca);
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    }
    ~fixture() {
        SSL_CTX_free(client);
        SSL_CTX_free(server);
        X509_free(server_certificate);
        EVP_PKEY_free(server_key);
        X509_free(ca);
        EVP_PKEY_free(ca_key);
    }
};

fixture& shared_fixture() {
    static fixture f;
    return f;
}

using bench_clock = std::chrono::steady_clock;

// One connection of OpenSSL's client and server over a BIO pair.
struct openssl_connection {
    SSL* client;
    SSL* server;

    openssl_connection(fixture& f, SSL_SESSION* resume)
        : client(SSL_new(f.client)), server(SSL_new(f.server)) {
        BIO* client_bio = nullptr;
        BIO* server_bio = nullptr;
        BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
        SSL_set_bio(client, client_bio, client_bio);
        SSL_set_bio(server, server_bio, server_bio);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        SSL_set_tlsext_host_name(client, "localhost");
        SSL_set1_host(client, "localhost");
        if (resume)
            SSL_set_session(client, resume);
    }
    ~openssl_connection() {
        // A connection freed without a shutdown marks its session not resumable; these connections
        // end as cleanly closed ones would.
        SSL_set_shutdown(client, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_set_shutdown(server, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(client);
        SSL_free(server);
    }

    // Runs both sides to the end of the handshake; the time spent in the client's calls is added to
    // client_time. False when either side failed.
    bool handshake(bench_clock::duration& client_time) {
        for (int round = 0; round < 16; ++round) {
            const auto t0 = bench_clock::now();
            const int c = SSL_do_handshake(client);
            // The server's ticket arrives after its Finished; the client takes it in a read.
            if (c == 1) {
                char b;
                SSL_read(client, &b, 1);
            }
            client_time += bench_clock::now() - t0;
            const int s = SSL_do_handshake(server);
            if (c == 1 && s == 1 && SSL_get_session(client) &&
                SSL_SESSION_is_resumable(SSL_get_session(client)))
                return true;
            if ((c != 1 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) ||
                (s != 1 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ))
                return false;
        }
        return false;
    }

    bool settled_as_expected(bool resumed) const {
        if (SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client)) != 0x1301 ||
            SSL_get_negotiated_group(client) != NID_X9_62_prime256v1 || SSL_session_reused(client) != resumed)
            return false;
        unsigned char a[32], b[32];
        static const char label[] = "EXPORTER-bench";
        return SSL_export_keying_material(client, a, sizeof a, label, sizeof label - 1, nullptr, 0, 0) == 1 &&
               SSL_export_keying_material(server, b, sizeof b, label, sizeof label - 1, nullptr, 0, 0) == 1 &&
               std::memcmp(a, b, sizeof a) == 0;
    }
};

void run_openssl(benchmark::State& state, bool resumed) {
    fixture& f = shared_fixture();
    SSL_SESSION* session = nullptr;
    {
        openssl_connection first(f, nullptr);
        bench_clock::duration ignored{};
        if (!first.handshake(ignored) || !first.settled_as_expected(false)) {
            state.SkipWithError("OpenSSL's handshake failed");
            return;
        }
        session = SSL_get1_session(first.client);
    }
    if (resumed) {
        openssl_connection check(f, session);
        bench_clock::duration ignored{};
        if (!check.handshake(ignored) || !check.settled_as_expected(true)) {
            state.SkipWithError("OpenSSL's resumption failed");
            SSL_SESSION_free(session);
            return;
        }
    }
    for (auto _ : state) {
        openssl_connection connection(f, resumed ? session : nullptr);
        bench_clock::duration client_time{};
        if (!connection.handshake(client_time)) {
            state.SkipWithError("handshake failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(client_time).count());
    }
    SSL_SESSION_free(session);
}

void BM_TlsHandshake13_P256_Ecdsa_OpenSSL(benchmark::State& state) {
    run_openssl(state, false);
}
BENCHMARK(BM_TlsHandshake13_P256_Ecdsa_OpenSSL)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TlsHandshake13_P256_Resumed_OpenSSL(benchmark::State& state) {
    run_openssl(state, true);
}
BENCHMARK(BM_TlsHandshake13_P256_Resumed_OpenSSL)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
