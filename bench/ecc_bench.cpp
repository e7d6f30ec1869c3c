// The public curve functions beside OpenSSL on secp256r1 and secp384r1: ECDSA verification (public
// scalars), the ECDH derivation alone (a secret scalar plus the peer check), and on secp256r1 key
// generation with derivation and signing. Keys, contexts and domains are made once outside the timed
// loops; each benchmark checks that its result equals OpenSSL's (or that OpenSSL accepts it) before it
// times anything.
#include "krel_ecdh.h"
#include "krel_ecdsa.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

namespace {

namespace ecc = krel::public_key_cryptography::ecc;
using bytes = std::vector<unsigned char>;

krel::array_const_ref<unsigned char> view(const bytes& b) {
    return krel::array_const_ref<unsigned char>(b.data(), static_cast<std::int32_t>(b.size()));
}

struct openssl_pair {
    EVP_PKEY* key = nullptr;
    bytes private_scalar;
    bytes public_point;

    explicit openssl_pair(const char* group) {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        private_scalar.resize(static_cast<std::size_t>(BN_num_bytes(d)));
        BN_bn2bin(d, private_scalar.data());
        BN_clear_free(d);
        std::size_t length = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
        public_point.resize(length);
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, public_point.data(), length, &length);
    }
    ~openssl_pair() { EVP_PKEY_free(key); }
};

std::unique_ptr<ecc::domain> domain_of(ecc::named_curve curve) {
    ecc::domain_parameters parameters;
    parameters.curve = curve;
    return ecc::make_domain(parameters);
}

const char* openssl_name(ecc::named_curve curve) {
    return curve == ecc::named_curve::secp256r1 ? "P-256" : "P-384";
}

// A signature made by OpenSSL over a fixed digest, in DER.
bytes openssl_sign(EVP_PKEY* key, const bytes& digest) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    std::size_t length = 0;
    EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size());
    bytes sig(length);
    EVP_PKEY_sign(ctx, sig.data(), &length, digest.data(), digest.size());
    sig.resize(length);
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

void krel_ecdsa_verify(benchmark::State& state, ecc::named_curve curve) {
    const openssl_pair pair(openssl_name(curve));
    const auto d = domain_of(curve);
    const bytes digest(32, 0x5A);
    const bytes der = openssl_sign(pair.key, digest);
    ecc::signature sig;
    if (!sig.read_der_sequence(view(der))) {
        state.SkipWithError("signature did not read");
        return;
    }
    std::int32_t code = -1;
    ecc::ecdsa_verify(code, sig, view(digest), view(pair.public_point), d.get());
    if (code != ecc::ecdsa_verify_result::valid) {
        state.SkipWithError("OpenSSL's signature did not verify");
        return;
    }
    for (auto _ : state) {
        ecc::ecdsa_verify(code, sig, view(digest), view(pair.public_point), d.get());
        benchmark::DoNotOptimize(code);
    }
}

void openssl_ecdsa_verify(benchmark::State& state, ecc::named_curve curve) {
    const openssl_pair pair(openssl_name(curve));
    const bytes digest(32, 0x5A);
    const bytes der = openssl_sign(pair.key, digest);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair.key, nullptr);
    EVP_PKEY_verify_init(ctx);
    if (EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) != 1) {
        state.SkipWithError("OpenSSL did not verify its own signature");
        EVP_PKEY_CTX_free(ctx);
        return;
    }
    for (auto _ : state) {
        const int ok = EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size());
        benchmark::DoNotOptimize(ok);
    }
    EVP_PKEY_CTX_free(ctx);
}

bytes openssl_derive(EVP_PKEY_CTX* ctx) {
    std::size_t length = 0;
    EVP_PKEY_derive(ctx, nullptr, &length);
    bytes secret(length);
    EVP_PKEY_derive(ctx, secret.data(), &length);
    secret.resize(length);
    return secret;
}

void krel_ecdh(benchmark::State& state, ecc::named_curve curve) {
    const openssl_pair ours(openssl_name(curve));
    const openssl_pair peer(openssl_name(curve));
    const auto d = domain_of(curve);
    krel::protected_buffer private_key;
    private_key.assign(view(ours.private_scalar));
    krel::protected_buffer secret;
    std::int32_t code = -1;
    ecc::compute_shared_secret(code, secret, private_key, view(peer.public_point), d.get());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours.key, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer.key);
    const bytes expected = openssl_derive(ctx);
    EVP_PKEY_CTX_free(ctx);
    bool same;
    {
        krel::protected_buffer::scoped_unlock unlocked(secret);
        same = code == 0 && bytes(unlocked.bytes().begin(), unlocked.bytes().end()) == expected;
    }
    if (!same) {
        state.SkipWithError("the secret differs from OpenSSL's");
        return;
    }
    for (auto _ : state) {
        ecc::compute_shared_secret(code, secret, private_key, view(peer.public_point), d.get());
        benchmark::DoNotOptimize(code);
    }
}

