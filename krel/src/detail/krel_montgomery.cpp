#include "detail/krel_montgomery.h"

#include "detail/krel_montgomery_adx.h"
#include "detail/krel_montgomery_ifma.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


// Full unrolling is what makes the fixed-width kernels fast with g++, which builds the program; clang
// builds only the fuzz targets, and with their instrumentation the fully unrolled products take it many
// minutes to compile, so it keeps its own unrolling choices.
#if defined(__clang__)
#define KREL_UNROLL_FULLY
#else
#define KREL_UNROLL_FULLY _Pragma("GCC unroll 64")
#endif

namespace krel::bignum::hidden {

namespace {

using u128 = unsigned __int128;

// Hides a value from the optimiser so that mask arithmetic on it is not turned back into a branch.
inline limb opaque(limb x) noexcept {
    asm("" : "+r"(x));
    return x;
}

void set_zero(limb* p, std::int32_t n) noexcept {
    std::memset(p, 0, static_cast<std::size_t>(n) * sizeof(limb));
}

void copy_limbs(limb* to, const limb* from, std::int32_t n) noexcept {
    std::memcpy(to, from, static_cast<std::size_t>(n) * sizeof(limb));
}

// r = (top:t) - m when that is not negative, else t; for (top:t) < 2m. d holds n limbs and must not
// overlap t. r may alias t.
void subtract_if_not_below(const montgomery_modulus& mod, limb* r, const limb* t, limb top,
                           limb* d) noexcept {
    const std::int32_t n = mod.n;
    limb borrow = 0;
    for (std::int32_t j = 0; j < n; ++j) {
        const u128 diff = static_cast<u128>(t[j]) - mod.m[j] - borrow;
        d[j] = static_cast<limb>(diff);
        borrow = static_cast<limb>(diff >> 64) & 1;
    }
    // A carry on top means the value is at least R > m; otherwise no borrow means t >= m.
    const limb mask = 0 - opaque(top | (borrow ^ 1));
    for (std::int32_t j = 0; j < n; ++j)
        r[j] = (d[j] & mask) | (t[j] & ~mask);
}

// All ones when a == b, else zero, without a comparison the compiler could branch on.
inline limb equal_mask(limb a, limb b) noexcept {
    const limb x = opaque(a ^ b);
    return ((x | (0 - x)) >> 63) - 1;
}

// out = table[index] for a table of `count` entries of n limbs, reading every entry.
void select_entry(limb* out, const limb* table, std::int32_t count, std::int32_t n, limb index) noexcept {
    set_zero(out, n);
    for (std::int32_t i = 0; i < count; ++i) {
        const limb mask = equal_mask(static_cast<limb>(i), index);
        const limb* entry = table + static_cast<std::ptrdiff_t>(i) * n;
        for (std::int32_t j = 0; j < n; ++j)
            out[j] |= entry[j] & mask;
    }
}

// select_entry with the width fixed at compile time: the whole entry stays in vector registers.
template <std::int32_t N>
void select_entry_fixed(limb* out, const limb* table, std::int32_t count, limb index) noexcept {
#if defined(__SSE2__)
    __m128i r[N / 2];
KREL_UNROLL_FULLY
    for (std::int32_t j = 0; j < N / 2; ++j)
        r[j] = _mm_setzero_si128();
    for (std::int32_t i = 0; i < count; ++i) {
        const __m128i mask = _mm_set1_epi64x(static_cast<long long>(equal_mask(static_cast<limb>(i), index)));
        const limb* entry = table + static_cast<std::ptrdiff_t>(i) * N;
KREL_UNROLL_FULLY
        for (std::int32_t j = 0; j < N / 2; ++j)
            r[j] = _mm_or_si128(r[j], _mm_and_si128(mask, _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry) + j)));
    }
KREL_UNROLL_FULLY
    for (std::int32_t j = 0; j < N / 2; ++j)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + j, r[j]);
#else
    select_entry(out, table, count, N, index);
#endif
}

void select_any(limb* out, const limb* table, std::int32_t count, std::int32_t n, limb index) noexcept {
    if (n == 16)
        select_entry_fixed<16>(out, table, count, index);
    else if (n == 32)
        select_entry_fixed<32>(out, table, count, index);
    else
        select_entry(out, table, count, n, index);
}

