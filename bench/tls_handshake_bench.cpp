// A full TLS 1.3 client handshake (ECDHE P-256, server certificate ECDSA P-256 under a test CA) against
// OpenSSL's server, in process over memory buffers. Each iteration is a whole connection, both ends
// made, run to the end of the handshake and freed, and is measured in wall time and in the process's CPU
// time: our client hands its key work to pool threads, which a measure of the calling thread alone would
// not count, and which may overlap the server's steps. Both clients face the same OpenSSL server, so
// the difference between two runs is the difference between the clients; the server's own CPU time
// (its calls, on the calling thread) is reported beside as peer_cpu_us, so that the client's share is
// CPU less peer_cpu_us. Keys, certificates and both library contexts are made once; every client
// verifies the server's chain and name, as a real client does.
//
// Our client (once built, -DKREL_INTEROP_OUR_CLIENT=ON) runs the same full handshake; it has no
// session resumption. Beside the full handshake, OpenSSL's client resuming a session (PSK with ECDHE, no
// certificate) is the baseline a client with resumption would reach. Before timing, each benchmark checks
// that its handshake completed with TLS_AES_128_GCM_SHA256 on P-256 and that both sides export the same keys.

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
#include <ctime>
#include <functional>
#include <string>

#if defined(KREL_INTEROP_OUR_CLIENT)
#include "krel_message_pump.h"
#include "krel_protocol_tls_client2.h"
#include "krel_protocol_tls_key_exporter.h"
#endif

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

// The calling thread's CPU time, to tell the server's share of a connection.
std::chrono::nanoseconds thread_cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Runs one step of OpenSSL's server, adding the CPU time it took to server_cpu.
int server_step(SSL* server, std::chrono::nanoseconds& server_cpu) {
    const auto t0 = thread_cpu_now();
    const int s = SSL_do_handshake(server);
    server_cpu += thread_cpu_now() - t0;
    return s;
}

