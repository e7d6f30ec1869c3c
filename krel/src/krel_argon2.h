#pragma once

// Argon2 password-based key derivation (RFC 9106) in its data-dependent variant Argon2d and its
// data-independent variant Argon2i; Argon2id is not offered.
//
// The password-based encrypted container and the local key store derived their stored keys with the
// procedure below, which departs from RFC 9106 at one point: in pass 0, slice 0 of each lane no
// address block is made before block 2, so Argon2i reads the pseudo-random words of blocks 2 to 127
// of that segment from the address scratch block as it stands (zeros at the start of the hash, or the
// address block that the first segment of a preceding lane made last). Results therefore equal RFC
// 9106 for Argon2d, and for Argon2i only when segments are two blocks long (memory = 8 x lanes KiB).
// The version number only enters the first hash (RFC 9106's 0x10 overwrote blocks in later passes
// instead of XORing them). Stored data depend on all of this: do not "fix" it.
//
// Parameters often come from stored headers, so hash refuses values that would divide by zero,
// overflow or allocate without bound (see the limits below) with krel::general_exception.
//
// One hash runs on the calling thread, lanes one after the other. The parameters object carries the
// Argon2i address scratch, so one object serves one hash at a time.

#include "krel_array.h"

#include <cstdint>

namespace krel::argon2 {

// Any other value enters the first hash unchanged and is computed like Argon2d.
enum class type : std::uint32_t {
    argon2d = 0,
    argon2i = 1,
};

// "Argon2d", "Argon2i", or the empty text for any other value.
array_const_ref<char> type_name(type value) noexcept;

// RFC 9106's bound on the degree of parallelism.
inline constexpr std::uint32_t max_lanes = 0x00FFFFFF;
// 2 GiB, the most memory a hash may ask for.
inline constexpr std::uint32_t max_memory_kib = 1u << 21;
// Bound on passes x memory (KiB), about 16 GiB of block work: a header cannot make a hash run for
// hours. RFC 9106's recommended settings (1 pass over 2 GiB, 3 passes over 64 MiB) are far below it.
inline constexpr std::uint64_t max_work_kib = std::uint64_t{1} << 24;

struct parameters {
    std::uint32_t lanes = 1;  // degree of parallelism p
    std::uint32_t memory = 8; // m, in KiB
    std::uint32_t passes = 1; // t
    argon2::type type = argon2::type::argon2d;
    std::uint32_t version = 0x13;
    // Argon2i only: make the first address block of pass 0, slice 0 as RFC 9106 does, so that the tag
    // is the standard one that other implementations compute. Off: the derivation described above,
    // which stored data depend on.
    bool rfc9106_addressing = false;
    std::uint64_t address_scratch[128] = {};

    // Fills out (tag length T = its size) with the tag of the inputs and returns it; any input may be
    // empty. Raises krel::general_exception, before allocating, unless 1 <= lanes <= max_lanes,
    // 8 x lanes <= memory <= max_memory_kib, passes >= 1, passes x memory <= max_work_kib and T >= 1.
    // The working memory (m' blocks of 1 KiB) is wiped before it is freed, also when an exception
    // leaves. Uses and changes address_scratch.
    array_ref<unsigned char> hash(array_ref<unsigned char> out, array_const_ref<unsigned char> password,
                                  array_const_ref<unsigned char> salt, array_const_ref<unsigned char> secret,
                                  array_const_ref<unsigned char> associated_data);
};

} // namespace krel::argon2