// `width` bits of the exponent from bit position `pos` (0 is the least significant bit) upward; bits
// above the range read as zero.
limb exponent_bits(const_word_range e, std::int64_t pos, int width) noexcept {
    const std::int64_t size = e.size();
    const std::int64_t wi = pos / 32;
    const int shift = static_cast<int>(pos % 32);
    const limb lo = wi < size ? e[static_cast<std::int32_t>(size - 1 - wi)] : 0;
    const limb hi = wi + 1 < size ? e[static_cast<std::int32_t>(size - 2 - wi)] : 0;
    const limb both = lo | (hi << 32);
    return (both >> shift) & ((limb{1} << width) - 1);
}

int exponent_bit(const_word_range e, std::int64_t pos) noexcept {
    return static_cast<int>((e[static_cast<std::int32_t>(e.size() - 1 - pos / 32)] >> (pos % 32)) & 1);
}

std::int64_t limb_bit_length(const limb* v, std::int32_t n) noexcept {
    for (std::int32_t i = n - 1; i >= 0; --i) {
        if (v[i] != 0)
            return static_cast<std::int64_t>(i) * 64 + (64 - __builtin_clzll(v[i]));
    }
    return 0;
}

// x = 2x mod m for x < m; t holds 2n limbs.
void double_modulo(const montgomery_modulus& mod, limb* x, limb* t) noexcept {
    const std::int32_t n = mod.n;
    limb* y = t;
    limb carry = 0;
    for (std::int32_t j = 0; j < n; ++j) {
        y[j] = (x[j] << 1) | carry;
        carry = x[j] >> 63;
    }
    subtract_if_not_below(mod, x, y, carry, t + n);
}

// A column sum of three limbs.
struct accumulator {
    limb t0 = 0;
    limb t1 = 0;
    limb t2 = 0;

    void add_product(limb x, limb y) noexcept {
#if defined(__x86_64__)
        // The compilers keep the three limbs in registers only when the carries are spelled out.
        asm("mulq %[y]\n\t"
            "addq %%rax, %[t0]\n\t"
            "adcq %%rdx, %[t1]\n\t"
            "adcq $0, %[t2]"
            : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), "+a"(x)
            : [y] "rm"(y)
            : "rdx", "cc");
#else
        const u128 p = static_cast<u128>(x) * y;
        const u128 low = (static_cast<u128>(t1) << 64 | t0) + p;
        t2 += low < p;
        t0 = static_cast<limb>(low);
        t1 = static_cast<limb>(low >> 64);
#endif
    }
    // Adds x[k] x y[-k] for k from 0 to count - 1: y runs downwards.
    void add_products(const limb* x, const limb* y, std::int32_t count) noexcept {
        std::int32_t k = 0;
        for (; k + 1 < count; k += 2) {
            add_product(x[k], y[-k]);
            add_product(x[k + 1], y[-k - 1]);
        }
        if (k < count)
            add_product(x[k], y[-k]);
    }
    void add(const accumulator& o) noexcept {
        u128 s = static_cast<u128>(t0) + o.t0;
        t0 = static_cast<limb>(s);
        s = static_cast<u128>(t1) + o.t1 + static_cast<limb>(s >> 64);
        t1 = static_cast<limb>(s);
        t2 += o.t2 + static_cast<limb>(s >> 64);
    }
    void double_value() noexcept {
        t2 = (t2 << 1) | (t1 >> 63);
        t1 = (t1 << 1) | (t0 >> 63);
        t0 <<= 1;
    }
    // Moves to the next column: the low limb is taken, the rest carries.
    void shift() noexcept {
        t0 = t1;
        t1 = t2;
        t2 = 0;
    }
};

// Scratch of the exponentiations, carved from the caller's block.
struct pow_scratch {
    limb* table;
    limb* rr;
    limb* acc;
    limb* spare;
    limb* one;
    limb* t;

