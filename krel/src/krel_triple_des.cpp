#include "krel_triple_des.h"

#include "krel_byte_buffer.h"
#include "krel_exception.h"

#include <algorithm>
#include <cstring>

namespace krel {

tdea& tdea::set_encryption_key(array_const_ref<unsigned char> key) {
    KREL_THROW_IF(key.size() < 24);
    des::set_key(_schedule1, key.sub(0, 8));
    des::set_key(_schedule2, key.sub(8, 8));
    des::set_key(_schedule3, key.sub(16, 8));
    return *this;
}

tdea& tdea::set_decryption_key(array_const_ref<unsigned char> key) {
    KREL_THROW_IF(key.size() < 24);
    des::set_key(_schedule1, key.sub(16, 8));
    des::set_key(_schedule2, key.sub(8, 8));
    des::set_key(_schedule3, key.sub(0, 8));
    return *this;
}

void tdea::encrypt_block(array_ref<unsigned char> block) const {
    KREL_THROW_IF(block.size() < 8);
    des::encrypt_block(_schedule1, block);
    des::decrypt_block(_schedule2, block);
    des::encrypt_block(_schedule3, block);
}

void tdea::decrypt_blocks(array_ref<unsigned char> buffer) const {
    KREL_THROW_IF(buffer.size() % 8 != 0);
    for (std::int32_t i = 0; i < buffer.size(); i += 8) {
        const array_ref<unsigned char> block(buffer.data() + i, 8);
        des::decrypt_block(_schedule1, block);
        des::encrypt_block(_schedule2, block);
        des::decrypt_block(_schedule3, block);
    }
}

} // namespace krel

namespace krel::block_cipher_mode_of_operation {

namespace {

array_const_ref<unsigned char> checked_key(const unsigned char* key, std::size_t key_size) {
    KREL_THROW_IF(key == nullptr || key_size != 24);
    return array_const_ref<unsigned char>(key, 24);
}

} // namespace

cbc<krel::tdea>::encryptor::encryptor(const unsigned char* key, std::size_t key_size, const unsigned char* iv,
                                      std::size_t iv_size) {
    _cipher.set_encryption_key(checked_key(key, key_size));
    set_iv(iv, iv_size);
}

cbc<krel::tdea>::encryptor::~encryptor() {
    krel::hidden::secure_zero(_chain, sizeof _chain);
}

void cbc<krel::tdea>::encryptor::set_iv(const unsigned char* iv, std::size_t size) {
    if (iv != nullptr && size == 8)
        std::memcpy(_chain, iv, 8);
}

void cbc<krel::tdea>::encryptor::encrypt_in_place(unsigned char* data, std::size_t size) {
    const array_ref<unsigned char> chain(_chain, 8);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        xor_into(chain, data + i);
        _cipher.encrypt_block(chain);
        std::memcpy(data + i, _chain, 8);
    }
}

cbc<krel::tdea>::decryptor::decryptor(const unsigned char* key, std::size_t key_size, const unsigned char* iv,
                                      std::size_t iv_size) {
    _cipher.set_decryption_key(checked_key(key, key_size));
    set_iv(iv, iv_size);
}

cbc<krel::tdea>::decryptor::~decryptor() {
    krel::hidden::secure_zero(_chain, sizeof _chain);
}

void cbc<krel::tdea>::decryptor::set_iv(const unsigned char* iv, std::size_t size) {
    if (iv != nullptr && size == 8)
        std::memcpy(_chain, iv, 8);
}

void cbc<krel::tdea>::decryptor::decrypt_in_place(unsigned char* data, std::size_t size) {
    unsigned char previous[64];
    size -= size % 8;
    while (size != 0) {
        const std::size_t n = std::min<std::size_t>(64, size);
        // The cipher blocks each plaintext block is chained to: the chaining value, then the chunk's own
        // blocks but the last, which becomes the next chaining value.
        std::memcpy(previous, _chain, 8);
        std::memcpy(previous + 8, data, n - 8);
        std::memcpy(_chain, data + n - 8, 8);
        _cipher.decrypt_blocks(array_ref<unsigned char>(data, static_cast<std::int32_t>(n)));
        xor_into(array_ref<unsigned char>(data, static_cast<std::int32_t>(n)), previous);
        data += n;
        size -= n;
    }
    krel::hidden::secure_zero(previous, sizeof previous);
}

} // namespace krel::block_cipher_mode_of_operation
