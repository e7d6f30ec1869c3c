#pragma once

// GHASH multiplication in GF(2^128) bit by bit (NIST SP 800-38D, Algorithm 1), the path GCM's table
// computer takes when its 8 KiB table cannot be had, and the 64-bit big-endian append with which the GHASH
// computers build their closing length block.
//
// A block is read as the bit string x0 ... x127 of SP 800-38D: x0 is the most significant bit of byte 0,
// x127 the least significant bit of byte 15. Stateless apart from the test switch below; any thread.

#include "krel_array.h"

#include <cstdint>

namespace krel::block_cipher_mode_of_operation::aead::hidden {

// Replaces the 16 bytes of x with the product x • h and returns x. Both views hold 16 bytes; they may be
// the same block (a square). Allocates nothing, cannot fail, and takes the same time whatever the bits.
array_ref<unsigned char> gcm_gf128_multiply(array_ref<unsigned char> x,
                                            array_const_ref<unsigned char> h) noexcept;

// For tests: while one of these lives, GHASH table computers built on any thread fail to build their table,
// as when memory is exhausted, and fall back to the bitwise product. Nests.
class scoped_ghash_table_refusal {
public:
    scoped_ghash_table_refusal() noexcept;
    ~scoped_ghash_table_refusal();
    scoped_ghash_table_refusal(const scoped_ghash_table_refusal&) = delete;
    scoped_ghash_table_refusal& operator=(const scoped_ghash_table_refusal&) = delete;
};

// True while a scoped_ghash_table_refusal lives.
bool ghash_table_refused() noexcept;

} // namespace krel::block_cipher_mode_of_operation::aead::hidden

namespace krel {

// Appends the value as 8 bytes, most significant first. When fewer than 8 of the 16 slots are free, nothing
// changes and the fixed array's capacity error ("Requested capacity too large") is raised.
void append_be(array<unsigned char, 16>& block, std::uint64_t value);

} // namespace krel
