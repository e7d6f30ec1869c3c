#pragma once

// AES in Galois/Counter Mode (NIST SP 800-38D) and its GHASH function in two processor-dependent
// variants: carry-less multiplication with eight- or sixteen-block folding, and 4-bit tables (8 KiB
// per key, shared by copies). With AES-NI and the carry-less variant together, encryption runs
// counter mode and GHASH in one pass over the text, and a short message with a 12-byte IV (an SRTP
// packet's size) is sealed in one step, its keystream and hash state kept in registers. All variants
// give the same bytes; the variant is chosen once per object.

#include "krel_array.h"
#include "krel_block_cipher_selector.h"
#include "krel_constant_time.h"
#include "krel_crypto_bytes.h"
#include "krel_ghash_bits.h"
#include "krel_shared_ptr.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <variant>

namespace krel::block_cipher_mode_of_operation::aead {

using byte_range = array_const_ref<unsigned char>;

namespace hidden {

// Zeros the bytes of a per-message temporary in line, in a way the compiler may not drop: a few
// stores, where the library's wipe is a call for every object.
inline void wipe_temporary(void* p, std::size_t n) {
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}
template <class T> inline void wipe_temporary(T& object) {
    wipe_temporary(&object, sizeof object);
}

// Partial-block handling, bit counters and the closing length block shared by the GHASH variants.
// Derived::absorb(blocks, count) folds whole blocks into _y.
template <class Derived> class ghash_base {
public:
    // Absorbs bytes into the current phase (additional data until begin_text, then text); a partial
    // block waits for the next call.
    void update(const unsigned char* data, std::size_t size) {
        if (size == 0)
            return;
        _bits[_phase] += 8 * static_cast<std::uint64_t>(size);
        if (_partial_size != 0) {
            const std::size_t n = std::min<std::size_t>(16 - _partial_size, size);
            std::memcpy(_partial + _partial_size, data, n);
            _partial_size += static_cast<std::int32_t>(n);
            data += n;
            size -= n;
            if (_partial_size < 16)
                return;
            self().absorb(_partial, 1);
            _partial_size = 0;
        }
        if (size >= 16) {
            self().absorb(data, size / 16);
            data += size - size % 16;
            size %= 16;
        }
        std::memcpy(_partial, data, size);
        _partial_size = static_cast<std::int32_t>(size);
    }
    // Pads the additional data to a whole block; what follows counts as text.
    void begin_text() {
        flush();
        _phase = 1;
    }
    // Writes GHASH of everything absorbed (with the length block) and clears the message state.
    void finish(unsigned char out[16]) {
        flush();
        unsigned char lengths[16];
        krel::hidden::bytes::store_be64(lengths, _bits[0]);
        krel::hidden::bytes::store_be64(lengths + 8, _bits[1]);
        self().absorb(lengths, 1);
        std::memcpy(out, _y, 16);
        reset();
    }
    // Drops the message; the key stays.
    void reset() {
        wipe_temporary(_y);
        wipe_temporary(_partial);
        _bits[0] = _bits[1] = 0;
        _phase = 0;
        _partial_size = 0;
    }

protected:
    // For a variant that absorbs text blocks straight from the cipher: true when no partial block
    // waits, so whole blocks may be folded into _y directly.
    bool at_block_boundary() const { return _partial_size == 0; }
    // Counts bytes folded into _y outside update().
    void count_absorbed(std::size_t size) { _bits[_phase] += 8 * static_cast<std::uint64_t>(size); }

    ghash_base() = default;
    ghash_base(const ghash_base&) = default;
    ghash_base& operator=(const ghash_base&) = default;
    ~ghash_base() {
        krel::hidden::bytes::wipe_object(_y);
        krel::hidden::bytes::wipe_object(_partial);
        krel::hidden::bytes::wipe_object(_bits);
        krel::hidden::bytes::wipe_object(_phase);
        krel::hidden::bytes::wipe_object(_partial_size);
    }

    unsigned char _y[16] = {};

private:
    Derived& self() { return static_cast<Derived&>(*this); }
    void flush() {
        if (_partial_size != 0) {
            std::memset(_partial + _partial_size, 0, 16 - _partial_size);
            self().absorb(_partial, 1);
            _partial_size = 0;
        }
    }

    std::uint64_t _bits[2] = {0, 0}; // additional data, text
    std::int32_t _phase = 0;
    unsigned char _partial[16] = {};
    std::int32_t _partial_size = 0;
};

// GHASH by table: X * H as the XOR of 32 table entries, no reduction step. When the table cannot be built
// (memory exhausted), every product is formed bit by bit instead; the bytes are the same.
class gcm_ghash_table : public ghash_base<gcm_ghash_table> {
public:
    // Entry [p][v]: nibble value v at nibble position p times H, as big-endian halves.
    struct precomputed_table2 {
        std::uint64_t hi[32][16];
        std::uint64_t lo[32][16];
        ~precomputed_table2() { krel::hidden::bytes::wipe(this, sizeof *this); }
    };

