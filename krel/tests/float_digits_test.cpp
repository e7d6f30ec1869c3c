#include "krel_float_digits.h"
#include "krel_multiword_integer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using krel::hidden::decimal_digit_generator;
using krel::hidden::digit_mode;
using krel::hidden::double_digits;
using krel::hidden::float_digits;
using krel::hidden::split_float;

// The digits of one value as a digit string and the position of its first digit.
struct digit_run {
    std::string digits;
    std::int32_t first = 0;

    bool operator==(const digit_run&) const = default;
};

std::ostream& operator<<(std::ostream& out, const digit_run& run) {
    return out << run.digits << "@" << run.first;
}

digit_run collect(decimal_digit_generator& generator) {
    digit_run run;
    std::int32_t expected_position = 0;
    for (int i = 0; i < 400; ++i) {
        const auto d = generator.next_digit();
        if (run.digits.empty()) {
            run.first = d.position;
        } else {
            EXPECT_EQ(d.position, expected_position) << "positions must fall by one per digit";
        }
        expected_position = d.position - 1;
        if (d.digit < 0) {
            return run;
        }
        EXPECT_LE(d.digit, 9);
        run.digits.push_back(static_cast<char>('0' + d.digit));
    }
    ADD_FAILURE() << "the generator did not stop";
    return run;
}

template <typename Float>
digit_run digits_of(Float value, digit_mode mode = digit_mode::free_format, std::int32_t argument = 0) {
    if constexpr (std::is_same_v<Float, double>) {
        double_digits generator(split_float(value), mode, argument);
        return collect(generator);
    } else {
        float_digits generator(split_float(value), mode, argument);
        return collect(generator);
    }
}

// Shortest digits of std::to_chars in scientific form, as a digit run.
template <typename Float> digit_run to_chars_digits(Float value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string text(buffer, result.ptr);
    const auto e = text.find('e');
    digit_run run;
    for (std::size_t i = 0; i < e; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            run.digits.push_back(text[i]);
        }
    }
    run.first = std::stoi(text.substr(e + 1));
    while (run.digits.size() > 1 && run.digits.back() == '0') {
        run.digits.pop_back();
    }
    return run;
}

template <typename Float> Float read_back(const digit_run& run) {
    const std::string text = "0." + run.digits + "e" + std::to_string(run.first + 1);
    Float value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(result.ec, std::errc{}) << text;
    return value;
}

using u128 = unsigned __int128;

krel::hidden::multiword_integer<4> words_of(u128 value) {
    krel::hidden::multiword_integer<4> number;
    for (int i = 3; i >= 0; --i) {
        number.words[i] = static_cast<std::uint32_t>(value);
        value >>= 32;
    }
    return number;
}

u128 value_of(const krel::hidden::multiword_integer<4>& number) {
    u128 value = 0;
    for (std::uint32_t word : number.words) {
        value = (value << 32) | word;
    }
    return value;
}

// The word operations against 128-bit arithmetic, on random values of every length.
TEST(MultiwordInteger, AgreesWithNativeArithmetic) {
    namespace mw = krel::hidden::multiword;
    std::mt19937_64 random(99);
    auto any_value = [&] {
        const u128 value = (static_cast<u128>(random()) << 64) | random();
        const int bits = static_cast<int>(random() % 129);
        return bits == 0 ? u128{0} : value >> (128 - bits);
    };
    for (int i = 0; i < 20000; ++i) {
        const u128 a = any_value();
        const u128 b = any_value();
        const std::uint32_t small = static_cast<std::uint32_t>(random() >> (random() % 64));
        SCOPED_TRACE(i);

        auto x = words_of(a);
        x.add_small(small);
        ASSERT_EQ(value_of(x), static_cast<u128>(a + small));

        x = words_of(a);
        x.mul_small(small);
        ASSERT_EQ(value_of(x), static_cast<u128>(a * small));

        if (small != 0) {
            x = words_of(a);
            ASSERT_EQ(x.div_small(small), static_cast<std::uint32_t>(a % small));
            ASSERT_EQ(value_of(x), a / small);
        }

        const int shift = static_cast<int>(random() % 140);
        x = words_of(a);
        x.shift_left(shift);
        ASSERT_EQ(value_of(x), shift >= 128 ? u128{0} : static_cast<u128>(a << shift));

        ASSERT_EQ(compare(words_of(a), words_of(b)), a < b ? -1 : a > b ? 1 : 0);

        x = words_of(a);
        mw::add(x.data(), x.data(), words_of(b).data(), 4);
        ASSERT_EQ(value_of(x), static_cast<u128>(a + b));

        const u128 high = a > b ? a : b;
        const u128 low = a > b ? b : a;
        x = words_of(high);
        mw::subtract(x.data(), words_of(low).data(), 4);
        ASSERT_EQ(value_of(x), high - low);

        // A one-digit quotient: a dividend below ten divisors.
        const u128 divisor = (b >> 4) | 1;
        const u128 dividend = a % (divisor * 10);
        x = words_of(dividend);
        const auto d = words_of(divisor);
        ASSERT_EQ(mw::divide_digit(x.data(), d.data(), 4), static_cast<std::int32_t>(dividend / divisor));
        ASSERT_EQ(value_of(x), dividend % divisor);
    }
}

