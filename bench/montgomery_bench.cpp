// Montgomery products of the RSA-2048 sizes (1024-bit CRT halves, 2048-bit public operations): the
// MULX/ADCX/ADOX kernels and the portable ones beside OpenSSL's BN_mod_mul_montgomery, whose
// BN_MONT_CTX and BN_CTX are made once outside the timed loops as a real user keeps them. Operands are
// kept in Montgomery form and each loop feeds its result back in, as an exponentiation does; every
// loop's final value is checked equal to OpenSSL's after the same number of steps.

#include "detail/krel_montgomery.h"
#include "detail/krel_montgomery_adx.h"
#include "krel_cpu_features.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace h = krel::bignum::hidden;
using h::limb;
using limbs = std::vector<limb>;

struct operands {
    limbs m, a, b;
};

operands make_operands(std::int32_t n) {
    std::mt19937_64 g(0xBE7C + static_cast<unsigned>(n));
    operands o;
    o.m.resize(static_cast<std::size_t>(n));
    o.a.resize(o.m.size());
    o.b.resize(o.m.size());
    for (std::size_t i = 0; i < o.m.size(); ++i) {
        o.m[i] = g();
        o.a[i] = g();
        o.b[i] = g();
    }
    o.m.back() |= limb{1} << 63;
    o.m[0] |= 1;
    o.a.back() >>= 1;
    o.b.back() >>= 1;
    return o;
}

BIGNUM* to_bn(const limbs& v) {
    std::vector<unsigned char> le(v.size() * 8);
    for (std::size_t i = 0; i < v.size(); ++i)
        for (int k = 0; k < 8; ++k)
            le[i * 8 + static_cast<std::size_t>(k)] = static_cast<unsigned char>(v[i] >> (8 * k));
    return BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr);
}

limbs from_bn(const BIGNUM* b, std::size_t n) {
    std::vector<unsigned char> le(n * 8);
    BN_bn2lebinpad(b, le.data(), static_cast<int>(le.size()));
    limbs v(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 8; ++k)
            v[i] |= static_cast<limb>(le[i * 8 + static_cast<std::size_t>(k)]) << (8 * k);
    return v;
}

// OpenSSL's value after `steps` squarings (square) or products by b (multiply), from a.
limbs openssl_chain(const operands& o, bool square, std::int64_t steps) {
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    BIGNUM* m = to_bn(o.m);
    BIGNUM* x = to_bn(o.a);
    BIGNUM* y = to_bn(o.b);
    BN_MONT_CTX_set(mont, m, ctx);
    for (std::int64_t i = 0; i < steps; ++i)
        BN_mod_mul_montgomery(x, x, square ? x : y, mont, ctx);
    limbs out = from_bn(x, o.m.size());
    BN_free(m);
    BN_free(x);
    BN_free(y);
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
    return out;
}

template <std::int32_t N> void BM_montgomery_adx(benchmark::State& state, bool square) {
    if (!h::adx_available()) {
        state.SkipWithError("no MULX/ADCX/ADOX on this processor");
        return;
    }
    const operands o = make_operands(N);
    auto s = std::make_unique<h::adx_state<N>>();
    h::adx_prepare(*s, o.m.data(), h::montgomery_negated_inverse(o.m[0]));
    std::memcpy(s->a, o.a.data(), sizeof s->a);
    std::memcpy(s->b, o.b.data(), sizeof s->b);
    std::int64_t steps = 0;
    for (auto _ : state) {
        if (square)
            h::adx_square(*s);
        else
            h::adx_multiply(*s);
        benchmark::DoNotOptimize(s->a);
        ++steps;
    }
    if (limbs(s->a, s->a + N) != openssl_chain(o, square, steps))
        state.SkipWithError("result differs from OpenSSL's");
}

template <std::int32_t N> void BM_montgomery_portable(benchmark::State& state, bool square) {
    const operands o = make_operands(N);
    const krel::cpu::hidden::scoped_restriction portable(krel::cpu::feature_set{krel::cpu::feature::sse2});
    const h::montgomery_modulus mod{o.m.data(), N, h::montgomery_negated_inverse(o.m[0])};
    limbs x = o.a;
    limbs t(2 * N + 2);
    std::int64_t steps = 0;
    for (auto _ : state) {
        if (square)
            h::montgomery_square(mod, x.data(), x.data(), t.data());
        else
            h::montgomery_multiply(mod, x.data(), x.data(), o.b.data(), t.data());
        benchmark::DoNotOptimize(x.data());
        ++steps;
    }
    if (x != openssl_chain(o, square, steps))
        state.SkipWithError("result differs from OpenSSL's");
}

template <std::int32_t N> void BM_montgomery_openssl(benchmark::State& state, bool square) {
    const operands o = make_operands(N);
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    BIGNUM* m = to_bn(o.m);
    BIGNUM* x = to_bn(o.a);
    BIGNUM* y = to_bn(o.b);
    BN_MONT_CTX_set(mont, m, ctx);
    for (auto _ : state) {
        BN_mod_mul_montgomery(x, x, square ? x : y, mont, ctx);
        benchmark::DoNotOptimize(x);
    }
    BN_free(m);
    BN_free(x);
    BN_free(y);
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
}

void BM_montgomery_1024_adx(benchmark::State& state, bool square) { BM_montgomery_adx<16>(state, square); }
void BM_montgomery_1024_portable(benchmark::State& state, bool square) {
    BM_montgomery_portable<16>(state, square);
}
void BM_montgomery_1024_openssl(benchmark::State& state, bool square) {
    BM_montgomery_openssl<16>(state, square);
}
void BM_montgomery_2048_adx(benchmark::State& state, bool square) { BM_montgomery_adx<32>(state, square); }
void BM_montgomery_2048_portable(benchmark::State& state, bool square) {
    BM_montgomery_portable<32>(state, square);
}
void BM_montgomery_2048_openssl(benchmark::State& state, bool square) {
    BM_montgomery_openssl<32>(state, square);
}

BENCHMARK_CAPTURE(BM_montgomery_1024_adx, square, true);
BENCHMARK_CAPTURE(BM_montgomery_1024_portable, square, true);
BENCHMARK_CAPTURE(BM_montgomery_1024_openssl, square, true);
BENCHMARK_CAPTURE(BM_montgomery_1024_adx, multiply, false);
BENCHMARK_CAPTURE(BM_montgomery_1024_portable, multiply, false);
BENCHMARK_CAPTURE(BM_montgomery_1024_openssl, multiply, false);
BENCHMARK_CAPTURE(BM_montgomery_2048_adx, square, true);
BENCHMARK_CAPTURE(BM_montgomery_2048_portable, square, true);
BENCHMARK_CAPTURE(BM_montgomery_2048_openssl, square, true);
BENCHMARK_CAPTURE(BM_montgomery_2048_adx, multiply, false);
BENCHMARK_CAPTURE(BM_montgomery_2048_portable, multiply, false);
BENCHMARK_CAPTURE(BM_montgomery_2048_openssl, multiply, false);

} // namespace
