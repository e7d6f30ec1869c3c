#include "krel_block_cipher_selector.h"

#include <stdexcept>

namespace krel::hidden {

void throw_failed_encryptor(const char*, int) { throw std::logic_error("Failed to construct proper encryptor."); }
void throw_failed_decryptor(const char*, int) { throw std::logic_error("Failed to construct proper decryptor."); }

} // namespace krel::hidden