TEST(MultiwordInteger, CompareIgnoresLeadingZeroWordsAcrossWidths) {
    namespace mw = krel::hidden::multiword;
    const std::uint32_t short_number[] = {0, 5};
    const std::uint32_t long_number[] = {0, 0, 0, 5};
    const std::uint32_t larger[] = {0, 1, 0, 0};
    EXPECT_EQ(mw::compare(short_number, 2, long_number, 4), 0);
    EXPECT_LT(mw::compare(short_number, 2, larger, 4), 0);
    EXPECT_GT(mw::compare(larger, 4, short_number, 2), 0);
    EXPECT_EQ(mw::leading_zero_words(long_number, 4), 3);
    const std::uint32_t zero[] = {0, 0};
    EXPECT_EQ(mw::leading_zero_words(zero, 2), 2);

    // The carry of an addition runs through every all-ones word.
    std::uint32_t carry[] = {0, 0xFFFFFFFF, 0xFFFFFFFF};
    mw::add_small(carry, 3, 1);
    EXPECT_EQ(carry[0], 1u);
    EXPECT_EQ(carry[1], 0u);
    EXPECT_EQ(carry[2], 0u);
}

TEST(FloatDigits, SplitsValuesIntoParts) {
    auto parts = split_float(1.0);
    EXPECT_EQ(parts.mantissa[0], 1u << 20);
    EXPECT_EQ(parts.mantissa[1], 0u);
    EXPECT_EQ(parts.exponent, -52);
    EXPECT_FALSE(parts.negative);

    parts = split_float(-0.0);
    EXPECT_TRUE(parts.negative);
    EXPECT_TRUE(parts.mantissa_is_zero());

    parts = split_float(std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(parts.mantissa[1], 1u);
    EXPECT_EQ(parts.exponent, -1074);

    EXPECT_TRUE(split_float(std::numeric_limits<double>::quiet_NaN()).is_nan);
    EXPECT_TRUE(split_float(-std::numeric_limits<double>::infinity()).is_infinite);
    EXPECT_TRUE(split_float(-std::numeric_limits<double>::infinity()).negative);

    auto small = split_float(1.0f);
    EXPECT_EQ(small.mantissa[0], 1u << 23);
    EXPECT_EQ(small.exponent, -23);
    EXPECT_TRUE(split_float(std::numeric_limits<float>::quiet_NaN()).is_nan);
    EXPECT_EQ(split_float(std::numeric_limits<float>::denorm_min()).exponent, -149);
}

TEST(FloatDigits, DigitsEndWithFallingPositions) {
    double_digits zero(split_float(0.0), digit_mode::free_format);
    const std::pair<int, int> expected_zero[] = {{0, 0}, {-1, -1}, {-1, -2}, {-1, -3}};
    for (const auto& [digit, position] : expected_zero) {
        const auto d = zero.next_digit();
        EXPECT_EQ(d.digit, digit);
        EXPECT_EQ(d.position, position);
    }

    double_digits one(split_float(1.0), digit_mode::free_format);
    const std::pair<int, int> expected_one[] = {{1, 0}, {-1, -1}, {-1, -2}};
    for (const auto& [digit, position] : expected_one) {
        const auto d = one.next_digit();
        EXPECT_EQ(d.digit, digit);
        EXPECT_EQ(d.position, position);
    }
}

TEST(FloatDigits, KnownCases) {
    struct {
        const char* name;
        double value;
        digit_mode mode;
        std::int32_t argument;
        digit_run expect;
    } cases[] = {
        {"zero", 0.0, digit_mode::free_format, 0, {"0", 0}},
        {"one", 1.0, digit_mode::free_format, 0, {"1", 0}},
        {"0.1", 0.1, digit_mode::free_format, 0, {"1", -1}},
        {"0.3", 0.3, digit_mode::free_format, 0, {"3", -1}},
        {"one third", 1.0 / 3.0, digit_mode::free_format, 0, {"3333333333333333", -1}},
        {"largest",
         std::numeric_limits<double>::max(),
         digit_mode::free_format,
         0,
         {"17976931348623157", 308}},
        {"smallest subnormal",
         std::numeric_limits<double>::denorm_min(),
         digit_mode::free_format,
         0,
         {"5", -324}},
        {"1234.5", 1234.5, digit_mode::free_format, 0, {"12345", 3}},
        // The upper margin of the double nearest 1e23 ends exactly at 10^23: the strict margin
        // tests refuse the digit 1 there, and the scaling loop leaves a leading 0.
        {"near 1e23", 1e23, digit_mode::free_format, 0, {"09999999999999999", 23}},
        {"2.5 to units", 2.5, digit_mode::absolute_cutoff, 0, {"3", 0}},
        {"0.5 to units", 0.5, digit_mode::absolute_cutoff, 0, {"1", 0}},
        {"1.5 to units", 1.5, digit_mode::absolute_cutoff, 0, {"2", 0}},
        {"9.5 to units", 9.5, digit_mode::absolute_cutoff, 0, {"1", 1}},
        {"0.125 to hundredths", 0.125, digit_mode::absolute_cutoff, -2, {"12", -1}},
        {"0.375 to hundredths", 0.375, digit_mode::absolute_cutoff, -2, {"37", -1}},
        {"two thirds to thousandths", 2.0 / 3.0, digit_mode::absolute_cutoff, -3, {"667", -1}},
        {"0.001 to hundredths", 0.001, digit_mode::absolute_cutoff, -2, {"1", -3}},
        {"0.0009 to hundredths", 0.0009, digit_mode::absolute_cutoff, -2, {"1", -3}},
        {"0.0001 to hundredths", 0.0001, digit_mode::absolute_cutoff, -2, {"0", -3}},
        {"0.009 to hundredths", 0.009, digit_mode::absolute_cutoff, -2, {"1", -2}},
        {"1234.5 to tens", 1234.5, digit_mode::absolute_cutoff, 1, {"123", 3}},
        {"0.1 to twenty places", 0.1, digit_mode::absolute_cutoff, -20, {"1", -1}},
        {"9.96 to two digits", 9.96, digit_mode::relative_cutoff, -2, {"1", 1}},
        {"99.5 to two digits", 99.5, digit_mode::relative_cutoff, -2, {"1", 2}},
        {"996543.43 to two digits", 996543.43, digit_mode::relative_cutoff, -2, {"1", 6}},
        {"pi to five digits", 3.14159265358979, digit_mode::relative_cutoff, -5, {"31416", 0}},
        {"1/3 to one digit", 1.0 / 3.0, digit_mode::relative_cutoff, -1, {"3", -1}},
        {"zero with a cutoff", 0.0, digit_mode::absolute_cutoff, -3, {"0", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digits_of(c.value, c.mode, c.argument), c.expect);
    }
}

TEST(FloatDigits, FloatKnownCases) {
    EXPECT_EQ(digits_of(0.1f), (digit_run{"1", -1}));
    EXPECT_EQ(digits_of(1.0f / 3.0f), (digit_run{"33333334", -1}));
    EXPECT_EQ(digits_of(std::numeric_limits<float>::max()), (digit_run{"34028235", 38}));
    EXPECT_EQ(digits_of(std::numeric_limits<float>::denorm_min()), (digit_run{"1", -45}));
    EXPECT_EQ(digits_of(2.5f, digit_mode::absolute_cutoff, 0), (digit_run{"3", 0}));
}

// Tiny values asked for a few places lie many decades below the cutoff; their digits must still
// come out as the single 0 below the cutoff rather than garbage from overflowing numbers.
TEST(FloatDigits, TinyValuesWithFewPlacesGiveZero) {
    const double tiny[] = {
        1e-5,   1e-20, 1e-200, 1e-300, 2.2250738585072014e-308, std::numeric_limits<double>::denorm_min(),
        -1e-250};
    for (double value : tiny) {
        for (std::int32_t places : {0, 2, 3, 17}) {
            if (std::fabs(value) >= std::pow(10.0, -places - 2)) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << value << " to " << places << " places");
            EXPECT_EQ(digits_of(value, digit_mode::absolute_cutoff, -places), (digit_run{"0", -places - 1}));
        }
    }
    EXPECT_EQ(digits_of(1e-30f, digit_mode::absolute_cutoff, -2), (digit_run{"0", -3}));
    EXPECT_EQ(digits_of(std::numeric_limits<float>::denorm_min(), digit_mode::absolute_cutoff, 0),
              (digit_run{"0", -1}));
    // With enough places the same values give their shortest digits.
    EXPECT_EQ(digits_of(1e-300, digit_mode::absolute_cutoff, -400), (digit_run{"1", -300}));
    EXPECT_EQ(digits_of(1e-300, digit_mode::relative_cutoff, -3), (digit_run{"1", -300}));
}

TEST(FloatDigits, HugePrecisionsEndWithTheShortestDigits) {
    const std::int32_t most = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(digits_of(0.1, digit_mode::absolute_cutoff, -most), (digit_run{"1", -1}));
    EXPECT_EQ(digits_of(std::numeric_limits<double>::max(), digit_mode::absolute_cutoff, -most),
              (digit_run{"17976931348623157", 308}));
    EXPECT_EQ(digits_of(1e300, digit_mode::relative_cutoff, -most), (digit_run{"1", 300}));
}

// Reference digits from Python (repr) and from an exact-fraction search for the shortest digits
// strictly inside the rounding interval, made by data/make_float_shortest.py.
TEST(FloatDigits, ShortestDigitsMatchTheReferenceTable) {
    std::ifstream in(std::string(KREL_TEST_DATA_DIR) + "/float_shortest.txt");
    ASSERT_TRUE(in) << "missing float_shortest.txt";
    std::string line;
    int doubles = 0;
    int floats = 0;
    int differs_from_python = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, bits, python_digits, strict_digits;
        std::int32_t python_first = 0, strict_first = 0;
        fields >> kind >> bits >> python_digits >> python_first >> strict_digits >> strict_first;
        SCOPED_TRACE(line);
        const std::uint64_t pattern = std::stoull(bits, nullptr, 16);
        const digit_run strict{strict_digits, strict_first};
        digit_run ours;
        if (kind == "d") {
            ++doubles;
            const double value = std::bit_cast<double>(pattern);
            ours = digits_of(value);
            const digit_run python{python_digits, python_first};
            if (python != strict) {
                // Python's repr may use a text on the boundary of the interval, and takes the even
                // digit on an exact tie; ours never does the first and keeps the lower digit.
                ++differs_from_python;
            }
            EXPECT_EQ(read_back<double>(ours), value);
            EXPECT_EQ(digits_of(-value), ours);
        } else {
            ++floats;
            const float value = std::bit_cast<float>(static_cast<std::uint32_t>(pattern));
            ours = digits_of(value);
            EXPECT_EQ(read_back<float>(ours), value);
        }
        if (ours.digits.size() > 1 && ours.digits[0] == '0') {
            // The leading 0 of a value whose upper margin ends on a power of ten.
            EXPECT_EQ(ours.first, strict.first + 1);
            ours = {ours.digits.substr(1), ours.first - 1};
        }
        EXPECT_EQ(ours, strict);
    }
    EXPECT_GT(doubles, 300);
    EXPECT_GT(floats, 50);
    EXPECT_EQ(differs_from_python, 4);
}

