#include "krel_block_cipher_selector.h"

#include "krel_exception.h"

namespace krel::hidden {

void throw_failed_encryptor(const char* file, int line) {
    throw_general_exception("Failed to construct proper encryptor.", location{file, line, 0});
}
void throw_failed_decryptor(const char* file, int line) {
    throw_general_exception("Failed to construct proper decryptor.", location{file, line, 0});
}

} // namespace krel::hidden
