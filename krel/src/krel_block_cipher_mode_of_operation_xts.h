#pragma once

// XTS-AES (IEEE 1619) with ciphertext stealing, for storage: each data unit (sector) of a length fixed
// at construction is enciphered under a 16-byte tweak (its sector number). The key is the data key
// followed by the tweak key, two AES keys of one length (32, 48 or 64 bytes in all). A key of any other
// length, or a data unit shorter than 16 bytes (nothing to steal from) or longer than 2^31 - 1 bytes, is
// refused with a krel::general_exception when the object is built. A tweak of any length other than 16
// is taken as sixteen zero bytes.

#include "krel_block_cipher_mode_of_operation.h"
#include "krel_exception.h"

namespace krel::block_cipher_mode_of_operation {

namespace hidden {
// The data unit size as stored, after refusing a key or a data unit XTS cannot use.
std::int32_t xts_checked_unit(std::size_t data_unit_size, std::size_t key_size);
// T := T * x in GF(2^128), little-endian convention of IEEE 1619.
void xts_multiply_by_x(unsigned char tweak[16]);
// The whole-block part of a unit: each block XOR tweak, the cipher over groups of eight, XOR again;
// the tweak advances past every block.
template <class Cipher, class Op>
void xts_blocks(unsigned char* data, std::size_t size, unsigned char tweak[16], Op&& op) {
    alignas(16) unsigned char tweaks[128];
    while (size != 0) {
        const std::size_t n = std::min<std::size_t>(128, size);
        for (std::size_t i = 0; i < n; i += 16) {
            std::memcpy(tweaks + i, tweak, 16);
            xts_multiply_by_x(tweak);
        }
        krel::hidden::bytes::xor_bytes(data, tweaks, n);
        op(data, n);
        krel::hidden::bytes::xor_bytes(data, tweaks, n);
        data += n;
        size -= n;
    }
    krel::hidden::bytes::wipe_object(tweaks);
}
} // namespace hidden

template <class C>
class xts {
public:
    class encryptor {
    public:
        // key holds both keys: the first half enciphers data, the second the tweak.
        encryptor(std::size_t data_unit_size, const unsigned char* key, std::size_t key_size)
            : _unit(hidden::xts_checked_unit(data_unit_size, key_size)), _data_key(key, key_size / 2),
              _tweak_key(key + key_size / 2, key_size / 2) {}

        // Enciphers the data unit at data in place.
        void encrypt_in_place(unsigned char* data, const unsigned char* tweak, std::size_t tweak_size) const {
            unsigned char t[16] = {};
            if (tweak != nullptr && tweak_size == 16)
                std::memcpy(t, tweak, 16);
            _tweak_key.encrypt_block_in_place(t);
            const std::size_t size = static_cast<std::size_t>(_unit);
            const std::size_t tail = size % 16;
            const std::size_t whole = tail == 0 ? size : size - tail - 16;
            hidden::xts_blocks<C>(data, whole, t,
                                  [this](unsigned char* p, std::size_t n) { _data_key.encrypt_in_place(p, n); });
            if (tail != 0) {
                // Ciphertext stealing: the last full block is enciphered with the current tweak, its
                // head becomes the short final block, and the short plaintext completed with its tail
                // is enciphered with the next tweak into the last full block's place.
                unsigned char* last = data + whole;
                unsigned char cc[16], pp[16];
                std::memcpy(cc, last, 16);
                one_block(cc, t);
                std::memcpy(pp, last + 16, tail);
                std::memcpy(pp + tail, cc + tail, 16 - tail);
                std::memcpy(last + 16, cc, tail);
                hidden::xts_multiply_by_x(t);
                one_block(pp, t);
                std::memcpy(last, pp, 16);
                krel::hidden::bytes::wipe_object(cc);
                krel::hidden::bytes::wipe_object(pp);
            }
            krel::hidden::bytes::wipe_object(t);
        }
        // Copies one data unit from in to out, then enciphers it there.
        void encrypt(unsigned char* out, const unsigned char* in, const unsigned char* tweak,
                     std::size_t tweak_size) const {
            std::memmove(out, in, static_cast<std::size_t>(_unit));
            encrypt_in_place(out, tweak, tweak_size);
        }
        std::size_t data_unit_size() const { return static_cast<std::size_t>(_unit); }

    private:
        void one_block(unsigned char* block, const unsigned char* t) const {
            krel::hidden::bytes::xor_bytes(block, t, 16);
            _data_key.encrypt_block_in_place(block);
            krel::hidden::bytes::xor_bytes(block, t, 16);
        }

        std::int32_t _unit;
        typename C::encryptor _data_key;
        typename C::encryptor _tweak_key;
    };

    class decryptor {
    public:
        decryptor(std::size_t data_unit_size, const unsigned char* key, std::size_t key_size)
            : _unit(hidden::xts_checked_unit(data_unit_size, key_size)), _data_key(key, key_size / 2),
              _tweak_key(key + key_size / 2, key_size / 2) {}

