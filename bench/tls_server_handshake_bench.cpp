// A full server handshake against OpenSSL's client, in process over memory: TLS 1.3 (ECDHE P-256,
// server certificate ECDSA P-256, TLS_AES_128_GCM_SHA256) and DTLS 1.2 with use_srtp
// (ECDHE-ECDSA-AES128-GCM-SHA256 on P-256, SRTP_AES128_CM_SHA1_80). Our server and OpenSSL's server
// face the same OpenSSL client. Each iteration is a whole connection, both ends made, run to the end of
// the handshake and freed, measured in wall time and in the process's CPU time, so that our server's key
// work on pool threads counts as fully as OpenSSL's work on the calling thread. The client's own CPU time
// (its calls, on the calling thread) is reported beside as peer_cpu_us: the server's share is CPU less
// peer_cpu_us. The client, the server key and certificate and OpenSSL's contexts are made once. Before
// timing, each benchmark checks that the handshake settled on the expected suite and that both sides
// export the same keys.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "krel_message_pump.h"
#include "krel_pem.h"
#include "krel_protocol_tls_key_exporter.h"
#include "krel_protocol_tls_server2.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

namespace tls = krel::protocol::tls;
using bench_clock = std::chrono::steady_clock;
using datagram = std::vector<unsigned char>;

// The calling thread's CPU time, to tell the client's share of a connection.
std::chrono::nanoseconds thread_cpu_now() {
    timespec t{};
    // This clock counts only the thread that reads it, so work done by pool threads between two
    // readings stays out of the difference.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Adds the calling thread's CPU time over its lifetime to a total.
class cpu_span {
public:
    // The clock starts when the object is made and the difference is added when it goes out of
    // scope, so the enclosing braces decide what is counted, also when a break leaves them early.
    explicit cpu_span(std::chrono::nanoseconds& total) : _total(total), _start(thread_cpu_now()) {}
    // A copy would add the same interval to the total a second time.
    cpu_span(const cpu_span&) = delete;
    cpu_span& operator=(const cpu_span&) = delete;
    ~cpu_span() { _total += thread_cpu_now() - _start; }

private:
    std::chrono::nanoseconds& _total;
    std::chrono::nanoseconds _start;
};

// ---- identity and contexts

std::string pem_of(X509* cert) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* p = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
    const long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* b = BIO_new(BIO_s_mem());
    // With no cipher and no passphrase the key is written in plain PEM, which the fixture decodes
    // without giving a password.
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

// Subject and issuer are the same name and the key signs its own certificate. The client contexts
// set no verify mode, and OpenSSL's default for clients does not abort on an unverified chain, so
// no CA is needed here.
X509* self_signed(EVP_PKEY* key) {
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    // Valid from one hour before creation, which tolerates small clock differences, to one day
    // after it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    return cert;
}

// Every write of an SSL object kept as one datagram (DTLS) or one piece of the stream (TLS).
struct output_sink {
    std::vector<datagram> writes;
};

// Each call becomes one element of writes, which keeps the datagram boundaries that a memory BIO
// would lose. All n bytes are always taken, so OpenSSL never sees a short write or a retry.
int sink_write(BIO* b, const char* data, int n) {
    static_cast<output_sink*>(BIO_get_data(b))->writes.emplace_back(data, data + n);
    return n;
}

long sink_ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
    // OpenSSL flushes its output BIO after a flight and treats a result of zero or less as a
    // failure, so flush must report success although nothing is buffered here.
    case BIO_CTRL_FLUSH:
        return 1;
    // Same size as endpoint sets with SSL_set_mtu, so both ways of learning the MTU agree.
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return 1200;
    default:
        return 0;
    }
}

int sink_create(BIO* b) {
    // A new BIO counts as uninitialised and BIO_write refuses it. There is no file or socket to
    // attach later, so it is marked ready at once.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* sink_method() {
    // Built on the first call and kept until the process ends, since every endpoint's output BIO
    // refers to it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bench sink");
        BIO_meth_set_write(m, sink_write);
        BIO_meth_set_ctrl(m, sink_ctrl);
        BIO_meth_set_create(m, sink_create);
        return m;
    }();
    return method;
}

// Members are initialised in the order they are declared, so key has to stay above certificate,
// which is signed with it. The constructor body then configures contexts that already exist.
struct fixture {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = self_signed(key);
    SSL_CTX* tls_client = SSL_CTX_new(TLS_client_method());
    SSL_CTX* tls_server = SSL_CTX_new(TLS_server_method());
    SSL_CTX* dtls_client = SSL_CTX_new(DTLS_client_method());
    SSL_CTX* dtls_server = SSL_CTX_new(DTLS_server_method());
    krel::shared_ptr<tls::private_certificate> our_certificate =
        krel::make_shared<tls::private_certificate>();

