// Chain verification side by side with OpenSSL: a leaf, an intermediate and a self-signed root (all
// P-256 or all P-384 with ECDSA-SHA256, or all RSA-2048 with PKCS#1 v1.5 SHA-256), made once by
// libcrypto.
//
// Ours: validate_chain over the three decoded certificates (the anchor taken as trusted, its own
// signature not checked), and verify_peer_chain from the DER blobs (decoding, host check and anchor
// look-up included). OpenSSL: X509_verify_cert with the root in an X509_STORE and the intermediate as
// untrusted, store, certificates and context made once; each turn re-initialises the context. Both check
// the same two signatures. Each benchmark first checks that both sides accept the chain.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

#include "krel_x509_verification.h"
#include "openssl_test_chain.h"

namespace {

namespace x509 = krel::public_key_cryptography::x509;

enum key_kind { ec_p256 = 0, rsa_2048 = 1, ec_p384 = 2 };

// The names the leaf answers for.
constexpr char leaf_names[] = "DNS:bench.example,DNS:www.bench.example";

EVP_PKEY* make_key(key_kind kind) {
    if (kind == rsa_2048)
        return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind == ec_p256 ? "P-256" : "P-384");
}

krel::der::cursor view(const std::string& s) {
    return krel::der::cursor(reinterpret_cast<const unsigned char*>(s.data()),
                             static_cast<std::int32_t>(s.size()));
}

krel::time::parts now_parts() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {static_cast<std::int16_t>(tm.tm_year + 1900),
            static_cast<std::int16_t>(tm.tm_mon + 1),
            static_cast<std::int16_t>(tm.tm_mday),
            static_cast<std::uint16_t>(tm.tm_hour),
            static_cast<std::uint16_t>(tm.tm_min),
            static_cast<std::uint16_t>(tm.tm_sec),
            0};
}

// The three certificates on both sides, made once per key kind.
struct fixture {
    explicit fixture(key_kind kind) {
        EVP_PKEY* root_key = make_key(kind);
        EVP_PKEY* inter_key = make_key(kind);
        EVP_PKEY* leaf_key = make_key(kind);
        root = bench_chain::make_certificate("Bench Root", root_key, nullptr, root_key, true, 1, leaf_names);
        inter = bench_chain::make_certificate("Bench Intermediate", inter_key, root, root_key, true, 2,
                                              leaf_names);
        leaf =
            bench_chain::make_certificate("bench.example", leaf_key, inter, inter_key, false, 3, leaf_names);
        EVP_PKEY_free(root_key);
        EVP_PKEY_free(inter_key);
        EVP_PKEY_free(leaf_key);

        store = X509_STORE_new();
        X509_STORE_add_cert(store, root);
        untrusted = sk_X509_new_null();
        sk_X509_push(untrusted, inter);
        context = X509_STORE_CTX_new();

        const X509* order[] = {leaf, inter, root};
        for (int i = 0; i < 3; ++i) {
            der[i] = bench_chain::der_of(const_cast<X509*>(order[i]));
            krel::der::cursor content, rest;
            decoded_ok = decoded_ok &&
                         krel::der::read_element(krel::der::tag::sequence, view(der[i]), content, rest) &&
                         decoded[i].parse_content(krel::der::tag::sequence, content);
            blobs[i] = view(der[i]);
        }
        anchors.add(decoded[2]);
        identity->host = krel::string("bench.example");
    }
    ~fixture() {
        X509_STORE_CTX_free(context);
        sk_X509_free(untrusted);
        X509_STORE_free(store);
        X509_free(leaf);
        X509_free(inter);
        X509_free(root);
    }

    bool openssl_verify() {
        X509_STORE_CTX_init(context, store, leaf, untrusted);
        const int ok = X509_verify_cert(context);
        X509_STORE_CTX_cleanup(context);
        return ok == 1;
    }
    bool ours_validate(const krel::time::parts& now) {
        const x509::certificate* chain[] = {&decoded[0], &decoded[1], &decoded[2]};
        return x509::validate_chain(chain, now, x509::validation_policy{true, false}) ==
               x509::validation_result::ok;
    }
    bool ours_peer_chain(const krel::time::parts& now) {
        const x509::trust_anchor_set* sets[] = {&anchors};
        return x509::verify_peer_chain(identity, krel::array_const_ref<krel::der::cursor>(blobs, 3), nullptr,
                                       sets, now, x509::validation_policy{true, false});
    }

    X509* root = nullptr;
    X509* inter = nullptr;
    X509* leaf = nullptr;
    X509_STORE* store = nullptr;
    STACK_OF(X509) * untrusted = nullptr;
    X509_STORE_CTX* context = nullptr;

    std::string der[3];
    krel::der::cursor blobs[3];
    x509::certificate decoded[3];
    bool decoded_ok = true;
    x509::trust_anchor_set anchors;
    std::optional<krel::network::address> identity = krel::network::address();
};

fixture& fixture_of(key_kind kind) {
    static fixture ec(ec_p256);
    static fixture rsa(rsa_2048);
    static fixture ec384(ec_p384);
    return kind == ec_p256 ? ec : kind == rsa_2048 ? rsa : ec384;
}

bool agree(benchmark::State& state, fixture& f, const krel::time::parts& now) {
    if (!f.decoded_ok || !f.openssl_verify() || !f.ours_validate(now) || !f.ours_peer_chain(now)) {
        state.SkipWithError("the two sides do not both accept the chain");
        return false;
    }
    return true;
}

void BM_x509_verify_chain_krel(benchmark::State& state) {
    fixture& f = fixture_of(static_cast<key_kind>(state.range(0)));
    const krel::time::parts now = now_parts();
    if (!agree(state, f, now))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.ours_validate(now));
}

void BM_x509_verify_peer_chain_krel(benchmark::State& state) {
    fixture& f = fixture_of(static_cast<key_kind>(state.range(0)));
    const krel::time::parts now = now_parts();
    if (!agree(state, f, now))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.ours_peer_chain(now));
}

void BM_x509_verify_chain_openssl(benchmark::State& state) {
    fixture& f = fixture_of(static_cast<key_kind>(state.range(0)));
    const krel::time::parts now = now_parts();
    if (!agree(state, f, now))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.openssl_verify());
}

} // namespace

// Argument 0: P-256 ECDSA; 1: RSA-2048; 2: P-384 ECDSA (SHA-256 throughout).
BENCHMARK(BM_x509_verify_chain_krel)->Arg(ec_p256)->Arg(rsa_2048)->Arg(ec_p384);
BENCHMARK(BM_x509_verify_chain_openssl)->Arg(ec_p256)->Arg(rsa_2048)->Arg(ec_p384);
BENCHMARK(BM_x509_verify_peer_chain_krel)->Arg(ec_p256)->Arg(rsa_2048)->Arg(ec_p384);
