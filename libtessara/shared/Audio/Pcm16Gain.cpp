#include "shared/Audio/Pcm16Gain.h"

#include "krel_cpu_features.h"

#include <immintrin.h>

namespace Rurezizer {

namespace {

// Shifts of the power-of-two terms each attenuating step adds (step −8 at index 0); 0 ends a list.
constexpr int attenuationShifts[9][4] = {
    {3, 4, 5, 0}, // −8: x/8 + x/16 + x/32
    {2, 0, 0, 0}, // −7: x/4
    {2, 4, 0, 0}, // −6: x/4 + x/16
    {2, 3, 0, 0}, // −5: x/4 + x/8
    {2, 3, 4, 0}, // −4: x/4 + x/8 + x/16
    {1, 0, 0, 0}, // −3: x/2
    {1, 3, 0, 0}, // −2: x/2 + x/8
    {1, 2, 0, 0}, // −1: x/2 + x/4
    {1, 2, 3, 0}, //  0: x/2 + x/4 + x/8
};

std::int16_t attenuate(std::int16_t x, const int* shifts) noexcept {
    int sum = 0;
    for (int i = 0; i < 4 && shifts[i] != 0; ++i)
        sum += x / (1 << shifts[i]);
    return static_cast<std::int16_t>(sum);
}

std::int16_t amplify(std::int16_t x, int factor) noexcept {
    const int v = x * factor;
    return static_cast<std::int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

void portableRange(std::int16_t* samples, std::int32_t count, std::int32_t step) noexcept {
    if (step >= -8 && step <= 0) {
        const int* shifts = attenuationShifts[step + 8];
        for (std::int32_t i = 0; i < count; ++i)
            samples[i] = attenuate(samples[i], shifts);
    } else if (step >= 2 && step <= 8) {
        for (std::int32_t i = 0; i < count; ++i)
            samples[i] = amplify(samples[i], step);
    }
}

// x / 2^shift truncated toward zero: negative values get 2^shift − 1 added before the arithmetic shift.
__attribute__((target("avx2"))) inline __m256i divideByPowerOfTwo(__m256i x, __m256i sign, int shift) noexcept {
    const __m256i bias = _mm256_and_si256(sign, _mm256_set1_epi16(static_cast<short>((1 << shift) - 1)));
    return _mm256_sra_epi16(_mm256_add_epi16(x, bias), _mm_cvtsi32_si128(shift));
}

__attribute__((target("avx2"))) void avx2Range(std::int16_t* samples, std::int32_t count, std::int32_t step) noexcept {
    std::int32_t i = 0;
    if (step >= -8 && step <= 0) {
        const int* shifts = attenuationShifts[step + 8];
        for (; i + 16 <= count; i += 16) {
            auto* p = reinterpret_cast<__m256i*>(samples + i);
            const __m256i x = _mm256_loadu_si256(p);
            const __m256i sign = _mm256_srai_epi16(x, 15);
            __m256i sum = _mm256_setzero_si256();
            for (int k = 0; k < 4 && shifts[k] != 0; ++k)
                sum = _mm256_add_epi16(sum, divideByPowerOfTwo(x, sign, shifts[k]));
            _mm256_storeu_si256(p, sum);
        }
    } else if (step >= 2 && step <= 8) {
        const __m256i factor = _mm256_set1_epi16(static_cast<short>(step));
        for (; i + 16 <= count; i += 16) {
            auto* p = reinterpret_cast<__m256i*>(samples + i);
            const __m256i x = _mm256_loadu_si256(p);
            // The full 32-bit products from their two halves, then packed back with signed saturation;
            // unpacking and packing both work per 128-bit lane, so the sample order comes back unchanged.
            const __m256i lo = _mm256_mullo_epi16(x, factor);
            const __m256i hi = _mm256_mulhi_epi16(x, factor);
            const __m256i first = _mm256_unpacklo_epi16(lo, hi);
            const __m256i second = _mm256_unpackhi_epi16(lo, hi);
            _mm256_storeu_si256(p, _mm256_packs_epi32(first, second));
        }
    }
    portableRange(samples + i, count - i, step);
}

} // namespace

namespace hidden {

void apply_pcm16_gain_portable(std::int16_t* samples, std::int32_t count, std::int32_t step) noexcept {
    if (samples != nullptr && count > 0)
        portableRange(samples, count, step);
}

void apply_pcm16_gain_avx2(std::int16_t* samples, std::int32_t count, std::int32_t step) noexcept {
    if (samples != nullptr && count > 0)
        avx2Range(samples, count, step);
}

bool avx2Available() noexcept {
    static const bool available = krel::cpu::supports(krel::cpu::avx2_requirement);
    return available;
}

} // namespace hidden

void apply_pcm16_gain(std::int16_t* samples, std::int32_t count, std::int32_t step) noexcept {
    if (hidden::avx2Available())
        hidden::apply_pcm16_gain_avx2(samples, count, step);
    else
        hidden::apply_pcm16_gain_portable(samples, count, step);
}

} // namespace Rurezizer