    pow_scratch(limb* s, std::int32_t n) noexcept {
        table = s;
        rr = table + (std::size_t{1} << montgomery_secret_window) * static_cast<std::size_t>(n);
        acc = rr + n;
        spare = acc + n;
        one = spare + n;
        t = one + n;
    }
};

void wipe(limb* scratch, std::int32_t n) noexcept {
    krel::hidden::secure_zero(scratch, montgomery_pow_scratch_limbs(n) * sizeof(limb));
}

} // namespace

limb montgomery_negated_inverse(limb m0) noexcept {
    // Newton's iteration doubles the correct low bits each step; m0 is its own inverse mod 8.
    limb x = m0;
    for (int i = 0; i < 5; ++i)
        x *= 2 - m0 * x;
    return 0 - x;
}

// montgomery_multiply's column scan with the width fixed at compile time, for 1024-bit moduli (16 limbs:
// the CRT halves of RSA-2048): with every loop unrolled, each product is a load, a multiply and a
// three-limb add, with no loop control between them, which beats the generic squaring's halved
// product count at this width. Wider copies would crowd the instruction cache.
namespace {

template <std::int32_t N>
void multiply_fixed(const montgomery_modulus& mod, limb* r, const limb* a, const limb* b, limb* t) noexcept {
    const limb* m = mod.m;
    limb* low = t;
    limb* u = t + N;
    accumulator acc;
KREL_UNROLL_FULLY
    for (std::int32_t i = 0; i < N; ++i) {
KREL_UNROLL_FULLY
        for (std::int32_t j = 0; j <= i; ++j)
            acc.add_product(a[j], b[i - j]);
KREL_UNROLL_FULLY
        for (std::int32_t j = 0; j < i; ++j)
            acc.add_product(u[j], m[i - j]);
        u[i] = acc.t0 * mod.m_inv;
        acc.add_product(u[i], m[0]);
        acc.shift();
    }
KREL_UNROLL_FULLY
    for (std::int32_t i = N; i < 2 * N - 1; ++i) {
KREL_UNROLL_FULLY
        for (std::int32_t j = i - N + 1; j < N; ++j)
            acc.add_product(a[j], b[i - j]);
KREL_UNROLL_FULLY
        for (std::int32_t j = i - N + 1; j < N; ++j)
            acc.add_product(u[j], m[i - j]);
        low[i - N] = acc.t0;
        acc.shift();
    }
    low[N - 1] = acc.t0;
    subtract_if_not_below(mod, r, low, acc.t1, u);
}

// montgomery_square's column scan, unrolled like multiply_fixed: each column sums its cross products
// a[j] x a[i - j] (j < i - j) once and doubles them, so a square costs about three quarters of a
// product. The exponentiations square five times for every product.
template <std::int32_t N>
void square_fixed(const montgomery_modulus& mod, limb* r, const limb* a, limb* t) noexcept {
    const limb* m = mod.m;
    limb* low = t;
    limb* u = t + N;
    accumulator acc;
KREL_UNROLL_FULLY
    for (std::int32_t i = 0; i < 2 * N - 1; ++i) {
        const std::int32_t first = i < N ? 0 : i - N + 1;
        accumulator cross;
        for (std::int32_t j = first; j < (i + 1) / 2; ++j)
            cross.add_product(a[j], a[i - j]);
        cross.double_value();
        if (i % 2 == 0)
            cross.add_product(a[i / 2], a[i / 2]);
        acc.add(cross);
        if (i < N) {
KREL_UNROLL_FULLY
            for (std::int32_t j = 0; j < i; ++j)
                acc.add_product(u[j], m[i - j]);
            u[i] = acc.t0 * mod.m_inv;
            acc.add_product(u[i], m[0]);
        } else {
KREL_UNROLL_FULLY
            for (std::int32_t j = first; j < N; ++j)
                acc.add_product(u[j], m[i - j]);
            low[i - N] = acc.t0;
        }
        acc.shift();
    }
    low[N - 1] = acc.t0;
    subtract_if_not_below(mod, r, low, acc.t1, u);
}

} // namespace

