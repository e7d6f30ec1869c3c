// Modular exponentiation beside OpenSSL's BN_mod_exp, the Miller-Rabin test and Argon2 over a few
// MiB: the costs of key checks and password derivation.

#include "krel_argon2.h"
#include "krel_bignum.h"
#include "krel_prime.h"
#include "krel_random_fortuna.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <vector>

namespace {

using krel::bignum::integer;

integer random_odd(std::int32_t words) {
    integer x(words);
    krel::random::uniform::generator g(words);
    for (auto& w : x.words())
        w = g.next();
    x.words()[0] |= 0x80000000u;
    x.words()[words - 1] |= 1;
    return x;
}

void bm_mod_pow(benchmark::State& state) {
    const auto words = static_cast<std::int32_t>(state.range(0) / 32);
    const integer modulus = random_odd(words);
    const integer base = random_odd(words - 1);
    const integer exponent = random_odd(words);
    for (auto _ : state) {
        integer x(base);
        x.mod_pow(modulus, exponent);
        benchmark::DoNotOptimize(x.words().data());
    }
}
BENCHMARK(bm_mod_pow)->Arg(1024)->Arg(2048);

void bm_openssl_mod_exp(benchmark::State& state) {
    const auto words = static_cast<std::int32_t>(state.range(0) / 32);
    auto to_bn = [](const integer& x) {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(x.width()) * 4);
        // Sized from the value's width, so every byte fits.
        (void)krel::bignum::to_fixed_bytes(
            krel::array_ref<unsigned char>(bytes.data(), static_cast<std::int32_t>(bytes.size())), x);
        return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    };
    BIGNUM* m = to_bn(random_odd(words));
    BIGNUM* b = to_bn(random_odd(words - 1));
    BIGNUM* e = to_bn(random_odd(words));
    BIGNUM* r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    for (auto _ : state)
        BN_mod_exp(r, b, e, m, ctx);
    BN_CTX_free(ctx);
    BN_free(r);
    BN_free(e);
    BN_free(b);
    BN_free(m);
}
BENCHMARK(bm_openssl_mod_exp)->Arg(1024)->Arg(2048);

void bm_miller_rabin_2048(benchmark::State& state) {
    // The 2048-bit MODP prime of RFC 3526: every round runs to the end.
    const char* hex = krel::bignum::hidden::known_prime_texts()[44];
    integer p;
    for (const char* c = hex; *c; ++c) {
        p.mul_small(16);
        p.add_small(static_cast<krel::bignum::word>(*c <= '9' ? *c - '0' : *c - 'A' + 10));
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(krel::bignum::is_probable_prime(p, 2));
}
BENCHMARK(bm_miller_rabin_2048)->Unit(benchmark::kMillisecond);

void bm_argon2(benchmark::State& state) {
    krel::argon2::parameters params;
    params.type = static_cast<krel::argon2::type>(state.range(0));
    params.lanes = 1;
    params.memory = 4096;
    params.passes = 1;
    unsigned char tag[32];
    const unsigned char password[] = "password";
    const unsigned char salt[] = "somesalt";
    for (auto _ : state) {
        params.hash(krel::array_ref<unsigned char>(tag, 32),
                    krel::array_const_ref<unsigned char>(password, 8),
                    krel::array_const_ref<unsigned char>(salt, 8), {}, {});
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096 * 1024);
}
BENCHMARK(bm_argon2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
