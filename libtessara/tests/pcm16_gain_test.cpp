// The gain steps: the rule's own corner values (truncating terms, saturation limits), and the AVX2 path
// held against the sample-by-sample one over every 16-bit value, every step and odd buffer lengths.
#include "shared/Audio/Pcm16Gain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Rurezizer::apply_pcm16_gain;
namespace hidden = Rurezizer::hidden;

std::int16_t gained(std::int16_t x, std::int32_t step) {
    apply_pcm16_gain(&x, 1, step);
    return x;
}

TEST(Pcm16Gain, StepValues) {
    struct {
        std::int32_t step;
        std::int16_t in, out;
    } cases[] = {
        // Each term truncates on its own: 0.875 × −7 would round to −6.
        {0, -7, -4},
        {-8, 31, 4},
        {-8, -31, -4},
        {-7, -3, 0},
        {-6, 32767, 8191 + 2047},
        {-5, -32768, -8192 - 4096},
        {-4, 100, 25 + 12 + 6},
        {-3, -1, 0},
        {-2, 9, 4 + 1},
        {-1, -32768, -16384 - 8192},
        {0, 32767, 16383 + 8191 + 4095},
        {1, -32768, -32768},
        // The amplifying steps' limits: the last value that passes and the first that saturates.
        {2, 16383, 32766},
        {2, 16384, 32767},
        {2, -16384, -32768},
        {2, -16385, -32768},
        {3, 10922, 32766},
        {3, 10923, 32767},
        {3, -10923, -32768},
        {5, 6554, 32767},
        {5, -6553, -32765},
        {7, 4681, 32767},
        {7, -4682, -32768},
        {8, 4095, 32760},
        {8, 4096, 32767},
        {8, -4096, -32768},
        {8, -4097, -32768},
        // Outside the table the samples stay as they are.
        {9, 1234, 1234},
        {-9, -1234, -1234},
        {1000, 7, 7},
        {INT32_MIN, 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << " on " << c.in);
        EXPECT_EQ(gained(c.in, c.step), c.out);
        std::int16_t x = c.in;
        hidden::apply_pcm16_gain_portable(&x, 1, c.step);
        EXPECT_EQ(x, c.out);
    }
}

TEST(Pcm16Gain, CountOfZeroOrLessChangesNothing) {
    std::int16_t samples[20];
    for (int i = 0; i < 20; ++i)
        samples[i] = static_cast<std::int16_t>(1000 + i);
    for (std::int32_t count : {0, -1, -100}) {
        apply_pcm16_gain(samples, count, 8);
        if (hidden::avx2Available())
            hidden::apply_pcm16_gain_avx2(samples, count, 8);
    }
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(samples[i], 1000 + i);
    apply_pcm16_gain(nullptr, 10, 2);
}

TEST(Pcm16Gain, Avx2PathGivesTheSameSamples) {
    if (!hidden::avx2Available())
        GTEST_SKIP() << "this processor or system offers no AVX2";
    // Every 16-bit value, through every step in the table and two beyond it.
    std::vector<std::int16_t> all(65536);
    for (int i = 0; i < 65536; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i - 32768);
    for (std::int32_t step = -10; step <= 10; ++step) {
        SCOPED_TRACE(step);
        std::vector<std::int16_t> plain = all, vector = all;
        hidden::apply_pcm16_gain_portable(plain.data(), static_cast<std::int32_t>(plain.size()), step);
        hidden::apply_pcm16_gain_avx2(vector.data(), static_cast<std::int32_t>(vector.size()), step);
        ASSERT_EQ(plain, vector);
    }
    // Lengths around the vector width and unaligned starts: the remainder and the untouched tail.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<std::int16_t> buffer(80);
    for (auto& s : buffer)
        s = static_cast<std::int16_t>(sample(random));
    for (int offset : {0, 1, 3})
        for (int count : {1, 15, 16, 17, 31, 32, 33, 47, 64}) {
            for (std::int32_t step : {-8, 0, 2, 8}) {
                SCOPED_TRACE(testing::Message() << "offset " << offset << " count " << count << " step " << step);
                std::vector<std::int16_t> plain = buffer, vector = buffer;
                hidden::apply_pcm16_gain_portable(plain.data() + offset, count, step);
                hidden::apply_pcm16_gain_avx2(vector.data() + offset, count, step);
                ASSERT_EQ(plain, vector);
            }
        }
}

} // namespace
