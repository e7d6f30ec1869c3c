// The fast digit generator against the plain multiword one it replaces, digit for digit and
// position for position, in every mode. The plain generator is the definition; the fast one takes
// shortcuts (two 128-bit products for the shortest digits, 64- and 128-bit words for the cutoffs)
// that must never show.

#include "detail/krel_decimal_writer.h"
#include "detail/krel_dragon4_reference.h"
#include "detail/krel_shortest_digits.h"
#include "krel_float_digits.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using krel::hidden::digit_mode;
using krel::hidden::split_float;

// The digits and positions a generator hands out, and two calls past the end.
std::string run_of(krel::hidden::decimal_digit_generator& generator) {
    std::string text;
    for (int i = 0; i < 64; ++i) {
        const auto d = generator.next_digit();
        text += std::to_string(d.digit) + "@" + std::to_string(d.position) + " ";
        if (d.digit < 0) {
            const auto after = generator.next_digit();
            text += std::to_string(after.digit) + "@" + std::to_string(after.position);
            return text;
        }
    }
    return text + "(no end)";
}

template <class Float> std::string fast_run(Float value, digit_mode mode, std::int32_t argument) {
    if constexpr (sizeof(Float) == 8) {
        krel::hidden::double_digits generator(split_float(value), mode, argument);
        return run_of(generator);
    } else {
        krel::hidden::float_digits generator(split_float(value), mode, argument);
        return run_of(generator);
    }
}

template <class Float> std::string reference_run(Float value, digit_mode mode, std::int32_t argument) {
    if constexpr (sizeof(Float) == 8) {
        krel::hidden::reference_double_digits generator(split_float(value), mode, argument);
        return run_of(generator);
    } else {
        krel::hidden::reference_float_digits generator(split_float(value), mode, argument);
        return run_of(generator);
    }
}

const char* mode_name(digit_mode mode) {
    return mode == digit_mode::free_format       ? "free"
           : mode == digit_mode::absolute_cutoff ? "absolute"
                                                 : "relative";
}

// Compares one value in one mode; returns false (with a failure) on the first difference.
template <class Float> bool same_digits(Float value, digit_mode mode, std::int32_t argument) {
    const std::string fast = fast_run(value, mode, argument);
    const std::string reference = reference_run(value, mode, argument);
    if (fast == reference) {
        return true;
    }
    ADD_FAILURE() << std::hexfloat << value << std::defaultfloat << " (" << value << ") " << mode_name(mode)
                  << " " << argument << "\n  fast:      " << fast << "\n  reference: " << reference;
    return false;
}

// Every mode with arguments around the value's own digits: the cutoff lands above, on and below
// its first digit, within its precision and beyond it.
template <class Float> bool same_digits_in_every_mode(Float value, std::mt19937_64& random) {
    if (!same_digits(value, digit_mode::free_format, 0)) {
        return false;
    }
    const double magnitude = std::fabs(static_cast<double>(value));
    const auto first = magnitude > 0 ? static_cast<std::int32_t>(std::floor(std::log10(magnitude))) : 0;
    const auto absolute = static_cast<std::int32_t>(first - static_cast<std::int32_t>(random() % 24) + 3);
    const auto relative = -static_cast<std::int32_t>(random() % 20);
    return same_digits(value, digit_mode::absolute_cutoff, absolute) &&
           same_digits(value, digit_mode::absolute_cutoff, -static_cast<std::int32_t>(random() % 8)) &&
           same_digits(value, digit_mode::relative_cutoff, relative);
}

TEST(FloatDigitsEquivalence, RandomDoublesInEveryMode) {
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> decades(-20.0, 22.0);
    for (int i = 0; i < 20000; ++i) {
        double value;
        switch (i % 4) {
        case 0: // any bit pattern: every exponent, subnormals included
            value = std::bit_cast<double>(random());
            break;
        case 1: // the magnitudes programs print
        case 2:
            value = std::pow(10.0, decades(random));
            break;
        default: // short binary fractions: exact decimal expansions, ties at many cutoffs
            value = std::ldexp(static_cast<double>(random() >> (11 + random() % 53)),
                               -static_cast<int>(random() % 40));
        }
        if (!std::isfinite(value)) {
            continue;
        }
        ASSERT_TRUE(same_digits_in_every_mode(random() % 2 ? value : -value, random)) << "case " << i;
    }
}

