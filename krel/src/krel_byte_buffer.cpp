#include "krel_byte_buffer.h"

#include "krel_constant_time.h"
#include "krel_cpu_features.h"

#include <emmintrin.h>

namespace krel {

std::uint32_t read_be(array_const_ref<unsigned char> view, std::int32_t index, std::int32_t width) noexcept {
    if (width < 1 || width > 4)
        return 0;
    const unsigned char* p = view.data() + index;
    std::uint32_t v = 0;
    for (std::int32_t i = 0; i < width; ++i)
        v = (v << 8) | p[i];
    return v;
}

std::uint64_t read_le(array_const_ref<unsigned char> view, std::int32_t index, std::int32_t width) noexcept {
    if (width < 1 || width > 8)
        return 0;
    const unsigned char* p = view.data() + index;
    std::uint64_t v = 0;
    for (std::int32_t i = width; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

namespace hidden {

void put_big_endian(array_ref<unsigned char> view, std::int32_t index, std::uint32_t value,
                    std::int32_t width) noexcept {
    if (width < 1 || width > 4)
        return;
    put_big_endian64(view, index, value, width);
}

void put_big_endian64(array_ref<unsigned char> view, std::int32_t index, std::uint64_t value,
                      std::int32_t width) noexcept {
    if (width < 1 || width > 8)
        return;
    unsigned char* p = view.data() + index;
    for (std::int32_t i = width; i-- > 0;) {
        p[i] = static_cast<unsigned char>(value);
        value >>= 8;
    }
}

void put_little_endian(array_ref<unsigned char> view, std::int32_t index, std::uint32_t value,
                       std::int32_t width) noexcept {
    if (width < 1 || width > 4)
        return;
    put_little_endian64(view, index, value, width);
}

void put_little_endian64(array_ref<unsigned char> view, std::int32_t index, std::uint64_t value,
                         std::int32_t width) noexcept {
    if (width < 1 || width > 8)
        return;
    unsigned char* p = view.data() + index;
    for (std::int32_t i = 0; i < width; ++i) {
        p[i] = static_cast<unsigned char>(value);
        value >>= 8;
    }
}

} // namespace hidden

void append_varint(array<unsigned char>& out, std::uint64_t value) {
    unsigned char bytes[10];
    std::int32_t n = 0;
    do {
        unsigned char b = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        if (value != 0)
            b |= 0x80;
        bytes[n++] = b;
    } while (value != 0);
    out.append(array_const_ref<unsigned char>(bytes, n));
}

void append_length_delimited(array<unsigned char>& out, std::uint64_t field_number,
                             array_const_ref<unsigned char> bytes) {
    append_varint(out, field_number * 8 + 2);
    append_varint(out, static_cast<std::uint64_t>(bytes.size()));
    out.append(bytes);
}

std::uint32_t increment_be(array_ref<unsigned char> view) noexcept {
    std::uint32_t carry = 1;
    for (std::int32_t i = view.size(); i-- > 0 && carry != 0;) {
        const std::uint32_t v = view[i] + carry;
        view[i] = static_cast<unsigned char>(v);
        carry = v >> 8;
    }
    return carry;
}

std::uint32_t increment_le(array_ref<unsigned char> view) noexcept {
    std::uint32_t carry = 1;
    for (std::int32_t i = 0; i < view.size() && carry != 0; ++i) {
        const std::uint32_t v = view[i] + carry;
        view[i] = static_cast<unsigned char>(v);
        carry = v >> 8;
    }
    return carry;
}

void shift_left(array_ref<unsigned char> view, std::uint32_t bits) noexcept {
    const std::int32_t n = view.size();
    if (n <= 0)
        return;
    unsigned char* p = view.data();
    const std::uint32_t whole = bits / 8;
    if (whole >= static_cast<std::uint32_t>(n)) {
        std::memset(p, 0, static_cast<std::size_t>(n));
        return;
    }
    const std::int32_t k = static_cast<std::int32_t>(whole);
    if (k > 0) {
        std::memmove(p, p + k, static_cast<std::size_t>(n - k));
        std::memset(p + n - k, 0, static_cast<std::size_t>(k));
    }
    const unsigned r = bits % 8;
    if (r == 0)
        return;
    for (std::int32_t i = 0; i + 1 < n; ++i)
        p[i] = static_cast<unsigned char>((p[i] << r) | (p[i + 1] >> (8 - r)));
    p[n - 1] = static_cast<unsigned char>(p[n - 1] << r);
}

void shift_right(array_ref<unsigned char> view, std::uint32_t bits) noexcept {
    const std::int32_t n = view.size();
    if (n <= 0)
        return;
    unsigned char* p = view.data();
    const std::uint32_t whole = bits / 8;
    if (whole >= static_cast<std::uint32_t>(n)) {
        std::memset(p, 0, static_cast<std::size_t>(n));
        return;
    }
    const std::int32_t k = static_cast<std::int32_t>(whole);
    if (k > 0) {
        std::memmove(p + k, p, static_cast<std::size_t>(n - k));
        std::memset(p, 0, static_cast<std::size_t>(k));
    }
    const unsigned r = bits % 8;
    if (r == 0)
        return;
    for (std::int32_t i = n - 1; i > 0; --i)
        p[i] = static_cast<unsigned char>((p[i] >> r) | (p[i - 1] << (8 - r)));
    p[0] = static_cast<unsigned char>(p[0] >> r);
}

namespace {

// The vector form walks forwards and loads each source block before it stores the destination block,
// which is only right when the source does not lie below an overlapping destination.
__attribute__((target("sse2"))) void xor_forward_vector(unsigned char* dst, const unsigned char* src,
                                                        std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n && (reinterpret_cast<std::uintptr_t>(dst + i) & 15) != 0) {
        dst[i] ^= src[i];
        ++i;
    }
    for (; i + 64 <= n; i += 64) {
        const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        const __m128i s2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
        const __m128i s3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
        __m128i* d = reinterpret_cast<__m128i*>(dst + i);
        _mm_store_si128(d, _mm_xor_si128(_mm_load_si128(d), s0));
        _mm_store_si128(d + 1, _mm_xor_si128(_mm_load_si128(d + 1), s1));
        _mm_store_si128(d + 2, _mm_xor_si128(_mm_load_si128(d + 2), s2));
        _mm_store_si128(d + 3, _mm_xor_si128(_mm_load_si128(d + 3), s3));
    }
    for (; i + 16 <= n; i += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i* d = reinterpret_cast<__m128i*>(dst + i);
        _mm_store_si128(d, _mm_xor_si128(_mm_load_si128(d), s));
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&b, src + i, 8);
        std::memcpy(&a, dst + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i)
        dst[i] ^= src[i];
}

} // namespace

void xor_into(array_ref<unsigned char> destination, const unsigned char* source) noexcept {
    static const bool vector = cpu::supports(cpu::xor_requirement);
    const std::int32_t size = destination.size();
    if (size <= 0)
        return;
    unsigned char* dst = destination.data();
    const std::size_t n = static_cast<std::size_t>(size);
    // A source below an overlapping destination would be read after the bytes it shares with the
    // destination have already changed in a forward pass: walk backwards then.
    if (source < dst && source + n > dst) {
        for (std::size_t i = n; i-- > 0;)
            dst[i] ^= source[i];
        return;
    }
    if (vector) {
        xor_forward_vector(dst, source, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        dst[i] ^= source[i];
}

void select_constant_time(array_ref<unsigned char> destination, array_const_ref<unsigned char> source,
                          std::uint32_t flag) noexcept {
    if (destination.size() != source.size())
        return;
    const unsigned char take = static_cast<unsigned char>(0u - flag);
    const unsigned char keep = static_cast<unsigned char>(flag - 1u);
    volatile unsigned char* d = destination.data();
    const unsigned char* s = source.data();
    for (std::int32_t i = destination.size(); i-- > 0;)
        d[i] = static_cast<unsigned char>((s[i] & take) | (d[i] & keep));
}

bool equals_constant_time(array_const_ref<unsigned char> a, array_const_ref<unsigned char> b) noexcept {
    return constant_time_equal(a, b);
}

} // namespace krel
