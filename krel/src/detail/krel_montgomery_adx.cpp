#include "detail/krel_montgomery_adx.h"

#include "krel_cpu_features.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace krel::bignum::hidden {

#if defined(__x86_64__)

namespace {

using u128 = unsigned __int128;

#define KREL_ADX_INLINE inline __attribute__((always_inline))

// The row's start: both flags cleared, the addend limb (the zero limb where there is none) added to
// the window's lowest limb on the carry chain, and the row's multiplier in RDX: read from the state,
// or made as the multiple of m that clears the lowest limb and recorded.
#define KREL_ADX_LOAD_X                                                                                     \
    "xor %k[lo], %k[lo]\n\t"                                                                                \
    "adcx %c[add](%[s]), %[w0]\n\t"                                                                         \
    "mov %c[x](%[s]), %%rdx\n\t"
#define KREL_ADX_MAKE_U                                                                                     \
    "xor %k[lo], %k[lo]\n\t"                                                                                \
    "adcx %c[add](%[s]), %[w0]\n\t"                                                                         \
    "mov %c[n0](%[s]), %%rdx\n\t"                                                                           \
    "mulx %[w0], %%rdx, %[hi]\n\t"                                                                          \
    "mov %%rdx, %c[x](%[s])\n\t"

// Product j of the row: the low half into window limb j on the overflow chain, the high half into
// limb j + 1 on the carry chain. The last product's high half starts the window's new top limb.
#define KREL_ADX_P(j, k)                                                                                    \
    "mulx " #j "*8+%c[a](%[s]), %[lo], %[hi]\n\t"                                                           \
    "adox %[lo], %[w" #j "]\n\t"                                                                            \
    "adcx %[hi], %[w" #k "]\n\t"
#define KREL_ADX_FROM7                                                                                      \
    "mulx 7*8+%c[a](%[s]), %[lo], %[top]\n\t"                                                               \
    "adox %[lo], %[w7]\n\t"
#define KREL_ADX_FROM6 KREL_ADX_P(6, 7) KREL_ADX_FROM7
#define KREL_ADX_FROM5 KREL_ADX_P(5, 6) KREL_ADX_FROM6
#define KREL_ADX_FROM4 KREL_ADX_P(4, 5) KREL_ADX_FROM5
#define KREL_ADX_FROM3 KREL_ADX_P(3, 4) KREL_ADX_FROM4
#define KREL_ADX_FROM2 KREL_ADX_P(2, 3) KREL_ADX_FROM3
#define KREL_ADX_FROM1 KREL_ADX_P(1, 2) KREL_ADX_FROM2
#define KREL_ADX_FROM0 KREL_ADX_P(0, 1) KREL_ADX_FROM1
#define KREL_ADX_FROM8 "mov $0, %[top]\n\t"

// The lowest limb leaves; both chains' last carries close the new top limb. The window plus the row
// is below 2^576, so nothing carries further.
#define KREL_ADX_END                                                                                        \
    "mov %[w0], %c[out](%[s])\n\t"                                                                          \
    "mov $0, %[lo]\n\t"                                                                                     \
    "adcx %[lo], %[top]\n\t"                                                                                \
    "adox %[lo], %[top]\n\t"

#define KREL_ADX_ROW(START, PRODUCTS)                                                                       \
    asm volatile(START PRODUCTS KREL_ADX_END                                                                \
                 : [w0] "+r"(w[(R + 0) % 9]), [w1] "+r"(w[(R + 1) % 9]), [w2] "+r"(w[(R + 2) % 9]),         \
                   [w3] "+r"(w[(R + 3) % 9]), [w4] "+r"(w[(R + 4) % 9]), [w5] "+r"(w[(R + 5) % 9]),         \
                   [w6] "+r"(w[(R + 6) % 9]), [w7] "+r"(w[(R + 7) % 9]), [top] "=&r"(w[(R + 8) % 9]),       \
                   [lo] "=&r"(lo), [hi] "=&r"(hi)                                                           \
                 : [s] "r"(s), [a] "i"(A), [x] "i"(X), [add] "i"(Add), [out] "i"(Out), [n0] "i"(N0)         \
                 : "rdx", "cc", "memory")

template <std::int32_t N> struct layout {
    using state = adx_state<N>;
    static constexpr int a = offsetof(state, a);
    static constexpr int b = offsetof(state, b);
    static constexpr int m = offsetof(state, m);
    static constexpr int t = offsetof(state, t);
    static constexpr int u = offsetof(state, u);
    static constexpr int n0 = offsetof(state, n0);
    static constexpr int zero = offsetof(state, zero);
    static constexpr int discard = offsetof(state, discard);
    static constexpr int blocks = N / 8;
};

// The window's limbs are named by constant indexes only, so that they stay in registers.
template <int... J, class F> KREL_ADX_INLINE void for_each_limb(std::integer_sequence<int, J...>, F&& f) noexcept {
    (f(std::integral_constant<int, J>{}), ...);
}
template <class F> KREL_ADX_INLINE void for_each_limb(F&& f) noexcept {
    for_each_limb(std::make_integer_sequence<int, 8>{}, f);
}

// One row on the window w, whose limb j is w[(R + j) % 9] and whose spare w[(R + 8) % 9] becomes the
// new top: window += x * A[J0..7] (A the 8 limbs at byte offset A of the state) + the addend limb at
// the bottom; the bottom limb is stored at byte offset Out. With U the multiplier is made from the
// bottom limb (and stored at offset X) so that the bottom clears. Products below J0 are left out: such
// rows take no addend, whose carry would have to travel past them.
template <std::int32_t N, int R, int J0, bool U, int A, int X, int Add, int Out>
KREL_ADX_INLINE void row(adx_state<N>* s, limb (&w)[9]) noexcept {
    static_assert(J0 == 0 || (!U && Add == layout<N>::zero));
    constexpr int N0 = layout<N>::n0;
    limb lo, hi;
    if constexpr (U)
        KREL_ADX_ROW(KREL_ADX_MAKE_U, KREL_ADX_FROM0);
    else if constexpr (J0 == 0)
        KREL_ADX_ROW(KREL_ADX_LOAD_X, KREL_ADX_FROM0);
    else if constexpr (J0 == 1)
        KREL_ADX_ROW(KREL_ADX_LOAD_X, KREL_ADX_FROM1);
    else if constexpr (J0 == 2)
        KREL_ADX_ROW(KREL_ADX_LOAD_X, KREL_ADX_FROM2);
    else if constexpr (J0 == 3)
        KREL_ADX_ROW(KREL_ADX_LOAD_X, KREL_ADX_FROM3);
    else if constexpr (J0 == 4)
        KREL_ADX_ROW(KREL_ADX_LOAD_X, KREL_ADX_FROM4);
    else if constexpr (J0 == 5)
        KREL_ADX_ROW(KREL_ADX_LOAD_X, KREL_ADX_FROM5);
    else if constexpr (J0 == 6)
        KREL_ADX_ROW(KREL_ADX_LOAD_X, KREL_ADX_FROM6);
    else if constexpr (J0 == 7)
        KREL_ADX_ROW(KREL_ADX_LOAD_X, KREL_ADX_FROM7);
    else
        KREL_ADX_ROW(KREL_ADX_LOAD_X, KREL_ADX_FROM8);
}

// ---- the product a x b: block H of a against every limb of b ----

template <std::int32_t N, int H, int I> KREL_ADX_INLINE void multiply_rows(adx_state<N>* s, limb (&w)[9]) noexcept {
    if constexpr (I < N) {
        using L = layout<N>;
        // Column 8H + I already holds the earlier blocks' sum there; the first block starts from zero.
        constexpr int col = 8 * H + I;
        constexpr int add = H == 0 ? L::zero : L::t + 8 * col;
        row<N, I % 9, 0, false, L::a + 64 * H, L::b + 8 * I, add, L::t + 8 * col>(s, w);
        multiply_rows<N, H, I + 1>(s, w);
    }
}

template <std::int32_t N, int H> KREL_ADX_INLINE void multiply_blocks(adx_state<N>* s) noexcept {
    if constexpr (H < layout<N>::blocks) {
        limb w[9] = {};
        multiply_rows<N, H, 0>(s, w);
        for_each_limb([&](auto j) { s->t[8 * H + N + j] = w[(N + j) % 9]; });
        multiply_blocks<N, H + 1>(s);
    }
}

// ---- the square's cross products a_i a_j (i > j): block H of a against the limbs above each ----

template <std::int32_t N, int H, int I> KREL_ADX_INLINE void square_rows(adx_state<N>* s, limb (&w)[9]) noexcept {
    if constexpr (I < N) {
        using L = layout<N>;
        constexpr int col = I + 8 * H;
        // Within the block only the limbs below a_I pair with it.
        constexpr int j0 = I < 8 * H + 8 ? I - 8 * H + 1 : 0;
        // Columns past the window's start hold the earlier blocks' sums; the start is in the window.
        constexpr int add = (j0 == 0 && H > 0) ? L::t + 8 * col : L::zero;
        row<N, (I - 8 * H) % 9, j0, false, L::a + 64 * H, L::a + 8 * I, add, L::t + 8 * col>(s, w);
        square_rows<N, H, I + 1>(s, w);
    }
}

template <std::int32_t N, int H> KREL_ADX_INLINE void square_blocks(adx_state<N>* s) noexcept {
    if constexpr (H < layout<N>::blocks) {
        limb w[9] = {};
        if constexpr (H > 0)
            for_each_limb([&](auto j) { w[j] = s->t[16 * H + j]; });
        square_rows<N, H, 8 * H>(s, w);
        constexpr int rows = N - 8 * H;
        for_each_limb([&](auto j) { s->t[8 * H + N + j] = w[(rows + j) % 9]; });
        square_blocks<N, H + 1>(s);
    }
}

// t = 2 t + the squares a_i^2 on the even columns, which completes a^2 from its cross products: the
// doubling runs on the overflow chain (each limb added to itself), the squares on the carry chain.
// a^2 fits the 2N limbs, so neither chain carries out of the top.
#define KREL_ADX_DIAGONAL(i)                                                                                \
    "mov " #i "*8+%c[a](%[s]), %%rdx\n\t"                                                                    \
    "mulx %%rdx, %[lo], %[hi]\n\t"                                                                          \
    "mov (2*" #i ")*8+%c[t](%[s]), %[x0]\n\t"                                                                \
    "mov (2*" #i "+1)*8+%c[t](%[s]), %[x1]\n\t"                                                              \
    "adox %[x0], %[x0]\n\t"                                                                                 \
    "adcx %[lo], %[x0]\n\t"                                                                                 \
    "mov %[x0], (2*" #i ")*8+%c[t](%[s])\n\t"                                                                \
    "adox %[x1], %[x1]\n\t"                                                                                 \
    "adcx %[hi], %[x1]\n\t"                                                                                 \
    "mov %[x1], (2*" #i "+1)*8+%c[t](%[s])\n\t"
#define KREL_ADX_DIAGONAL4(a, b, c, d) KREL_ADX_DIAGONAL(a) KREL_ADX_DIAGONAL(b) KREL_ADX_DIAGONAL(c) KREL_ADX_DIAGONAL(d)
#define KREL_ADX_DIAGONAL_0_15                                                                              \
    KREL_ADX_DIAGONAL4(0, 1, 2, 3)                                                                          \
    KREL_ADX_DIAGONAL4(4, 5, 6, 7) KREL_ADX_DIAGONAL4(8, 9, 10, 11) KREL_ADX_DIAGONAL4(12, 13, 14, 15)
#define KREL_ADX_DIAGONAL_16_31                                                                             \
    KREL_ADX_DIAGONAL4(16, 17, 18, 19)                                                                      \
    KREL_ADX_DIAGONAL4(20, 21, 22, 23) KREL_ADX_DIAGONAL4(24, 25, 26, 27) KREL_ADX_DIAGONAL4(28, 29, 30, 31)
#define KREL_ADX_DIAGONAL_OPERANDS                                                                          \
    : [lo] "=&r"(lo), [hi] "=&r"(hi), [x0] "=&r"(x0), [x1] "=&r"(x1)                                         \
    : [s] "r"(s), [a] "i"(layout<N>::a), [t] "i"(layout<N>::t)                                              \
    : "rdx", "cc", "memory"

template <std::int32_t N> KREL_ADX_INLINE void add_diagonal(adx_state<N>* s) noexcept {
    limb lo, hi, x0, x1;
    if constexpr (N == 16)
        asm volatile("xor %k[lo], %k[lo]\n\t" KREL_ADX_DIAGONAL_0_15 KREL_ADX_DIAGONAL_OPERANDS);
    else
        asm volatile("xor %k[lo], %k[lo]\n\t" KREL_ADX_DIAGONAL_0_15 KREL_ADX_DIAGONAL_16_31 KREL_ADX_DIAGONAL_OPERANDS);
}

// ---- the reduction: group G makes u_8G..u_8G+7 and adds their multiples of m ----

template <std::int32_t N, int G, int K, int I> KREL_ADX_INLINE void reduce_rows(adx_state<N>* s, limb (&w)[9]) noexcept {
    if constexpr (K < layout<N>::blocks) {
        if constexpr (I < 8) {
            using L = layout<N>;
            constexpr int col = 8 * G + 8 * K + I;
            // The first block of m makes each u from the window's bottom limb, which then clears.
            row<N, (8 * K + I) % 9, 0, K == 0, L::m + 64 * K, L::u + 8 * (8 * G + I), L::t + 8 * col,
                K == 0 ? L::discard : L::t + 8 * col>(s, w);
            reduce_rows<N, G, K, I + 1>(s, w);
        } else {
            reduce_rows<N, G, K + 1, 0>(s, w);
        }
    }
}

template <std::int32_t N, int G> KREL_ADX_INLINE void reduce_groups(adx_state<N>* s) noexcept {
    if constexpr (G < layout<N>::blocks) {
        limb w[9] = {};
        reduce_rows<N, G, 0, 0>(s, w);
        // The window (columns 8G + N up) joins the product, carrying to its top.
        u128 c = 0;
        for_each_limb([&](auto j) {
            c += static_cast<u128>(s->t[8 * G + N + j]) + w[(N + j) % 9];
            s->t[8 * G + N + j] = static_cast<limb>(c);
            c >>= 64;
        });
        for (int k = 8 * G + N + 8; k <= 2 * N; ++k) {
            c += s->t[k];
            s->t[k] = static_cast<limb>(c);
            c >>= 64;
        }
        reduce_groups<N, G + 1>(s);
    }
}

// Hides a value from the optimiser so that mask arithmetic on it is not turned back into a branch.
inline limb opaque(limb x) noexcept {
    asm("" : "+r"(x));
    return x;
}

// s.a = (t[2N]:t[N..2N-1]) / R, reduced: below 2m, so one subtraction of m at most, chosen by mask.
template <std::int32_t N> KREL_ADX_INLINE void reduce_and_finish(adx_state<N>* s) noexcept {
    s->t[2 * N] = 0;
    reduce_groups<N, 0>(s);
    const limb* low = s->t + N;
    limb* d = s->u;
    limb borrow = 0;
    for (int j = 0; j < N; ++j) {
        const u128 diff = static_cast<u128>(low[j]) - s->m[j] - borrow;
        d[j] = static_cast<limb>(diff);
        borrow = static_cast<limb>(diff >> 64) & 1;
    }
    const limb mask = 0 - opaque(s->t[2 * N] | (borrow ^ 1));
    for (int j = 0; j < N; ++j)
        s->a[j] = (d[j] & mask) | (low[j] & ~mask);
}

} // namespace

