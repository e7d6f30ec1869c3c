/*
 * Turns a cipher that handles 16-byte blocks into buffer encryption, with running state that
 * carries over from call to call. Each mode object pairs an expanded key with a 16-byte counter or
 * chaining value, so a message can be fed in pieces by calling the in-place methods in message
 * order. Counter mode accepts pieces of arbitrary length, while CBC and CFB process whole blocks
 * and leave a trailing partial block untransformed. The selector classes hold one of two
 * instantiations of a mode in a variant and forward calls to it through visit, so the choice of
 * implementation costs one switch per call rather than one per block.
 */
#pragma once

// Confidentiality-only modes of operation over a 16-byte block cipher C (aes_x86_aes_ni,
// aes_optimized2 or the block-cipher runtime selector): counter mode, CBC and 128-bit CFB (NIST
// SP 800-38A). None of them authenticates: callers pair them with a MAC or use GCM.
//
// The runtime selectors below pick the AES-NI or the table implementation once, at construction, and
// keep it in their own storage. Wrong-length counters and IVs are not errors: at construction they
// leave the value at zero, in set_counter / set_iv they leave it unchanged. Objects are plain values
// used by one thread at a time; destruction wipes keys, counters and chaining values.

#include "krel_crypto_bytes.h"
#include "krel_aes.h"
#include "krel_array.h"
#include "krel_block_cipher_selector.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <variant>

namespace krel::block_cipher_mode_of_operation {

// Counter mode with a 128-bit big-endian counter that wraps to zero. Encryption and decryption are
// the same operation.
template <class C>
class ctr {
public:
    // Keeps the position in the stream as two parts: _counter names the next block to encipher,
    // and the last _remaining bytes of _keystream are left over from the block before it. Both
    // must change together, or the output no longer matches a one-shot call over the same data.
    class encryptor {
    public:
        // Leaving out the counter starts the stream at block zero. Two messages under one key must
        // not share counter blocks, since they would be XORed with the same keystream.
        encryptor(const unsigned char* key, std::size_t key_size, const unsigned char* counter = nullptr,
                  std::size_t counter_size = 0)
            : _key(key, key_size) {
            if (counter != nullptr && counter_size == 16)
                std::memcpy(_counter, counter, 16);
        }
        // The copy resumes at the same byte of the stream as the source, leftover keystream
        // included. From then on the two advance independently and yield identical keystream, so
        // they must not encrypt different data.
        encryptor(const encryptor& other) : _key(other._key) { copy_state(other); }
        encryptor& operator=(const encryptor& other) {
            _key = other._key;
            copy_state(other);
            return *this;
        }
        // Unused keystream is wiped along with the counter because it would reveal whatever data
        // it is later compared against. The destructor of _key runs after this body.
        ~encryptor() {
            krel::hidden::bytes::wipe_object(_counter);
            krel::hidden::bytes::wipe_object(_keystream);
            krel::hidden::bytes::wipe_object(_remaining);
        }

        // Takes a 16-byte counter block (other lengths leave the counter as it is) and always drops the
        // unused keystream, so the next byte comes from a fresh block.
        void set_counter(const unsigned char* counter, std::size_t size) {
            // The pointer is read only when the size is 16, and then it must not be null.
            if (size == 16)
                std::memcpy(_counter, counter, 16);
            // Without this reset, the next call would first use up bytes generated from the old
            // counter.
            _remaining = 0;
        }
        // The next counter block to be encrypted (16 bytes); a partly used block is already counted.
        const unsigned char* counter() const { return _counter; }

