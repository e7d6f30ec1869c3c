#include "krel_hash_sha1.h"

namespace krel::hash::sha1 {
namespace {

using hidden::bytes::load_be32;
using hidden::bytes::rotl32;

void compress(std::uint32_t h[5], const unsigned char* p, std::size_t blocks) {
    for (; blocks != 0; --blocks, p += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        auto schedule = [&w](int t) {
            w[t & 15] = rotl32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
            return w[t & 15];
        };
        auto round = [&](std::uint32_t f, std::uint32_t k, std::uint32_t wt) {
            const std::uint32_t t = rotl32(a, 5) + f + e + k + wt;
            e = d;
            d = c;
            c = rotl32(b, 30);
            b = a;
            a = t;
        };
#pragma GCC unroll 16
        for (int t = 0; t < 16; ++t)
            round((b & c) | (~b & d), 0x5a827999, w[t]);
#pragma GCC unroll 4
        for (int t = 16; t < 20; ++t)
            round((b & c) | (~b & d), 0x5a827999, schedule(t));
#pragma GCC unroll 20
        for (int t = 20; t < 40; ++t)
            round(b ^ c ^ d, 0x6ed9eba1, schedule(t));
#pragma GCC unroll 20
        for (int t = 40; t < 60; ++t)
            round((b & c) | (b & d) | (c & d), 0x8f1bbcdc, schedule(t));
#pragma GCC unroll 20
        for (int t = 60; t < 80; ++t)
            round(b ^ c ^ d, 0xca62c1d6, schedule(t));
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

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
    _state.finish(true, [this](const unsigned char* p, std::size_t n) { compress(_h, p, n); });
    for (int i = 0; i < 5; ++i)
        hidden::bytes::store_be32(out + 4 * i, _h[i]);
    reset();
}

void computer_optimized::reset() {
    _state.clear();
    _h[0] = 0x67452301;
    _h[1] = 0xefcdab89;
    _h[2] = 0x98badcfe;
    _h[3] = 0x10325476;
    _h[4] = 0xc3d2e1f0;
}

} // namespace krel::hash::sha1
