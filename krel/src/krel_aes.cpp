/*
 * Expands an AES key into round keys once, when a key object is built, and then runs blocks
 * through them by one of two routes: lookup tables computed at compile time, or the processor's
 * AES instructions. Both routes start from aes_expand_key; decryptors then reverse the schedule
 * and transform its inner round keys so that decryption can use the same loop shape as encryption.
 * Counter mode needs just the encryption direction and turns successive counter values into a
 * keystream XORed over the input, writing the advanced counter back so that calls can be chained.
 * The methods are const and read the stored schedule, while temporary schedules are wiped before
 * their function returns.
 */
#include "krel_aes.h"

#include "krel_crypto_bytes.h"
#include "krel_cpu_features.h"
#include "krel_exception.h"

#include <array>
#include <cstring>
#include <immintrin.h>
#include <wmmintrin.h>

namespace krel {
namespace {

using hidden::bytes::load_be32;
using hidden::bytes::load_be64;
using hidden::bytes::rotr32;
using hidden::bytes::store_be32;
using hidden::bytes::store_be64;

// A counter block as two big-endian halves. Counter mode steps all 128 bits; GCM's inc32 steps only
// the last 32 and lets them wrap.
template <bool Inc32> inline void counter_add(std::uint64_t& hi, std::uint64_t& lo, std::uint64_t n) {
    if constexpr (Inc32) {
        // The sum is cut to 32 bits before it is merged, so a carry is dropped: lo =
        // 0x00000001FFFFFFFF with n = 1 becomes 0x0000000100000000, and hi is left alone.
        lo = (lo & 0xFFFFFFFF00000000ull) | static_cast<std::uint32_t>(lo + n);
    } else {
        const std::uint64_t next = lo + n;
        // An unsigned sum is smaller than its operand exactly when it wrapped, which is the carry
        // into hi. With lo all ones and n = 1, next is 0 and hi goes up by one; n = 0 never
        // carries, which the group loops rely on for their first block.
        hi += next < lo ? 1 : 0;
        lo = next;
    }
}

constexpr std::uint8_t sbox[256] = {0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76, 0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0, 0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15, 0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75, 0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84, 0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf, 0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8, 0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2, 0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73, 0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb, 0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79, 0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08, 0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a, 0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e, 0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf, 0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// Works because sbox is a permutation of 0 to 255, so each slot of inv is written exactly once.
// For example sbox[0] is 0x63, hence inv[0x63] is 0.
constexpr std::array<std::uint8_t, 256> make_inverse_sbox() {
    std::array<std::uint8_t, 256> inv{};
    for (int i = 0; i < 256; ++i)
        inv[sbox[i]] = static_cast<std::uint8_t>(i);
    return inv;
}
constexpr auto inv_sbox = make_inverse_sbox();

// Multiplies in the AES field GF(2^8) by shift and add, with XOR as the addition. For a = 0x63 and
// b = 3, the first pass takes 0x63, the second takes the doubled 0xc6, and the result is 0xa5.
constexpr std::uint8_t gmul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        // Doubling a value with the top bit set overflows the byte, so it is reduced by the AES
        // polynomial: 0x80 becomes 0x100, XOR 0x1b gives 0x11b, and the cast leaves 0x1b.
        a = static_cast<std::uint8_t>((a & 0x80) ? (a << 1) ^ 0x1b : a << 1);
        b >>= 1;
    }
    return r;
}

// One table per direction; the other three column tables are rotations of it.
constexpr std::array<std::uint32_t, 256> make_te() {
    std::array<std::uint32_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t s = sbox[i];
        // One entry holds SubBytes and the MixColumns factors 2, 1, 1, 3 for a byte in the top
        // row. For i = 0, s is 0x63 and the four products are c6, 63, 63 and a5. Bytes of the
        // lower rows use the same entry rotated right by 8, 16 or 24 bits.
        t[i] = (std::uint32_t{gmul(s, 2)} << 24) | (std::uint32_t{s} << 16) | (std::uint32_t{s} << 8) | gmul(s, 3);
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> make_td() {
    std::array<std::uint32_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t s = inv_sbox[i];
        // The same packing for the inverse direction, with the InvMixColumns factors 14, 9, 13,
        // 11. For i = 0, s is 0x52 and the entry is 0x51f4a750.
        t[i] = (std::uint32_t{gmul(s, 14)} << 24) | (std::uint32_t{gmul(s, 9)} << 16) |
               (std::uint32_t{gmul(s, 13)} << 8) | gmul(s, 11);
    }
    return t;
}
constexpr auto te = make_te();
constexpr auto td = make_td();
// Checked while compiling, so a change to gmul or to the byte order of the packing that alters
// these entries stops the build instead of producing wrong ciphertext.
static_assert(te[0] == 0xc66363a5 && te[1] == 0xf87c7c84 && te[2] == 0xee777799);
static_assert(td[0] == 0x51f4a750 && td[1] == 0x7e416553 && td[2] == 0x1a17a4c3);
static_assert(inv_sbox[0] == 82 && inv_sbox[1] == 9 && inv_sbox[2] == 106 && inv_sbox[3] == 213);

// Substitutes each byte in its own position. The key schedule rotates the word itself beforehand
// where a rotation is due.
inline std::uint32_t sub_word(std::uint32_t w) {
    return (std::uint32_t{sbox[w >> 24]} << 24) | (std::uint32_t{sbox[(w >> 16) & 255]} << 16) |
           (std::uint32_t{sbox[(w >> 8) & 255]} << 8) | sbox[w & 255];
}

inline std::uint32_t inv_mix_column(std::uint32_t w) {
    // Td applied to S(x) undoes the S-box and leaves InvMixColumns of x.
    return td[sbox[w >> 24]] ^ rotr32(td[sbox[(w >> 16) & 255]], 8) ^ rotr32(td[sbox[(w >> 8) & 255]], 16) ^
           rotr32(td[sbox[w & 255]], 24);
}

// The state is four big-endian column words, and rk must hold 4 * (rounds + 1) words. All sixteen
// input bytes are loaded before the first store, so out may equal in; table_ctr and the in-place
// methods depend on that.
void table_encrypt(const std::uint32_t* rk, int rounds, unsigned char* out, const unsigned char* in) {
    std::uint32_t s0 = load_be32(in) ^ rk[0], s1 = load_be32(in + 4) ^ rk[1], s2 = load_be32(in + 8) ^ rk[2],
                  s3 = load_be32(in + 12) ^ rk[3];
    // Runs rounds - 1 times, which is 9, 11 or 13 for the three key sizes; the final round differs
    // and follows the loop.
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // Taking the top byte from s0, the next from s1, then s2 and s3 performs ShiftRows as part
        // of the lookup, so no separate step moves bytes between columns.
        const std::uint32_t t0 = te[s0 >> 24] ^ rotr32(te[(s1 >> 16) & 255], 8) ^ rotr32(te[(s2 >> 8) & 255], 16) ^
                                 rotr32(te[s3 & 255], 24) ^ rk[0];
        const std::uint32_t t1 = te[s1 >> 24] ^ rotr32(te[(s2 >> 16) & 255], 8) ^ rotr32(te[(s3 >> 8) & 255], 16) ^
                                 rotr32(te[s0 & 255], 24) ^ rk[1];
        const std::uint32_t t2 = te[s2 >> 24] ^ rotr32(te[(s3 >> 16) & 255], 8) ^ rotr32(te[(s0 >> 8) & 255], 16) ^
                                 rotr32(te[s1 & 255], 24) ^ rk[2];
        const std::uint32_t t3 = te[s3 >> 24] ^ rotr32(te[(s0 >> 16) & 255], 8) ^ rotr32(te[(s1 >> 8) & 255], 16) ^
                                 rotr32(te[s2 & 255], 24) ^ rk[3];
        // The old columns may be replaced only now, because each of the four new ones reads a byte
        // from all four old ones.
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last AES round has no MixColumns, so it uses the bare S-box rather than te and puts each
    // byte back at its own row.
    auto last = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return (std::uint32_t{sbox[a >> 24]} << 24) | (std::uint32_t{sbox[(b >> 16) & 255]} << 16) |
               (std::uint32_t{sbox[(c >> 8) & 255]} << 8) | sbox[d & 255];
    };
    store_be32(out, last(s0, s1, s2, s3) ^ rk[0]);
    store_be32(out + 4, last(s1, s2, s3, s0) ^ rk[1]);
    store_be32(out + 8, last(s2, s3, s0, s1) ^ rk[2]);
    store_be32(out + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

// Expects the schedule from expand_decryption_words, not the one used for encryption: rk[0] to
// rk[3] are the last encryption round key, and the inner keys have been through InvMixColumns. As
// in table_encrypt, the input is read in full before out is written.
void table_decrypt(const std::uint32_t* rk, int rounds, unsigned char* out, const unsigned char* in) {
    std::uint32_t s0 = load_be32(in) ^ rk[0], s1 = load_be32(in + 4) ^ rk[1], s2 = load_be32(in + 8) ^ rk[2],
                  s3 = load_be32(in + 12) ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // The columns are taken in the order s0, s3, s2, s1, the opposite direction to encryption,
        // which is how InvShiftRows is folded into the lookups.
        const std::uint32_t t0 = td[s0 >> 24] ^ rotr32(td[(s3 >> 16) & 255], 8) ^ rotr32(td[(s2 >> 8) & 255], 16) ^
                                 rotr32(td[s1 & 255], 24) ^ rk[0];
        const std::uint32_t t1 = td[s1 >> 24] ^ rotr32(td[(s0 >> 16) & 255], 8) ^ rotr32(td[(s3 >> 8) & 255], 16) ^
                                 rotr32(td[s2 & 255], 24) ^ rk[1];
        const std::uint32_t t2 = td[s2 >> 24] ^ rotr32(td[(s1 >> 16) & 255], 8) ^ rotr32(td[(s0 >> 8) & 255], 16) ^
                                 rotr32(td[s3 & 255], 24) ^ rk[2];
        const std::uint32_t t3 = td[s3 >> 24] ^ rotr32(td[(s2 >> 16) & 255], 8) ^ rotr32(td[(s1 >> 8) & 255], 16) ^
                                 rotr32(td[s0 & 255], 24) ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto last = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return (std::uint32_t{inv_sbox[a >> 24]} << 24) | (std::uint32_t{inv_sbox[(b >> 16) & 255]} << 16) |
               (std::uint32_t{inv_sbox[(c >> 8) & 255]} << 8) | inv_sbox[d & 255];
    };
    store_be32(out, last(s0, s3, s2, s1) ^ rk[0]);
    store_be32(out + 4, last(s1, s0, s3, s2) ^ rk[1]);
    store_be32(out + 8, last(s2, s1, s0, s3) ^ rk[2]);
    store_be32(out + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

// Round keys for the equivalent inverse cipher: reversed order, InvMixColumns on the inner ones.
int expand_decryption_words(const unsigned char* key, std::size_t key_size, std::uint32_t out[60]) {
    std::uint32_t w[60];
    const int rounds = hidden::aes_expand_key(key, key_size, w);
    for (int r = 0; r <= rounds; ++r)
        for (int c = 0; c < 4; ++c) {
            // Rounds are reversed, but the four words within a round keep their order. With a
            // 16-byte key, r = 0 copies w[40] to w[43] and r = 10 copies w[0] to w[3].
            const std::uint32_t word = w[4 * (rounds - r) + c];
            // A td lookup applies InvMixColumns before the round key is XORed in. Since that step
            // is linear, the key must have been through it too for the result to match. The first
            // and last keys are XORed where no column mixing follows in that way, so they stay as
            // they are.
            out[4 * r + c] = (r == 0 || r == rounds) ? word : inv_mix_column(word);
        }
    // The first words of this schedule are the cipher key itself, so the stack copy must not
    // outlive the call.
    hidden::bytes::wipe_object(w);
    return rounds;
}

} // namespace

namespace hidden {

int aes_expand_key(const unsigned char* key, std::size_t key_size, std::uint32_t w[60]) {
    static constexpr std::uint32_t rcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                               0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};
    // Any other length would read before or write past the round keys, or give a cipher that is not AES.
    if (key_size != 16 && key_size != 24 && key_size != 32)
        throw_general_exception("AES key must be 16, 24 or 32 bytes", KREL_LOCATION);
    // Gives 4, 6 or 8 key words and so 10, 12 or 14 rounds. The schedule then takes 44, 52 or 60
    // words, which is why arrays of 60 fit all key sizes.
    const int nk = static_cast<int>(key_size / 4);
    const int rounds = nk + 6;
    for (int i = 0; i < nk; ++i)
        w[i] = load_be32(key + 4 * i);
    for (int i = nk; i < 4 * (rounds + 1); ++i) {
        std::uint32_t t = w[i - 1];
        // The rcon index stays in range for each key size: the largest i that gets here is 40, 48
        // or 56, giving index 9, 7 or 6. The second branch applies to 32-byte keys alone, which
        // need an extra substitution without rotation halfway through each group of eight, first
        // at i = 12.
        if (i % nk == 0)
            t = sub_word((t << 8) | (t >> 24)) ^ rcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }
    return rounds;
}

} // namespace hidden

// ---- table implementation ----

namespace {

template <bool Inc32>
void table_ctr(const std::uint32_t* rk, int rounds, unsigned char counter[16], unsigned char* out,
               const unsigned char* in, std::size_t blocks) {
    std::uint64_t hi = load_be64(counter), lo = load_be64(counter + 8);
    unsigned char stream[16];
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        store_be64(stream, hi);
        store_be64(stream + 8, lo);
        // Encrypting the counter over itself is allowed because table_encrypt loads the whole
        // block first.
        table_encrypt(rk, rounds, stream, stream);
        // Each half is read from in before the same half of out is written, so the two may be one
        // buffer. Both loads use the same byte order, so the XOR works byte for byte.
        hidden::bytes::store_le64(out, hidden::bytes::load_le64(in) ^ hidden::bytes::load_le64(stream));
        hidden::bytes::store_le64(out + 8, hidden::bytes::load_le64(in + 8) ^ hidden::bytes::load_le64(stream + 8));
        // Stepping after use leaves hi and lo at the first counter not yet consumed, the value
        // stored back for the caller's next call.
        counter_add<Inc32>(hi, lo, 1);
    }
    store_be64(counter, hi);
    store_be64(counter + 8, lo);
    hidden::bytes::wipe_object(stream);
}

} // namespace

