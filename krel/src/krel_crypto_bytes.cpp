#include "krel_crypto_bytes.h"

#include "krel_cpu_features.h"

#include <emmintrin.h>
#include <string.h>

namespace krel::hidden::bytes {

void wipe(void* p, std::size_t n) {
    if (n != 0)
        explicit_bzero(p, n);
}

void xor_bytes(unsigned char* dst, const unsigned char* src, std::size_t n) {
    static const bool vector = cpu::supports(cpu::xor_requirement);
    // When the source lies below the destination and they overlap, a forward pass would read bytes
    // it has already changed, so walk backwards.
    const bool backwards = src < dst && src + n > dst;
    if (!backwards) {
        std::size_t i = 0;
        if (vector && (dst >= src + n || src >= dst + 16 || dst == src)) {
            for (; i + 16 <= n; i += 16) {
                __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
                __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, b));
            }
        }
        for (; i < n; ++i)
            dst[i] ^= src[i];
    } else {
        for (std::size_t i = n; i-- > 0;)
            dst[i] ^= src[i];
    }
}

} // namespace krel::hidden::bytes
