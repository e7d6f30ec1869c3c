// A server's three-certificate chain (leaf, intermediate, root, as a server configured like nginx
// with a full chain file sends it) judged by the SDK's Linux verifier beside OpenSSL's X509_verify_cert.
// Both sides keep their trust store as a user's program would: the system CA bundle with the bench's
// root added, loaded once; each turn starts from the DER bytes as they come off the wire, decodes
// them, builds and checks the path and matches the host name. Keys: P-256 and RSA-2048, made once by
// libcrypto. Each benchmark first checks that both sides accept the chain and refuse another host.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "../openssl_test_chain.h"
#include "Posix/Security/Certificates/Verifier_Posix.h"

namespace {

using Security::Certificates::Verifier_Posix;

// The names the leaf answers for.
constexpr char leafNames[] = "DNS:sip.bench.example,DNS:www.bench.example";

EVP_PKEY* makeKey(bool rsa) {
    return rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
               : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

std::string pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

struct Fixture {
    explicit Fixture(bool rsa) {
        EVP_PKEY* rootKey = makeKey(rsa);
        EVP_PKEY* interKey = makeKey(rsa);
        EVP_PKEY* leafKey = makeKey(rsa);
        X509* root =
            bench_chain::make_certificate("Bench Root", rootKey, nullptr, rootKey, true, 1, leafNames);
        X509* inter =
            bench_chain::make_certificate("Bench Intermediate", interKey, root, rootKey, true, 2, leafNames);
        X509* leaf =
            bench_chain::make_certificate("sip.bench.example", leafKey, inter, interKey, false, 3, leafNames);
        der[0] = bench_chain::der_of(leaf);
        der[1] = bench_chain::der_of(inter);
        der[2] = bench_chain::der_of(root);
        for (int i = 0; i < 3; ++i)
            views[i] =
                krel::array_const_ref<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(der[i].data()),
                                                    static_cast<std::int32_t>(der[i].size()));
        // The user's trust: the system bundle and the bench's root.
        std::ifstream in(Verifier_Posix::systemBundlePath, std::ios::binary);
        std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bundle += pemOf(root);
        verifier =
            std::make_unique<Verifier_Posix>(krel::weak_ptr<Rurezizer::Filesystem::PathService>(),
                                             krel::weak_ptr<Rurezizer::Keychain::KeychainService>(),
                                             Verifier_Posix::anchorsFromPem(krel::array_const_ref<char>(
                                                 bundle.data(), static_cast<std::int32_t>(bundle.size()))));
        store = X509_STORE_new();
        X509_STORE_load_file(store, Verifier_Posix::systemBundlePath);
        X509_STORE_add_cert(store, root);
        context = X509_STORE_CTX_new();
        X509_free(leaf);
        X509_free(inter);
        X509_free(root);
        EVP_PKEY_free(rootKey);
        EVP_PKEY_free(interKey);
        EVP_PKEY_free(leafKey);
    }
    ~Fixture() {
        X509_STORE_CTX_free(context);
        X509_STORE_free(store);
    }

    bool ours(const char* host) const {
        return verifier->judge(krel::string_ref(host), Security::Certificates::VerifierBase::Chain(views, 3))
            .trusted();
    }

    bool openssl(const char* host) {
        X509* chain[3];
        for (int i = 0; i < 3; ++i) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(der[i].data());
            chain[i] = d2i_X509(nullptr, &p, static_cast<long>(der[i].size()));
        }
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        sk_X509_push(untrusted, chain[1]);
        sk_X509_push(untrusted, chain[2]);
        X509_STORE_CTX_init(context, store, chain[0], untrusted);
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        X509_VERIFY_PARAM_set1_host(param, host, 0);
        const int ok = X509_verify_cert(context);
        X509_STORE_CTX_cleanup(context);
        sk_X509_free(untrusted);
        for (X509* c : chain)
            X509_free(c);
        return ok == 1;
    }

    std::string der[3];
    krel::array_const_ref<std::uint8_t> views[3];
    std::unique_ptr<Verifier_Posix> verifier;
    X509_STORE* store = nullptr;
    X509_STORE_CTX* context = nullptr;
};

Fixture& fixture(bool rsa) {
    static Fixture ec(false);
    static Fixture r(true);
    return rsa ? r : ec;
}

bool checked(benchmark::State& state, Fixture& f) {
    if (!f.ours("sip.bench.example") || f.ours("other.bench.example") || !f.openssl("sip.bench.example") ||
        f.openssl("other.bench.example")) {
        state.SkipWithError("the two verifiers do not agree on the chain");
        return false;
    }
    return true;
}

void BM_CertificateChain_Ours(benchmark::State& state) {
    Fixture& f = fixture(state.range(0) == 1);
    if (!checked(state, f))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.ours("sip.bench.example"));
}

void BM_CertificateChain_OpenSsl(benchmark::State& state) {
    Fixture& f = fixture(state.range(0) == 1);
    if (!checked(state, f))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.openssl("sip.bench.example"));
}

// 0: P-256, 1: RSA-2048.
BENCHMARK(BM_CertificateChain_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_CertificateChain_OpenSsl)->Arg(0)->Arg(1);

} // namespace