aes_optimized2::encryptor::encryptor(const unsigned char* key, std::size_t key_size) {
    // The length is checked before any word is written, so a rejected key leaves by exception with
    // nothing of it expanded into the object.
    _rounds = hidden::aes_expand_key(key, key_size, _round_keys);
    _key_words = static_cast<std::int32_t>(key_size / 4);
}
aes_optimized2::encryptor::~encryptor() {
    // Covers the whole object, not just the round keys. Copies hold their own schedule, so each
    // one is wiped by its own destructor.
    hidden::bytes::wipe(this, sizeof *this);
}
void aes_optimized2::encryptor::encrypt_block(unsigned char* out, const unsigned char* in) const {
    table_encrypt(_round_keys, _rounds, out, in);
}
void aes_optimized2::encryptor::encrypt_in_place(unsigned char* data, std::size_t size) const {
    // Stops when fewer than 16 bytes remain. A size of 40 would process offsets 0 and 16 and leave
    // the last 8 bytes unchanged, without an error.
    for (std::size_t i = 0; i + 16 <= size; i += 16)
        table_encrypt(_round_keys, _rounds, data + i, data + i);
}
void aes_optimized2::encryptor::encrypt(unsigned char* out, const unsigned char* in, std::size_t size) const {
    for (std::size_t i = 0; i + 16 <= size; i += 16)
        table_encrypt(_round_keys, _rounds, out + i, in + i);
}