        // Any length; successive calls continue the stream.
        void encrypt_in_place(unsigned char* data, std::size_t size) {
            // Finishes the block an earlier call left partly used. After a 20-byte call _remaining
            // is 12, so a following 10-byte call reads _keystream from offset 4 and leaves 2. If
            // data is still left after this step, _remaining is 0 and the bulk code below starts
            // on a block boundary.
            if (_remaining != 0) {
                const std::size_t n = std::min<std::size_t>(_remaining, size);
                krel::hidden::bytes::xor_bytes(data, _keystream + (16 - _remaining), n);
                _remaining -= static_cast<std::int32_t>(n);
                data += n;
                size -= n;
            }
            // Decided at compile time by whether the cipher's encryptor offers ctr128_xor on a
            // const object. Both branches must give the same output and leave _counter at the same
            // value.
            if constexpr (requires(const typename C::encryptor& k, unsigned char* p) {
                              k.ctr128_xor(p, p, p, std::size_t{});
                          }) {
                // The cipher runs the counter itself, keeping the blocks in registers.
                if (size >= 16) {
                    const std::size_t blocks = size / 16;
                    // The call has to leave _counter advanced by the number of blocks, because the
                    // tail step below enciphers _counter as it stands.
                    _key.ctr128_xor(_counter, data, data, blocks);
                    data += 16 * blocks;
                    size %= 16;
                }
            } else {
                // Room for eight counter blocks, enciphered in one call. For 200 bytes the loop
                // takes 8 blocks, then 4, and leaves 8 bytes to the tail step.
                alignas(16) unsigned char work[128];
                while (size >= 16) {
                    const std::size_t blocks = std::min<std::size_t>(8, size / 16);
                    for (std::size_t i = 0; i < blocks; ++i) {
                        // The counter is copied before it is incremented, so the current value is
                        // the first one used and _counter ends on the first unused one.
                        std::memcpy(work + 16 * i, _counter, 16);
                        krel::hidden::bytes::increment_big_endian(_counter, 16);
                    }
                    _key.encrypt_in_place(work, 16 * blocks);
                    krel::hidden::bytes::xor_bytes(data, work, 16 * blocks);
                    data += 16 * blocks;
                    size -= 16 * blocks;
                }
                // The buffer holds raw keystream after the last round, which would expose the data
                // if it stayed on the stack.
                krel::hidden::bytes::wipe_object(work);
            }
            // Generates one more block for the last 1 to 15 bytes and keeps the rest for the next
            // call. When the leftover step consumed the entire input, size is 0 here and
            // _remaining keeps its value. The counter moves on at once, so after 20 bytes from
            // counter 0 it reads 2.
            if (size != 0) {
                _key.encrypt_block(_keystream, _counter);
                krel::hidden::bytes::increment_big_endian(_counter, 16);
                krel::hidden::bytes::xor_bytes(data, _keystream, size);
                _remaining = static_cast<std::int32_t>(16 - size);
            }
        }
        // XOR with the same keystream undoes itself. Both names advance one shared position, so
        // mixing them on one object continues a single stream instead of starting a second one.
        void decrypt_in_place(unsigned char* data, std::size_t size) { encrypt_in_place(data, size); }

    private:
        void copy_state(const encryptor& other) {
            std::memcpy(_counter, other._counter, 16);
            std::memcpy(_keystream, other._keystream, 16);
            _remaining = other._remaining;
        }

        unsigned char _counter[16] = {};
        unsigned char _keystream[16] = {};
        // Stays within 0 to 15; zero means the next byte needs a new block.
        std::int32_t _remaining = 0; // unused bytes at the end of _keystream
        typename C::encryptor _key;
    };
    using decryptor = encryptor;
};

// Cipher block chaining on whole blocks; no padding is added or removed.
template <class C>
class cbc {
public:
    // Each block is mixed with the ciphertext before it, so blocks are enciphered one at a time
    // and cannot be batched as in the decryptor.
    class encryptor {
    public:
        encryptor(const unsigned char* key, std::size_t key_size, const unsigned char* iv = nullptr,
                  std::size_t iv_size = 0)
            : _key(key, key_size) {
            set_iv(iv, iv_size);
        }
        encryptor(const encryptor&) = default;
        encryptor& operator=(const encryptor&) = default;
        ~encryptor() { krel::hidden::bytes::wipe_object(_chain); }

        // Starts a new message under the same key. Without this call, the next message is chained
        // to the last ciphertext block of the previous one.
        void set_iv(const unsigned char* iv, std::size_t size) {
            if (iv != nullptr && size == 16)
                std::memcpy(_chain, iv, 16);
        }
        // The chaining value: the IV, then the last ciphertext block.
        const unsigned char* iv() const { return _chain; }

