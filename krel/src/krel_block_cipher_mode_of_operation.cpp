#include "krel_block_cipher_mode_of_operation.h"

// The modes are templates over the block cipher; their instantiations over the two AES
// implementations are compiled here once for the runtime selectors.
namespace krel::block_cipher_mode_of_operation {

template class ctr<aes_x86_aes_ni>;
template class ctr<aes_optimized2>;
template class cbc<aes_x86_aes_ni>;
template class cbc<aes_optimized2>;
template class cfb<aes_x86_aes_ni>;
template class cfb<aes_optimized2>;

} // namespace krel::block_cipher_mode_of_operation