void aes_optimized2::encryptor::ctr128_xor(unsigned char counter[16], unsigned char* out,
                                           const unsigned char* in, std::size_t blocks) const {
    table_ctr<false>(_round_keys, _rounds, counter, out, in, blocks);
}
void aes_optimized2::encryptor::ctr32_xor(unsigned char counter[16], unsigned char* out,
                                          const unsigned char* in, std::size_t blocks) const {
    table_ctr<true>(_round_keys, _rounds, counter, out, in, blocks);
}

aes_optimized2::decryptor::decryptor(const unsigned char* key, std::size_t key_size) {
    _rounds = expand_decryption_words(key, key_size, _round_keys);
    _key_words = static_cast<std::int32_t>(key_size / 4);
}
aes_optimized2::decryptor::~decryptor() {
    hidden::bytes::wipe(this, sizeof *this);
}
void aes_optimized2::decryptor::decrypt_block(unsigned char* out, const unsigned char* in) const {
    table_decrypt(_round_keys, _rounds, out, in);
}
void aes_optimized2::decryptor::decrypt_in_place(unsigned char* data, std::size_t size) const {
    for (std::size_t i = 0; i + 16 <= size; i += 16)
        table_decrypt(_round_keys, _rounds, data + i, data + i);
}
void aes_optimized2::decryptor::decrypt(unsigned char* out, const unsigned char* in, std::size_t size) const {
    for (std::size_t i = 0; i + 16 <= size; i += 16)
        table_decrypt(_round_keys, _rounds, out + i, in + i);
}

