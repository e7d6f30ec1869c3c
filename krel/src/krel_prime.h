#pragma once

// Primality for key generation and parameter checks: the Miller-Rabin test with a round count chosen
// by size, a list of well-known primes that need no test, and a sieve that moves a candidate to the
// next value free of small factors.
//
// The long-running operations take an optional cancellation callback; when it returns true they stop
// and give no value. Results are krel::optional<bool>: true, false, or nothing when cancelled.
//
// The random bases come from the process-wide secure generator (krel::random::secure_bytes), which has
// its own lock; otherwise the operations touch only their arguments, so any thread may call them.

#include "krel_bignum.h"
#include "krel_callback.h"
#include "krel_optional.h"

#include <cstdint>

namespace krel::bignum {

// Asked between steps; true asks the operation to stop. An empty callback never stops it.
using cancellation = callback<bool()>;

// The first 2048 primes, 2 to 17863, ascending.
const_word_range small_primes() noexcept;

// The number of Miller-Rabin rounds for a candidate of that many bits: 50 below 160 bits, falling to
// 2 from 1854 bits on.
std::int32_t miller_rabin_rounds(std::int64_t bit_length) noexcept;

// True when the value equals one of 49 well-known primes: field primes and group orders of standard
// elliptic curves from 112 bits up (SEC 2, NIST, Brainpool, Curve25519 and Curve448) and the six MODP
// group primes of RFC 3526.
bool is_known_prime(const_word_range value);

// Miller-Rabin with `rounds` random bases from 1 to n - 1. Even values and 1 give false (2 included:
// callers test odd candidates only). The callback is asked before each base is drawn and before each
// squaring. rounds <= 0 tests nothing and gives true for an odd n above 1.
optional<bool> is_probable_prime(const_word_range n, std::int32_t rounds, const cancellation& cancel = {});

// The same with the bases drawn from the given source instead of the secure generator.
optional<bool> is_probable_prime(const_word_range n, std::int32_t rounds, const cancellation& cancel,
                                 const random_bytes_source& source);

// Moves an odd candidate (an even one is first made odd) up by the smallest even offset i for which
// neither candidate + i nor candidate + i - 1 has an odd prime factor up to 17863, and gives true.
// Gives false, leaving the candidate unchanged, when no offset below 2^32 - 1 - 17863 qualifies or
// when the result would not fit the candidate's width. The callback is asked after each rejected
// offset; a stop leaves the candidate unchanged.
optional<bool> next_prime_candidate(word_range candidate, const cancellation& cancel = {});

namespace hidden {

// The known primes in upper-case hexadecimal without leading zeros, for tests.
array_const_ref<const char*> known_prime_texts() noexcept;

} // namespace hidden

} // namespace krel::bignum