bool adx_available() noexcept {
    return krel::cpu::supports(krel::cpu::mulx_adx_requirement);
}

template <std::int32_t N> void adx_prepare(adx_state<N>& s, const limb* m, limb n0) noexcept {
    std::memcpy(s.m, m, sizeof s.m);
    s.n0 = n0;
    s.zero = 0;
}

template <std::int32_t N> void adx_multiply(adx_state<N>& s) noexcept {
    multiply_blocks<N, 0>(&s);
    reduce_and_finish(&s);
}

template <std::int32_t N> void adx_square(adx_state<N>& s) noexcept {
    square_blocks<N, 0>(&s);
    add_diagonal(&s);
    reduce_and_finish(&s);
}

#else

bool adx_available() noexcept {
    return false;
}

template <std::int32_t N> void adx_prepare(adx_state<N>&, const limb*, limb) noexcept {}
template <std::int32_t N> void adx_multiply(adx_state<N>&) noexcept {}
template <std::int32_t N> void adx_square(adx_state<N>&) noexcept {}

#endif

template void adx_prepare<16>(adx_state<16>&, const limb*, limb) noexcept;
template void adx_prepare<32>(adx_state<32>&, const limb*, limb) noexcept;
template void adx_multiply<16>(adx_state<16>&) noexcept;
template void adx_multiply<32>(adx_state<32>&) noexcept;
template void adx_square<16>(adx_state<16>&) noexcept;
template void adx_square<32>(adx_state<32>&) noexcept;

} // namespace krel::bignum::hidden