// ---- AES-NI implementation ----

namespace {

// Enables the instructions per function, so the rest of the program need not be built for them.
// Nothing marked with this checks the processor: callers must have seen is_supported() return true
// before building a key object, or the first AES instruction faults.
#define KREL_AESNI __attribute__((target("sse2,aes")))

// Caller buffers have no alignment requirement, hence the unaligned forms here; the round keys use
// aligned loads instead.
KREL_AESNI inline __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
KREL_AESNI inline void store(unsigned char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

KREL_AESNI void aesni_encrypt_blocks(const unsigned char (*rk)[16], int rounds, unsigned char* out,
                                     const unsigned char* in, std::size_t size) {
    // The aligned loads below fault on an address that is not a multiple of 16. The alignas(16) on
    // _round_keys provides this, so it must be kept if that member changes.
    const __m128i* k = reinterpret_cast<const __m128i*>(rk);
    std::size_t i = 0;
    // Eight independent blocks keep the processor's pipelined AES unit busy, where a single block
    // would wait for each round to finish. A size of 176 takes one pass here and three through the
    // loop below. All eight are loaded before the first is stored, so in-place use works.
    for (; i + 128 <= size; i += 128) {
        __m128i b[8];
        for (int j = 0; j < 8; ++j)
            b[j] = _mm_xor_si128(load(in + i + 16 * j), k[0]);
        for (int r = 1; r < rounds; ++r) {
            const __m128i key = _mm_load_si128(k + r);
            for (int j = 0; j < 8; ++j)
                b[j] = _mm_aesenc_si128(b[j], key);
        }
        const __m128i key = _mm_load_si128(k + rounds);
        for (int j = 0; j < 8; ++j)
            store(out + i + 16 * j, _mm_aesenclast_si128(b[j], key));
    }
    for (; i + 16 <= size; i += 16) {
        __m128i b = _mm_xor_si128(load(in + i), k[0]);
        for (int r = 1; r < rounds; ++r)
            b = _mm_aesenc_si128(b, _mm_load_si128(k + r));
        store(out + i, _mm_aesenclast_si128(b, _mm_load_si128(k + rounds)));
    }
}

// Mirrors aesni_encrypt_blocks. The aesdec instruction applies InvMixColumns before XORing the
// key, so rk must be the reversed and transformed schedule that the decryptor's constructor
// builds.
KREL_AESNI void aesni_decrypt_blocks(const unsigned char (*rk)[16], int rounds, unsigned char* out,
                                     const unsigned char* in, std::size_t size) {
    const __m128i* k = reinterpret_cast<const __m128i*>(rk);
    std::size_t i = 0;
    for (; i + 128 <= size; i += 128) {
        __m128i b[8];
        for (int j = 0; j < 8; ++j)
            b[j] = _mm_xor_si128(load(in + i + 16 * j), k[0]);
        for (int r = 1; r < rounds; ++r) {
            const __m128i key = _mm_load_si128(k + r);
            for (int j = 0; j < 8; ++j)
                b[j] = _mm_aesdec_si128(b[j], key);
        }
        const __m128i key = _mm_load_si128(k + rounds);
        for (int j = 0; j < 8; ++j)
            store(out + i + 16 * j, _mm_aesdeclast_si128(b[j], key));
    }
    for (; i + 16 <= size; i += 16) {
        __m128i b = _mm_xor_si128(load(in + i), k[0]);
        for (int r = 1; r < rounds; ++r)
            b = _mm_aesdec_si128(b, _mm_load_si128(k + r));
        store(out + i, _mm_aesdeclast_si128(b, _mm_load_si128(k + rounds)));
    }
}

KREL_AESNI void aesni_inverse_mix(unsigned char* block) { store(block, _mm_aesimc_si128(load(block))); }

// N counter blocks (already in big-endian byte order) through every round, XORed into N blocks of
// input. All loads of a block come before its store, so out may equal in.
template <int N>
KREL_AESNI inline void aesni_ctr_group(const __m128i* k, int rounds, __m128i* b, unsigned char* out,
                                       const unsigned char* in) {
    // Overwrites b with the working state, so a caller that still needs its counter blocks must
    // pass a copy.
    for (int j = 0; j < N; ++j)
        b[j] = _mm_xor_si128(b[j], k[0]);
    for (int r = 1; r < rounds; ++r) {
        const __m128i key = _mm_load_si128(k + r);
        for (int j = 0; j < N; ++j)
            b[j] = _mm_aesenc_si128(b[j], key);
    }
    const __m128i key = _mm_load_si128(k + rounds);
    for (int j = 0; j < N; ++j)
        store(out + 16 * j, _mm_xor_si128(_mm_aesenclast_si128(b[j], key), load(in + 16 * j)));
}

// The counter blocks are formed in general registers (SSE2 has no byte shuffle), eight in flight.
template <bool Inc32, int N>
KREL_AESNI inline void aesni_ctr_run(const __m128i* k, int rounds, std::uint64_t& hi, std::uint64_t& lo,
                                     unsigned char*& out, const unsigned char*& in, std::size_t& blocks) {
    for (; blocks >= N; blocks -= N, in += 16 * N, out += 16 * N) {
        __m128i b[N];
        for (int j = 0; j < N; ++j) {
            std::uint64_t h = hi, l = lo;
            counter_add<Inc32>(h, l, static_cast<std::uint64_t>(j));
            // The high half is the first argument, so l lands in bytes 8 to 15 and h in bytes 0 to
            // 7. With both byte-swapped, the register holds the counter as it would lie in memory,
            // most significant byte first.
            b[j] = _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(l)),
                                  static_cast<long long>(__builtin_bswap64(h)));
        }
        aesni_ctr_group<N>(k, rounds, b, out, in);
        counter_add<Inc32>(hi, lo, N);
    }
}