// The exact decimal expansion of a long double as a digit run (no trailing zeros).
digit_run exact_digits(long double value) {
    static char buffer[1300];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 1200);
    std::string text(buffer, result.ptr);
    const auto e = text.find('e');
    digit_run run{text.substr(0, e), std::stoi(text.substr(e + 1))};
    if (run.digits.size() > 1) {
        run.digits.erase(1, 1); // the point
    }
    while (run.digits.size() > 1 && run.digits.back() == '0') {
        run.digits.pop_back();
    }
    return run;
}

// Where std::to_chars and we disagree, the two legitimate reasons: the value lies exactly halfway
// between two shortest texts (std::to_chars takes the even digit, we keep the lower one), or the
// shorter text of std::to_chars lies exactly on the boundary of the value's rounding interval
// (accepted by round-half-even reading, refused by our strict margins). Midpoints between
// neighbouring doubles and floats are exact in long double.
template <typename Float>
bool explained_difference(Float value, const digit_run& ours, const digit_run& theirs) {
    value = std::fabs(value);
    const digit_run exact = exact_digits(value);
    std::string raised = ours.digits;
    raised.back() = static_cast<char>(raised.back() + 1);
    if (exact == digit_run{ours.digits + "5", ours.first} && theirs == digit_run{raised, ours.first}) {
        return true;
    }
    if (theirs.digits.size() >= ours.digits.size()) {
        return false;
    }
    for (Float neighbour :
         {std::nextafter(value, Float(0)), std::nextafter(value, std::numeric_limits<Float>::max())}) {
        const long double midpoint = (static_cast<long double>(value) + neighbour) / 2;
        if (exact_digits(midpoint) == theirs) {
            return true;
        }
    }
    return false;
}