        // A trailing partial block stays as it was: with 40 bytes, 32 are encrypted and the last 8
        // remain plaintext. Callers must pad beforehand, and split a message only at multiples of
        // 16.
        void encrypt_in_place(unsigned char* data, std::size_t size) {
            for (std::size_t i = 0; i + 16 <= size; i += 16)
                encrypt_block_in_place(data + i);
        }
        void encrypt(unsigned char* out, const unsigned char* in, std::size_t size) {
            // Copying first lets out and in overlap or be equal, and the guard keeps null pointers
            // of an empty range away from memmove. The copy covers the full size, so a partial
            // last block reaches out unencrypted.
            if (size != 0)
                std::memmove(out, in, size);
            encrypt_in_place(out, size);
        }
        void encrypt_block_in_place(unsigned char* block) {
            // The order matters: the chaining value goes in before the cipher runs, and the result
            // is saved as the chaining value for the next block.
            krel::hidden::bytes::xor_bytes(block, _chain, 16);
            _key.encrypt_block_in_place(block);
            std::memcpy(_chain, block, 16);
        }
        void encrypt_block(unsigned char* out, const unsigned char* in) { encrypt(out, in, 16); }

    private:
        unsigned char _chain[16] = {};
        typename C::encryptor _key;
    };

    // Reverses the chaining by deciphering first and then XORing with the preceding ciphertext
    // block. As that ciphertext is known in advance, several blocks can be deciphered together.
    class decryptor {
    public:
        decryptor(const unsigned char* key, std::size_t key_size, const unsigned char* iv = nullptr,
                  std::size_t iv_size = 0)
            : _key(key, key_size) {
            set_iv(iv, iv_size);
        }
        decryptor(const decryptor&) = default;
        decryptor& operator=(const decryptor&) = default;
        ~decryptor() { krel::hidden::bytes::wipe_object(_chain); }

        void set_iv(const unsigned char* iv, std::size_t size) {
            if (iv != nullptr && size == 16)
                std::memcpy(_chain, iv, 16);
        }
        const unsigned char* iv() const { return _chain; }

        // Chunks of up to eight blocks go through the cipher's buffer operation together.
        void decrypt_in_place(unsigned char* data, std::size_t size) {
            unsigned char saved[128];
            while (size >= 16) {
                // Takes the whole blocks left, at most eight. A size of 40 gives 32, and the
                // remaining 8 bytes end the loop untouched.
                const std::size_t n = std::min<std::size_t>(128, size - size % 16);
                // Deciphering in place destroys the ciphertext, yet each block after the first
                // needs its predecessor and the next chunk needs the last one.
                std::memcpy(saved, data, n);
                _key.decrypt_in_place(data, n);
                // The first block uses the value carried in from the previous chunk or the IV;
                // block i of the rest uses saved block i - 1. For a single block the second XOR
                // has length 0. _chain may be replaced only after this first XOR has read it.
                krel::hidden::bytes::xor_bytes(data, _chain, 16);
                krel::hidden::bytes::xor_bytes(data + 16, saved, n - 16);
                std::memcpy(_chain, saved + n - 16, 16);
                data += n;
                size -= n;
            }
            krel::hidden::bytes::wipe_object(saved);
        }
        void decrypt(unsigned char* out, const unsigned char* in, std::size_t size) {
            if (size != 0)
                std::memmove(out, in, size);
            decrypt_in_place(out, size);
        }
        void decrypt_block_in_place(unsigned char* block) { decrypt_in_place(block, 16); }
        void decrypt_block(unsigned char* out, const unsigned char* in) { decrypt(out, in, 16); }

    private:
        unsigned char _chain[16] = {};
        typename C::decryptor _key;
    };
};

// Cipher feedback with 128-bit segments on whole blocks. Both directions use the block cipher's
// encryption.
template <class C>
class cfb {
public:
    // Enciphers the previous ciphertext block and XORs the result into the data. The next
    // keystream block therefore depends on ciphertext not yet produced, which forces one block at
    // a time.
    class encryptor {
    public:
        encryptor(const unsigned char* key, std::size_t key_size, const unsigned char* iv = nullptr,
                  std::size_t iv_size = 0)
            : _key(key, key_size) {
            set_iv(iv, iv_size);
        }
        encryptor(const encryptor&) = default;
        encryptor& operator=(const encryptor&) = default;
        ~encryptor() { krel::hidden::bytes::wipe_object(_chain); }

        void set_iv(const unsigned char* iv, std::size_t size) {
            if (iv != nullptr && size == 16)
                std::memcpy(_chain, iv, 16);
        }
        const unsigned char* iv() const { return _chain; }