template <bool Inc32>
KREL_AESNI void aesni_ctr(const unsigned char (*rk)[16], int rounds, unsigned char counter[16],
                          unsigned char* out, const unsigned char* in, std::size_t blocks) {
    const __m128i* k = reinterpret_cast<const __m128i*>(rk);
    std::uint64_t hi = load_be64(counter), lo = load_be64(counter + 8);
    // Eight counter blocks kept as they are and stepped by adding 8 to their last byte, for as long
    // as that byte cannot overflow; the general-register form only when it could.
    const __m128i eight = _mm_set_epi8(8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // Each pass rebuilds the eight blocks from hi and lo, with full carries, after the inner loop
    // has stopped at a boundary of 256.
    while (blocks >= 8) {
        __m128i c[8];
        for (int j = 0; j < 8; ++j) {
            std::uint64_t h = hi, l = lo;
            counter_add<Inc32>(h, l, static_cast<std::uint64_t>(j));
            c[j] = _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(l)),
                                  static_cast<long long>(__builtin_bswap64(h)));
        }
        for (;;) {
            __m128i b[8];
            // The group call destroys its blocks, while c has to survive to be stepped for the
            // next eight.
            for (int j = 0; j < 8; ++j)
                b[j] = c[j];
            aesni_ctr_group<8>(k, rounds, b, out, in);
            counter_add<Inc32>(hi, lo, 8);
            blocks -= 8;
            in += 128;
            out += 128;
            // The blocks at hand and the next eight must lie in one run of 256 for the last byte
            // alone to differ between them.
            if (blocks < 8 || (lo & 0xFF) < 8 || (lo & 0xFF) > 0xFF - 7)
                break;
            // The last register byte is the counter's least significant one. Starting at low byte
            // 0xF0, the first eight end at 0xF7 and lo becomes 0xF8, so this step runs and gives
            // 0xF8 to 0xFF. After that lo ends in 0x00 and the loop breaks, since adding 8 here
            // would lose the carry.
            for (int j = 0; j < 8; ++j)
                c[j] = _mm_add_epi8(c[j], eight);
        }
    }
    // At most seven blocks are left, and halving group sizes finish them: seven go as 4, 2 and 1.
    // The call with 1 must come last, as it takes whatever remains.
    aesni_ctr_run<Inc32, 4>(k, rounds, hi, lo, out, in, blocks);
    aesni_ctr_run<Inc32, 2>(k, rounds, hi, lo, out, in, blocks);
    aesni_ctr_run<Inc32, 1>(k, rounds, hi, lo, out, in, blocks);
    store_be64(counter, hi);
    store_be64(counter + 8, lo);
}