// std::to_chars as a second opinion on random bit patterns: our digits read back as the value and,
// away from interval boundaries, are the same shortest digits.
TEST(FloatDigits, RandomValuesAgreeWithToChars) {
    std::mt19937_64 random(0x5eed2024u);
    int compared = 0;
    int differences = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t pattern = random();
        const double value = std::bit_cast<double>(pattern);
        if (!std::isfinite(value)) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << std::hexfloat << value);
        const digit_run ours = digits_of(value);
        ASSERT_EQ(read_back<double>(ours), std::fabs(value));
        const digit_run theirs = to_chars_digits(value);
        if (ours != theirs) {
            ASSERT_TRUE(explained_difference(value, ours, theirs)) << ours << " vs " << theirs;
            ++differences;
        }
        ++compared;
    }
    for (int i = 0; i < 20000; ++i) {
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        if (!std::isfinite(value)) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << std::hexfloat << value);
        const digit_run ours = digits_of(value);
        ASSERT_EQ(read_back<float>(ours), std::fabs(value));
        const digit_run theirs = to_chars_digits(value);
        if (ours != theirs) {
            ASSERT_TRUE(explained_difference(value, ours, theirs)) << ours << " vs " << theirs;
            ++differences;
        }
    }
    EXPECT_GT(compared, 19000);
    EXPECT_LT(differences, 400); // rare: both reasons need exact coincidences
}

