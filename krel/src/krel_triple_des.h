#pragma once

// Triple DES (TDEA, NIST SP 800-67, keying option 1): encrypt-decrypt-encrypt with three independent DES
// keys, 8-byte blocks, 24-byte keys (K1 = bytes 0-7, K2 = bytes 8-15, K3 = bytes 16-23). It serves the
// 3DES cipher suites of the TLS record layer, in CBC mode: block_cipher_mode_of_operation::cbc<tdea>
// below. Nothing checks that the three keys differ, so K1 = K2 = K3 behaves as single DES.
//
// Plain values without heap memory, one thread at a time; the key schedules are wiped on destruction.

#include "krel_array.h"
#include "krel_block_cipher_mode_of_operation.h"
#include "krel_des.h"

#include <cstddef>

namespace krel {

class tdea {
public:
    static constexpr int block_size = 8;
    static constexpr int key_size = 24;

    // An object is keyed for the one direction its owner uses. Both read exactly the first 24 bytes of
    // the key; a shorter key raises krel::general_exception.
    // Schedules K1, K2, K3 in that order.
    tdea& set_encryption_key(array_const_ref<unsigned char> key);
    // Schedules K3, K2, K1 in that order.
    tdea& set_decryption_key(array_const_ref<unsigned char> key);

    // Encrypts the first 8 bytes in place: DES encryption under schedule 1, decryption under schedule 2,
    // encryption under schedule 3, so E_K3(D_K2(E_K1(P))) for an encryption object. Later bytes are not
    // touched; a view shorter than 8 bytes raises krel::general_exception.
    void encrypt_block(array_ref<unsigned char> block) const;

    // Decrypts every 8-byte block of the buffer in place, each on its own (no chaining): DES decryption
    // under schedule 1, encryption under schedule 2, decryption under schedule 3, so D_K1(E_K2(D_K3(C)))
    // for a decryption object. A length that is not a multiple of 8 raises krel::general_exception.
    void decrypt_blocks(array_ref<unsigned char> buffer) const;

private:
    des::key_schedule _schedule1;
    des::key_schedule _schedule2;
    des::key_schedule _schedule3;
};

} // namespace krel

namespace krel::block_cipher_mode_of_operation {

// Cipher block chaining over triple DES, on whole 8-byte blocks; padding and its removal belong to the
// caller (the TLS record layer). Keys are 24 bytes (another size raises krel::general_exception), IVs
// 8 bytes (another size leaves the chaining value as it is: zero at construction). Destruction wipes the
// chaining value and the key schedules.
template <> class cbc<krel::tdea> {
public:
    class encryptor {
    public:
        encryptor(const unsigned char* key, std::size_t key_size, const unsigned char* iv = nullptr,
                  std::size_t iv_size = 0);
        encryptor(const encryptor&) = default;
        encryptor& operator=(const encryptor&) = default;
        ~encryptor();

        void set_iv(const unsigned char* iv, std::size_t size);
        // The chaining value: the IV, then the last ciphertext block.
        const unsigned char* iv() const { return _chain; }

        // Encrypts the whole blocks of the data in place, block by block; a partial block at the end is
        // left as it is.
        void encrypt_in_place(unsigned char* data, std::size_t size);

    private:
        unsigned char _chain[8] = {};
        krel::tdea _cipher;
    };

    class decryptor {
    public:
        decryptor(const unsigned char* key, std::size_t key_size, const unsigned char* iv = nullptr,
                  std::size_t iv_size = 0);
        decryptor(const decryptor&) = default;
        decryptor& operator=(const decryptor&) = default;
        ~decryptor();

        void set_iv(const unsigned char* iv, std::size_t size);
        const unsigned char* iv() const { return _chain; }

        // Decrypts the whole blocks of the data in place, up to eight blocks per pass through the cipher;
        // a partial block at the end is left as it is.
        void decrypt_in_place(unsigned char* data, std::size_t size);

    private:
        unsigned char _chain[8] = {};
        krel::tdea _cipher;
    };
};

} // namespace krel::block_cipher_mode_of_operation