// ---- 256-bit AES rounds (VAES): two blocks per register ----

#define KREL_VAES __attribute__((target("avx2,aes,vaes")))

KREL_VAES inline __m256i load2(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Sixteen blocks per step while the counter's low 64 bits cannot carry within the step (always, for
// inc32); any other step, and the last fifteen blocks or fewer, go through the 128-bit code.
template <bool Inc32>
KREL_VAES void vaes_ctr(const unsigned char (*rk)[16], int rounds, unsigned char counter[16],
                        unsigned char* out, const unsigned char* in, std::size_t blocks) {
    // Reverses the 16 bytes within each lane. It is its own inverse, so the same mask turns the
    // counter into a number for adding and back into memory order for encrypting.
    const __m256i swap =
        _mm256_broadcastsi128_si256(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    while (blocks >= 16) {
        const std::uint64_t lo = load_be64(counter + 8);
        // The 64-bit lane addition does not carry into the upper half. The highest lo admitted to
        // the wide path ends in 0xEF, whose sixteen blocks end at 0xFE. Past that, aesni_ctr does
        // the carry and updates counter itself.
        if (!Inc32 && lo > ~std::uint64_t{0} - 16) {
            aesni_ctr<Inc32>(rk, rounds, counter, out, in, 16);
        } else {
            // The counter as a little-endian 128-bit number in both lanes, the upper lane one ahead.
            const __m256i base = _mm256_shuffle_epi8(
                _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter))),
                swap);
            // Offsets start at 0 and 1 in the two lanes and grow by 2, so register j holds
            // counters 2j and 2j + 1, up to 14 and 15. For inc32 the addition is on 32-bit
            // elements, which makes the low word wrap without touching its neighbour.
            __m256i step = Inc32 ? _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0) : _mm256_set_epi64x(0, 1, 0, 0);
            const __m256i two =
                Inc32 ? _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2) : _mm256_set_epi64x(0, 2, 0, 2);
            __m256i b[8];
            const __m256i k0 =
                _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rk[0])));
            for (int j = 0; j < 8; ++j) {
                const __m256i c = Inc32 ? _mm256_add_epi32(base, step) : _mm256_add_epi64(base, step);
                b[j] = _mm256_xor_si256(_mm256_shuffle_epi8(c, swap), k0);
                step = Inc32 ? _mm256_add_epi32(step, two) : _mm256_add_epi64(step, two);
            }
            for (int r = 1; r < rounds; ++r) {
                const __m256i key =
                    _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rk[r])));
                for (int j = 0; j < 8; ++j)
                    b[j] = _mm256_aesenc_epi128(b[j], key);
            }
            const __m256i key =
                _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rk[rounds])));
            for (int j = 0; j < 8; ++j)
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i*>(out + 32 * j),
                    _mm256_xor_si256(_mm256_aesenclast_epi128(b[j], key), load2(in + 32 * j)));
            // Neither half of counter has been modified on this path, so both are still the values
            // the sixteen blocks were made from.
            std::uint64_t h = load_be64(counter), l = lo;
            counter_add<Inc32>(h, l, 16);
            store_be64(counter, h);
            store_be64(counter + 8, l);
        }
        blocks -= 16;
        in += 256;
        out += 256;
    }
    if (blocks != 0)
        aesni_ctr<Inc32>(rk, rounds, counter, out, in, blocks);
}

} // namespace