namespace {

void portable_multiply(const montgomery_modulus& mod, limb* r, const limb* a, const limb* b, limb* t) noexcept {
    if (mod.n == 16)
        return multiply_fixed<16>(mod, r, a, b, t);
    if (mod.n == 32)
        return multiply_fixed<32>(mod, r, a, b, t);
    const std::int32_t n = mod.n;
    const limb* m = mod.m;
    limb* low = t;   // the result columns
    limb* u = t + n; // the multiples of m, one per low column
    // Product scanning with the reduction folded in: column i gathers every a[j] x b[i - j] and
    // u[j] x m[i - j]; the low columns choose u[i] to clear themselves, the high ones are the result.
    // The three-limb column sum keeps the carry chains one instruction long.
    accumulator acc;
    for (std::int32_t i = 0; i < n; ++i) {
        acc.add_products(a, b + i, i + 1);
        acc.add_products(u, m + i, i);
        u[i] = acc.t0 * mod.m_inv;
        acc.add_product(u[i], m[0]);
        acc.shift();
    }
    for (std::int32_t i = n; i < 2 * n - 1; ++i) {
        const std::int32_t first = i - n + 1;
        acc.add_products(a + first, b + n - 1, n - first);
        acc.add_products(u + first, m + n - 1, n - first);
        low[i - n] = acc.t0;
        acc.shift();
    }
    low[n - 1] = acc.t0;
    // u is spent, so it holds the difference.
    subtract_if_not_below(mod, r, low, acc.t1, u);
}

void portable_square(const montgomery_modulus& mod, limb* r, const limb* a, limb* t) noexcept {
    if (mod.n == 16)
        return square_fixed<16>(mod, r, a, t);
    if (mod.n == 32)
        return square_fixed<32>(mod, r, a, t);
    const std::int32_t n = mod.n;
    const limb* m = mod.m;
    limb* low = t;
    limb* u = t + n;
    // As montgomery_multiply, but each column's cross products a[j] x a[i - j] (j < i - j) are summed
    // once and doubled, and the square a[i/2]^2 added on even columns.
    accumulator acc;
    for (std::int32_t i = 0; i < 2 * n - 1; ++i) {
        const std::int32_t first = i < n ? 0 : i - n + 1;
        accumulator cross;
        cross.add_products(a + first, a + i - first, (i + 1) / 2 - first);
        cross.double_value();
        if (i % 2 == 0)
            cross.add_product(a[i / 2], a[i / 2]);
        acc.add(cross);
        if (i < n) {
            acc.add_products(u, m + i, i);
            u[i] = acc.t0 * mod.m_inv;
            acc.add_product(u[i], m[0]);
        } else {
            acc.add_products(u + first, m + n - 1, n - first);
            low[i - n] = acc.t0;
        }
        acc.shift();
    }
    low[n - 1] = acc.t0;
    subtract_if_not_below(mod, r, low, acc.t1, u);
}

// The exponentiations' products, on the portable kernels or on MULX/ADCX/ADOX for 16 and 32 limbs.
struct portable_engine {
    const montgomery_modulus& mod;
    limb* t;

    void multiply(limb* r, const limb* a, const limb* b) noexcept { portable_multiply(mod, r, a, b, t); }
    void square(limb* r, const limb* a) noexcept { portable_square(mod, r, a, t); }
};

// Operands are copied into the kernel's state, which keeps the modulus for every product; the state
// is wiped when the engine goes.
template <std::int32_t N> struct adx_engine {
    adx_state<N> s;

    explicit adx_engine(const montgomery_modulus& mod) noexcept { adx_prepare(s, mod.m, mod.m_inv); }
    ~adx_engine() {
        krel::hidden::secure_zero(&s, sizeof s);
        krel::hidden::keep_stores(&s);
    }
    adx_engine(const adx_engine&) = delete;
    adx_engine& operator=(const adx_engine&) = delete;

    void multiply(limb* r, const limb* a, const limb* b) noexcept {
        std::memcpy(s.a, a, sizeof s.a);
        std::memcpy(s.b, b, sizeof s.b);
        adx_multiply(s);
        std::memcpy(r, s.a, sizeof s.a);
    }
    void square(limb* r, const limb* a) noexcept {
        std::memcpy(s.a, a, sizeof s.a);
        adx_square(s);
        std::memcpy(r, s.a, sizeof s.a);
    }
};

// Runs f with the fastest engine for the modulus.
template <class F> void with_engine(const montgomery_modulus& mod, limb* t, F&& f) {
    if (mod.n == 16 && adx_available()) {
        adx_engine<16> e(mod);
        f(e);
    } else if (mod.n == 32 && adx_available()) {
        adx_engine<32> e(mod);
        f(e);
    } else {
        portable_engine e{mod, t};
        f(e);
    }
}

} // namespace