    explicit gcm_ghash_table(const unsigned char h[16]);
    gcm_ghash_table(const gcm_ghash_table&) = default; // shares the table
    gcm_ghash_table& operator=(const gcm_ghash_table&) = default;
    ~gcm_ghash_table() {
        krel::hidden::bytes::wipe_object(_h_hi);
        krel::hidden::bytes::wipe_object(_h_lo);
    }

    void absorb(const unsigned char* blocks, std::size_t count);
    // False when the products are formed bit by bit.
    bool has_table() const { return static_cast<bool>(_table); }

private:
    std::uint64_t _h_hi = 0, _h_lo = 0;
    // Null when the table could not be built.
    krel::shared_ptr<precomputed_table2> _table;
};

// GHASH by carry-less multiplication; only to be used when cpu::supports(cpu::pclmul_requirement).
// Eight blocks share one reduction (X1 H^8 + ... + X8 H, reduced once); with 256-bit carry-less
// products (chosen at construction when the processor has them) sixteen do.
class gcm_ghash_x86_pclmulqdq_with_block_folding
    : public ghash_base<gcm_ghash_x86_pclmulqdq_with_block_folding> {
public:
    explicit gcm_ghash_x86_pclmulqdq_with_block_folding(const unsigned char h[16]);
    gcm_ghash_x86_pclmulqdq_with_block_folding(const gcm_ghash_x86_pclmulqdq_with_block_folding&) = default;
    gcm_ghash_x86_pclmulqdq_with_block_folding&
    operator=(const gcm_ghash_x86_pclmulqdq_with_block_folding&) = default;
    ~gcm_ghash_x86_pclmulqdq_with_block_folding() {
        krel::hidden::bytes::wipe_object(_powers);
        krel::hidden::bytes::wipe_object(_twisted);
    }

    void absorb(const unsigned char* blocks, std::size_t count);

    // In the text phase at a block boundary, and when the processor has AES-NI besides: encrypts
    // data in counter mode (inc32) under key, absorbing the ciphertext as it goes (a last partial
    // block padded with zeros, so nothing more may be absorbed before finish), and returns its
    // length. Returns 0 and does nothing otherwise.
    std::size_t encrypt_and_absorb(const aes_x86_aes_ni::encryptor& key, unsigned char counter[16],
                                   unsigned char* data, std::size_t size);
    // When the processor has AES-NI besides and fits_short_seal(size, aad_size): seals a whole
    // message with a 12-byte IV in one step (counter mode and GHASH from a fresh state; the object's
    // own hash state is left alone), data in place, and writes the whole tag. aad_blocks holds the
    // additional data padded with zeros to whole blocks. Returns false and does nothing otherwise.
    bool seal_short(const aes_x86_aes_ni::encryptor& key, const unsigned char iv[12], unsigned char* data,
                    std::size_t size, const unsigned char* aad_blocks, std::size_t aad_size,
                    unsigned char tag[16]) const;
    // At most 32 bytes of additional data and 15 blocks of it and text together: the whole hash
    // then takes the powers of H up to H^16 and one reduction.
    static constexpr bool fits_short_seal(std::size_t size, std::size_t aad_size) {
        return aad_size <= 32 && size <= 240 && (size + 15) / 16 + (aad_size + 15) / 16 <= 15;
    }
    bool is_wide() const { return _wide != 0; }

private:
    // H, H^2, ..., H^16 with their bytes reversed, the form the multiplication works in.
    alignas(32) unsigned char _powers[16][16];
    // The same powers, each multiplied by x^-1 modulo the field polynomial: products with them come
    // out of the carry-less multiplier aligned for a reduction in two multiplications.
    alignas(16) unsigned char _twisted[16][16];
    std::int32_t _wide = 0;
    std::int32_t _fused = 0;
};

// Chooses the carry-less variant when the processor has PCLMULQDQ, SSSE3 and SSE2, the table
// otherwise.
class gcm_ghash_runtime_selector {
public:
    explicit gcm_ghash_runtime_selector(const unsigned char h[16]);