bool aes_x86_aes_ni::is_supported() { return cpu::supports(cpu::aes_ni_requirement); }

aes_x86_aes_ni::encryptor::encryptor(const unsigned char* key, std::size_t key_size) {
    std::uint32_t w[60];
    _rounds = hidden::aes_expand_key(key, key_size, w);
    // The AES instructions want round keys in memory byte order, so each word is written
    // big-endian: w[5] goes to bytes 4 to 7 of round key 1.
    for (int i = 0; i < 4 * (_rounds + 1); ++i)
        store_be32(_round_keys[i / 4] + 4 * (i % 4), w[i]);
    hidden::bytes::wipe_object(w);
    // Decided once per key object and carried along by copies. It affects the two counter modes;
    // plain block encryption stays on the 128-bit code.
    _wide = cpu::supports(cpu::vaes_avx2_requirement) ? 1 : 0;
}
void aes_x86_aes_ni::encryptor::ctr128_xor(unsigned char counter[16], unsigned char* out,
                                           const unsigned char* in, std::size_t blocks) const {
    if (_wide)
        vaes_ctr<false>(_round_keys, _rounds, counter, out, in, blocks);
    else
        aesni_ctr<false>(_round_keys, _rounds, counter, out, in, blocks);
}
void aes_x86_aes_ni::encryptor::ctr32_xor(unsigned char counter[16], unsigned char* out,
                                          const unsigned char* in, std::size_t blocks) const {
    if (_wide)
        vaes_ctr<true>(_round_keys, _rounds, counter, out, in, blocks);
    else
        aesni_ctr<true>(_round_keys, _rounds, counter, out, in, blocks);
}
aes_x86_aes_ni::encryptor::~encryptor() {
    hidden::bytes::wipe(this, sizeof *this);
}
void aes_x86_aes_ni::encryptor::encrypt_block(unsigned char* out, const unsigned char* in) const {
    aesni_encrypt_blocks(_round_keys, _rounds, out, in, 16);
}
void aes_x86_aes_ni::encryptor::encrypt_in_place(unsigned char* data, std::size_t size) const {
    aesni_encrypt_blocks(_round_keys, _rounds, data, data, size);
}
void aes_x86_aes_ni::encryptor::encrypt(unsigned char* out, const unsigned char* in, std::size_t size) const {
    aesni_encrypt_blocks(_round_keys, _rounds, out, in, size);
}