void montgomery_multiply(const montgomery_modulus& mod, limb* r, const limb* a, const limb* b,
                         limb* t) noexcept {
    with_engine(mod, t, [&](auto& e) { e.multiply(r, a, b); });
}

void montgomery_square(const montgomery_modulus& mod, limb* r, const limb* a, limb* t) noexcept {
    with_engine(mod, t, [&](auto& e) { e.square(r, a); });
}

void montgomery_r_squared(const montgomery_modulus& mod, limb* out, limb* t) noexcept {
    const std::int32_t n = mod.n;
    // Doubling from the highest power of two below m gives R mod m, the Montgomery form of 1.
    const std::int64_t b = limb_bit_length(mod.m, n);
    set_zero(out, n);
    out[(b - 1) / 64] = limb{1} << ((b - 1) % 64);
    const std::int64_t total_bits = static_cast<std::int64_t>(n) * 64;
    // With 64n = c x 2^s, c more doublings give the form of 2^c, and s squarings that of 2^(64n) = R,
    // which is R^2 mod m. A doubling costs about a thirtieth of a squaring, so s stops at 5 (c >= 2n).
    const int s = std::min(__builtin_ctzll(static_cast<unsigned long long>(total_bits)), 5);
    const std::int64_t c = total_bits >> s;
    for (std::int64_t i = 0; i < total_bits - (b - 1) + c; ++i)
        double_modulo(mod, out, t);
    for (int i = 0; i < s; ++i)
        montgomery_square(mod, out, out, t);
}

