#include "krel_ecc_fast.h"

#include "detail/krel_ecc_fast_engine.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace krel::public_key_cryptography::ecc::fast {

namespace detail {

void wipe_limbs(u64* limbs, std::size_t count) noexcept {
    auto* p = reinterpret_cast<volatile u64*>(limbs);
    for (std::size_t i = 0; i < count; ++i)
        p[i] = 0;
}

// Significant 64-bit limbs of a value (at least 1).
int limbs_of(bignum::const_word_range w) {
    const auto significant = w.size() - bignum::leading_zero_words(w);
    return std::max<int>(1, static_cast<int>((significant + 1) / 2));
}

// Little-endian limbs from most-significant-first 32-bit words: limb i takes words size-1-2i and
// size-2-2i. Limbs past the value are zero; words past count limbs are ORed into the returned flag
// (non-zero when the value does not fit).
u64 words_to_limbs(u64* out, int count, bignum::const_word_range w) noexcept {
    const int size = static_cast<int>(w.size());
    for (int i = 0; i < count; ++i) {
        const int lo = size - 1 - 2 * i;
        const int hi = lo - 1;
        u64 v = 0;
        if (lo >= 0)
            v = w[lo];
        if (hi >= 0)
            v |= static_cast<u64>(w[hi]) << 32;
        out[i] = v;
    }
    u64 overflow = 0;
    for (int j = 0; j < size - 2 * count; ++j)
        overflow |= w[j];
    return overflow;
}

void limbs_to_integer(bignum::integer& out, const u64* limbs, int words) {
    bignum::integer r(words);
    auto range = r.words();
    for (int j = 0; j < words; ++j) {
        const int index_from_low = words - 1 - j;
        const u64 limb = limbs[index_from_low / 2];
        range[j] = static_cast<bignum::word>(index_from_low % 2 ? limb >> 32 : limb);
    }
    out = std::move(r);
}

table_slot_entry& slot_entry(int slot) {
    static std::array<table_slot_entry, table_slots> slots;
    return slots[slot];
}

// Signed fixed-window digits of a scalar: k = sum d_i·2^(w·i) with |d_i| <= 2^(w-1). windows·w must
// exceed the scalar's bit length so that no carry leaves the top window. Branch-free in the bits.
void recode(std::int32_t* digits, int windows, int w, const u64* limbs, int limb_count) noexcept {
    std::int32_t carry = 0;
    for (int i = 0; i < windows; ++i) {
        const int bit = w * i;
        const int limb = bit / 64;
        const int shift = bit % 64;
        u64 raw = 0;
        if (limb < limb_count) {
            raw = limbs[limb] >> shift;
            if (shift + w > 64 && limb + 1 < limb_count)
                raw |= limbs[limb + 1] << (64 - shift);
        }
        const auto v = static_cast<std::int32_t>(raw & ((u64{1} << w) - 1)) + carry;
        // Digits above 2^(w-1) become negative and carry one into the next window.
        carry = static_cast<std::int32_t>(static_cast<std::uint32_t>((1 << (w - 1)) - v) >> 31);
        digits[i] = v - (carry << w);
    }
}

} // namespace detail

prime_field::~prime_field() = default;
curve::~curve() = default;

std::unique_ptr<prime_field> prime_field::make(bignum::const_word_range modulus) {
    using namespace detail;
    const auto bits = bignum::bit_length(modulus);
    if (bits < 2 || bits > 64 * max_limbs)
        return nullptr;
    if (auto special = make_secp256r1_field(modulus))
        return special;
    switch (std::max(2, limbs_of(modulus))) {
    case 2:
        return make_field_of_width<2>(modulus);
    case 3:
        return make_field_of_width<3>(modulus);
    case 4:
        return make_field_of_width<4>(modulus);
    case 5:
        return make_field_of_width<5>(modulus);
    case 6:
        return make_field_of_width<6>(modulus);
    case 7:
        return make_field_of_width<7>(modulus);
    case 8:
        return make_field_of_width<8>(modulus);
    case 9:
        return make_field_of_width<9>(modulus);
    default:
        return nullptr;
    }
}

std::unique_ptr<curve> curve::make(bignum::const_word_range p, bignum::const_word_range a,
                                   bignum::const_word_range b) {
    using namespace detail;
    const auto bits = bignum::bit_length(p);
    if (bits < 2 || bits > 64 * max_limbs)
        return nullptr;
    if (auto special = make_secp256r1_curve(p, a, b))
        return special;
    switch (std::max(2, limbs_of(p))) {
    case 2:
        return make_curve_of_width<2>(p, a, b);
    case 3:
        return make_curve_of_width<3>(p, a, b);
    case 4:
        return make_curve_of_width<4>(p, a, b);
    case 5:
        return make_curve_of_width<5>(p, a, b);
    case 6:
        return make_curve_of_width<6>(p, a, b);
    case 7:
        return make_curve_of_width<7>(p, a, b);
    case 8:
        return make_curve_of_width<8>(p, a, b);
    case 9:
        return make_curve_of_width<9>(p, a, b);
    default:
        return nullptr;
    }
}

} // namespace krel::public_key_cryptography::ecc::fast