void openssl_ecdh(benchmark::State& state, ecc::named_curve curve) {
    const openssl_pair ours(openssl_name(curve));
    const openssl_pair peer(openssl_name(curve));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours.key, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer.key);
    bytes secret = openssl_derive(ctx);
    for (auto _ : state) {
        std::size_t length = secret.size();
        EVP_PKEY_derive(ctx, secret.data(), &length);
        benchmark::DoNotOptimize(secret.data());
    }
    EVP_PKEY_CTX_free(ctx);
}

// Key generation and derivation, as a handshake does them: a fresh key pair, then the secret with a
// fixed private key and peer. The output buffers are the caller's and kept across calls, as OpenSSL's
// side keeps its contexts.
void krel_ecdh_with_key_generation(benchmark::State& state, ecc::named_curve curve) {
    const openssl_pair ours(openssl_name(curve));
    const openssl_pair peer(openssl_name(curve));
    const auto d = domain_of(curve);
    krel::protected_buffer private_key;
    private_key.assign(view(ours.private_scalar));
    krel::protected_buffer fresh;
    krel::sensitive_pod_buffer<unsigned char> fresh_public;
    krel::protected_buffer secret;
    std::int32_t code = -1;
    std::int32_t generated = -1;
    ecc::generate_key_pair(generated, fresh, fresh_public, d.get());
    ecc::compute_shared_secret(code, secret, private_key, view(peer.public_point), d.get());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours.key, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer.key);
    const bytes expected = openssl_derive(ctx);
    EVP_PKEY_CTX_free(ctx);
    // The fresh pair must hold together in OpenSSL's eyes: its private key against the peer and the
    // peer against its public key give one secret.
    EVP_PKEY* fresh_key = nullptr;
    {
        krel::protected_buffer::scoped_unlock unlocked(fresh);
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        BIGNUM* priv = BN_bin2bn(unlocked.bytes().data(), unlocked.bytes().size(), nullptr);
        OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, openssl_name(curve), 0);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, priv);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY_fromdata_init(from);
        EVP_PKEY_fromdata(from, &fresh_key, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(from);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
        BN_clear_free(priv);
    }
    EVP_PKEY* ours_public = nullptr;
    {
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, openssl_name(curve), 0);
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, fresh_public.data(),
                                         static_cast<std::size_t>(fresh_public.size()));
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY_fromdata_init(from);
        EVP_PKEY_fromdata(from, &ours_public, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX_free(from);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
    }
    bool fresh_agrees = false;
    if (fresh_key != nullptr && ours_public != nullptr) {
        // Both directions of one exchange between the fresh pair and `peer` must give one secret.
        EVP_PKEY_CTX* one = EVP_PKEY_CTX_new(fresh_key, nullptr);
        EVP_PKEY_derive_init(one);
        EVP_PKEY_derive_set_peer(one, peer.key);
        EVP_PKEY_CTX* other = EVP_PKEY_CTX_new(peer.key, nullptr);
        EVP_PKEY_derive_init(other);
        EVP_PKEY_derive_set_peer(other, ours_public);
        fresh_agrees = openssl_derive(one) == openssl_derive(other);
        EVP_PKEY_CTX_free(one);
        EVP_PKEY_CTX_free(other);
    }
    EVP_PKEY_free(fresh_key);
    EVP_PKEY_free(ours_public);
    bool same;
    {
        krel::protected_buffer::scoped_unlock unlocked(secret);
        same = code == 0 && bytes(unlocked.bytes().begin(), unlocked.bytes().end()) == expected;
    }
    if (generated != 0 || !fresh_agrees || !same) {
        state.SkipWithError("the key pair or the secret differs from OpenSSL's");
        return;
    }
    for (auto _ : state) {
        ecc::generate_key_pair(generated, fresh, fresh_public, d.get());
        ecc::compute_shared_secret(code, secret, private_key, view(peer.public_point), d.get());
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(generated);
    }
}

