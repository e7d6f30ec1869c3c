/*
 * Instantiates every usable member of the GCM template for both AES ciphers.
 */
#include "krel_block_cipher_mode_of_operation_aead_selector.h"

namespace krel::block_cipher_mode_of_operation::aead {

template class gcm_optimized1<aes_x86_aes_ni>;
template class gcm_optimized1<aes_optimized2>;

} // namespace krel::block_cipher_mode_of_operation::aead