    fixture() {
        for (SSL_CTX* ctx : {tls_client, tls_server}) {
            SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
            SSL_CTX_set1_groups_list(ctx, "P-256");
            SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
            // With neither cache nor tickets no session can be resumed, so each connection pays
            // for the full key exchange and signature.
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        }
        // In TLS 1.3 SSL_OP_NO_TICKET only changes the kind of ticket the server sends; a count of
        // zero is what stops it from sending them.
        SSL_CTX_set_num_tickets(tls_server, 0);
        for (SSL_CTX* ctx : {dtls_client, dtls_server}) {
            SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
            SSL_CTX_set1_groups_list(ctx, "P-256");
            // Suites up to version 1.2 are set through this list; SSL_CTX_set_ciphersuites above
            // concerns TLS 1.3 only.
            SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
            // This call returns 0 on success, the reverse of the other context calls here.
            SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80");
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        }
        for (SSL_CTX* ctx : {tls_server, dtls_server}) {
            // The certificate goes in first, so that OpenSSL can match the private key against it.
            // The context takes its own references, and the fixture still frees its own.
            SSL_CTX_use_certificate(ctx, certificate);
            SSL_CTX_use_PrivateKey(ctx, key);
        }
        // Certificate and key go into one PEM text, so our server presents the same identity as
        // OpenSSL's servers and signs with the same key.
        const std::string pem = pem_of(certificate) + pem_of(key);
        auto data = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
        krel::public_key_cryptography::pem::decode(
            *data, krel::string_ref(pem.data(), static_cast<std::int32_t>(pem.size())));
        our_certificate->load(data);
    }
    ~fixture() {
        for (SSL_CTX* ctx : {tls_client, tls_server, dtls_client, dtls_server})
            SSL_CTX_free(ctx);
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

fixture& shared_fixture() {
    // Built by the first benchmark that asks for it. Both run functions ask before their timed
    // loop, so key generation and context setup are not measured.
    static fixture f;
    return f;
}

// One SSL object over a memory input and a datagram-keeping output.
struct endpoint {
    SSL* ssl;
    // SSL_set_bio hands both BIOs to the SSL object, and SSL_free releases them; the destructor
    // therefore does not free them itself.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(sink_method());
    // The out BIO holds a pointer to this member, so an endpoint must stay where it was built.
    output_sink sink;

    endpoint(SSL_CTX* ctx, bool server, bool dtls) : ssl(SSL_new(ctx)) {
        // An empty input then reads as "try again" rather than as end of stream, so a step that
        // runs out of data pauses the handshake instead of ending it.
        BIO_set_mem_eof_return(in, -1);
        BIO_set_data(out, &sink);
        SSL_set_bio(ssl, in, out);
        if (dtls) {
            // There is no real socket to ask for a path MTU, so the query is turned off and the
            // size fixed.
            SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
            SSL_set_mtu(ssl, 1200);
        }
        if (server)
            SSL_set_accept_state(ssl);
        else
            SSL_set_connect_state(ssl);
    }
    ~endpoint() {
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(ssl);
    }
    std::vector<datagram> take() {
        std::vector<datagram> o;
        // The swap empties the sink, so each write is handed over exactly once and in order.
        o.swap(sink.writes);
        return o;
    }
    // Feeds datagrams one by one, each followed by a handshake step.
    void feed_and_step(const std::vector<datagram>& ds) {
        // The memory input has no datagram boundaries: two datagrams written together could be
        // read as one. The step after each write consumes it first. Its result is ignored, as
        // callers judge by SSL_is_init_finished.
        for (const datagram& d : ds) {
            BIO_write(in, d.data(), static_cast<int>(d.size()));
            SSL_do_handshake(ssl);
        }
    }
};

constexpr char exporter_label[] = "EXTRACTOR-dtls_srtp";

bool openssl_exports(SSL* ssl, unsigned char (&out)[32]) {
    // The label's size leaves out the terminating zero. The final 0 says that no context is given,
    // which in TLS 1.2 yields other bytes than an empty context, so both ends must do the same.
    return SSL_export_keying_material(ssl, out, sizeof out, exporter_label, sizeof exporter_label - 1,
                                      nullptr, 0, 0) == 1;
}

// OpenSSL's server against OpenSSL's client; the CPU time of the client's calls is added to client_cpu.
bool openssl_server_handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx, bool dtls,
                              std::chrono::nanoseconds& client_cpu, bool check) {
    // Making and freeing the client lie outside the spans: their cost is in the process's CPU time
    // but not in peer_cpu_us. our_server_handshake does the same, so the two stay comparable.
    endpoint client(client_ctx, false, dtls);
    endpoint server(server_ctx, true, dtls);
    // For TLS 1.3, round 0 carries the ClientHello over and the server's flight back, and the
    // client's Finished waits in its sink. Round 1 takes it from there and the server finishes.
    // The limit of 32 only ends a handshake that gets nowhere.
    for (int round = 0; round < 32; ++round) {
        std::vector<datagram> sent;
        {
            cpu_span span(client_cpu);
            SSL_do_handshake(client.ssl);
            sent = client.take();
        }
        if (sent.empty())
            SSL_do_handshake(server.ssl);
        else
            server.feed_and_step(sent);
        {
            cpu_span span(client_cpu);
            client.feed_and_step(server.take());
        }
        // Both ends are asked because they finish at different moments: in TLS 1.3 the client is
        // done before the server has its Finished, in a full DTLS 1.2 handshake the server is done
        // first.
        if (SSL_is_init_finished(client.ssl) && SSL_is_init_finished(server.ssl))
            break;
    }
    if (!SSL_is_init_finished(client.ssl) || !SSL_is_init_finished(server.ssl))
        return false;
    if (!check)
        return true;
    unsigned char a[32], b[32];
    return openssl_exports(client.ssl, a) && openssl_exports(server.ssl, b) && std::memcmp(a, b, 32) == 0;
}

krel::string krel_bytes(const datagram& d) {
    krel::string s;
    s.append(krel::array_const_ref<char>(reinterpret_cast<const char*>(d.data()),
                                         static_cast<std::int32_t>(d.size())));
    return s;
}

// Our server against OpenSSL's client; the CPU time of the client's calls is added to client_cpu.
bool our_server_handshake(fixture& f, krel::message_pump& pump, SSL_CTX* client_ctx, bool dtls,
                          std::chrono::nanoseconds& client_cpu, bool check) {
    endpoint client(client_ctx, false, dtls);
    tls::server2 server(dtls ? tls::transport_type::dtls : tls::transport_type::tls);
    tls::chunk_pipe application, network;
    // The loop below empties network and reads the server's state itself on every turn, so these
    // callbacks and state_message have nothing to do.
    application.on_data = krel::callback<void()>([] {});
    network.on_data = krel::callback<void()>([] {});
    server.upper_output = &application;
    server.lower_output = &network;
    server.state_message = krel::make_message([] {});
    tls::server2::options o;
    o.min_version = dtls ? tls::tls_1_2 : tls::tls_1_3;
    o.max_version = dtls ? tls::tls_1_2 : tls::tls_1_3;
    // The same code is configured for both versions, yet the check at the end expects 0x1301 for
    // TLS 1.3 and 0xC02B for DTLS 1.2.
    o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02B));
    o.groups.push_back(tls::named_group::secp256r1);
    // The endpoints set no server name, so the entry is not tied to a particular host.
    o.hosts.push_back(tls::host_entry{krel::string("*"), f.our_certificate});
    // The two bytes are the profile's identifier, high byte first: 0x00, 0x01 is the id 1 that the
    // check at the end looks for.
    if (dtls)
        o.use_srtp.profiles.push_back({0x00, 0x01});
    server.start(std::move(o));

    // The limit holds for one connection. When it passes, the loop ends and the state check after
    // it returns false.
    const auto deadline = bench_clock::now() + std::chrono::seconds(5);
    while (bench_clock::now() < deadline) {
        const auto s = server.current_state();
        // The loop plays the server's owner and gives the go-ahead for the last step. It does so
        // before network is emptied, so output already written by then reaches the client in this
        // same turn. After the call s may be out of date, so the state is read anew below.
        if (s == tls::server2::state::received_client_finished)
            server.complete_handshake();
        if (s == tls::server2::state::error)
            return false;
        std::vector<datagram> back;
        while (!network.empty()) {
            const krel::string chunk = network.pop();
            back.emplace_back(reinterpret_cast<const unsigned char*>(chunk.data()),
                              reinterpret_cast<const unsigned char*>(chunk.data()) + chunk.size());
        }
        std::vector<datagram> sent;
        {
            cpu_span span(client_cpu);
            // DTLS pieces must be fed one at a time to stay separate datagrams. TLS is a byte
            // stream, so its pieces can be queued together and read by the single step below.
            if (dtls) {
                client.feed_and_step(back);
            } else {
                for (const datagram& d : back)
                    BIO_write(client.in, d.data(), static_cast<int>(d.size()));
            }
            // This runs even when back is empty: on the first turn it is what produces the
            // ClientHello.
            SSL_do_handshake(client.ssl);
            if (server.current_state() == tls::server2::state::connected && SSL_is_init_finished(client.ssl))
                break;
            sent = client.take();
        }
        for (const datagram& d : sent) {
            server.lower_input.push(krel_bytes(d));
            server.lower_input.notify();
        }
        // With nothing from the client, the server waits for its background work.
        pump.run_once(sent.empty() ? 1 : 0);
    }
    // The loop also ends at the deadline, so leaving it does not by itself mean success.
    if (server.current_state() != tls::server2::state::connected || !SSL_is_init_finished(client.ssl))
        return false;
    if (!check)
        return true;
    unsigned char a[32], b[32];
    // The exporter writes through this span into b, while the client's output goes to a for the
    // comparison.
    tls::byte_span out(b, sizeof b);
    tls::key_exporter::export_keying_material(server.exporter(), {&out, 1},
                                              {exporter_label, sizeof exporter_label - 1});
    // SRTP is negotiated only on DTLS, and OpenSSL returns null when no profile was agreed, so the
    // pointer is tested before its id.
    const SRTP_PROTECTION_PROFILE* profile = dtls ? SSL_get_selected_srtp_profile(client.ssl) : nullptr;
    const bool suite_ok = dtls ? (SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client.ssl)) == 0xC02B &&
                                  profile && profile->id == 1)
                               : SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client.ssl)) == 0x1301;
    return suite_ok && openssl_exports(client.ssl, a) && std::memcmp(a, b, 32) == 0;
}

