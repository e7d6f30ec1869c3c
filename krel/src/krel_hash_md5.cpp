#include "krel_hash_md5.h"

namespace krel::hash::md5 {
namespace {

using hidden::bytes::load_le32;
using hidden::bytes::rotl32;

#define KREL_MD5_STEP(f, a, b, c, d, k, s, t)                                                             \
    a += f(b, c, d) + x[k] + t;                                                                          \
    a = rotl32(a, s) + b;

inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (z & (x ^ y)); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

void compress(std::uint32_t h[4], const unsigned char* p, std::size_t blocks) {
    for (; blocks != 0; --blocks, p += 64) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = load_le32(p + 4 * i);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];

        KREL_MD5_STEP(F, a, b, c, d, 0, 7, 0xd76aa478) KREL_MD5_STEP(F, d, a, b, c, 1, 12, 0xe8c7b756)
        KREL_MD5_STEP(F, c, d, a, b, 2, 17, 0x242070db) KREL_MD5_STEP(F, b, c, d, a, 3, 22, 0xc1bdceee)
        KREL_MD5_STEP(F, a, b, c, d, 4, 7, 0xf57c0faf) KREL_MD5_STEP(F, d, a, b, c, 5, 12, 0x4787c62a)
        KREL_MD5_STEP(F, c, d, a, b, 6, 17, 0xa8304613) KREL_MD5_STEP(F, b, c, d, a, 7, 22, 0xfd469501)
        KREL_MD5_STEP(F, a, b, c, d, 8, 7, 0x698098d8) KREL_MD5_STEP(F, d, a, b, c, 9, 12, 0x8b44f7af)
        KREL_MD5_STEP(F, c, d, a, b, 10, 17, 0xffff5bb1) KREL_MD5_STEP(F, b, c, d, a, 11, 22, 0x895cd7be)
        KREL_MD5_STEP(F, a, b, c, d, 12, 7, 0x6b901122) KREL_MD5_STEP(F, d, a, b, c, 13, 12, 0xfd987193)
        KREL_MD5_STEP(F, c, d, a, b, 14, 17, 0xa679438e) KREL_MD5_STEP(F, b, c, d, a, 15, 22, 0x49b40821)

        KREL_MD5_STEP(G, a, b, c, d, 1, 5, 0xf61e2562) KREL_MD5_STEP(G, d, a, b, c, 6, 9, 0xc040b340)
        KREL_MD5_STEP(G, c, d, a, b, 11, 14, 0x265e5a51) KREL_MD5_STEP(G, b, c, d, a, 0, 20, 0xe9b6c7aa)
        KREL_MD5_STEP(G, a, b, c, d, 5, 5, 0xd62f105d) KREL_MD5_STEP(G, d, a, b, c, 10, 9, 0x02441453)
        KREL_MD5_STEP(G, c, d, a, b, 15, 14, 0xd8a1e681) KREL_MD5_STEP(G, b, c, d, a, 4, 20, 0xe7d3fbc8)
        KREL_MD5_STEP(G, a, b, c, d, 9, 5, 0x21e1cde6) KREL_MD5_STEP(G, d, a, b, c, 14, 9, 0xc33707d6)
        KREL_MD5_STEP(G, c, d, a, b, 3, 14, 0xf4d50d87) KREL_MD5_STEP(G, b, c, d, a, 8, 20, 0x455a14ed)
        KREL_MD5_STEP(G, a, b, c, d, 13, 5, 0xa9e3e905) KREL_MD5_STEP(G, d, a, b, c, 2, 9, 0xfcefa3f8)
        KREL_MD5_STEP(G, c, d, a, b, 7, 14, 0x676f02d9) KREL_MD5_STEP(G, b, c, d, a, 12, 20, 0x8d2a4c8a)