aes_x86_aes_ni::decryptor::decryptor(const unsigned char* key, std::size_t key_size) {
    std::uint32_t w[60];
    _rounds = hidden::aes_expand_key(key, key_size, w);
    // Builds the same reversed schedule as expand_decryption_words, but as bytes, with the
    // processor doing InvMixColumns.
    for (int r = 0; r <= _rounds; ++r) {
        for (int c = 0; c < 4; ++c)
            store_be32(_round_keys[r] + 4 * c, w[4 * (_rounds - r) + c]);
        // The round key must be complete before it is transformed, as the instruction works on all
        // four columns at once. The two outer keys are skipped because aesdeclast and the initial
        // XOR take them untransformed.
        if (r != 0 && r != _rounds)
            aesni_inverse_mix(_round_keys[r]);
    }
    hidden::bytes::wipe_object(w);
}
aes_x86_aes_ni::decryptor::~decryptor() {
    hidden::bytes::wipe(this, sizeof *this);
}
void aes_x86_aes_ni::decryptor::decrypt_block(unsigned char* out, const unsigned char* in) const {
    aesni_decrypt_blocks(_round_keys, _rounds, out, in, 16);
}
void aes_x86_aes_ni::decryptor::decrypt_in_place(unsigned char* data, std::size_t size) const {
    // Passing data as both pointers is allowed because each group of eight, and each single block
    // after them, is loaded before it is stored.
    aesni_decrypt_blocks(_round_keys, _rounds, data, data, size);
}
void aes_x86_aes_ni::decryptor::decrypt(unsigned char* out, const unsigned char* in, std::size_t size) const {
    aesni_decrypt_blocks(_round_keys, _rounds, out, in, size);
}

} // namespace krel