    void update(const unsigned char* data, std::size_t size) {
        visit([&](auto& g) { g.update(data, size); });
    }
    void begin_text() {
        visit([](auto& g) { g.begin_text(); });
    }
    void finish(unsigned char out[16]) {
        if (_active.index() == 0) {
            std::memset(out, 0, 16);
            return;
        }
        visit([&](auto& g) { g.finish(out); });
    }
    void reset() {
        visit([](auto& g) { g.reset(); });
    }
    bool is_accelerated() const { return _active.index() == 1; }
    // See gcm_ghash_x86_pclmulqdq_with_block_folding::encrypt_and_absorb; 0 for the table variant.
    std::size_t encrypt_and_absorb(const aes_x86_aes_ni::encryptor& key, unsigned char counter[16],
                                   unsigned char* data, std::size_t size) {
        if (_active.index() != 1)
            return 0;
        return std::get<1>(_active).encrypt_and_absorb(key, counter, data, size);
    }

    // See gcm_ghash_x86_pclmulqdq_with_block_folding::seal_short; false for the table variant.
    bool seal_short(const aes_x86_aes_ni::encryptor& key, const unsigned char iv[12], unsigned char* data,
                    std::size_t size, const unsigned char* aad_blocks, std::size_t aad_size,
                    unsigned char tag[16]) const {
        return _active.index() == 1 &&
               std::get<1>(_active).seal_short(key, iv, data, size, aad_blocks, aad_size, tag);
    }

private:
    template <class F> void visit(F&& f) {
        switch (_active.index()) {
        case 1:
            f(std::get<1>(_active));
            break;
        case 2:
            f(std::get<2>(_active));
            break;
        default:
            break;
        }
    }
    std::variant<std::monostate, gcm_ghash_x86_pclmulqdq_with_block_folding, gcm_ghash_table> _active;
};

// The counter-mode part of GCM: inc32 counters, eight blocks at a time, or the cipher's own counter
// mode where it has one.
template <class Encryptor>
void gcm_ctr(const Encryptor& key, unsigned char counter[16], unsigned char* data, std::size_t size) {
    if constexpr (requires(unsigned char* p) { key.ctr32_xor(p, p, p, std::size_t{}); }) {
        const std::size_t blocks = size / 16;
        if (blocks != 0)
            key.ctr32_xor(counter, data, data, blocks);
        data += 16 * blocks;
        size %= 16;
        if (size != 0) {
            unsigned char last[16] = {};
            std::memcpy(last, data, size);
            key.ctr32_xor(counter, last, last, 1);
            std::memcpy(data, last, size);
            krel::hidden::bytes::wipe_object(last);
        }
        return;
    }
    alignas(16) unsigned char work[128];
    auto inc32 = [](unsigned char* c) {
        std::uint32_t v = krel::hidden::bytes::load_be32(c + 12);
        krel::hidden::bytes::store_be32(c + 12, v + 1);
    };
    while (size != 0) {
        const std::size_t blocks = std::min<std::size_t>(8, (size + 15) / 16);
        for (std::size_t i = 0; i < blocks; ++i) {
            std::memcpy(work + 16 * i, counter, 16);
            inc32(counter);
        }
        key.encrypt_in_place(work, 16 * blocks);
        const std::size_t n = std::min<std::size_t>(16 * blocks, size);
        krel::hidden::bytes::xor_bytes(data, work, n);
        data += n;
        size -= n;
    }
    krel::hidden::bytes::wipe_object(work);
}

} // namespace hidden

// GCM over block cipher C (aes_x86_aes_ni, aes_optimized2 or the block-cipher runtime selector).
// Every call is one whole message. One thread at a time; copies share the GHASH table.
template <class C> class gcm_optimized1 {
public:
    gcm_optimized1(const unsigned char* key, std::size_t key_size)
        : _key(key, key_size), _ghash(hash_key()) {}

    // Encrypts data in place and writes the first tag_size bytes of the tag. The additional data is
    // the concatenation of the pieces. Refuses (false, data untouched) an empty IV, which the
    // standard forbids and which would give every message under a key the same counter block, and a
    // tag of 0 or more than 16 bytes.
    [[nodiscard]] bool encrypt(const unsigned char* iv, std::size_t iv_size, unsigned char* data,
                               std::size_t size, unsigned char* tag, std::size_t tag_size,
                               const byte_range* aad = nullptr, std::size_t aad_count = 0) {
        if (iv_size == 0 || tag_size == 0 || tag_size > 16)
            return false;
        if constexpr (std::is_same_v<C, aes_x86_aes_ni>)
            if (iv_size == 12 && seal_short(iv, data, size, tag, tag_size, aad, aad_count))
                return true;
        unsigned char j0[16], counter[16], full_tag[16];
        pre_counter_block(iv, iv_size, j0);
        std::memcpy(counter, j0, 16);
        inc32(counter);
        absorb_additional_data(aad, aad_count);
        // With AES-NI and carry-less GHASH the bulk is encrypted and hashed in one pass.
        std::size_t done = 0;
        if constexpr (std::is_same_v<C, aes_x86_aes_ni>)
            done = _ghash.encrypt_and_absorb(_key, counter, data, size);
        hidden::gcm_ctr(_key, counter, data + done, size - done);
        _ghash.update(data + done, size - done);
        finish_tag(j0, full_tag);
        std::memcpy(tag, full_tag, tag_size);
        hidden::wipe_temporary(full_tag);
        return true;
    }

    // Checks the tag over the ciphertext and, only when it matches, decrypts in place and returns
    // true. Refuses tags of other lengths than 4, 8 and 12 to 16 bytes, and an empty IV. The tag is
    // compared in constant time.
    [[nodiscard]] bool decrypt(const unsigned char* iv, std::size_t iv_size, unsigned char* data,
                               std::size_t size, const unsigned char* tag, std::size_t tag_size,
                               const byte_range* aad = nullptr, std::size_t aad_count = 0) {
        if (!(tag_size == 16 || tag_size == 4 || tag_size == 8 || (tag_size >= 12 && tag_size <= 15)))
            return false;
        if (iv_size == 0)
            return false;
        unsigned char j0[16], counter[16], expected[16];
        pre_counter_block(iv, iv_size, j0);
        compute_tag(j0, data, size, aad, aad_count, expected);
        const bool ok = krel::constant_time_equal(
            array_const_ref<unsigned char>(expected, static_cast<std::int32_t>(tag_size)),
            array_const_ref<unsigned char>(tag, static_cast<std::int32_t>(tag_size)));
        if (ok) {
            std::memcpy(counter, j0, 16);
            inc32(counter);
            hidden::gcm_ctr(_key, counter, data, size);
        }
        wipe(j0, counter, expected);
        return ok;
    }

    // The same with the library's byte ranges; the additional data is the concatenation of the pieces.
    [[nodiscard]] bool encrypt(byte_range iv, array_ref<unsigned char> data, array_ref<unsigned char> tag,
                               array_const_ref<byte_range> aad = {}) {
        return encrypt(iv.data(), static_cast<std::size_t>(iv.size()), data.data(),
                       static_cast<std::size_t>(data.size()), tag.data(),
                       static_cast<std::size_t>(tag.size()), aad.data(),
                       static_cast<std::size_t>(aad.size()));
    }
    [[nodiscard]] bool decrypt(byte_range iv, array_ref<unsigned char> data, byte_range tag,
                               array_const_ref<byte_range> aad = {}) {
        return decrypt(iv.data(), static_cast<std::size_t>(iv.size()), data.data(),
                       static_cast<std::size_t>(data.size()), tag.data(),
                       static_cast<std::size_t>(tag.size()), aad.data(),
                       static_cast<std::size_t>(aad.size()));
    }

    bool ghash_is_accelerated() const { return _ghash.is_accelerated(); }

private:
    const unsigned char* hash_key() {
        std::memset(_h, 0, 16);
        _key.encrypt_block_in_place(_h);
        return _h;
    }
    // Short messages with a 12-byte IV in one step, without the hash object's per-message state;
    // false when the message or the processor does not allow it.
    bool seal_short(const unsigned char* iv, unsigned char* data, std::size_t size, unsigned char* tag,
                    std::size_t tag_size, const byte_range* aad,
                    std::size_t aad_count) requires std::is_same_v<C, aes_x86_aes_ni> {
        std::size_t aad_size = 0;
        for (std::size_t i = 0; i < aad_count; ++i)
            aad_size += static_cast<std::size_t>(aad[i].size());
        if (!hidden::gcm_ghash_x86_pclmulqdq_with_block_folding::fits_short_seal(size, aad_size))
            return false;
        alignas(16) unsigned char aad_blocks[32] = {};
        for (std::size_t i = 0, at = 0; i < aad_count; at += static_cast<std::size_t>(aad[i].size()), ++i)
            if (aad[i].size() != 0)
                std::memcpy(aad_blocks + at, aad[i].data(), static_cast<std::size_t>(aad[i].size()));
        if (tag_size == 16)
            return _ghash.seal_short(_key, iv, data, size, aad_blocks, aad_size, tag);
        unsigned char full_tag[16];
        if (!_ghash.seal_short(_key, iv, data, size, aad_blocks, aad_size, full_tag))
            return false;
        std::memcpy(tag, full_tag, tag_size);
        hidden::wipe_temporary(full_tag);
        return true;
    }
    static void inc32(unsigned char* c) {
        krel::hidden::bytes::store_be32(c + 12, krel::hidden::bytes::load_be32(c + 12) + 1);
    }
    void pre_counter_block(const unsigned char* iv, std::size_t iv_size, unsigned char j0[16]) {
        if (iv_size == 12) {
            std::memcpy(j0, iv, 12);
            j0[12] = j0[13] = j0[14] = 0;
            j0[15] = 1;
        } else {
            _ghash.reset();
            _ghash.begin_text();
            _ghash.update(iv, iv_size);
            _ghash.finish(j0);
        }
    }
    void compute_tag(const unsigned char j0[16], const unsigned char* ciphertext, std::size_t size,
                     const byte_range* aad, std::size_t aad_count, unsigned char tag[16]) {
        absorb_additional_data(aad, aad_count);
        _ghash.update(ciphertext, size);
        finish_tag(j0, tag);
    }
    // Starts the GHASH of a message with its additional data; text follows.
    void absorb_additional_data(const byte_range* aad, std::size_t aad_count) {
        _ghash.reset();
        for (std::size_t i = 0; i < aad_count; ++i)
            _ghash.update(aad[i].data(), static_cast<std::size_t>(aad[i].size()));
        _ghash.begin_text();
    }
    void finish_tag(const unsigned char j0[16], unsigned char tag[16]) {
        _ghash.finish(tag);
        unsigned char e[16];
        _key.encrypt_block(e, j0);
        for (int i = 0; i < 16; ++i)
            tag[i] ^= e[i];
        hidden::wipe_temporary(e);
    }
    static void wipe(unsigned char* a, unsigned char* b, unsigned char* c) {
        hidden::wipe_temporary(a, 16);
        hidden::wipe_temporary(b, 16);
        hidden::wipe_temporary(c, 16);
    }

    typename C::encryptor _key;
    unsigned char _h[16] = {};
    hidden::gcm_ghash_runtime_selector _ghash;

public:
    ~gcm_optimized1() { krel::hidden::bytes::wipe_object(_h); }
    gcm_optimized1(const gcm_optimized1&) = default;
    gcm_optimized1& operator=(const gcm_optimized1&) = default;
};

} // namespace krel::block_cipher_mode_of_operation::aead
