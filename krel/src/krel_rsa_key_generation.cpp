#include "krel_rsa_key_generation.h"

#include "krel_random_fortuna.h"
#include "krel_rsa.h"

#include <tuple>
#include <utility>

namespace krel::bignum::prime::random {

namespace {

bool is_odd(const integer& value) noexcept {
    return (value.words()[value.width() - 1] & 1) != 0;
}

} // namespace

void set_power_of_two(integer& value, std::uint32_t k) {
    value.set_small(1, k + 1);
    shift_left(value.words(), k);
}

bool draw_in_place(const random_bytes_source& source, integer& result, const integer& lower,
                   const integer& upper, const constraint& accept, const cancellation& cancel) {
    if (compare(lower.words(), upper.words()) > 0)
        return false;
    const std::int32_t rounds = miller_rabin_rounds(bit_length(upper.words()));
    integer range(upper);
    (void)sub(range.words(), lower.words());
    // One word of headroom above the upper bound, so that the sieve's move always fits.
    const std::int32_t width = upper.significant_length() + 1;
    for (;;) {
        if (cancel && cancel())
            return false;
        integer start;
        start.random_up_to(source, range);
        integer candidate(width);
        (void)copy(candidate.words(), start.words());
        candidate.add(lower.words());
        if (!is_odd(candidate))
            candidate.add_small(1);
        const optional<bool> moved = next_prime_candidate(candidate.words(), cancel);
        if (!moved)
            return false;
        if (!*moved)
            continue;
        if (compare(candidate.words(), lower.words()) < 0 || compare(candidate.words(), upper.words()) > 0)
            continue;
        if (accept && !accept(candidate))
            continue;
        const optional<bool> prime = is_probable_prime(candidate.words(), rounds, cancel, source);
        if (!prime)
            return false;
        if (*prime) {
            result = std::move(candidate);
            return true;
        }
    }
}

bool draw_in_place_with_relative_prime_constraint(const random_bytes_source& source, integer& result,
                                                  const integer& lower, const integer& upper,
                                                  const integer& e, const cancellation& cancel) {
    const constraint coprime([&e](const integer& candidate) {
        integer c_minus_one(candidate);
        (void)sub_small(c_minus_one.words(), 1);
        integer g(std::max(e.width(), c_minus_one.width()));
        (void)copy(g.words(), e.words());
        (void)gcd(c_minus_one.words(), g.words());
        return g.significant_length() == 1 && g.words()[g.width() - 1] == 1;
    });
    return draw_in_place(source, result, lower, upper, coprime, cancel);
}

} // namespace krel::bignum::prime::random

namespace krel::public_key_cryptography::rsa {

namespace {

using bignum::integer;

// x^-1 mod m for a small m, or 0 when they are not coprime.
std::uint64_t small_inverse(std::uint64_t x, std::uint64_t m) noexcept {
    std::int64_t r0 = static_cast<std::int64_t>(m), r1 = static_cast<std::int64_t>(x % m);
    std::int64_t t0 = 0, t1 = 1;
    while (r1 != 0) {
        const std::int64_t q = r0 / r1;
        std::tie(r0, r1) = std::pair(r1, r0 - q * r1);
        std::tie(t0, t1) = std::pair(t1, t0 - q * t1);
    }
    if (r0 != 1)
        return 0;
    return static_cast<std::uint64_t>(t0 < 0 ? t0 + static_cast<std::int64_t>(m) : t0);
}

void store(protected_buffer& out, const integer& value) {
    array<unsigned char> bytes;
    bignum::to_bytes(value.words(), bytes);
    out.assign(bytes.view());
    krel::hidden::secure_zero(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

void store(sensitive_pod_buffer<unsigned char>& out, const integer& value) {
    array<unsigned char> bytes;
    bignum::to_bytes(value.words(), bytes);
    out.assign(bytes.view());
}

integer minus_one(const integer& value) {
    integer out(value);
    (void)bignum::sub_small(out.words(), 1);
    return out;
}

} // namespace

bool generate(private_key& key, std::int32_t bits, std::uint32_t e, const bignum::cancellation& cancel) {
    const std::int64_t c = 43 * static_cast<std::int64_t>(bits) / 83;
    if (c <= bits - c || bits < min_generated_bits || bits > max_modulus_bits || e < 3 || (e & 1) == 0)
        return false;
    namespace draw = bignum::prime::random;
    const bignum::random_bytes_source source([](array_ref<unsigned char> out) { random::secure_bytes(out); });
    integer exponent;
    exponent.set_small(e);

    // p in [2^(c-1), 2^c - 1]: exactly c bits.
    integer lower, upper;
    draw::set_power_of_two(lower, static_cast<std::uint32_t>(c - 1));
    draw::set_power_of_two(upper, static_cast<std::uint32_t>(c));
    (void)bignum::sub_small(upper.words(), 1);
    integer p;
    if (!draw::draw_in_place_with_relative_prime_constraint(source, p, lower, upper, exponent, cancel))
        return false;

    // q in [floor(2^(bits-1) / p) + 1, floor(2^bits / p)]: p q has exactly `bits` bits.
    draw::set_power_of_two(lower, static_cast<std::uint32_t>(bits - 1));
    {
        integer divisor(p);
        lower.divide(divisor.words());
    }
    lower.add_small(1);
    draw::set_power_of_two(upper, static_cast<std::uint32_t>(bits));
    {
        integer divisor(p);
        upper.divide(divisor.words());
    }
    // For small sizes q's range holds p itself: a key with p = q is no RSA key (n is a square, and q has
    // no inverse mod p), so q is drawn again until it differs.
    integer q;
    for (int attempt = 0;; ++attempt) {
        if (!draw::draw_in_place_with_relative_prime_constraint(source, q, lower, upper, exponent, cancel))
            return false;
        if (bignum::compare(p.words(), q.words()) != 0)
            break;
        if (attempt == 63)
            return false;
    }
    if (bignum::compare(p.words(), q.words()) < 0)
        p.swap(q);

    private_key made;
    store(made.prime1, p);
    store(made.prime2, q);
    integer n(p);
    n.mul(q.words());
    store(made.modulus, n);

    // q^-1 mod p as q^(p-2) mod p (p is prime): a constant-time exponentiation on the secrets.
    integer p_minus_two(p);
    (void)bignum::sub_small(p_minus_two.words(), 2);
    integer coefficient(q);
    coefficient.mod_pow_secret(p.words(), p_minus_two.words());
    store(made.coefficient, coefficient);
    store(made.public_exponent, exponent);

    // lambda = (p - 1) / gcd(p - 1, q - 1) x (q - 1).
    const integer p1 = minus_one(p), q1 = minus_one(q);
    integer g(q1), scratch(p1);
    (void)bignum::gcd(scratch.words(), g.words());
    integer lambda(p1);
    lambda.divide(g.words());
    lambda.mul(q1.words());

    // d = (1 + lambda k) / e with k = e - (lambda^-1 mod e): then d e = 1 + lambda k = 1 mod lambda, and
    // only divisions by the public e touch the secret lambda.
    const std::uint64_t t = small_inverse(bignum::mod_small(lambda.words(), e), e);
    if (t == 0)
        return false;
    integer d(lambda);
    d.mul_small(static_cast<bignum::word>(e - t));
    d.add_small(1);
    (void)bignum::div_small(d.words(), e);
    store(made.private_exponent, d);

    integer d_p(d);
    d_p.mod(p1);
    store(made.exponent1, d_p);
    integer d_q(d);
    d_q.mod(q1);
    store(made.exponent2, d_q);

    key.swap(made);
    return true;
}

} // namespace krel::public_key_cryptography::rsa