// The client's CPU time per connection, microseconds.
void report_peer_cpu(benchmark::State& state, std::chrono::nanoseconds total) {
    // The counter is divided by the iteration count when reported: a total of 2,500,000 ns is 2500
    // microseconds, and over 10 iterations shows as 250.
    state.counters["peer_cpu_us"] = benchmark::Counter(
        std::chrono::duration<double, std::micro>(total).count(), benchmark::Counter::kAvgIterations);
}

void run_openssl(benchmark::State& state, bool dtls) {
    fixture& f = shared_fixture();
    SSL_CTX* client = dtls ? f.dtls_client : f.tls_client;
    SSL_CTX* server = dtls ? f.dtls_server : f.tls_server;
    // The checked handshake's client time goes here and is dropped, because it belongs to no
    // counted iteration.
    std::chrono::nanoseconds ignored{};
    if (!openssl_server_handshake(client, server, dtls, ignored, true)) {
        state.SkipWithError("OpenSSL's handshake failed");
        return;
    }
    std::chrono::nanoseconds client_cpu{};
    for (auto _ : state) {
        if (!openssl_server_handshake(client, server, dtls, client_cpu, false)) {
            state.SkipWithError("handshake failed");
            // SkipWithError only records the failure; the loop has to be left explicitly.
            break;
        }
    }
    report_peer_cpu(state, client_cpu);
}

