#include "krel_hash_ripemd160.h"

#include "krel_crypto_bytes.h"

namespace krel::hash::ripemd160 {
namespace {

using hidden::bytes::rotl32;

// Message-word order and rotation amounts of the five rounds, left line then right line.
constexpr std::uint8_t r_left[80] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                                     10, 6, 15, 3,  12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                                     2,  7, 0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                                     14, 5, 6,  2,  4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr std::uint8_t r_right[80] = {5,  14, 7,  0,  9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3, 7,
                                      0,  13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6, 9,
                                      11, 8,  12, 2,  10, 0,  4,  13, 8,  6,  4,  1,  3,  11, 15, 0,  5,  12, 2, 13,
                                      9,  7,  10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9, 11};
constexpr std::uint8_t s_left[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                                     11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                                     14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                                     8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr std::uint8_t s_right[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                                      12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                                      12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                                      12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
constexpr std::uint32_t k_left[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr std::uint32_t k_right[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

inline std::uint32_t f(int j, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    switch (j) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
    }
}

// One 16-step round of one line with boolean function fn.
inline void round(int fn, int round_index, const std::uint8_t* r, const std::uint8_t* s, std::uint32_t k,
                  const std::uint32_t* x, std::uint32_t v[5]) {
    for (int j = 0; j < 16; ++j) {
        const int step = round_index * 16 + j;
        const std::uint32_t t = rotl32(v[0] + f(fn, v[1], v[2], v[3]) + x[r[step]] + k, s[step]) + v[4];
        v[0] = v[4];
        v[4] = v[3];
        v[3] = rotl32(v[2], 10);
        v[2] = v[1];
        v[1] = t;
    }
}

} // namespace

computer::~computer() { hidden::bytes::wipe(this, sizeof *this); }

void computer::reset() {
    _bits = 0;
    hidden::bytes::wipe_object(_block);
    _h[0] = 0x67452301;
    _h[1] = 0xefcdab89;
    _h[2] = 0x98badcfe;
    _h[3] = 0x10325476;
    _h[4] = 0xc3d2e1f0;
}

void computer::compress() {
    std::uint32_t left[5] = {_h[0], _h[1], _h[2], _h[3], _h[4]};
    std::uint32_t right[5] = {_h[0], _h[1], _h[2], _h[3], _h[4]};
    for (int i = 0; i < 5; ++i) {
        round(i, i, r_left, s_left, k_left[i], _block, left);
        round(4 - i, i, r_right, s_right, k_right[i], _block, right);
    }
    const std::uint32_t t = _h[1] + left[2] + right[3];
    _h[1] = _h[2] + left[3] + right[4];
    _h[2] = _h[3] + left[4] + right[0];
    _h[3] = _h[4] + left[0] + right[1];
    _h[4] = _h[0] + left[1] + right[2];
    _h[0] = t;
    hidden::bytes::wipe_object(left);
    hidden::bytes::wipe_object(right);
}

computer& computer::update(const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        _block[(_bits / 32) % 16] |= std::uint32_t{data[i]} << (_bits % 32);
        _bits += 8;
        if (_bits % 512 == 0) {
            compress();
            hidden::bytes::wipe_object(_block);
        }
    }
    return *this;
}

void computer::finish(unsigned char* out) {
    unsigned char length[8];
    hidden::bytes::store_le64(length, _bits);
    static const unsigned char padding[64] = {0x80};
    const std::uint32_t position = (_bits / 8) % 64;
    update(padding, position < 56 ? 56 - position : 120 - position);
    update(length, 8);
    for (int i = 0; i < 5; ++i)
        hidden::bytes::store_le32(out + 4 * i, _h[i]);
    reset();
}

} // namespace krel::hash::ripemd160