// Digits up to p places, with zeros where the generator has none, as a fixed-point text.
std::string fixed_text(const digit_run& run, std::int32_t places) {
    std::string text;
    const std::int32_t top = std::max(run.first, 0);
    for (std::int32_t position = top; position >= -places; --position) {
        const std::int32_t index = run.first - position;
        text.push_back(index >= 0 && index < static_cast<std::int32_t>(run.digits.size()) ? run.digits[index]
                                                                                          : '0');
        if (position == 0 && places > 0) {
            text.push_back('.');
        }
    }
    return text;
}

// Where the cutoff unit is far coarser than the value's precision, the rounded digits are the
// correctly rounded ones that std::to_chars prints (exact halves aside, which random values
// practically never are).
TEST(FloatDigits, CutoffDigitsAgreeWithToCharsFixed) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> exponent(-6.0, 15.0);
    std::uniform_int_distribution<int> places_of(0, 8);
    int compared = 0;
    for (int i = 0; i < 5000; ++i) {
        const double value = std::pow(10.0, exponent(random));
        const int places = places_of(random);
        const double ulp = std::nextafter(value, INFINITY) - value;
        if (std::pow(10.0, -places) < 1e6 * ulp) {
            continue;
        }
        char buffer[64];
        const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, places);
        std::string expected(buffer, result.ptr);
        SCOPED_TRACE(testing::Message() << value << " to " << places << " places");
        EXPECT_EQ(fixed_text(digits_of(value, digit_mode::absolute_cutoff, -places), places), expected);
        ++compared;
    }
    EXPECT_GT(compared, 2000);
}

} // namespace
