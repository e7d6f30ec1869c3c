#pragma once

// Elliptic-curve key pairs and Diffie-Hellman key agreement (SEC 1 3.3.1), with full validation of
// the peer's public key (SEC 1 3.2.2.1). Results are small codes; nothing throws on bad input.
//
// No state of its own; one call per thread on its own buffers.

#include "krel_byte_buffer.h"
#include "krel_ecc_domain.h"
#include "krel_protected_buffer.h"

#include <cstdint>

namespace krel::public_key_cryptography::ecc {

namespace ecdh_result {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t no_domain = 1;
inline constexpr std::int32_t bad_private_key = 2;
inline constexpr std::int32_t bad_public_key = 3;
inline constexpr std::int32_t infinity = 4;
} // namespace ecdh_result

// A new key pair: d uniform in [1, n - 1] from the secure generator, written in its shortest
// big-endian form into the protected buffer; Q = d·G as 04 || x || y (each m bytes). Code 0, or 1 for
// a null domain (outputs untouched).
// Neither the draw nor the multiplication nor the encoding of d branches on d or indexes memory by it;
// only the length of the stored form (which shows whether its top bytes are zero) is made public.
void generate_key_pair(std::int32_t& result, protected_buffer& private_key,
                       sensitive_pod_buffer<unsigned char>& public_key, const domain* d);
// The same with the random bytes taken from the source instead of the secure generator.
void generate_key_pair(std::int32_t& result, protected_buffer& private_key,
                       sensitive_pod_buffer<unsigned char>& public_key, const domain* d,
                       const bignum::random_bytes_source& source);

// The x coordinate of d·P as exactly m bytes. Codes: 2 for an empty private key or d outside
// [1, n - 1]; 3 for an empty or undecodable peer key, infinity, a point off the curve or outside the
// subgroup of order n; 1 for a null domain (after the two emptiness checks); 4 when d·P is infinity.
// The peer point is refused before the private key is used. The secret is written only on code 0.
void compute_shared_secret(std::int32_t& result, protected_buffer& secret, protected_buffer& private_key,
                           array_const_ref<unsigned char> peer_public_key, const domain* d);

// Whether the point may take part with a secret scalar: not infinity, on the curve, and n·P is
// infinity (skipped for the named curves of cofactor 1, where every finite curve point has order n).
bool is_valid_peer_point(const affine_point& point, const domain& d);

} // namespace krel::public_key_cryptography::ecc
