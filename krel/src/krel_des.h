#pragma once

// The Data Encryption Standard (FIPS 46-3) on 8-byte blocks. It exists for triple DES (krel_triple_des.h),
// which the TLS record layer still offers for old servers; single DES is not to be used on its own.
//
// Bits are numbered as FIPS 46-3 numbers them: bit 1 is the most significant bit of byte 0. The parity
// bits of a key (the lowest bit of each key byte) are ignored, and no weak-key check is made. Plain
// values, any thread; a schedule wipes its round keys when destroyed.

#include "krel_array.h"

namespace krel::des {

// The 16 round keys of 48 bits each, stored as 6 bytes, most significant bit first.
struct key_schedule {
    unsigned char subkeys[16][6] = {};

    key_schedule() = default;
    key_schedule(const key_schedule&) = default;
    key_schedule& operator=(const key_schedule&) = default;
    ~key_schedule() { krel::hidden::secure_zero(subkeys, sizeof subkeys); }
};

// The key schedule of the first 8 bytes of the key (permuted choice 1, left rotations of the two 28-bit
// halves, permuted choice 2). The view must hold at least 8 bytes.
void set_key(key_schedule& schedule, array_const_ref<unsigned char> key) noexcept;

// Encrypts the first 8 bytes of the view in place (round keys 1 to 16); later bytes are not touched. The
// view must hold at least 8 bytes.
void encrypt_block(const key_schedule& schedule, array_ref<unsigned char> block) noexcept;

// Decrypts the first 8 bytes in place (round keys 16 to 1): undoes encrypt_block under the same schedule.
void decrypt_block(const key_schedule& schedule, array_ref<unsigned char> block) noexcept;

} // namespace krel::des