TEST(FloatDigitsEquivalence, ShortestDigitsOfRandomDoubles) {
    // The free format alone, on many more values: its fast path is the one most values take.
    std::mt19937_64 random(77);
    for (int i = 0; i < 60000; ++i) {
        // Half of them any bit pattern, half of them with the exponents of everyday magnitudes.
        std::uint64_t bits = random();
        if (i % 2 != 0) {
            bits = (bits & 0x800FFFFFFFFFFFFF) | ((960 + bits % 128) << 52);
        }
        const double value = std::bit_cast<double>(bits);
        if (std::isfinite(value)) {
            ASSERT_TRUE(same_digits(value, digit_mode::free_format, 0)) << "case " << i;
        }
    }
}

TEST(FloatDigitsEquivalence, RandomFloatsInEveryMode) {
    std::mt19937_64 random(4242);
    std::uniform_real_distribution<double> decades(-12.0, 12.0);
    for (int i = 0; i < 30000; ++i) {
        const float value = i % 2 ? std::bit_cast<float>(static_cast<std::uint32_t>(random()))
                                  : static_cast<float>(std::pow(10.0, decades(random)));
        if (std::isfinite(value)) {
            ASSERT_TRUE(same_digits_in_every_mode(value, random)) << "case " << i;
        }
    }
}

// Values where the shortcuts change hands or the rounding rules bite.
TEST(FloatDigitsEquivalence, BoundaryValues) {
    std::vector<double> values = {
        0.0,
        std::numeric_limits<double>::denorm_min(),
        2 * std::numeric_limits<double>::denorm_min(),
        3 * std::numeric_limits<double>::denorm_min(),
        std::nextafter(std::numeric_limits<double>::min(), 0.0), // the largest subnormal
        std::numeric_limits<double>::min(),                      // the smallest normal: a power of two
        std::nextafter(std::numeric_limits<double>::min(), 1.0),
        std::numeric_limits<double>::max(),
        std::nextafter(std::numeric_limits<double>::max(), 0.0),
        1e23, // its upper margin ends on 10^23: a leading digit 0
        std::nextafter(1e23, 0.0),
        std::nextafter(1e23, 1e300),
        9007199254740992.0, // 2^53
        9007199254740991.0,
        9007199254740993.0 + 1,
        0.1,
        0.2,
        0.3,
        1.0 / 3.0,
        2.0 / 3.0,
        2.5,
        0.5,
        1.5,
        9.5,
        99.5,
        9.96,
        996543.43,
        0.125,
        0.375,
        5e-324,
        1e-320,
        1e-310,
        1e-300,
        1e-20,
        1e-17,
        1e300,
        1e308,
        123456789012345678.0,
    };
    // Around the limits of the 128-bit words: binary exponents -110/-111 and 57/58.
    for (int e : {-112, -111, -110, -109, 56, 57, 58, 59}) {
        values.push_back(std::ldexp(1.0, e + 52));
        values.push_back(std::ldexp(1.5, e + 52));
        values.push_back(std::ldexp(static_cast<double>((std::uint64_t{1} << 53) - 1), e));
    }
    // Every power of two and of ten with its neighbours.
    const std::size_t picked = values.size();
    for (int e = -1074; e <= 1023; ++e) {
        const double power = std::ldexp(1.0, e);
        values.push_back(power);
        values.push_back(std::nextafter(power, 0.0));
        values.push_back(std::nextafter(power, INFINITY));
    }
    for (int e = -323; e <= 308; ++e) {
        const double power = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
        values.push_back(power);
        values.push_back(std::nextafter(power, 0.0));
        values.push_back(std::nextafter(power, INFINITY));
        values.push_back(5 * power);
    }
    // Every value in the three modes; the hand-picked ones (the first entries) with arguments
    // around every cutoff rule as well.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double value = values[i];
        SCOPED_TRACE(testing::Message() << std::hexfloat << value);
        same_digits(value, digit_mode::free_format, 0);
        same_digits(value, digit_mode::absolute_cutoff, -3);
        same_digits(value, digit_mode::relative_cutoff, -17);
        if (i >= picked) {
            continue;
        }
        for (std::int32_t argument :
             {0, 1, 2, -1, -2, -6, -17, -20, -30, 300, -330, std::numeric_limits<std::int32_t>::min(),
              std::numeric_limits<std::int32_t>::max()}) {
            same_digits(value, digit_mode::absolute_cutoff, argument);
            same_digits(value, digit_mode::relative_cutoff, argument);
        }
    }

    std::vector<float> floats = {std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::max(),
                                 0.1f,
                                 1.0f / 3.0f,
                                 1e10f,
                                 16777216.0f};
    for (int e = -149; e <= 127; ++e) {
        floats.push_back(std::ldexp(1.0f, e));
        floats.push_back(std::nextafter(std::ldexp(1.0f, e), 0.0f));
    }
    for (float value : floats) {
        SCOPED_TRACE(testing::Message() << std::hexfloat << value);
        for (std::int32_t argument : {0, -1, -3, -8, -10, 40, -50}) {
            same_digits(value, digit_mode::absolute_cutoff, argument);
            same_digits(value, digit_mode::relative_cutoff, argument);
        }
        same_digits(value, digit_mode::free_format, 0);
    }
}