namespace {

// The fixed-window exponentiation of montgomery_pow_secret on an engine; s.rr holds R^2 mod m.
template <class Engine>
void pow_secret_with(Engine& e, std::int32_t n, limb* result, const limb* base, const_word_range exponent,
                     const pow_scratch& s) noexcept {
    constexpr int w = montgomery_secret_window;
    constexpr std::int32_t entries = 1 << w;
    set_zero(s.one, n);
    s.one[0] = 1;
    // table[i] = base^i in Montgomery form, table[0] being the form of 1.
    e.multiply(s.table, s.one, s.rr);
    e.multiply(s.table + n, base, s.rr);
    for (std::int32_t i = 2; i < entries; ++i) {
        limb* entry = s.table + static_cast<std::ptrdiff_t>(i) * n;
        if (i % 2 == 0)
            e.square(entry, s.table + static_cast<std::ptrdiff_t>(i / 2) * n);
        else
            e.multiply(entry, entry - n, s.table + n);
    }
    // Every window of the range's full width squares w times and multiplies once, so the work does
    // not depend on the exponent's value; the top window takes what is left over.
    const std::int64_t bits = static_cast<std::int64_t>(exponent.size()) * 32;
    const std::int64_t windows = (bits + w - 1) / w;
    if (windows == 0) {
        copy_limbs(s.acc, s.table, n);
    } else {
        const std::int64_t top_pos = (windows - 1) * w;
        select_any(s.acc, s.table, entries, n,
                     exponent_bits(exponent, top_pos, static_cast<int>(bits - top_pos)));
        for (std::int64_t k = windows - 2; k >= 0; --k) {
            for (int i = 0; i < w; ++i)
                e.square(s.acc, s.acc);
            select_any(s.spare, s.table, entries, n, exponent_bits(exponent, k * w, w));
            e.multiply(s.acc, s.acc, s.spare);
        }
    }
    e.multiply(result, s.acc, s.one);
}

// montgomery_pow_secret for K (1 or 2) 16-limb moduli on the IFMA products: the same fixed windows and
// full-table reads, in 52-bit digits with R = 2^1040 and values kept below 2m until the end. Two
// powers (the CRT halves of RSA) run side by side, each product hiding the other's latency; their
// exponents have the same width.
struct pow_lane {
    const montgomery_modulus* mod;
    limb* result;
    const limb* base;
    const_word_range exponent;
    limb* scratch;
};

template <int K>
void ifma_multiply_lanes(const ifma_modulus* const* m, limb* const* r, const limb* const* a,
                         const limb* const* b) noexcept {
    if constexpr (K == 1)
        ifma_multiply(*m[0], r[0], a[0], b[0]);
    else
        ifma_multiply_pair(*m[0], r[0], a[0], b[0], *m[1], r[1], a[1], b[1]);
}

template <int K> void pow_secret_ifma(const pow_lane* lanes) noexcept {
    constexpr std::int32_t n = 16;
    constexpr int w = montgomery_secret_window;
    constexpr std::int32_t entries = 1 << w;
    constexpr std::int32_t d = ifma_digits;
    struct alignas(64) state {
        ifma_modulus m;
        limb table[entries * d];
        limb acc[d];
        limb spare[d];
    } v[K];
    const ifma_modulus* mods[K];
    limb* accs[K];
    limb* spares[K];
    for (int k = 0; k < K; ++k) {
        const montgomery_modulus& mod = *lanes[k].mod;
        pow_scratch s(lanes[k].scratch, n);
        ifma_modulus_from_limbs(v[k].m, mod.m);
        mods[k] = &v[k].m;
        accs[k] = v[k].acc;
        spares[k] = v[k].spare;
        // The forms of 1 and of the base for R = 2^1040: the 64-bit forms (factor 2^1024) doubled 16
        // times.
        montgomery_r_squared(mod, s.rr, s.t);
        set_zero(s.one, n);
        s.one[0] = 1;
        montgomery_multiply(mod, s.acc, s.one, s.rr, s.t);
        montgomery_multiply(mod, s.spare, lanes[k].base, s.rr, s.t);
        for (int i = 0; i < 16; ++i) {
            double_modulo(mod, s.acc, s.t);
            double_modulo(mod, s.spare, s.t);
        }
        ifma_digits_from_limbs(v[k].table, s.acc);
        ifma_digits_from_limbs(v[k].table + d, s.spare);
    }
    for (std::int32_t i = 2; i < entries; ++i) {
        limb* entry[K];
        const limb* x[K];
        const limb* y[K];
        for (int k = 0; k < K; ++k) {
            entry[k] = v[k].table + static_cast<std::ptrdiff_t>(i) * d;
            x[k] = i % 2 == 0 ? v[k].table + static_cast<std::ptrdiff_t>(i / 2) * d : entry[k] - d;
            y[k] = i % 2 == 0 ? x[k] : v[k].table + d;
        }
        ifma_multiply_lanes<K>(mods, entry, x, y);
    }
    const std::int64_t bits = static_cast<std::int64_t>(lanes[0].exponent.size()) * 32;
    const std::int64_t windows = (bits + w - 1) / w;
    if (windows == 0) {
        for (int k = 0; k < K; ++k)
            std::memcpy(v[k].acc, v[k].table, sizeof v[k].acc);
    } else {
        const std::int64_t top_pos = (windows - 1) * w;
        for (int k = 0; k < K; ++k)
            ifma_select(v[k].acc, v[k].table, entries,
                        exponent_bits(lanes[k].exponent, top_pos, static_cast<int>(bits - top_pos)));
        for (std::int64_t j = windows - 2; j >= 0; --j) {
            for (int i = 0; i < w; ++i)
                ifma_multiply_lanes<K>(mods, accs, accs, accs);
            for (int k = 0; k < K; ++k)
                ifma_select(v[k].spare, v[k].table, entries, exponent_bits(lanes[k].exponent, j * w, w));
            ifma_multiply_lanes<K>(mods, accs, accs, spares);
        }
    }
    // A product with plain 1 leaves the form and ends at most at m; the subtraction takes m to 0.
    for (int k = 0; k < K; ++k) {
        std::memset(v[k].spare, 0, sizeof v[k].spare);
        v[k].spare[0] = 1;
    }
    ifma_multiply_lanes<K>(mods, accs, accs, spares);
    for (int k = 0; k < K; ++k) {
        pow_scratch s(lanes[k].scratch, n);
        ifma_limbs_from_digits(s.acc, v[k].acc);
        subtract_if_not_below(*lanes[k].mod, lanes[k].result, s.acc, 0, s.spare);
        wipe(lanes[k].scratch, n);
    }
    krel::hidden::secure_zero(v, sizeof v);
}

} // namespace