void openssl_ecdh_with_key_generation(benchmark::State& state, ecc::named_curve curve) {
    const openssl_pair ours(openssl_name(curve));
    const openssl_pair peer(openssl_name(curve));
    EVP_PKEY_CTX* keygen = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY_keygen_init(keygen);
    EVP_PKEY_CTX_set_group_name(keygen, openssl_name(curve));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours.key, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer.key);
    bytes secret = openssl_derive(ctx);
    for (auto _ : state) {
        EVP_PKEY* fresh = nullptr;
        EVP_PKEY_generate(keygen, &fresh);
        EVP_PKEY_free(fresh);
        std::size_t length = secret.size();
        EVP_PKEY_derive(ctx, secret.data(), &length);
        benchmark::DoNotOptimize(secret.data());
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_CTX_free(keygen);
}

// Signing a fixed digest with a fixed key; OpenSSL must accept our signature before anything is timed.
void krel_ecdsa_sign(benchmark::State& state, ecc::named_curve curve) {
    const openssl_pair pair(openssl_name(curve));
    const auto d = domain_of(curve);
    const bytes digest(32, 0x5A);
    krel::protected_buffer private_key;
    private_key.assign(view(pair.private_scalar));
    ecc::signature sig;
    std::int32_t code = -1;
    ecc::ecdsa_sign(code, sig, view(digest), private_key, d.get());
    krel::array<unsigned char> der;
    sig.write_der_sequence(der);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair.key, nullptr);
    EVP_PKEY_verify_init(ctx);
    const int accepted =
        EVP_PKEY_verify(ctx, der.data(), static_cast<std::size_t>(der.size()), digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
    if (code != 0 || accepted != 1) {
        state.SkipWithError("OpenSSL refuses our signature");
        return;
    }
    for (auto _ : state) {
        ecc::ecdsa_sign(code, sig, view(digest), private_key, d.get());
        benchmark::DoNotOptimize(code);
    }
}

void openssl_ecdsa_sign(benchmark::State& state, ecc::named_curve curve) {
    const openssl_pair pair(openssl_name(curve));
    const bytes digest(32, 0x5A);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair.key, nullptr);
    EVP_PKEY_sign_init(ctx);
    std::size_t length = 0;
    EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size());
    bytes sig(length);
    for (auto _ : state) {
        std::size_t size = sig.size();
        benchmark::DoNotOptimize(EVP_PKEY_sign(ctx, sig.data(), &size, digest.data(), digest.size()));
    }
    EVP_PKEY_CTX_free(ctx);
}

// The protected buffer's fixed cost around a 32-byte private key, which the public functions pay on
// top of the curve arithmetic: a read (one key derivation: the mask's SHA-512, the AES key schedule, the
// keystream) as signing and key agreement do it, and an unlock with its lock (two derivations). The
// content read back is checked before timing.
void krel_protected_buffer_read(benchmark::State& state) {
    const bytes key(32, 0xA5);
    krel::protected_buffer buffer;
    buffer.assign(view(key));
    krel::sensitive_pod_buffer<unsigned char> plain;
    buffer.read(plain);
    if (bytes(plain.begin(), plain.end()) != key) {
        state.SkipWithError("the buffer gave other bytes back");
        return;
    }
    for (auto _ : state) {
        buffer.read(plain);
        benchmark::DoNotOptimize(plain.data());
    }
}

void krel_protected_buffer_unlock_lock(benchmark::State& state) {
    const bytes key(32, 0xA5);
    krel::protected_buffer buffer;
    buffer.assign(view(key));
    for (auto _ : state) {
        krel::protected_buffer::scoped_unlock unlocked(buffer);
        benchmark::DoNotOptimize(unlocked.bytes().data());
    }
}

} // namespace

BENCHMARK_CAPTURE(krel_ecdh_with_key_generation, secp256r1, ecc::named_curve::secp256r1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(openssl_ecdh_with_key_generation, secp256r1, ecc::named_curve::secp256r1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(krel_ecdsa_sign, secp256r1, ecc::named_curve::secp256r1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(openssl_ecdsa_sign, secp256r1, ecc::named_curve::secp256r1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(krel_ecdsa_verify, secp256r1, ecc::named_curve::secp256r1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl_ecdsa_verify, secp256r1, ecc::named_curve::secp256r1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(krel_ecdh, secp256r1, ecc::named_curve::secp256r1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl_ecdh, secp256r1, ecc::named_curve::secp256r1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(krel_ecdsa_verify, secp384r1, ecc::named_curve::secp384r1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl_ecdsa_verify, secp384r1, ecc::named_curve::secp384r1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(krel_ecdh, secp384r1, ecc::named_curve::secp384r1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl_ecdh, secp384r1, ecc::named_curve::secp384r1)->Unit(benchmark::kMillisecond);
BENCHMARK(krel_protected_buffer_read)->Unit(benchmark::kMicrosecond);
BENCHMARK(krel_protected_buffer_unlock_lock)->Unit(benchmark::kMicrosecond);