        void decrypt_in_place(unsigned char* data, const unsigned char* tweak, std::size_t tweak_size) const {
            unsigned char t[16] = {};
            if (tweak != nullptr && tweak_size == 16)
                std::memcpy(t, tweak, 16);
            _tweak_key.encrypt_block_in_place(t);
            const std::size_t size = static_cast<std::size_t>(_unit);
            const std::size_t tail = size % 16;
            const std::size_t whole = tail == 0 ? size : size - tail - 16;
            hidden::xts_blocks<C>(data, whole, t,
                                  [this](unsigned char* p, std::size_t n) { _data_key.decrypt_in_place(p, n); });
            if (tail != 0) {
                // The reverse of stealing: the last full ciphertext block was made with the next tweak.
                unsigned char* last = data + whole;
                unsigned char next[16], pp[16], cc[16];
                std::memcpy(next, t, 16);
                hidden::xts_multiply_by_x(next);
                std::memcpy(pp, last, 16);
                one_block(pp, next);
                std::memcpy(cc, last + 16, tail);
                std::memcpy(cc + tail, pp + tail, 16 - tail);
                std::memcpy(last + 16, pp, tail);
                one_block(cc, t);
                std::memcpy(last, cc, 16);
                krel::hidden::bytes::wipe_object(next);
                krel::hidden::bytes::wipe_object(cc);
                krel::hidden::bytes::wipe_object(pp);
            }
            krel::hidden::bytes::wipe_object(t);
        }
        void decrypt(unsigned char* out, const unsigned char* in, const unsigned char* tweak,
                     std::size_t tweak_size) const {
            std::memmove(out, in, static_cast<std::size_t>(_unit));
            decrypt_in_place(out, tweak, tweak_size);
        }
        std::size_t data_unit_size() const { return static_cast<std::size_t>(_unit); }

    private:
        void one_block(unsigned char* block, const unsigned char* t) const {
            krel::hidden::bytes::xor_bytes(block, t, 16);
            _data_key.decrypt_block_in_place(block);
            krel::hidden::bytes::xor_bytes(block, t, 16);
        }

        std::int32_t _unit;
        typename C::decryptor _data_key;
        typename C::encryptor _tweak_key;
    };
};

namespace hidden {

// XTS over the AES chosen at run time.
class xts_runtime_selector {
public:
    class encryptor : public mode_selector_storage<xts<aes_x86_aes_ni>::encryptor, xts<aes_optimized2>::encryptor> {
    public:
        encryptor(std::size_t data_unit_size, const unsigned char* key, std::size_t key_size) {
            this->choose(data_unit_size, key, key_size);
        }
        encryptor(std::size_t data_unit_size, array_const_ref<unsigned char> key)
            : encryptor(data_unit_size, key.data(), static_cast<std::size_t>(key.size())) {}
        // data must hold at least one data unit.
        void encrypt_in_place(array_ref<unsigned char> data, array_const_ref<unsigned char> tweak) const {
            KREL_THROW_IF(static_cast<std::size_t>(data.size()) < data_unit_size());
            encrypt_in_place(data.data(), tweak.data(), static_cast<std::size_t>(tweak.size()));
        }
        std::size_t data_unit_size() const {
            return this->visit([](const auto& m) { return m.data_unit_size(); }, true);
        }
        void encrypt_in_place(unsigned char* data, const unsigned char* tweak, std::size_t tweak_size) const {
            this->visit([&](const auto& m) { m.encrypt_in_place(data, tweak, tweak_size); }, true);
        }
        void encrypt(unsigned char* out, const unsigned char* in, const unsigned char* tweak,
                     std::size_t tweak_size) const {
            this->visit([&](const auto& m) { m.encrypt(out, in, tweak, tweak_size); }, true);
        }
    };
    class decryptor : public mode_selector_storage<xts<aes_x86_aes_ni>::decryptor, xts<aes_optimized2>::decryptor> {
    public:
        decryptor(std::size_t data_unit_size, const unsigned char* key, std::size_t key_size) {
            this->choose(data_unit_size, key, key_size);
        }
        decryptor(std::size_t data_unit_size, array_const_ref<unsigned char> key)
            : decryptor(data_unit_size, key.data(), static_cast<std::size_t>(key.size())) {}
        // data must hold at least one data unit.
        void decrypt_in_place(array_ref<unsigned char> data, array_const_ref<unsigned char> tweak) const {
            KREL_THROW_IF(static_cast<std::size_t>(data.size()) < data_unit_size());
            decrypt_in_place(data.data(), tweak.data(), static_cast<std::size_t>(tweak.size()));
        }
        std::size_t data_unit_size() const {
            return this->visit([](const auto& m) { return m.data_unit_size(); }, false);
        }
        void decrypt_in_place(unsigned char* data, const unsigned char* tweak, std::size_t tweak_size) const {
            this->visit([&](const auto& m) { m.decrypt_in_place(data, tweak, tweak_size); }, false);
        }
        void decrypt(unsigned char* out, const unsigned char* in, const unsigned char* tweak,
                     std::size_t tweak_size) const {
            this->visit([&](const auto& m) { m.decrypt(out, in, tweak, tweak_size); }, false);
        }
    };
};

} // namespace hidden
} // namespace krel::block_cipher_mode_of_operation
