#include "krel_block_cipher_mode_of_operation_xts.h"

namespace krel::block_cipher_mode_of_operation::hidden {

void xts_multiply_by_x(unsigned char t[16]) {
    // The tweak is a little-endian 128-bit number: shift left by one, folding the bit that falls out
    // of the top back in as x^7 + x^2 + x + 1.
    unsigned carry = 0;
    for (int i = 0; i < 16; ++i) {
        const unsigned next = t[i] >> 7;
        t[i] = static_cast<unsigned char>((t[i] << 1) | carry);
        carry = next;
    }
    t[0] ^= static_cast<unsigned char>(0x87 & (0u - carry));
}

} // namespace krel::block_cipher_mode_of_operation::hidden
