#pragma once

// The DHE pre-master secret of TLS 1.2 (RFC 5246 section 8.1.2: Z with its leading zero bytes
// stripped) in the one form the PRF takes it: the HMAC key block that HMAC over the PRF's hash makes
// of it (the key hashed first when longer than a block, then zero-padded to the block size).
//
// The stripped length depends on Z and the protocol never makes it public, so it is found with masks
// and the work does not follow it: the stripping shifts by every power of two under a mask, and the key
// is hashed over every block its length could end in, keeping the chaining value of the right one.
// Time and memory access depend on Z's width alone. A key block in place of the stripped bytes gives
// the same PRF output, since HMAC makes that block of any key before it uses it.
//
// Stateless; any thread.

#include "krel_array.h"
#include "krel_bignum.h"
#include "krel_byte_buffer.h"
#include "krel_protocol_tls_identifiers.h"

namespace krel::protocol::tls {

// The key block (64 bytes for SHA-256, 128 for SHA-384) of the stripped big-endian form of z, at z's
// width, into out. False (out unchanged) for the legacy PRF, whose key halves follow the stripped
// length, and for no PRF.
[[nodiscard]] bool dh_pre_master_key_block(sensitive_pod_buffer<unsigned char>& out, const bignum::integer& z,
                                           prf_algorithm prf);

} // namespace krel::protocol::tls