void montgomery_pow_secret(const montgomery_modulus& mod, limb* result, const limb* base,
                           const_word_range exponent, limb* scratch) noexcept {
    if (mod.n == 16 && ifma_available()) {
        const pow_lane lane{&mod, result, base, exponent, scratch};
        return pow_secret_ifma<1>(&lane);
    }
    pow_scratch s(scratch, mod.n);
    montgomery_r_squared(mod, s.rr, s.t);
    with_engine(mod, s.t, [&](auto& e) { pow_secret_with(e, mod.n, result, base, exponent, s); });
    wipe(scratch, mod.n);
}

void montgomery_pow_secret_pair(const montgomery_modulus& mod_a, limb* result_a, const limb* base_a,
                                const_word_range exponent_a, const montgomery_modulus& mod_b, limb* result_b,
                                const limb* base_b, const_word_range exponent_b, limb* scratch) noexcept {
    limb* scratch_b = scratch + montgomery_pow_scratch_limbs(mod_a.n);
    if (mod_a.n == 16 && mod_b.n == 16 && exponent_a.size() == exponent_b.size() && ifma_available()) {
        const pow_lane lanes[2] = {{&mod_a, result_a, base_a, exponent_a, scratch},
                                   {&mod_b, result_b, base_b, exponent_b, scratch_b}};
        return pow_secret_ifma<2>(lanes);
    }
    montgomery_pow_secret(mod_a, result_a, base_a, exponent_a, scratch);
    montgomery_pow_secret(mod_b, result_b, base_b, exponent_b, scratch_b);
}

