#pragma once

// The RC4 stream cipher, kept only for the TLS record layer's RC4 protection. RFC 7465 forbids RC4 in
// TLS, and the TLS client and server never offer or accept such a suite; the cipher stays so that the
// record layer's table of protections is complete and its tests can check it.
//
// The state is a plain 258-byte value with no heap storage: copying it forks the keystream, and it may
// be kept inside another object's in-place storage. It is used by one thread at a time. Whoever holds
// keyed state wipes it when done (the record layer's stream protections do).

#include <cstdint>
#include <type_traits>

namespace krel {

struct rc4 {
    unsigned char s[256]; // the permutation of 0 to 255
    std::uint8_t i;       // first generator index
    std::uint8_t j;       // second generator index

    // The key schedule over key_size key bytes (TLS uses 16); i and j start at 0. Returns state. A key
    // size of 0 is a programming error: krel::general_exception, state left unchanged.
    static rc4& initialize(rc4& state, const unsigned char* key, std::uint32_t key_size);

    // XORs the next size keystream bytes into data in place and advances the state; encryption and
    // decryption are the same operation. Size 0 changes nothing. Allocates nothing.
    static void process(rc4& state, unsigned char* data, std::uint32_t size) noexcept;
};

static_assert(sizeof(rc4) == 258 && std::is_trivially_copyable_v<rc4> && std::is_standard_layout_v<rc4>);

} // namespace krel