        // Bytes beyond the last whole block are left as plaintext, and consecutive calls continue
        // the chain.
        void encrypt_in_place(unsigned char* data, std::size_t size) {
            for (std::size_t i = 0; i + 16 <= size; i += 16)
                encrypt_block_in_place(data + i);
        }
        void encrypt(unsigned char* out, const unsigned char* in, std::size_t size) {
            if (size != 0)
                std::memmove(out, in, size);
            encrypt_in_place(out, size);
        }
        void encrypt_block_in_place(unsigned char* block) {
            // _chain serves briefly as the keystream buffer: it is enciphered in place, XORed into
            // the block, then overwritten with the new ciphertext.
            _key.encrypt_block_in_place(_chain);
            krel::hidden::bytes::xor_bytes(block, _chain, 16);
            std::memcpy(_chain, block, 16);
        }
        void encrypt_block(unsigned char* out, const unsigned char* in) { encrypt(out, in, 16); }

    private:
        unsigned char _chain[16] = {};
        typename C::encryptor _key;
    };

    // Rebuilds the encryptor's keystream from the received ciphertext, which is why _key is the
    // cipher's encryptor here too.
    class decryptor {
    public:
        decryptor(const unsigned char* key, std::size_t key_size, const unsigned char* iv = nullptr,
                  std::size_t iv_size = 0)
            : _key(key, key_size) {
            set_iv(iv, iv_size);
        }
        decryptor(const decryptor&) = default;
        decryptor& operator=(const decryptor&) = default;
        ~decryptor() { krel::hidden::bytes::wipe_object(_chain); }

        void set_iv(const unsigned char* iv, std::size_t size) {
            if (iv != nullptr && size == 16)
                std::memcpy(_chain, iv, 16);
        }
        const unsigned char* iv() const { return _chain; }

        // The keystream of a chunk depends only on ciphertext already at hand, so up to eight blocks
        // are enciphered together.
        void decrypt_in_place(unsigned char* data, std::size_t size) {
            unsigned char stream[128];
            while (size >= 16) {
                const std::size_t n = std::min<std::size_t>(128, size - size % 16);
                // Lines up the cipher inputs: the carried value first, then every ciphertext block
                // of the chunk but the last. For three blocks C1, C2, C3 that is _chain, C1, C2,
                // and C3 becomes the new _chain. The ciphertext must be read before the XOR below
                // turns data into plaintext.
                std::memcpy(stream, _chain, 16);
                std::memcpy(stream + 16, data, n - 16);
                std::memcpy(_chain, data + n - 16, 16);
                _key.encrypt_in_place(stream, n);
                krel::hidden::bytes::xor_bytes(data, stream, n);
                data += n;
                size -= n;
            }
            krel::hidden::bytes::wipe_object(stream);
        }
        void decrypt(unsigned char* out, const unsigned char* in, std::size_t size) {
            if (size != 0)
                std::memmove(out, in, size);
            decrypt_in_place(out, size);
        }
        void decrypt_block_in_place(unsigned char* block) { decrypt_in_place(block, 16); }
        void decrypt_block(unsigned char* out, const unsigned char* in) { decrypt(out, in, 16); }