        KREL_MD5_STEP(H, a, b, c, d, 5, 4, 0xfffa3942) KREL_MD5_STEP(H, d, a, b, c, 8, 11, 0x8771f681)
        KREL_MD5_STEP(H, c, d, a, b, 11, 16, 0x6d9d6122) KREL_MD5_STEP(H, b, c, d, a, 14, 23, 0xfde5380c)
        KREL_MD5_STEP(H, a, b, c, d, 1, 4, 0xa4beea44) KREL_MD5_STEP(H, d, a, b, c, 4, 11, 0x4bdecfa9)
        KREL_MD5_STEP(H, c, d, a, b, 7, 16, 0xf6bb4b60) KREL_MD5_STEP(H, b, c, d, a, 10, 23, 0xbebfbc70)
        KREL_MD5_STEP(H, a, b, c, d, 13, 4, 0x289b7ec6) KREL_MD5_STEP(H, d, a, b, c, 0, 11, 0xeaa127fa)
        KREL_MD5_STEP(H, c, d, a, b, 3, 16, 0xd4ef3085) KREL_MD5_STEP(H, b, c, d, a, 6, 23, 0x04881d05)
        KREL_MD5_STEP(H, a, b, c, d, 9, 4, 0xd9d4d039) KREL_MD5_STEP(H, d, a, b, c, 12, 11, 0xe6db99e5)
        KREL_MD5_STEP(H, c, d, a, b, 15, 16, 0x1fa27cf8) KREL_MD5_STEP(H, b, c, d, a, 2, 23, 0xc4ac5665)

        KREL_MD5_STEP(I, a, b, c, d, 0, 6, 0xf4292244) KREL_MD5_STEP(I, d, a, b, c, 7, 10, 0x432aff97)
        KREL_MD5_STEP(I, c, d, a, b, 14, 15, 0xab9423a7) KREL_MD5_STEP(I, b, c, d, a, 5, 21, 0xfc93a039)
        KREL_MD5_STEP(I, a, b, c, d, 12, 6, 0x655b59c3) KREL_MD5_STEP(I, d, a, b, c, 3, 10, 0x8f0ccc92)
        KREL_MD5_STEP(I, c, d, a, b, 10, 15, 0xffeff47d) KREL_MD5_STEP(I, b, c, d, a, 1, 21, 0x85845dd1)
        KREL_MD5_STEP(I, a, b, c, d, 8, 6, 0x6fa87e4f) KREL_MD5_STEP(I, d, a, b, c, 15, 10, 0xfe2ce6e0)
        KREL_MD5_STEP(I, c, d, a, b, 6, 15, 0xa3014314) KREL_MD5_STEP(I, b, c, d, a, 13, 21, 0x4e0811a1)
        KREL_MD5_STEP(I, a, b, c, d, 4, 6, 0xf7537e82) KREL_MD5_STEP(I, d, a, b, c, 11, 10, 0xbd3af235)
        KREL_MD5_STEP(I, c, d, a, b, 2, 15, 0x2ad7d2bb) KREL_MD5_STEP(I, b, c, d, a, 9, 21, 0xeb86d391)

        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
}

#undef KREL_MD5_STEP

} // namespace

// Plain stores in a destructor may be dropped by the optimiser (the object is dead afterwards), so
// the whole state goes through the wipe that cannot be.
computer_optimized::~computer_optimized() { hidden::bytes::wipe(this, sizeof *this); }

computer_optimized& computer_optimized::update(const unsigned char* data, std::size_t size) {
    _state.update(data, size, [this](const unsigned char* p, std::size_t n) { compress(_h, p, n); });
    return *this;
}

void computer_optimized::put(unsigned char byte) {
    _state.put(byte, [this](const unsigned char* p, std::size_t n) { compress(_h, p, n); });
}

void computer_optimized::finish(unsigned char* out) {
    _state.finish(false, [this](const unsigned char* p, std::size_t n) { compress(_h, p, n); });
    for (int i = 0; i < 4; ++i)
        hidden::bytes::store_le32(out + 4 * i, _h[i]);
    reset();
}

void computer_optimized::reset() {
    _state.clear();
    _h[0] = 0x67452301;
    _h[1] = 0xefcdab89;
    _h[2] = 0x98badcfe;
    _h[3] = 0x10325476;
}

} // namespace krel::hash::md5
