#include "krel_protocol_tls_dh_pre_master.h"

#include "krel_crypto_bytes.h"
#include "krel_hash_sha2.h"

#include <cstdint>

namespace krel::protocol::tls {

namespace {

using u64 = std::uint64_t;

// All ones when a < b, else zero; both below 2^63.
u64 below_mask(u64 a, u64 b) noexcept {
    return u64{0} - ((a - b) >> 63);
}

// All ones when a == b, else zero.
u64 equal_mask(u64 a, u64 b) noexcept {
    const u64 d = a ^ b;
    return ((d | (u64{0} - d)) >> 63) - 1;
}

// Z's big-endian bytes moved to the front of `bytes` (zeros behind), and the count of those that are
// left; a shift by each power of two below the width, each taken or not under a mask.
u64 strip_leading_zeros(array_ref<unsigned char> bytes) noexcept {
    const auto n = static_cast<u64>(bytes.size());
    u64 seen = 0;
    u64 skip = 0;
    for (u64 i = 0; i < n; ++i) {
        seen |= ~equal_mask(bytes[static_cast<std::int32_t>(i)], 0);
        skip += 1 & ~seen;
    }
    for (u64 shift = 0; (u64{1} << shift) < n; ++shift) {
        const u64 step = u64{1} << shift;
        const auto take = static_cast<unsigned char>(u64{0} - ((skip >> shift) & 1));
        for (u64 i = 0; i < n; ++i) {
            // Reads run ahead of writes, so each source byte is still the one before this step.
            const unsigned char from = i + step < n ? bytes[static_cast<std::int32_t>(i + step)] : 0;
            unsigned char& to = bytes[static_cast<std::int32_t>(i)];
            to = static_cast<unsigned char>((from & take) | (to & ~take));
        }
    }
    return n - skip;
}

// The SHA-2 compression of one family: SHA-256 on 32-bit words, SHA-384 on 64-bit ones.
struct sha256_family {
    using word = std::uint32_t;
    static constexpr u64 block = 64;
    static constexpr u64 length_bytes = 8;
    static constexpr int digest_words = 8;
    static const word* initial() { return krel::hash::detail::sha256_initial; }
    krel::hash::detail::sha256_compress_function compress =
        krel::hash::detail::sha256_compress_for_this_processor();
    void operator()(word h[8], const unsigned char* block_bytes) const { compress(h, block_bytes, 1); }
    static void store(unsigned char* out, word w) { krel::hidden::bytes::store_be32(out, w); }
};

struct sha384_family {
    using word = std::uint64_t;
    static constexpr u64 block = 128;
    static constexpr u64 length_bytes = 16;
    static constexpr int digest_words = 6;
    static const word* initial() { return krel::hash::detail::sha384_initial; }
    void operator()(word h[8], const unsigned char* block_bytes) const {
        krel::hash::detail::sha512_compress(h, block_bytes, 1);
    }
    static void store(unsigned char* out, word w) { krel::hidden::bytes::store_be64(out, w); }
};

// out (F::block bytes) := HMAC's key block of the first `length` bytes of `bytes`, which are followed
// by zeros up to its end.
template <class F>
void key_block(array_ref<unsigned char> out, array_const_ref<unsigned char> bytes, u64 length) {
    using word = typename F::word;
    const F compress;
    const auto capacity = static_cast<u64>(bytes.size());
    // Padded, a message of `length` bytes ends in block (length + length_bytes) / block; every block
    // that could end the longest one is compressed.
    const u64 blocks = (capacity + F::length_bytes) / F::block + 1;
    const u64 last = (length + F::length_bytes) / F::block;
    const u64 bits = 8 * length;
    word state[8];
    word kept[8] = {};
    for (int i = 0; i < 8; ++i)
        state[i] = F::initial()[i];
    unsigned char block[F::block];
    for (u64 b = 0; b < blocks; ++b) {
        const u64 is_last = equal_mask(b, last);
        for (u64 j = 0; j < F::block; ++j) {
            const u64 position = b * F::block + j;
            u64 byte = position < capacity ? bytes[static_cast<std::int32_t>(position)] : 0;
            byte = (byte & below_mask(position, length)) | (0x80 & equal_mask(position, length));
            if (j >= F::block - 8)
                byte |= is_last & ((bits >> (8 * (F::block - 1 - j))) & 0xFF);
            block[j] = static_cast<unsigned char>(byte);
        }
        compress(state, block);
        for (int i = 0; i < 8; ++i)
            kept[i] |= state[i] & static_cast<word>(is_last);
    }
    unsigned char hashed[F::block] = {};
    for (int i = 0; i < F::digest_words; ++i)
        F::store(hashed + sizeof(word) * static_cast<std::size_t>(i), kept[i]);
    // A key no longer than the block is the block itself, zero-padded.
    const u64 hash_it = below_mask(F::block, length);
    for (u64 j = 0; j < F::block; ++j) {
        const u64 plain = j < capacity ? bytes[static_cast<std::int32_t>(j)] & below_mask(j, length) : 0;
        out[static_cast<std::int32_t>(j)] =
            static_cast<unsigned char>((hashed[j] & hash_it) | (plain & ~hash_it));
    }
    krel::hidden::bytes::wipe_object(block);
    krel::hidden::bytes::wipe_object(hashed);
    krel::hidden::bytes::wipe_object(state);
    krel::hidden::bytes::wipe_object(kept);
}

} // namespace

bool dh_pre_master_key_block(sensitive_pod_buffer<unsigned char>& out, const bignum::integer& z,
                             prf_algorithm prf) {
    if (prf != prf_algorithm::sha256 && prf != prf_algorithm::sha384)
        return false;
    sensitive_pod_buffer<unsigned char> stripped;
    stripped.resize(z.width() * 4);
    (void)bignum::to_fixed_bytes(stripped.mutable_view(), z.words());
    const u64 length = strip_leading_zeros(stripped.mutable_view());
    sensitive_pod_buffer<unsigned char> block;
    if (prf == prf_algorithm::sha256) {
        block.resize(static_cast<std::int32_t>(sha256_family::block));
        key_block<sha256_family>(block.mutable_view(), stripped.view(), length);
    } else {
        block.resize(static_cast<std::int32_t>(sha384_family::block));
        key_block<sha384_family>(block.mutable_view(), stripped.view(), length);
    }
    out = std::move(block);
    return true;
}

} // namespace krel::protocol::tls