namespace {

// montgomery_pow_public for 32-limb moduli and short exponents (RSA's public ones) on the IFMA products,
// in 52-bit digits with R = 2^2080; left to right, one square per bit and one product per set bit.
// base < m.
void pow_public_ifma_2048(const montgomery_modulus& mod, limb* result, const limb* base,
                          const_word_range exponent, std::int64_t bits, limb* scratch) noexcept {
    constexpr std::int32_t n = 32;
    constexpr std::int32_t d = ifma_2048_digits;
    struct alignas(64) state {
        ifma_2048_modulus m;
        limb rr[d];
        limb x[d];
        limb acc[d];
    } v;
    ifma_modulus_from_limbs(v.m, mod.m);
    pow_scratch s(scratch, n);
    // R mod m by doubling from the top power of two below m, then 2^65 R; five squarings of the latter
    // give 2^2080 R = R^2 (65 x 2^5 = 2080).
    const std::int64_t b = limb_bit_length(mod.m, n);
    set_zero(s.acc, n);
    s.acc[(b - 1) / 64] = limb{1} << ((b - 1) % 64);
    for (std::int64_t i = 0; i < 2080 - (b - 1) + 65; ++i)
        double_modulo(mod, s.acc, s.t);
    ifma_digits_from_limbs(v.rr, d, s.acc, n);
    for (int i = 0; i < 5; ++i)
        ifma_multiply(v.m, v.rr, v.rr, v.rr);
    ifma_digits_from_limbs(v.x, d, base, n);
    ifma_multiply(v.m, v.x, v.x, v.rr);
    std::memcpy(v.acc, v.x, sizeof v.acc);
    for (std::int64_t i = bits - 2; i >= 0; --i) {
        ifma_multiply(v.m, v.acc, v.acc, v.acc);
        if (exponent_bit(exponent, i) != 0)
            ifma_multiply(v.m, v.acc, v.acc, v.x);
    }
    // A product with plain 1 leaves the form and ends at most at m; the subtraction takes m to 0.
    std::memset(v.x, 0, sizeof v.x);
    v.x[0] = 1;
    ifma_multiply(v.m, v.acc, v.acc, v.x);
    ifma_limbs_from_digits(s.acc, n, v.acc, d);
    subtract_if_not_below(mod, result, s.acc, 0, s.spare);
    wipe(scratch, n);
}

// The sliding-window exponentiation of montgomery_pow_public on an engine; s.rr holds R^2 mod m.
template <class Engine>
void pow_public_with(Engine& e, std::int32_t n, limb* result, const limb* base, const_word_range exponent,
                     std::int64_t bits, const pow_scratch& s) noexcept {
    const int w = bits > 671 ? 6 : bits > 239 ? 5 : bits > 79 ? 4 : bits > 23 ? 3 : 1;
    set_zero(s.one, n);
    s.one[0] = 1;
    // table[k] = base^(2k + 1): a window ends on a set bit, so only odd powers are looked up.
    e.multiply(s.table, base, s.rr);
    const std::int32_t odd_powers = 1 << (w - 1);
    if (odd_powers > 1) {
        e.square(s.spare, s.table);
        for (std::int32_t k = 1; k < odd_powers; ++k)
            e.multiply(s.table + static_cast<std::ptrdiff_t>(k) * n,
                                s.table + static_cast<std::ptrdiff_t>(k - 1) * n, s.spare);
    }
    bool started = false;
    for (std::int64_t i = bits - 1; i >= 0;) {
        if (exponent_bit(exponent, i) == 0) {
            e.square(s.acc, s.acc);
            --i;
            continue;
        }
        std::int64_t low = i - w + 1 > 0 ? i - w + 1 : 0;
        while (exponent_bit(exponent, low) == 0)
            ++low;
        const auto width = static_cast<int>(i - low + 1);
        const limb value = exponent_bits(exponent, low, width);
        const limb* entry = s.table + static_cast<std::ptrdiff_t>(value >> 1) * n;
        if (started) {
            for (int k = 0; k < width; ++k)
                e.square(s.acc, s.acc);
            e.multiply(s.acc, s.acc, entry);
        } else {
            copy_limbs(s.acc, entry, n);
            started = true;
        }
        i = low - 1;
    }
    e.multiply(result, s.acc, s.one);
}

bool below(const limb* a, const limb* b, std::int32_t n) noexcept {
    for (std::int32_t i = n - 1; i >= 0; --i) {
        if (a[i] != b[i])
            return a[i] < b[i];
    }
    return false;
}

} // namespace

void montgomery_pow_public(const montgomery_modulus& mod, limb* result, const limb* base,
                           const_word_range exponent, limb* scratch, const limb* rr) noexcept {
    const std::int32_t n = mod.n;
    const std::int64_t bits = bit_length(exponent);
    if (bits == 0) {
        set_zero(result, n);
        result[0] = 1;
        return;
    }
    // Short exponents only: longer ones gain more from the sliding window below.
    if (n == 32 && bits <= 24 && ifma_available() && below(base, mod.m, n))
        return pow_public_ifma_2048(mod, result, base, exponent, bits, scratch);
    pow_scratch s(scratch, n);
    if (rr)
        copy_limbs(s.rr, rr, n);
    else
        montgomery_r_squared(mod, s.rr, s.t);
    with_engine(mod, s.t, [&](auto& e) { pow_public_with(e, n, result, base, exponent, bits, s); });
    wipe(scratch, n);
}

void limbs_from_words(limb* out, std::int32_t n, const_word_range words) noexcept {
    const std::int32_t size = words.size();
    auto word_at = [&](std::int32_t i) -> limb { return i < size ? words[size - 1 - i] : 0; };
    for (std::int32_t k = 0; k < n; ++k)
        out[k] = word_at(2 * k) | (word_at(2 * k + 1) << 32);
}

void words_from_limbs(word_range out, const limb* in, std::int32_t n) noexcept {
    const std::int32_t size = out.size();
    for (std::int32_t i = 0; i < size; ++i) {
        const std::int32_t k = i / 2;
        out[size - 1 - i] = k < n ? static_cast<word>(in[k] >> (32 * (i % 2))) : 0;
    }
}

} // namespace krel::bignum::hidden