    private:
        unsigned char _chain[16] = {};
        typename C::encryptor _key;
    };
};

namespace hidden {

// Shared shape of the mode selectors: the mode over AES-NI when the processor has it, over the table
// AES otherwise; the placeholder (index 0) only exists while a construction or re-keying has failed.
template <class Accelerated, class Portable>
class mode_selector_storage {
protected:
    // Clearing the variant first destroys the old mode, so a constructor that throws cannot leave
    // the previous key in use. The arguments must not point into that old mode, such as a pointer
    // obtained from iv() or counter(), because they are read only after it is gone.
    template <class... Args>
    void choose(Args&&... args) {
        _active.template emplace<0>();
        if (aes_x86_aes_ni::is_supported())
            _active.template emplace<1>(std::forward<Args>(args)...);
        else
            _active.template emplace<2>(std::forward<Args>(args)...);
    }
    // Calls f with the concrete mode held, so f must return the same type for both. The flag has
    // no effect on the operation and only picks which failure is reported. The default case also
    // covers a variant left without a value by a throwing constructor.
    template <class F>
    decltype(auto) visit(F&& f, bool encrypting) {
        switch (_active.index()) {
        case 1: return f(std::get<1>(_active));
        case 2: return f(std::get<2>(_active));
        default:
            if (encrypting)
                krel::hidden::throw_failed_encryptor(__FILE__, __LINE__);
            krel::hidden::throw_failed_decryptor(__FILE__, __LINE__);
        }
    }
    template <class F>
    decltype(auto) visit(F&& f, bool encrypting) const {
        switch (_active.index()) {
        case 1: return f(std::get<1>(_active));
        case 2: return f(std::get<2>(_active));
        default:
            if (encrypting)
                krel::hidden::throw_failed_encryptor(__FILE__, __LINE__);
            krel::hidden::throw_failed_decryptor(__FILE__, __LINE__);
        }
    }

public:
    // Also false when no mode is held after a failure.
    bool is_accelerated() const { return _active.index() == 1; }

private:
    // The order of the alternatives is fixed by the index numbers used in choose, visit and
    // is_accelerated.
    std::variant<std::monostate, Accelerated, Portable> _active;
};

class ctr_runtime_selector {
    // Both directions hold the same counter-mode encryptor; the flag makes them distinct types and
    // selects the failure raised when no mode is held.
    template <bool Encrypting>
    class selected : public mode_selector_storage<ctr<aes_x86_aes_ni>::encryptor, ctr<aes_optimized2>::encryptor> {
    public:
        selected(const unsigned char* key, std::size_t key_size, const unsigned char* counter = nullptr,
                 std::size_t counter_size = 0) {
            rekey(key, key_size, counter, counter_size);
        }
        // Replaces the key and counter; the implementation is chosen again.
        void rekey(const unsigned char* key, std::size_t key_size, const unsigned char* counter = nullptr,
                   std::size_t counter_size = 0) {
            // Builds a new mode object, so leftover keystream is dropped, and leaving out the
            // counter restarts it at zero instead of keeping the old one.
            this->choose(key, key_size, counter, counter_size);
        }
        void set_counter(const unsigned char* counter, std::size_t size) {
            this->visit([&](auto& m) { m.set_counter(counter, size); }, Encrypting);
        }
        // The pointer refers to storage inside the held mode: its contents change as data is
        // processed, and it dangles after rekey or destruction.
        const unsigned char* counter() const {
            return this->visit([](const auto& m) { return m.counter(); }, Encrypting);
        }
        void encrypt_in_place(unsigned char* data, std::size_t size) {
            this->visit([&](auto& m) { m.encrypt_in_place(data, size); }, Encrypting);
        }
        void decrypt_in_place(unsigned char* data, std::size_t size) { encrypt_in_place(data, size); }

