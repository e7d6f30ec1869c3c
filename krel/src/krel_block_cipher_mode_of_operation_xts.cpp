#include "krel_block_cipher_mode_of_operation_xts.h"

namespace krel::block_cipher_mode_of_operation::hidden {

std::int32_t xts_checked_unit(std::size_t data_unit_size, std::size_t key_size) {
    // Two AES keys of one length; any other total would drop a byte or key the halves unevenly.
    if (key_size != 32 && key_size != 48 && key_size != 64)
        throw_general_exception("XTS key must be 32, 48 or 64 bytes", KREL_LOCATION);
    if (data_unit_size < 16 || data_unit_size > 0x7FFFFFFF)
        throw_general_exception("XTS data unit must be 16 to 2^31 - 1 bytes", KREL_LOCATION);
    return static_cast<std::int32_t>(data_unit_size);
}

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