// Exact halves at the cutoff: k x 2^-j has 5 as its digit at position -j, so rounding at -(j - 1)
// is a tie, decided by whether the cutoff unit divides the scale exactly.
TEST(FloatDigitsEquivalence, TiesAtTheCutoff) {
    std::mt19937_64 random(5);
    for (int i = 0; i < 20000; ++i) {
        const int j = 1 + static_cast<int>(random() % 30);
        const auto k = static_cast<double>(random() >> (random() % 64));
        const double value = std::ldexp(2 * std::floor(k / 2) + 1, -j);
        if (!std::isfinite(value) || value == 0) {
            continue;
        }
        ASSERT_TRUE(same_digits(value, digit_mode::absolute_cutoff, -(j - 1))) << "case " << i;
        const auto first = static_cast<std::int32_t>(std::floor(std::log10(value)));
        ASSERT_TRUE(same_digits(value, digit_mode::relative_cutoff, -(j - 1) - first)) << "case " << i;
        ASSERT_TRUE(same_digits(static_cast<float>(value), digit_mode::absolute_cutoff, -(j - 1)))
            << "case " << i;
    }
}

// The approximations of 10^-k against exact values worked out with Python's integers:
// g = floor(10^-k x 2^-r) + 1 with 2^125 <= 10^-k x 2^-r < 2^126.
TEST(FloatDigitsEquivalence, PowerOfTenTable) {
    struct {
        std::int32_t k;
        std::uint64_t high;
        std::uint64_t low;
    } cases[] = {
        {-324, 0x4f0cedc95a718dd4, 0x5b01e8b09aa0d1b5},
        {-323, 0x7e7b160ef71c1621, 0x119ca780f767b5ee},
        {-1, 0x5000000000000000, 0x1},
        {0, 0x4000000000000000, 0x1},
        {1, 0x6666666666666666, 0x3333333333333334},
        {2, 0x51eb851eb851eb85, 0xf5c28f5c28f5c29},
        {17, 0x5c3bd5191b525a24, 0x426fbfae7eb521f1},
        {100, 0x6ffcbb923814bf5e, 0x565e1f8ae4ef15be},
        {292, 0x7fbbd8fe5f5e6e27, 0x497a3a2704eec3df},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        const auto entry = krel::hidden::power_of_ten_inverse(c.k);
        EXPECT_EQ(entry.high, c.high);
        EXPECT_EQ(entry.low, c.low);
    }
}

TEST(DecimalWriter, AgreesWithToChars) {
    std::mt19937_64 random(9);
    std::vector<std::uint64_t> values = {0,
                                         1,
                                         9,
                                         10,
                                         99,
                                         100,
                                         12345678,
                                         99999999,
                                         100000000,
                                         9999999999999999,
                                         10000000000000000,
                                         std::numeric_limits<std::uint64_t>::max()};
    std::uint64_t power = 1;
    for (int i = 0; i < 20; ++i) {
        values.push_back(power);
        values.push_back(power - 1);
        power *= 10;
    }
    for (int i = 0; i < 20000; ++i) {
        values.push_back(random() >> (random() % 64));
    }
    for (std::uint64_t value : values) {
        char expected[24];
        const auto end = std::to_chars(expected, expected + sizeof expected, value).ptr;
        char text[24];
        const std::int32_t n = krel::hidden::write_decimal(text, value);
        ASSERT_EQ(std::string(text, n), std::string(expected, end)) << value;
        ASSERT_EQ(krel::hidden::decimal_digit_count(value), n) << value;
    }
}

} // namespace
