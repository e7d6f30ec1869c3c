/*
 * Absorbs input bytes into a 128-byte block kept as sixteen little-endian words and mixes full
 * blocks into the eight-word state _h. init fixes the digest size and key and ends in reset;
 * update then fills and compresses blocks, and finish compresses the last one, writes the digest
 * and resets. The byte counter gives the write position, tells when a block is full and enters the
 * compression.
 */
#include "krel_hash_blake2b.h"

#include "krel_crypto_bytes.h"
#include "krel_exception.h"

#include <cstring>

namespace krel::hash::blake2b {
namespace {

using hidden::bytes::rotr64;

constexpr std::uint64_t iv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                 0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// Each row orders the message words for one round; rows 10 and 11 repeat rows 0 and 1.
constexpr std::uint8_t sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

inline void g(std::uint64_t v[16], int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr64(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr64(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr64(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr64(v[b] ^ v[c], 63);
}

} // namespace

void computer::init(int digest_size, const unsigned char* key, std::size_t key_size) {
    // Clearing first leaves zeros behind a short key, which pad it to the full 128-byte block.
    clear();
    KREL_THROW_IF(digest_size < 1 || digest_size > max_digest_size);
    KREL_THROW_IF(key_size > max_key_size);
    _digest_size = digest_size;
    // Digest size in the low byte, key size in the next: 32 and 32 give 0x01012020.
    _parameter = static_cast<std::uint64_t>(digest_size) + 256 * key_size + 0x01010000;
    if (key_size != 0)
        std::memcpy(_key_block, key, key_size);
    // A keyed message starts with the key block already counted, so the first data byte finds a
    // full block and compresses it.
    _initial_counter = key_size != 0 ? 128 : 0;
    reset();
}

void computer::reset() {
    _counter = _initial_counter;
    // Without a key, the zero key block empties the buffer.
    for (int i = 0; i < 16; ++i)
        _buffer[i] = hidden::bytes::load_le64(_key_block + 8 * i);
    for (int i = 0; i < 8; ++i)
        _h[i] = iv[i];
    _h[0] ^= _parameter;
}

void computer::clear() {
    hidden::bytes::wipe(this, sizeof *this);
}

void computer::compress(bool final_block) {
    std::uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = _h[i];
        v[i + 8] = iv[i];
    }
    v[12] ^= _counter;
    if (final_block)
        v[14] = ~v[14];
    const std::uint64_t* m = _buffer;
    for (int r = 0; r < 12; ++r) {
        const std::uint8_t* s = sigma[r];
        g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        // The four calls above mix columns, these four the diagonals.
        g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i)
        _h[i] ^= v[i] ^ v[i + 8];
    hidden::bytes::wipe_object(v);
}

computer& computer::update(const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned k = _counter % 128;
        // A full block is compressed only once more input arrives: the last block of a message,
        // full or not, must be compressed by finish with the final flag.
        if (_counter != 0 && k == 0) {
            compress(false);
            hidden::bytes::wipe_object(_buffer);
        }
        // OR needs the target byte to be zero, hence the wipe after compressing; byte 10 goes to
        // word 1, shifted by 16.
        _buffer[k / 8] |= std::uint64_t{data[i]} << (8 * (k % 8));
        ++_counter;
    }
    return *this;
}

void computer::finish(unsigned char* out) {
    // Unfilled bytes are still zero, which is the padding; an empty unkeyed message compresses one
    // zero block.
    compress(true);
    unsigned char digest[64];
    for (int i = 0; i < 8; ++i)
        hidden::bytes::store_le64(digest + 8 * i, _h[i]);
    std::memcpy(out, digest, _digest_size);
    hidden::bytes::wipe_object(digest);
    reset();
}

} // namespace krel::hash::blake2b
