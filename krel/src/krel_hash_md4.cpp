#include "krel_hash_md4.h"

#include "krel_crypto_bytes.h"

namespace krel::hash::md4 {
namespace {

using hidden::bytes::rotl32;

inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

} // namespace

computer::~computer() { hidden::bytes::wipe(this, sizeof *this); }

void computer::reset() {
    _h[0] = 0x67452301;
    _h[1] = 0xefcdab89;
    _h[2] = 0x98badcfe;
    _h[3] = 0x10325476;
    _bits[0] = _bits[1] = 0;
    hidden::bytes::wipe_object(_buffer);
}

void computer::compress() {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = hidden::bytes::load_le32(_buffer + 4 * i);
    std::uint32_t a = _h[0], b = _h[1], c = _h[2], d = _h[3];

#define KREL_MD4_R1(a, b, c, d, k, s) a = rotl32(a + F(b, c, d) + x[k], s);
#define KREL_MD4_R2(a, b, c, d, k, s) a = rotl32(a + G(b, c, d) + x[k] + 0x5a827999, s);
#define KREL_MD4_R3(a, b, c, d, k, s) a = rotl32(a + H(b, c, d) + x[k] + 0x6ed9eba1, s);
    KREL_MD4_R1(a, b, c, d, 0, 3) KREL_MD4_R1(d, a, b, c, 1, 7) KREL_MD4_R1(c, d, a, b, 2, 11)
    KREL_MD4_R1(b, c, d, a, 3, 19) KREL_MD4_R1(a, b, c, d, 4, 3) KREL_MD4_R1(d, a, b, c, 5, 7)
    KREL_MD4_R1(c, d, a, b, 6, 11) KREL_MD4_R1(b, c, d, a, 7, 19) KREL_MD4_R1(a, b, c, d, 8, 3)
    KREL_MD4_R1(d, a, b, c, 9, 7) KREL_MD4_R1(c, d, a, b, 10, 11) KREL_MD4_R1(b, c, d, a, 11, 19)
    KREL_MD4_R1(a, b, c, d, 12, 3) KREL_MD4_R1(d, a, b, c, 13, 7) KREL_MD4_R1(c, d, a, b, 14, 11)
    KREL_MD4_R1(b, c, d, a, 15, 19)

    KREL_MD4_R2(a, b, c, d, 0, 3) KREL_MD4_R2(d, a, b, c, 4, 5) KREL_MD4_R2(c, d, a, b, 8, 9)
    KREL_MD4_R2(b, c, d, a, 12, 13) KREL_MD4_R2(a, b, c, d, 1, 3) KREL_MD4_R2(d, a, b, c, 5, 5)
    KREL_MD4_R2(c, d, a, b, 9, 9) KREL_MD4_R2(b, c, d, a, 13, 13) KREL_MD4_R2(a, b, c, d, 2, 3)
    KREL_MD4_R2(d, a, b, c, 6, 5) KREL_MD4_R2(c, d, a, b, 10, 9) KREL_MD4_R2(b, c, d, a, 14, 13)
    KREL_MD4_R2(a, b, c, d, 3, 3) KREL_MD4_R2(d, a, b, c, 7, 5) KREL_MD4_R2(c, d, a, b, 11, 9)
    KREL_MD4_R2(b, c, d, a, 15, 13)

    KREL_MD4_R3(a, b, c, d, 0, 3) KREL_MD4_R3(d, a, b, c, 8, 9) KREL_MD4_R3(c, d, a, b, 4, 11)
    KREL_MD4_R3(b, c, d, a, 12, 15) KREL_MD4_R3(a, b, c, d, 2, 3) KREL_MD4_R3(d, a, b, c, 10, 9)
    KREL_MD4_R3(c, d, a, b, 6, 11) KREL_MD4_R3(b, c, d, a, 14, 15) KREL_MD4_R3(a, b, c, d, 1, 3)
    KREL_MD4_R3(d, a, b, c, 9, 9) KREL_MD4_R3(c, d, a, b, 5, 11) KREL_MD4_R3(b, c, d, a, 13, 15)
    KREL_MD4_R3(a, b, c, d, 3, 3) KREL_MD4_R3(d, a, b, c, 11, 9) KREL_MD4_R3(c, d, a, b, 7, 11)
    KREL_MD4_R3(b, c, d, a, 15, 15)
#undef KREL_MD4_R1
#undef KREL_MD4_R2
#undef KREL_MD4_R3

    _h[0] += a;
    _h[1] += b;
    _h[2] += c;
    _h[3] += d;
    hidden::bytes::wipe_object(x);
}

computer& computer::update(const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t position = (_bits[0] >> 3) & 63;
        _bits[0] += 8;
        if (_bits[0] < 8)
            ++_bits[1];
        _buffer[position] = data[i];
        if (position == 63)
            compress();
    }
    return *this;
}

void computer::finish(unsigned char* out) {
    unsigned char length[8];
    hidden::bytes::store_le32(length, _bits[0]);
    hidden::bytes::store_le32(length + 4, _bits[1]);
    static const unsigned char padding[64] = {0x80};
    const std::uint32_t position = (_bits[0] >> 3) & 63;
    update(padding, position < 56 ? 56 - position : 120 - position);
    update(length, 8);
    for (int i = 0; i < 4; ++i)
        hidden::bytes::store_le32(out + 4 * i, _h[i]);
    reset();
}

} // namespace krel::hash::md4
