/*
 * Passes whole-message GCM calls on to one of two gcm_optimized1 instantiations kept in the
 * storage base. Construction hands the key to choose; each later call goes through visit, whose
 * generic lambda runs on the chosen object and returns its bool. Both alternatives offer the same
 * calls, so callers never see which one runs.
 */
#pragma once

// AES-GCM encryptor and decryptor that choose, once at construction, GCM over the AES-NI
// implementation when the processor has it and over the table implementation otherwise (the GHASH
// variant is chosen separately, by its own probe). The implementation lives in the object.

#include "krel_block_cipher_mode_of_operation.h"
#include "krel_block_cipher_mode_of_operation_aead_gcm.h"

namespace krel::block_cipher_mode_of_operation::aead::hidden {

class runtime_selector {
    using accelerated = gcm_optimized1<aes_x86_aes_ni>;
    using portable = gcm_optimized1<aes_optimized2>;

public:
    // Calls are not const: the running hash lives in the object, so threads must not share one
    // without locking.
    class encryptor : public block_cipher_mode_of_operation::hidden::mode_selector_storage<accelerated, portable> {
    public:
        // key_size is 16, 24 or 32.
        encryptor(const unsigned char* key, std::size_t key_size) { this->choose(key, key_size); }
        explicit encryptor(byte_range key) : encryptor(key.data(), static_cast<std::size_t>(key.size())) {}

        // See gcm_optimized1::encrypt.
        [[nodiscard]] bool encrypt(const unsigned char* iv, std::size_t iv_size, unsigned char* data, std::size_t size,
                                   unsigned char* tag, std::size_t tag_size, const byte_range* aad = nullptr,
                                   std::size_t aad_count = 0) {
            // On false nothing was encrypted and data still holds the plaintext, so the result
            // must be checked before sending.
            return this->visit(
                [&](auto& g) { return g.encrypt(iv, iv_size, data, size, tag, tag_size, aad, aad_count); }, true);
        }
        // The tag range's size sets the tag length: a 12-byte range receives the first 12 of 16
        // bytes.
        [[nodiscard]] bool encrypt(byte_range iv, array_ref<unsigned char> data, array_ref<unsigned char> tag,
                                   array_const_ref<byte_range> aad = {}) {
            return this->visit([&](auto& g) { return g.encrypt(iv, data, tag, aad); }, true);
        }
    };

    // Holds the same types as the encryptor, since counter mode decrypts by XORing the same
    // keystream.
    class decryptor : public block_cipher_mode_of_operation::hidden::mode_selector_storage<accelerated, portable> {
    public:
        decryptor(const unsigned char* key, std::size_t key_size) { this->choose(key, key_size); }
        explicit decryptor(byte_range key) : decryptor(key.data(), static_cast<std::size_t>(key.size())) {}

        // See gcm_optimized1::decrypt.
        [[nodiscard]] bool decrypt(const unsigned char* iv, std::size_t iv_size, unsigned char* data, std::size_t size,
                                   const unsigned char* tag, std::size_t tag_size, const byte_range* aad = nullptr,
                                   std::size_t aad_count = 0) {
            return this->visit(
                [&](auto& g) { return g.decrypt(iv, iv_size, data, size, tag, tag_size, aad, aad_count); }, false);
        }
        // Tag lengths are stricter than in encrypt: a 10-byte tag can be written there but is
        // refused here.
        [[nodiscard]] bool decrypt(byte_range iv, array_ref<unsigned char> data, byte_range tag,
                                   array_const_ref<byte_range> aad = {}) {
            return this->visit([&](auto& g) { return g.decrypt(iv, data, tag, aad); }, false);
        }
    };
};

} // namespace krel::block_cipher_mode_of_operation::aead::hidden