        // The same with the library's byte ranges.
        explicit selected(array_const_ref<unsigned char> key, array_const_ref<unsigned char> counter = {})
            : selected(key.data(), static_cast<std::size_t>(key.size()), counter.data(), static_cast<std::size_t>(counter.size())) {}
        // A range that is not 16 bytes long leaves the counter alone but still discards the
        // leftover keystream.
        void set_counter(array_const_ref<unsigned char> counter) { set_counter(counter.data(), static_cast<std::size_t>(counter.size())); }
        // A view of the live counter, not a snapshot; copy the bytes to remember a position.
        array_const_ref<unsigned char> counter_ref() const { return array_const_ref<unsigned char>(counter(), 16); }
        void encrypt_in_place(array_ref<unsigned char> data) { encrypt_in_place(data.data(), static_cast<std::size_t>(data.size())); }
        void decrypt_in_place(array_ref<unsigned char> data) { encrypt_in_place(data.data(), static_cast<std::size_t>(data.size())); }
    };

public:
    using encryptor = selected<true>;
    using decryptor = selected<false>;
};

// CBC or CFB (M = cbc or cfb) over the AES chosen at run time.
template <template <class> class M>
class with_iv_runtime_selector {
public:
    // The base depends on M, so its members are reached through this->; a plain call to visit or
    // choose would not look there.
    class encryptor : public mode_selector_storage<typename M<aes_x86_aes_ni>::encryptor,
                                                   typename M<aes_optimized2>::encryptor> {
    public:
        encryptor(const unsigned char* key, std::size_t key_size, const unsigned char* iv = nullptr,
                  std::size_t iv_size = 0) {
            rekey(key, key_size, iv, iv_size);
        }
        void rekey(const unsigned char* key, std::size_t key_size, const unsigned char* iv = nullptr,
                   std::size_t iv_size = 0) {
            // The chaining value is not carried over: without a 16-byte IV the new mode starts
            // from zero.
            this->choose(key, key_size, iv, iv_size);
        }
        void set_iv(const unsigned char* iv, std::size_t size) {
            this->visit([&](auto& m) { m.set_iv(iv, size); }, true);
        }
        // Points into the held mode and moves with each block processed, so copy it before calling
        // rekey.
        const unsigned char* iv() const {
            return this->visit([](const auto& m) { return m.iv(); }, true);
        }
        void encrypt_in_place(unsigned char* data, std::size_t size) {
            this->visit([&](auto& m) { m.encrypt_in_place(data, size); }, true);
        }
        void encrypt(unsigned char* out, const unsigned char* in, std::size_t size) {
            this->visit([&](auto& m) { m.encrypt(out, in, size); }, true);
        }
        void encrypt_block_in_place(unsigned char* block) {
            this->visit([&](auto& m) { m.encrypt_block_in_place(block); }, true);
        }
        void encrypt_block(unsigned char* out, const unsigned char* in) {
            this->visit([&](auto& m) { m.encrypt_block(out, in); }, true);
        }
        // The same with the library's byte ranges.
        explicit encryptor(array_const_ref<unsigned char> key, array_const_ref<unsigned char> iv = {})
            : encryptor(key.data(), static_cast<std::size_t>(key.size()), iv.data(), static_cast<std::size_t>(iv.size())) {}
        void set_iv(array_const_ref<unsigned char> iv) { set_iv(iv.data(), static_cast<std::size_t>(iv.size())); }
        void encrypt_in_place(array_ref<unsigned char> data) { encrypt_in_place(data.data(), static_cast<std::size_t>(data.size())); }
    };

    // Separate from the encryptor because the held types differ, and in CBC they also use the
    // cipher in the opposite direction. Passing false to visit reports a missing mode as a
    // decryptor failure.
    class decryptor : public mode_selector_storage<typename M<aes_x86_aes_ni>::decryptor,
                                                   typename M<aes_optimized2>::decryptor> {
    public:
        decryptor(const unsigned char* key, std::size_t key_size, const unsigned char* iv = nullptr,
                  std::size_t iv_size = 0) {
            rekey(key, key_size, iv, iv_size);
        }
        void rekey(const unsigned char* key, std::size_t key_size, const unsigned char* iv = nullptr,
                   std::size_t iv_size = 0) {
            this->choose(key, key_size, iv, iv_size);
        }
        void set_iv(const unsigned char* iv, std::size_t size) {
            this->visit([&](auto& m) { m.set_iv(iv, size); }, false);
        }
        const unsigned char* iv() const {
            return this->visit([](const auto& m) { return m.iv(); }, false);
        }
        // The switch in visit runs once per call, so one large buffer is cheaper than many single
        // blocks and also lets the mode work on eight blocks at a time.
        void decrypt_in_place(unsigned char* data, std::size_t size) {
            this->visit([&](auto& m) { m.decrypt_in_place(data, size); }, false);
        }
        void decrypt(unsigned char* out, const unsigned char* in, std::size_t size) {
            this->visit([&](auto& m) { m.decrypt(out, in, size); }, false);
        }
        void decrypt_block_in_place(unsigned char* block) {
            this->visit([&](auto& m) { m.decrypt_block_in_place(block); }, false);
        }
        void decrypt_block(unsigned char* out, const unsigned char* in) {
            this->visit([&](auto& m) { m.decrypt_block(out, in); }, false);
        }
        // The same with the library's byte ranges.
        explicit decryptor(array_const_ref<unsigned char> key, array_const_ref<unsigned char> iv = {})
            : decryptor(key.data(), static_cast<std::size_t>(key.size()), iv.data(), static_cast<std::size_t>(iv.size())) {}
        void set_iv(array_const_ref<unsigned char> iv) { set_iv(iv.data(), static_cast<std::size_t>(iv.size())); }
        // A length that is not a multiple of 16 leaves the tail as ciphertext, with no error
        // raised.
        void decrypt_in_place(array_ref<unsigned char> data) { decrypt_in_place(data.data(), static_cast<std::size_t>(data.size())); }
    };
};

} // namespace hidden
} // namespace krel::block_cipher_mode_of_operation