void run_ours(benchmark::State& state, bool dtls) {
    fixture& f = shared_fixture();
    SSL_CTX* client = dtls ? f.dtls_client : f.tls_client;
    // One pump serves the check and all iterations, so its construction is not timed. The OpenSSL
    // runs need none, as both their ends work on the calling thread.
    krel::message_pump pump;
    std::chrono::nanoseconds ignored{};
    if (!our_server_handshake(f, pump, client, dtls, ignored, true)) {
        state.SkipWithError("our server's handshake failed or disagreed with OpenSSL's client");
        return;
    }
    std::chrono::nanoseconds client_cpu{};
    for (auto _ : state) {
        if (!our_server_handshake(f, pump, client, dtls, client_cpu, false)) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    report_peer_cpu(state, client_cpu);
}

void BM_TlsServerHandshake13_P256_Ecdsa_OpenSSL(benchmark::State& state) {
    run_openssl(state, false);
}
// UseRealTime also lets wall time, not CPU time, decide how many iterations are run.
BENCHMARK(BM_TlsServerHandshake13_P256_Ecdsa_OpenSSL)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

void BM_TlsServerHandshake13_P256_Ecdsa_Ours(benchmark::State& state) {
    run_ours(state, false);
}
BENCHMARK(BM_TlsServerHandshake13_P256_Ecdsa_Ours)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

void BM_DtlsServerHandshake12_Srtp_P256_Ecdsa_OpenSSL(benchmark::State& state) {
    run_openssl(state, true);
}
// To be read against the Ours benchmark below: both use the same dtls_client context, so only the
// server differs.
BENCHMARK(BM_DtlsServerHandshake12_Srtp_P256_Ecdsa_OpenSSL)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

void BM_DtlsServerHandshake12_Srtp_P256_Ecdsa_Ours(benchmark::State& state) {
    run_ours(state, true);
}
BENCHMARK(BM_DtlsServerHandshake12_Srtp_P256_Ecdsa_Ours)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
