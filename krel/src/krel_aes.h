#pragma once

// The AES block cipher (FIPS 197) with 128-, 192- and 256-bit keys, in two implementations that give
// identical bytes: aes_optimized2 (portable, table-driven) and aes_x86_aes_ni (the AES-NI
// instructions; only usable when is_supported() says so). A key of any length but 16, 24 or 32 bytes is
// refused with a krel::general_exception when the key object is built; buffers of whole 16-byte blocks
// are a precondition. Key objects are plain values, one thread
// at a time; they wipe their round keys when destroyed.

#include <cstddef>
#include <cstdint>

namespace krel {

class aes_optimized2 {
public:
    static constexpr int block_size = 16;

    class encryptor {
    public:
        encryptor(const unsigned char* key, std::size_t key_size);
        encryptor(const encryptor&) = default;
        encryptor& operator=(const encryptor&) = default;
        ~encryptor();

        void encrypt_block(unsigned char* out, const unsigned char* in) const;
        void encrypt_block_in_place(unsigned char* block) const { encrypt_block(block, block); }
        // size is a multiple of 16; every block on its own (ECB).
        void encrypt_in_place(unsigned char* data, std::size_t size) const;
        void encrypt(unsigned char* out, const unsigned char* in, std::size_t size) const;
        // See aes_x86_aes_ni::encryptor::ctr128_xor.
        void ctr128_xor(unsigned char counter[16], unsigned char* out, const unsigned char* in,
                        std::size_t blocks) const;
        void ctr32_xor(unsigned char counter[16], unsigned char* out, const unsigned char* in,
                       std::size_t blocks) const;

    private:
        std::uint32_t _round_keys[60] = {};
        std::int32_t _rounds;
        std::int32_t _key_words;
    };

    class decryptor {
    public:
        decryptor(const unsigned char* key, std::size_t key_size);
        decryptor(const decryptor&) = default;
        decryptor& operator=(const decryptor&) = default;
        ~decryptor();

        void decrypt_block(unsigned char* out, const unsigned char* in) const;
        void decrypt_block_in_place(unsigned char* block) const { decrypt_block(block, block); }
        void decrypt_in_place(unsigned char* data, std::size_t size) const;
        void decrypt(unsigned char* out, const unsigned char* in, std::size_t size) const;

    private:
        std::uint32_t _round_keys[60] = {};
        std::int32_t _rounds;
        std::int32_t _key_words;
    };
};

class aes_x86_aes_ni {
public:
    static constexpr int block_size = 16;

    // True when the processor has SSE2 and AES-NI (and no test restriction hides them).
    static bool is_supported();

    class encryptor {
    public:
        encryptor(const unsigned char* key, std::size_t key_size);
        encryptor(const encryptor&) = default;
        encryptor& operator=(const encryptor&) = default;
        ~encryptor();

        void encrypt_block(unsigned char* out, const unsigned char* in) const;
        void encrypt_block_in_place(unsigned char* block) const { encrypt_block(block, block); }
        // Eight blocks in flight at a time, then the rest one by one.
        void encrypt_in_place(unsigned char* data, std::size_t size) const;
        void encrypt(unsigned char* out, const unsigned char* in, std::size_t size) const;

        // Counter mode on whole blocks: out = in XOR E(counter), E(counter + 1), ... for `blocks`
        // blocks, leaving counter at the first block not used. The counter is a 16-byte big-endian
        // number; ctr128_xor carries through all of it (wrapping to zero), ctr32_xor only steps the
        // last four bytes modulo 2^32 (GCM's inc32). out and in are the same buffer or do not overlap.
        // Uses 256-bit AES rounds when the processor has them (chosen when the key object is built);
        // the bytes are the same either way.
        void ctr128_xor(unsigned char counter[16], unsigned char* out, const unsigned char* in,
                        std::size_t blocks) const;
        void ctr32_xor(unsigned char counter[16], unsigned char* out, const unsigned char* in,
                       std::size_t blocks) const;
        // True when the 256-bit AES rounds were chosen.
        bool uses_wide_rounds() const { return _wide != 0; }

        const unsigned char* round_keys() const { return _round_keys[0]; }
        int rounds() const { return _rounds; }

    private:
        alignas(16) unsigned char _round_keys[15][16] = {};
        std::int32_t _rounds;
        std::int32_t _wide = 0;
    };

    class decryptor {
    public:
        decryptor(const unsigned char* key, std::size_t key_size);
        decryptor(const decryptor&) = default;
        decryptor& operator=(const decryptor&) = default;
        ~decryptor();

        void decrypt_block(unsigned char* out, const unsigned char* in) const;
        void decrypt_block_in_place(unsigned char* block) const { decrypt_block(block, block); }
        void decrypt_in_place(unsigned char* data, std::size_t size) const;
        void decrypt(unsigned char* out, const unsigned char* in, std::size_t size) const;

    private:
        alignas(16) unsigned char _round_keys[15][16] = {};
        std::int32_t _rounds;
    };
};

namespace hidden {
// FIPS 197 key expansion into 4 * (Nk + 7) big-endian words; returns the number of rounds. Throws
// krel::general_exception for a key of any length but 16, 24 or 32 bytes.
int aes_expand_key(const unsigned char* key, std::size_t key_size, std::uint32_t words[60]);
} // namespace hidden

} // namespace krel
