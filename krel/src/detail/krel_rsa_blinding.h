#pragma once

// The blinding pair that an RSA private key keeps between private operations: A = r^e and
// A_inverse = r^-1 modulo n for a random r. Each use squares both (so consecutive uses see unrelated
// values while the pair stays consistent); after a number of uses, or when the modulus changed, a new r
// is drawn and inverted.

#include "krel_bignum.h"
#include "krel_byte_buffer.h"
#include "krel_rsa_key.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace krel::public_key_cryptography::rsa {

struct private_key::blinding_state {
    std::mutex lock;
    // The modulus the pair belongs to; empty until the first use.
    sensitive_pod_buffer<unsigned char> modulus;
    bignum::integer a;
    bignum::integer a_inverse;
    std::int32_t uses = 0;
    // The Montgomery constants of the modulus, for the public powers of the private operation.
    std::shared_ptr<const bignum::montgomery_constants> montgomery;
};

} // namespace krel::public_key_cryptography::rsa
