// Judging a server's three-certificate chain (leaf, intermediate, root; ECDSA P-256, made by the openssl
// program at start) for its host name: our Linux platform check (path validation against a store holding
// the root) beside OpenSSL's X509_verify_cert with the same root trusted and the host checked. Both parse
// the DER of the chain on every run, as a check of a fresh connection does. Goal: at most 2 times OpenSSL.

#include "krel_certificate_store.h"
#include "shared/Security/Certificates/Posix/Verifier_Posix.h"

#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Chain {
    std::string rootPem;
    std::vector<std::string> der; // leaf, intermediate, root

    Chain() {
        char folder[] = "/tmp/cert_bench.XXXXXX";
        if (!::mkdtemp(folder))
            throw std::runtime_error("mkdtemp");
        const std::string f = folder;
        const std::string script =
            "set -e; cd " + f + "; ec='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes';"
            "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > ca.ext;"
            "printf 'subjectAltName=DNS:server.test\\nextendedKeyUsage=serverAuth\\nkeyUsage=critical,digitalSignature\\n' > leaf.ext;"
            "openssl req -x509 $ec -keyout root.key -out root.pem -days 30 -subj /CN=Root "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
            "openssl req $ec -keyout inter.key -out inter.csr -subj /CN=Inter;"
            "openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -out inter.pem -days 30 -extfile ca.ext;"
            "openssl req $ec -keyout leaf.key -out leaf.csr -subj /CN=server.test;"
            "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -out leaf.pem -days 30 -extfile leaf.ext;"
            "for n in leaf inter root; do openssl x509 -in $n.pem -outform DER -out $n.der; done";
        std::ofstream(f + "/make.sh") << script << "\n";
        if (std::system(("sh " + f + "/make.sh >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("cannot make the chain");
        rootPem = readAll(f + "/root.pem");
        for (const char* n : {"leaf", "inter", "root"})
            der.push_back(readAll(f + "/" + n + ".der"));
        std::system(("rm -rf " + f).c_str());
    }

    static const Chain& shared() {
        static Chain chain;
        return chain;
    }
};

void BM_CertificateChain_Ours(benchmark::State& state) {
    const Chain& c = Chain::shared();
    Security::Certificates::posix::Verifier_Posix verifier(
        {}, {},
        krel::public_key_cryptography::make_trusted_certificate_store(
            krel::string_ref(c.rootPem.data(), static_cast<std::int32_t>(c.rootPem.size()))));
    krel::array<krel::array_const_ref<unsigned char>> chain;
    for (const std::string& d : c.der)
        chain.push_back(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(d.data()),
                                                             static_cast<std::int32_t>(d.size())));
    if (!verifier.judge("server.test", chain.view()).trusted())
        state.SkipWithError("our check refuses the chain");
    for (auto _ : state)
        benchmark::DoNotOptimize(verifier.judge("server.test", chain.view()).trusted());
}
BENCHMARK(BM_CertificateChain_Ours);

X509* parsed(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

void BM_CertificateChain_OpenSSL(benchmark::State& state) {
    const Chain& c = Chain::shared();
    X509_STORE* store = X509_STORE_new();
    X509* root = parsed(c.der[2]);
    X509_STORE_add_cert(store, root);
    auto verify = [&] {
        X509* leaf = parsed(c.der[0]);
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        // The peer sends its root too; OpenSSL, like us, takes the sent certificates as candidates only.
        sk_X509_push(untrusted, parsed(c.der[1]));
        sk_X509_push(untrusted, parsed(c.der[2]));
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf, untrusted);
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set1_host(param, "server.test", 0);
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        const bool ok = X509_verify_cert(ctx) == 1;
        X509_STORE_CTX_free(ctx);
        sk_X509_pop_free(untrusted, X509_free);
        X509_free(leaf);
        return ok;
    };
    if (!verify())
        state.SkipWithError("OpenSSL refuses the chain");
    for (auto _ : state)
        benchmark::DoNotOptimize(verify());
    X509_free(root);
    X509_STORE_free(store);
}
BENCHMARK(BM_CertificateChain_OpenSSL);

} // namespace