// The server's CPU time per connection, microseconds.
void report_peer_cpu(benchmark::State& state, std::chrono::nanoseconds total) {
    state.counters["peer_cpu_us"] = benchmark::Counter(
        std::chrono::duration<double, std::micro>(total).count(), benchmark::Counter::kAvgIterations);
}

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

    // Runs both sides to the end of the handshake; the CPU time of the server's calls is added to
    // server_cpu. False when either side failed.
    bool handshake(std::chrono::nanoseconds& server_cpu) {
        for (int round = 0; round < 16; ++round) {
            const int c = SSL_do_handshake(client);
            // The server's ticket arrives after its Finished; the client takes it in a read.
            if (c == 1) {
                char b;
                SSL_read(client, &b, 1);
            }
            const int s = server_step(server, server_cpu);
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
    std::chrono::nanoseconds ignored{};
    {
        openssl_connection first(f, nullptr);
        if (!first.handshake(ignored) || !first.settled_as_expected(false)) {
            state.SkipWithError("OpenSSL's handshake failed");
            return;
        }
        session = SSL_get1_session(first.client);
    }
    if (resumed) {
        openssl_connection check(f, session);
        if (!check.handshake(ignored) || !check.settled_as_expected(true)) {
            state.SkipWithError("OpenSSL's resumption failed");
            SSL_SESSION_free(session);
            return;
        }
    }
    std::chrono::nanoseconds server_cpu{};
    for (auto _ : state) {
        openssl_connection connection(f, resumed ? session : nullptr);
        if (!connection.handshake(server_cpu)) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    report_peer_cpu(state, server_cpu);
    SSL_SESSION_free(session);
}

void BM_TlsHandshake13_P256_Ecdsa_OpenSSL(benchmark::State& state) {
    run_openssl(state, false);
}
BENCHMARK(BM_TlsHandshake13_P256_Ecdsa_OpenSSL)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

void BM_TlsHandshake13_P256_Resumed_OpenSSL(benchmark::State& state) {
    run_openssl(state, true);
}
BENCHMARK(BM_TlsHandshake13_P256_Resumed_OpenSSL)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

#if defined(KREL_INTEROP_OUR_CLIENT)
// Our client against the same server. Its owner does what the OpenSSL client does for itself: checks
// the server's chain and name (with OpenSSL's verifier, the same work on both sides) before it lets
// the handshake continue. The client's key work runs on the thread pool; while the connection can go no
// further until that work is done, the loop waits for the client's message loop instead of spinning.
namespace tls = krel::protocol::tls;

krel::string to_krel_string(const char* data, std::size_t size) {
    krel::string out;
    out.append(krel::array_const_ref<char>(data, static_cast<std::int32_t>(size)));
    return out;
}

bool chain_trusted(fixture& f, const krel::array<krel::string>& chain) {
    if (chain.size() == 0)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(chain[0].data());
    X509* leaf = d2i_X509(nullptr, &p, chain[0].size());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = leaf && X509_STORE_CTX_init(ctx, SSL_CTX_get_cert_store(f.client), leaf, nullptr) == 1;
    if (ok) {
        X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
        ok = X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    X509_free(leaf);
    return ok;
}

// One handshake of our client with OpenSSL's server over a BIO pair; the CPU time of the server's calls
// is added to server_cpu. False when it did not reach connected with the same exporter output.
bool our_handshake(fixture& f, krel::message_pump& pump, std::chrono::nanoseconds& server_cpu, bool check) {
    SSL* server = SSL_new(f.server);
    BIO* server_bio = nullptr;
    BIO* wire = nullptr;
    BIO_new_bio_pair(&server_bio, 0, &wire, 0);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_accept_state(server);

    tls::chunk_pipe application, network;
    application.on_data = krel::callback<void()>([] {});
    // Whether the client wrote to the server since the server's last step.
    bool sent = false;
    network.on_data = krel::callback<void()>([&] {
        while (!network.empty()) {
            const krel::string chunk = network.pop();
            BIO_write(wire, chunk.data(), chunk.size());
            sent = true;
        }
    });
    tls::client2 client(tls::transport_type::tls);
    client.upper_output = &application;
    client.lower_output = &network;
    bool rejected = false;
    bool judged = false;
    // The owner's turn: the chain is judged once, with the same check the OpenSSL client makes.
    const auto watch = [&] {
        if (judged || client.current_state() != tls::client2::state::received_server_hello_done)
            return;
        judged = true;
        if (chain_trusted(f, client.peer_certificates())) {
            client.mark_peer_verified();
            client.continue_handshake();
        } else {
            rejected = true;
        }
    };
    tls::client2::options o;
    o.min_version = tls::tls_1_3;
    o.max_version = tls::tls_1_3;
    o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02B));
    o.groups.push_back(tls::named_group::secp256r1);
    tls::handshake::server_name name;
    name.host_name = "localhost";
    o.server_names.push_back(name);
    client.start(std::move(o));

    bool ok = false;
    // Background key work completes on its own time; the loop turns until the client has settled and,
    // as with OpenSSL's client, the server has taken the client's Finished and its ticket has been read.
    const auto deadline = bench_clock::now() + std::chrono::seconds(5);
    while (!rejected && bench_clock::now() < deadline) {
        const auto s = client.current_state();
        if (s == tls::client2::state::connected && !sent && SSL_is_init_finished(server) &&
            BIO_ctrl_pending(wire) == 0) {
            ok = true;
            break;
        }
        if (s == tls::client2::state::error)
            break;
        const bool server_has_input = sent;
        sent = false;
        if (server_has_input)
            server_step(server, server_cpu);
        char buffer[16384];
        const int n = BIO_read(wire, buffer, sizeof buffer);
        if (n > 0) {
            client.lower_input.push(to_krel_string(buffer, static_cast<std::size_t>(n)));
            client.lower_input.notify();
        }
        // With nothing new on either side, only the client's background work can move the connection on:
        // wait for its completion message rather than turning the loop.
        pump.run_once(n > 0 || server_has_input ? 0 : 50);
        watch();
    }
    if (ok && check) {
        unsigned char a[32], b[32];
        static const char label[] = "EXPORTER-bench";
        tls::byte_span out(a, sizeof a);
        tls::key_exporter::export_keying_material(client.exporter(), {&out, 1}, {label, sizeof label - 1});
        ok = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(server)) == 0x1301 &&
             SSL_export_keying_material(server, b, sizeof b, label, sizeof label - 1, nullptr, 0, 0) == 1 &&
             std::memcmp(a, b, sizeof a) == 0;
    }
    SSL_set_shutdown(server, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(server);
    BIO_free(wire);
    return ok;
}

void BM_TlsHandshake13_P256_Ecdsa_Ours(benchmark::State& state) {
    fixture& f = shared_fixture();
    krel::message_pump pump;
    std::chrono::nanoseconds ignored{};
    if (!our_handshake(f, pump, ignored, true)) {
        state.SkipWithError("our handshake failed or disagreed with OpenSSL's server");
        return;
    }
    std::chrono::nanoseconds server_cpu{};
    for (auto _ : state) {
        if (!our_handshake(f, pump, server_cpu, false)) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    report_peer_cpu(state, server_cpu);
}
BENCHMARK(BM_TlsHandshake13_P256_Ecdsa_Ours)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
#endif

} // namespace
