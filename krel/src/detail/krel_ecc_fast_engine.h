#pragma once

// The engine's field and curve objects as templates over the modulus width, for the units that
// instantiate one width each (see krel_ecc_fast_factories.h) and the helpers they share.

#include "krel_declassify.h"
#include "krel_ecc_fast.h"
#include "krel_ecc_fast_arith.h"
#include "krel_ecc_fast_factories.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace krel::public_key_cryptography::ecc::fast::detail {

constexpr u64 montgomery_inverse(u64 m0) {
    u64 inv = 1;
    for (int i = 0; i < 6; ++i)
        inv *= 2 - m0 * inv;
    return 0 - inv;
}

template <class T> void wipe(T& value) noexcept {
    auto* p = reinterpret_cast<volatile unsigned char*>(&value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = 0;
}

// Zeroes limbs through volatile stores, which the compiler keeps.
void wipe_limbs(u64* limbs, std::size_t count) noexcept;

// Significant 64-bit limbs of a value (at least 1).
int limbs_of(bignum::const_word_range w);

// Little-endian limbs from most-significant-first 32-bit words: limb i takes words size-1-2i and
// size-2-2i. Limbs past the value are zero; words past count limbs are ORed into the returned flag
// (non-zero when the value does not fit).
u64 words_to_limbs(u64* out, int count, bignum::const_word_range w) noexcept;

// out := the limbs as an integer of the given number of 32-bit words.
void limbs_to_integer(bignum::integer& out, const u64* limbs, int words);

// Everything about the modulus that the Montgomery code needs, computed with the generic integers.
template <int N, class C> bool setup_field(mont_field<N, C>& f, bignum::const_word_range modulus) {
    if (bignum::bit_length(modulus) < 2 || (modulus[modulus.size() - 1] & 1) == 0)
        return false;
    if (words_to_limbs(f.m.v, N, modulus) != 0)
        return false;
    u64 inv = 1;
    for (int i = 0; i < 6; ++i)
        inv *= 2 - f.m.v[0] * inv;
    f.m_inv = 0 - inv;

    bignum::integer m(modulus);
    bignum::integer r(2 * N + 1);
    r.words()[0] = 1; // 2^(64N)
    r.mod(m);
    words_to_limbs(f.one.v, N, r.words());
    bignum::integer r2(4 * N + 1);
    r2.words()[0] = 1; // 2^(128N)
    r2.mod(m);
    words_to_limbs(f.r2.v, N, r2.words());
    return true;
}

template <int N> int bit_length_of(const fe<N>& a) {
    for (int i = N - 1; i >= 0; --i)
        if (a.v[i] != 0)
            return 64 * i + bignum::bit_length(a.v[i]);
    return 0;
}

// Chunk c (counted from the least significant end) of a value in N-limb pieces.
template <int N> fe<N> chunk_of(bignum::const_word_range w, int c) noexcept {
    const int size = static_cast<int>(w.size());
    const int end = size - c * 2 * N; // one past its last word
    const int begin = std::max(0, end - 2 * N);
    fe<N> chunk;
    words_to_limbs(chunk.v, N, bignum::const_word_range(w.data() + begin, end - begin));
    return chunk;
}

template <int N> int chunks_of(bignum::const_word_range w) noexcept {
    return std::max(1, (static_cast<int>(w.size()) + 2 * N - 1) / (2 * N));
}

// x mod m, plain, for x of any width: Horner's rule over N-limb chunks, each chunk c < 2^(64N) entering
// as c·(R mod m)·R^-1 = c mod m (one multiplication: a product with one factor below m needs only
// the other below R), the running value advancing by R per chunk as acc·R^2·R^-1. The steps depend
// only on the width.
template <int N, class C>
fe<N> load_reduced_entering(const mont_field<N, C>& f, bignum::const_word_range w, const fe<N>& entry) {
    const int chunks = chunks_of<N>(w);
    fe<N> acc = chunk_of<N>(w, chunks - 1);
    f.mul(acc, acc, entry);
    for (int c = chunks - 2; c >= 0; --c) {
        fe<N> chunk = chunk_of<N>(w, c);
        f.mul(chunk, chunk, entry);
        f.mul(acc, acc, f.r2);
        f.add(acc, acc, chunk);
        wipe(chunk);
    }
    return acc;
}

template <int N, class C> fe<N> load_reduced(const mont_field<N, C>& f, bignum::const_word_range w) {
    return load_reduced_entering(f, w, f.one);
}

// x mod m in Montgomery form for x of any width: as load_reduced, each chunk entering as c·R^2·R^-1.
template <int N, class C> fe<N> load_reduced_mont(const mont_field<N, C>& f, bignum::const_word_range w) {
    return load_reduced_entering(f, w, f.r2);
}

template <int N, class C = void> class field_impl final : public prime_field {
public:
    explicit field_impl(const mont_field<N, C>& f) : _f(f), _words(0) {}
    void set_words(int words) { _words = words; }

    void reduce(bignum::integer& x) const override {
        fe<N> a = load_reduced(_f, x.words());
        limbs_to_integer(x, a.v, _words);
        wipe(a);
    }

    // (x·R)·v·R^-1 = x·v with v reduced plainly: three multiplications for operands of one chunk.
    void multiply(bignum::integer& x, bignum::const_word_range v) const override {
        fe<N> a = load_reduced_mont(_f, x.words());
        fe<N> b = load_reduced(_f, v);
        _f.mul(a, a, b);
        limbs_to_integer(x, a.v, _words);
        wipe(a);
        wipe(b);
    }

    void invert(bignum::integer& x) const override {
        fe<N> a = load_reduced(_f, x.words());
        inverse_constant_time(a, a, _f.mod());
        limbs_to_integer(x, a.v, _words);
        wipe(a);
    }

    void invert_variable_time(bignum::integer& x) const override {
        fe<N> a = load_reduced(_f, x.words());
        inverse_variable_time(a, a, _f.mod());
        limbs_to_integer(x, a.v, _words);
        wipe(a);
    }

private:
    mont_field<N, C> _f;
    int _words;
};

// The precomputed multiples of the base point: for window i and digit j, (j+1)·2^(6i)·G.
constexpr int base_window = 6;
constexpr int base_entries = 1 << (base_window - 1);
constexpr int var_window = 5;
constexpr int var_entries = 1 << (var_window - 1);

struct table_base {
    virtual ~table_base() = default;
};

template <int N> struct base_table final : table_base {
    fe<N> gx, gy; // Montgomery form, to tell which base the table belongs to
    std::vector<affine<N>> entries;
    int windows = 0;
};

struct table_slot_entry {
    std::once_flag once;
    std::shared_ptr<const table_base> table;
};

constexpr int table_slots = 64;

// The process-wide table of a slot (0 <= slot < table_slots).
table_slot_entry& slot_entry(int slot);

// Signed fixed-window digits of a scalar: k = sum d_i·2^(w·i) with |d_i| <= 2^(w-1). windows·w must
// exceed the scalar's bit length so that no carry leaves the top window. Branch-free in the bits.
void recode(std::int32_t* digits, int windows, int w, const u64* limbs, int limb_count) noexcept;

template <int N, class C = void> class curve_impl final : public curve {
public:
    curve_impl() = default;

    bool init(bignum::const_word_range p, bignum::const_word_range a, bignum::const_word_range b) {
        if (!setup_field(_c.f, p))
            return false;
        _words = static_cast<int>(p.size()) - bignum::leading_zero_words(p);
        fe<N> av, bv;
        if (!load_element(av, a) || !load_element(bv, b))
            return false;
        _c.f.to_mont(_c.a, av);
        _c.f.to_mont(_c.b, bv);
        fe<N> three{};
        three.v[0] = 3;
        fe<N> minus_three;
        _c.f.neg(minus_three, three);
        fe<N> zero{};
        if (equal_mask(av, zero))
            _c.kind = a_kind::zero;
        else if (equal_mask(av, minus_three))
            _c.kind = a_kind::minus_three;
        return true;
    }

    bool set_base_point(bignum::const_word_range gx, bignum::const_word_range gy, bignum::const_word_range n,
                        bool group_of_prime_order, std::int32_t table_slot) override {
        if (table_slot < -1 || table_slot >= table_slots)
            return false;
        fe<N> x, y;
        if (!load_element(x, gx) || !load_element(y, gy))
            return false;
        _c.f.to_mont(x, x);
        _c.f.to_mont(y, y);
        if (!_c.on_curve(x, y))
            return false;
        mont_field<N> order;
        // The table's rows must hold no infinity (see build_table).
        if (bignum::bit_length(n) <= base_window || !setup_field(order, n))
            return false;
        _gx = x;
        _gy = y;
        _order = order;
        _order_bits = bit_length_of(order.m);
        _has_base = true;
        _prime_order = group_of_prime_order;
        _slot = table_slot;
        return true;
    }

    bool is_on_curve(const point& p) const override {
        if (p.is_infinity)
            return true;
        fe<N> x, y;
        if (!load_element(x, p.x.words()) || !load_element(y, p.y.words()))
            return false;
        _c.f.to_mont(x, x);
        _c.f.to_mont(y, y);
        return _c.on_curve(x, y);
    }

    bool is_base_point(const point& p) const override {
        if (!_has_base || p.is_infinity)
            return false;
        fe<N> x, y;
        if (!load_element(x, p.x.words()) || !load_element(y, p.y.words()))
            return false;
        _c.f.to_mont(x, x);
        _c.f.to_mont(y, y);
        return equal_mask(x, _gx) && equal_mask(y, _gy);
    }

    bool multiply(point& r, const point& p, bignum::const_word_range k, std::int32_t bits) const override {
        if (p.is_infinity) {
            set_infinity(r);
            return true;
        }
        affine<N> base;
        if (!load_point(base, p))
            return false;
        jacobian<N> acc;
        multiply_jacobian(acc, base, k, bits);
        to_point(r, acc, true);
        wipe(acc);
        return true;
    }

    bool multiply_add(point& r, bignum::const_word_range u1, const point& q,
                      bignum::const_word_range u2) const override {
        if (!_has_base)
            return false;
        affine<N> base;
        if (!q.is_infinity && !load_point(base, q))
            return false;
        jacobian<N> first, second = infinity();
        multiply_jacobian(first, affine<N>{_gx, _gy}, u1, 0);
        if (!q.is_infinity)
            multiply_public(second, base, u2);
        add_public(first, first, second);
        to_point(r, first, false);
        return true;
    }

    bool multiply_public(point& r, const point& p, bignum::const_word_range k) const override {
        if (p.is_infinity) {
            set_infinity(r);
            return true;
        }
        affine<N> base;
        if (!load_point(base, p))
            return false;
        jacobian<N> acc;
        const bool is_g = _has_base && equal_mask(base.x, _gx) != 0 && equal_mask(base.y, _gy) != 0;
        if (is_g)
            multiply_jacobian(acc, base, k, 0);
        else
            multiply_public(acc, base, k);
        to_point(r, acc, false);
        return true;
    }

    bool add(point& r, const point& p, const point& q) const override {
        jacobian<N> a = infinity(), b = infinity();
        affine<N> t;
        if (!p.is_infinity) {
            if (!load_point(t, p))
                return false;
            a = lift(t);
        }
        if (!q.is_infinity) {
            if (!load_point(t, q))
                return false;
            b = lift(t);
        }
        _c.add(a, a, b);
        to_point(r, a, true);
        return true;
    }

private:
    // p + q with branches on the points: the doubling only when the sum formula meets p = ±q.
    void add_public(jacobian<N>& r, const jacobian<N>& p, const jacobian<N>& q) const noexcept {
        const bool p_inf = is_zero_mask(p.z) != 0;
        const bool q_inf = is_zero_mask(q.z) != 0;
        jacobian<N> sum;
        _c.template add<false>(sum, p, q);
        // With both finite, Z3 = Z1·Z2·H is zero exactly when the x coordinates agree.
        if (!p_inf && !q_inf && is_zero_mask(sum.z)) {
            fe<N> z1z1, z2z2, a, b;
            _c.f.sqr(z1z1, p.z);
            _c.f.sqr(z2z2, q.z);
            _c.f.mul(a, p.y, z2z2);
            _c.f.mul(a, a, q.z);
            _c.f.mul(b, q.y, z1z1);
            _c.f.mul(b, b, p.z);
            if (equal_mask(a, b))
                _c.dbl(sum, p);
        }
        r = sum;
    }

    // k·p for a public k: width-5 non-adjacent form over the odd multiples P, 3P, ..., 15P, the
    // additions only where a digit is non-zero.
    void multiply_public(jacobian<N>& out, const affine<N>& p, bignum::const_word_range k) const {
        const int count = std::max(1, static_cast<int>((k.size() + 1) / 2)) + 1;
        std::vector<u64> limbs(static_cast<std::size_t>(count));
        words_to_limbs(limbs.data(), count, k);
        std::vector<std::int8_t> naf;
        naf.reserve(static_cast<std::size_t>(64 * count));
        auto is_zero = [&] {
            for (u64 l : limbs)
                if (l)
                    return false;
            return true;
        };
        while (!is_zero()) {
            std::int8_t d = 0;
            if (limbs[0] & 1) {
                d = static_cast<std::int8_t>(limbs[0] & 31);
                if (d >= 16)
                    d = static_cast<std::int8_t>(d - 32);
                // k := k - d, which clears the low five bits.
                if (d > 0) {
                    u64 borrow = static_cast<u64>(d);
                    for (auto& l : limbs) {
                        const u64 before = l;
                        l -= borrow;
                        borrow = l > before ? 1 : 0;
                        if (!borrow)
                            break;
                    }
                } else {
                    u64 carry = static_cast<u64>(-d);
                    for (auto& l : limbs) {
                        l += carry;
                        carry = l < carry ? 1 : 0;
                        if (!carry)
                            break;
                    }
                }
            }
            naf.push_back(d);
            for (int i = 0; i < count; ++i)
                limbs[i] = (limbs[i] >> 1) | (i + 1 < count ? limbs[i + 1] << 63 : 0);
        }
        jacobian<N> odd[8];
        odd[0] = lift(p);
        jacobian<N> twice;
        _c.dbl(twice, odd[0]);
        for (int i = 1; i < 8; ++i)
            add_public(odd[i], odd[i - 1], twice);
        jacobian<N> acc = infinity();
        for (auto i = static_cast<std::ptrdiff_t>(naf.size()) - 1; i >= 0; --i) {
            _c.dbl(acc, acc);
            const int d = naf[static_cast<std::size_t>(i)];
            if (d == 0)
                continue;
            jacobian<N> t = odd[(d < 0 ? -d : d) / 2];
            if (d < 0)
                _c.f.neg(t.y, t.y);
            add_public(acc, acc, t);
        }
        out = acc;
    }

    // p in Montgomery form; false when a coordinate is not below p or p is off the curve.
    bool load_point(affine<N>& out, const point& p) const noexcept {
        if (!load_element(out.x, p.x.words()) || !load_element(out.y, p.y.words()))
            return false;
        _c.f.to_mont(out.x, out.x);
        _c.f.to_mont(out.y, out.y);
        return _c.on_curve(out.x, out.y);
    }

    void multiply_jacobian(jacobian<N>& acc, const affine<N>& base, bignum::const_word_range k,
                           std::int32_t bits) const {
        const bool is_g = _has_base && equal_mask(base.x, _gx) != 0 && equal_mask(base.y, _gy) != 0;
        if (is_g || (_has_base && _prime_order)) {
            // Every multiple of a point of order n depends only on k mod n.
            fe<N> kr = load_reduced(_order, k);
            // k·P is infinity exactly when k = 0 mod n, so this test reveals nothing the result does
            // not show, and it spares the validation n·P of a peer key its whole ladder.
            if (declassify(is_zero_mask(kr) != 0)) {
                acc = infinity();
                return;
            }
            if (is_g)
                multiply_base(acc, kr);
            else
                multiply_windowed(acc, base, kr.v, N, _order_bits, true);
            wipe(kr);
            return;
        }
        // Both counts are public: the caller's bit count and the scalar's width.
        const int count = std::max({1, static_cast<int>((k.size() + 1) / 2), (bits + 63) / 64});
        std::vector<u64> limbs(static_cast<std::size_t>(count));
        words_to_limbs(limbs.data(), count, k);
        multiply_windowed(acc, base, limbs.data(), count, 64 * count, false);
        wipe_limbs(limbs.data(), limbs.size());
    }

    // v < p at N limbs; false when it is not.
    bool load_element(fe<N>& out, bignum::const_word_range v) const noexcept {
        if (words_to_limbs(out.v, N, v) != 0)
            return false;
        fe<N> d;
        return sub_n<N>(d.v, out.v, _c.f.m.v) != 0;
    }

    static void set_infinity(point& r) {
        r.is_infinity = true;
        r.x = bignum::integer();
        r.y = bignum::integer();
    }

    // secret: p came from a secret scalar.
    void to_point(point& r, const jacobian<N>& p, bool secret) const {
        // Whether the result is infinity is part of the result.
        if (declassify(is_zero_mask(p.z) != 0)) {
            set_infinity(r);
            return;
        }
        fe<N> zi, zi2, x, y;
        // A secret Z takes the constant-time inversion. With the assembly squaring the addition chain
        // also costs less than Euclid's steps for a public one.
        if (secret || mont_field<N, C>::adx_kernel)
            _c.f.inv(zi, p.z);
        else
            _c.f.inv_variable_time(zi, p.z);
        _c.f.sqr(zi2, zi);
        _c.f.mul(x, p.x, zi2);
        _c.f.mul(zi2, zi2, zi);
        _c.f.mul(y, p.y, zi2);
        _c.f.from_mont(x, x);
        _c.f.from_mont(y, y);
        r.is_infinity = false;
        limbs_to_integer(r.x, x.v, _words);
        limbs_to_integer(r.y, y.v, _words);
    }

    jacobian<N> lift(const affine<N>& p) const noexcept { return {p.x, p.y, _c.f.one}; }

    jacobian<N> infinity() const noexcept { return {_c.f.one, _c.f.one, fe<N>{}}; }

    // Fixed signed windows of 5 bits over a table of P..16P: windows·5 doublings and one addition per
    // window, each lookup reading all 16 entries.
    //
    // reduced: P has prime order n > 2^6 and 0 < k < n. Before window i the running point is
    // (32·K)·P where K is the value of the digits above i, |32·K| < k/2^(5i) + 17; it meets ±d·P
    // (|d| <= 16) as equal points only when 32·K = d mod n with 32·K != d, which needs |32·K| >= n - 16
    // and so can happen only in the last window. Every other addition skips the doubling case.
    void multiply_windowed(jacobian<N>& out, const affine<N>& p, const u64* k, int limb_count, int bits,
                           bool reduced) const {
        const int windows = (bits + 1 + var_window - 1) / var_window;
        std::vector<std::int32_t> digits(windows);
        recode(digits.data(), windows, var_window, k, limb_count);

        jacobian<N> table[var_entries];
        table[0] = lift(p);
        if (reduced) {
            // Even multiples by doubling; an odd one (2j + 1)·P adds P to 2j·P, which differ for P of
            // prime order above 2^6.
            for (int i = 1; i < var_entries; ++i) {
                if (i % 2)
                    _c.dbl(table[i], table[i / 2]);
                else
                    _c.template add<false>(table[i], table[i - 1], table[0]);
            }
        } else {
            _c.dbl(table[1], table[0]);
            for (int i = 2; i < var_entries; ++i)
                _c.add(table[i], table[i - 1], table[0]);
        }

        jacobian<N> acc = infinity();
        for (int i = windows - 1; i >= 0; --i) {
            if (i != windows - 1)
                for (int s = 0; s < var_window; ++s)
                    _c.dbl(acc, acc);
            const std::int32_t d = digits[i];
            const std::int32_t sign = d >> 31;
            const auto magnitude = static_cast<u64>((d ^ sign) - sign);
            jacobian<N> t;
            static_assert(sizeof(jacobian<N>) == 3 * N * sizeof(u64));
            lookup<3 * N>(reinterpret_cast<u64*>(&t), reinterpret_cast<const u64*>(table), var_entries,
                          magnitude);
            // Digit 0 reads no entry and leaves Z = 0; X and Y take infinity's values.
            const u64 none = equal_mask(fe<1>{{magnitude}}, fe<1>{{0}});
            cmov(t.x, _c.f.one, none);
            cmov(t.y, _c.f.one, none);
            _c.f.cond_neg(t.y, t.y, mask_of(static_cast<u64>(sign) & 1));
            if (reduced && i != 0)
                _c.template add<false>(acc, acc, t);
            else
                _c.add(acc, acc, t);
        }
        out = acc;
        for (auto& t : table)
            wipe(t);
        std::fill(digits.begin(), digits.end(), 0);
        wipe(acc);
    }

    // The comb over the precomputed table: one masked lookup and one mixed addition per 6-bit window,
    // no doubling.
    //
    // Before window i the running point is L·G with |L| < 2^(6i)·32/63, and the entry is d·2^(6i)·G
    // with 0 < |d| <= 32, so L = d·2^(6i) mod n with L != d·2^(6i) needs 33·2^(6i) > n. Windows with
    // 6i + 7 <= bit length of n therefore never add two equal points and skip that case.
    void multiply_base(jacobian<N>& out, const fe<N>& k) const {
        const base_table<N>& table = base();
        const int windows = table.windows;
        std::int32_t digits[(64 * max_limbs + base_window) / base_window + 1];
        recode(digits, windows, base_window, k.v, N);
        jacobian<N> acc = infinity();
        for (int i = 0; i < windows; ++i) {
            const std::int32_t d = digits[i];
            const std::int32_t sign = d >> 31;
            const auto magnitude = static_cast<u64>((d ^ sign) - sign);
            affine<N> t;
            const affine<N>* row = &table.entries[static_cast<std::size_t>(i) * base_entries];
            static_assert(sizeof(affine<N>) == 2 * N * sizeof(u64));
            lookup<2 * N>(reinterpret_cast<u64*>(&t), reinterpret_cast<const u64*>(row), base_entries,
                          magnitude);
            const u64 t_inf = equal_mask(fe<1>{{magnitude}}, fe<1>{{0}});
            cmov(t.x, _c.f.one, t_inf);
            cmov(t.y, _c.f.one, t_inf);
            _c.f.cond_neg(t.y, t.y, mask_of(static_cast<u64>(sign) & 1));
            if (base_window * i + base_window + 1 <= _order_bits)
                _c.template add_affine<false>(acc, acc, t, t_inf);
            else
                _c.add_affine(acc, acc, t, t_inf);
        }
        out = acc;
        wipe(digits);
        wipe(acc);
    }

    const base_table<N>& base() const {
        std::call_once(_table_once, [this] {
            if (_slot >= 0) {
                table_slot_entry& entry = slot_entry(_slot);
                std::call_once(entry.once, [&] { entry.table = build_table(); });
                auto* shared = static_cast<const base_table<N>*>(entry.table.get());
                // A slot is only ever filled for one set of constants; a mismatch (a caller error)
                // still gets a correct table of its own.
                if (equal_mask(shared->gx, _gx) && equal_mask(shared->gy, _gy) &&
                    shared->windows == windows_for_base()) {
                    _table = entry.table;
                    return;
                }
            }
            _table = build_table();
        });
        return *static_cast<const base_table<N>*>(_table.get());
    }

    int windows_for_base() const { return (_order_bits + 1 + base_window - 1) / base_window; }

    // Window i holds (j+1)·2^(6i)·G for j < 32, computed in Jacobian coordinates and brought to affine
    // with one inversion per window (Montgomery's simultaneous inversion).
    std::shared_ptr<const table_base> build_table() const {
        auto table = std::make_shared<base_table<N>>();
        table->gx = _gx;
        table->gy = _gy;
        table->windows = windows_for_base();
        table->entries.resize(static_cast<std::size_t>(table->windows) * base_entries);
        jacobian<N> row_base = lift(affine<N>{_gx, _gy});
        jacobian<N> row[base_entries];
        fe<N> prefix[base_entries];
        for (int i = 0; i < table->windows; ++i) {
            row[0] = row_base;
            for (int j = 1; j < base_entries; ++j)
                _c.add(row[j], row[j - 1], row_base);
            // Montgomery's trick over the row's Z coordinates. None is 0: n is a prime above 2^6, so
            // no (j+1)·2^(6i) with j < 32 is a multiple of it.
            fe<N> acc = _c.f.one;
            for (int j = 0; j < base_entries; ++j) {
                prefix[j] = acc;
                _c.f.mul(acc, acc, row[j].z);
            }
            fe<N> inv;
            _c.f.inv(inv, acc);
            for (int j = base_entries - 1; j >= 0; --j) {
                fe<N> zi, zi2;
                _c.f.mul(zi, inv, prefix[j]);
                _c.f.mul(inv, inv, row[j].z);
                _c.f.sqr(zi2, zi);
                affine<N>& e = table->entries[static_cast<std::size_t>(i) * base_entries + j];
                _c.f.mul(e.x, row[j].x, zi2);
                _c.f.mul(zi2, zi2, zi);
                _c.f.mul(e.y, row[j].y, zi2);
            }
            for (int s = 0; s < base_window; ++s)
                _c.dbl(row_base, row_base);
        }
        return table;
    }

    curve_arith<N, C> _c;
    int _words = 0;
    bool _has_base = false;
    bool _prime_order = false;
    int _slot = -1;
    fe<N> _gx{}, _gy{};
    mont_field<N> _order{};
    int _order_bits = 0;
    mutable std::once_flag _table_once;
    mutable std::shared_ptr<const table_base> _table;
};

template <int N, class C = void>
std::unique_ptr<prime_field> make_field_sized(bignum::const_word_range modulus) {
    mont_field<N, C> f;
    if (!setup_field(f, modulus))
        return nullptr;
    auto field = std::make_unique<field_impl<N, C>>(f);
    field->set_words(static_cast<int>(modulus.size()) - bignum::leading_zero_words(modulus));
    return field;
}

template <int N, class C = void>
std::unique_ptr<curve> make_curve_sized(bignum::const_word_range p, bignum::const_word_range a,
                                        bignum::const_word_range b) {
    auto c = std::make_unique<curve_impl<N, C>>();
    if (!c->init(p, a, b))
        return nullptr;
    return c;
}

template <int N> std::unique_ptr<prime_field> make_field_of_width(bignum::const_word_range modulus) {
    return make_field_sized<N>(modulus);
}

template <int N>
std::unique_ptr<curve> make_curve_of_width(bignum::const_word_range p, bignum::const_word_range a,
                                           bignum::const_word_range b) {
    return make_curve_sized<N>(p, a, b);
}

// Each width is instantiated by its own unit alone: one unit for all of them is what took minutes.
extern template std::unique_ptr<prime_field> make_field_of_width<2>(bignum::const_word_range);
extern template std::unique_ptr<prime_field> make_field_of_width<3>(bignum::const_word_range);
extern template std::unique_ptr<prime_field> make_field_of_width<4>(bignum::const_word_range);
extern template std::unique_ptr<prime_field> make_field_of_width<5>(bignum::const_word_range);
extern template std::unique_ptr<prime_field> make_field_of_width<6>(bignum::const_word_range);
extern template std::unique_ptr<prime_field> make_field_of_width<7>(bignum::const_word_range);
extern template std::unique_ptr<prime_field> make_field_of_width<8>(bignum::const_word_range);
extern template std::unique_ptr<prime_field> make_field_of_width<9>(bignum::const_word_range);
extern template std::unique_ptr<curve>
    make_curve_of_width<2>(bignum::const_word_range, bignum::const_word_range, bignum::const_word_range);
extern template std::unique_ptr<curve>
    make_curve_of_width<3>(bignum::const_word_range, bignum::const_word_range, bignum::const_word_range);
extern template std::unique_ptr<curve>
    make_curve_of_width<4>(bignum::const_word_range, bignum::const_word_range, bignum::const_word_range);
extern template std::unique_ptr<curve>
    make_curve_of_width<5>(bignum::const_word_range, bignum::const_word_range, bignum::const_word_range);
extern template std::unique_ptr<curve>
    make_curve_of_width<6>(bignum::const_word_range, bignum::const_word_range, bignum::const_word_range);
extern template std::unique_ptr<curve>
    make_curve_of_width<7>(bignum::const_word_range, bignum::const_word_range, bignum::const_word_range);
extern template std::unique_ptr<curve>
    make_curve_of_width<8>(bignum::const_word_range, bignum::const_word_range, bignum::const_word_range);
extern template std::unique_ptr<curve>
    make_curve_of_width<9>(bignum::const_word_range, bignum::const_word_range, bignum::const_word_range);

} // namespace krel::public_key_cryptography::ecc::fast::detail
