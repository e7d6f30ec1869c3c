#include "krel_formatter.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "krel_error.h"
#include "krel_exception.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_url.h"

namespace formatter_test_types {

// A type that joins the formatter through a free hook found by argument-dependent lookup.
struct point {
    int x;
    int y;
};

void format_value(krel::string& out, const point& p, krel::array_const_ref<char> modifier) {
    krel::format(out, "(%{},%{})", p.x, p.y);
    if (!modifier.empty()) {
        out.append("[");
        out.append(modifier);
        out.append("]");
    }
}

// A type that joins through a static member hook; it echoes the modifier it was given.
struct echo {
    static void format(krel::string& out, const echo&, krel::array_const_ref<char> modifier) {
        out.append("echo:");
        out.append(modifier);
    }
};

} // namespace formatter_test_types

namespace {

using formatter_test_types::echo;
using formatter_test_types::point;

std::string std_text(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

template <class... Args> std::string fmt(const std::string& format_text, const Args&... args) {
    krel::string out;
    krel::format(
        out, krel::array_const_ref<char>(format_text.data(), static_cast<std::int32_t>(format_text.size())),
        args...);
    return std_text(out);
}

template <class... Args> std::u16string wide_fmt(const std::u16string& format_text, const Args&... args) {
    krel::array<char16_t> out;
    krel::format(out, krel::wide_text_ref(format_text.data(), static_cast<std::int32_t>(format_text.size())),
                 args...);
    return std::u16string(out.data(), static_cast<std::size_t>(out.size()));
}

std::string message_of(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return std_text(text);
}

TEST(Formatter, PlaceholdersAndLiterals) {
    struct {
        std::string format;
        std::string expect;
    } one_int[] = {
        {"%{}", "7"},
        {"a%{}b", "a7b"},
        {"%%{}", "%{}7"}, // the escape is no placeholder: the argument is surplus
        {"%%%{}", "%%7"}, // of three percent signs the third opens a placeholder
        {"%%{} %{}", "%{} 7"},
        {"ab %{", "ab %{7"},       // unclosed: all literal, then the surplus argument
        {"%{a %{b}", "%{a %{b}7"}, // still unclosed: braces nest
        {"x%", "x%7"},
        {"%{}%{}", "7%{}"}, // a placeholder without an argument is copied through
        {"%{} %{x} %%{y}", "7 %{x} %{y}"},
        {"%{} %{{}}", "7 %{{}}"},
        {"", "7"},
        {"%{d}%", "7%"},
        {"100%% %{}", "100%% 7"},
    };
    for (const auto& c : one_int) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(fmt(c.format, 7), c.expect);
    }

    EXPECT_EQ(fmt("%{}"), "%{}");
    EXPECT_EQ(fmt("a %%{b} %{c}"), "a %{b} %{c}");
    EXPECT_EQ(fmt("a%{}b", 1, 2, 3), "a1b23");
    EXPECT_EQ(fmt("%{}, %{}", "x", 2.5), "x, 2.5e0");
}

TEST(Formatter, ModifierReachesTheHookWhole) {
    EXPECT_EQ(fmt("%{a{b}c}", echo{}), "echo:a{b}c");
    EXPECT_EQ(fmt("%{{x}}|%{}", echo{}, echo{}), "echo:{x}|echo:");
    EXPECT_EQ(fmt("%{encode:url}", echo{}), "echo:encode:url");
    // A surplus argument gets an empty modifier.
    EXPECT_EQ(fmt("%{one}", echo{}, echo{}), "echo:oneecho:");
}

TEST(Formatter, IntegerModifiers) {
    struct {
        const char* modifier;
        std::int64_t value;
        const char* expect;
    } cases[] = {
        {"", 42, "42"},
        {"", -42, "-42"},
        {"d", 0, "0"},
        {"x", 255, "ff"},
        {"X", 255, "FF"},
        {"#x", 255, "0xff"},
        {"#X", 255, "0XFF"},
        {"x", -255, "-ff"},
        {"02d", 5, "05"},
        {"02d", 123, "123"},
        {"2d", 5, " 5"},
        {"3d", 5, "  5"},
        {"5d", 42, "   42"},
        {"10d", -42, "       -42"},
        {"-5d", 42, "42   "},
        {"-6d", -42, "-42   "},
        {"-10d", 7, "7         "},
        {" 3d", 5, "  5"},
        {" ", 5, " 5"},
        {" ", -5, "-5"},
        {"+", 5, "+5"},
        {"+", -5, "-5"},
        {"+ d", 5, "+5"},
        {".2d", 5, "05"},
        {".4d", -5, "-0005"},
        {".5d", 42, "00042"},
        {".0d", 0, ""},
        {".0d", 1, "1"},
        {"5.0d", 0, "     "},
        {".0x", 0, ""},
        {"#.0x", 0, ""},
        {"#x", 0, "0x0"},
        {".d", 7, "7"}, // invalid: a point without digits
        {".xd", 7, "7"},
        {"5dd", 42, "42"},          // invalid: more than one letter left
        {"99999999999d", 42, "42"}, // invalid: width beyond 32 bits
        {"08d", -42, "-0000042"},
        {"+08d", 42, "+0000042"},
        {"-08d", 42, "42      "}, // left-justify wins over zero fill
        {"#08x", 255, "0x0000ff"},
        {"#010X", 2748, "0X00000ABC"},
        {"02x", 10, "0a"},
        {"02X", 10, "0A"},
        {"04x", 0xBEEF, "beef"},
        {"04X", 0xB, "000B"},
        {"08x", 0xC0FFEE, "00c0ffee"},
        {"08X", 2748, "00000ABC"},
        {"016X", 0x123456789, "0000000123456789"},
        {".2X", 0xA, "0A"},
        {".4X", 0xA, "000A"},
        {".8X", 0xDEADBEEF, "DEADBEEF"},
        {"8.4X", 0xA, "    000A"},
        {"03", 7, "007"}, // no conversion letter: decimal
        {" 3", 7, "  7"},
        {"lld", -3, "-3"}, // length letters are skipped
        {"hhx", 255, "ff"},
        {"zu", 9, "9"},
        {"jd", 9, "9"},
        {"Lx", 9, "9"},
        {"lx", 31, "1f"},
        {"u", 12, "12"},
        {"s", 12, "12"}, // any other letter is decimal
        {"f", 12, "12"},
        {"", INT64_MIN, "-9223372036854775808"},
        {"X", INT64_MIN, "-8000000000000000"},
        {"", INT64_MAX, "9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modifier);
        EXPECT_EQ(fmt(std::string("%{") + c.modifier + "}", c.value), c.expect);
    }
}

TEST(Formatter, IntegerTypes) {
    EXPECT_EQ(fmt("%{} %{}", true, false), "1 0");
    EXPECT_EQ(fmt("%{02d}", true), "01");
    EXPECT_EQ(fmt("%{}%{}", 'c', 'd'), "cd");
    EXPECT_EQ(fmt("%{encode:HEX}", 'c'), "63"); // a char is a one-character text
    EXPECT_EQ(fmt("%{}", static_cast<std::int8_t>(-128)), "-128");
    EXPECT_EQ(fmt("%{}", static_cast<std::uint8_t>(200)), "200");
    EXPECT_EQ(fmt("%{x}", static_cast<std::int16_t>(-32768)), "-8000");
    EXPECT_EQ(fmt("%{}", static_cast<std::uint16_t>(65535)), "65535");
    EXPECT_EQ(fmt("%{}", INT32_MIN), "-2147483648");
    EXPECT_EQ(fmt("%{X}", UINT32_MAX), "FFFFFFFF");
    EXPECT_EQ(fmt("%{}", UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(fmt("%{x}", UINT64_MAX), "ffffffffffffffff");
    EXPECT_EQ(fmt("%{}", 123456789012345LL), "123456789012345");
}

// snprintf as a second opinion where the two agree by design: decimal of signed values, and
// hexadecimal of non-negative values without sign flags (C prints no "0x" for zero and keeps the
// zero flag out when a precision is given; this formatter does neither).
TEST(Formatter, IntegerModifiersAgreeWithSnprintf) {
    std::mt19937 random(77);
    const char flags[] = {'-', '+', ' ', '#', '0'};
    for (int i = 0; i < 4000; ++i) {
        const char conversion = "dxX"[random() % 3];
        std::string modifier;
        for (char flag : flags) {
            if (random() % 3 == 0) {
                modifier.push_back(flag);
            }
        }
        const bool has_precision = random() % 2 == 0;
        if (random() % 2 == 0) {
            modifier += std::to_string(random() % 14);
        }
        if (has_precision) {
            modifier += "." + std::to_string(random() % 6);
        }
        modifier.push_back(conversion);

        std::int64_t value = static_cast<std::int64_t>(random()) - (1LL << 31);
        if (random() % 4 == 0) {
            value %= 1000;
        }
        const bool zero_and_precision =
            modifier.find('0') < modifier.find_first_of("123456789.") && has_precision;
        if (zero_and_precision) {
            continue;
        }
        if (conversion != 'd') {
            if (modifier.find_first_of("+ ") != std::string::npos || value == 0) {
                continue;
            }
            value = value < 0 ? -value : value;
        }
        char expected[64];
        std::snprintf(expected, sizeof expected,
                      ("%" + modifier.substr(0, modifier.size() - 1) + "ll" + conversion).c_str(),
                      static_cast<long long>(value));
        SCOPED_TRACE(modifier + " of " + std::to_string(value));
        ASSERT_EQ(fmt("%{" + modifier + "}", value), expected);
    }
}

TEST(Formatter, FloatingPointModifiers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        const char* modifier;
        double value;
        const char* expect;
    } cases[] = {
        {"", 2.5, "2.5e0"},
        {"", 100.0, "1.0e2"},
        {"", 1234.5, "1.2345e3"},
        {"", 0.05, "5.0e-2"},
        {"", 1.0, "1.0e0"},
        {"", 0.0, "0.0e0"},
        {"", -0.0, "-0.0e0"},
        {"", 0.1, "1.0e-1"},
        {"", 1.0 / 3.0, "3.333333333333333e-1"},
        {"", 1.7976931348623157e308, "1.7976931348623157e308"},
        {"", 5e-324, "5.0e-324"},
        {"", -2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {"e", 2.5, "2.5e0"},
        {"E", 2.5, "2.5E0"},
        {"d", 3.0, "3.0e0"}, // any letter but f and F is scientific
        {"g", 3.0, "3.0e0"},
        {"G", 3.0, "3.0E0"},
        {"s", 3.0, "3.0e0"},
        {"f", 2.5, "2.5"},
        {"f", 3.0, "3.0"},
        {"f", 0.125, "0.125"},
        {"f", 100.0, "100.0"},
        {"f", 20.0, "20.0"},
        {"f", 0.0, "0.0"},
        {"f", -0.0, "-0.0"},
        {"f", 0.05, "0.05"},
        {"f", 1e21, "1000000000000000000000.0"},
        {"f", -1.5, "-1.5"},
        {"F", 2.5, "2.5"},
        {"+f", 1.5, "+1.5"},
        {"+f", -1.5, "-1.5"},
        {" f", 1.5, " 1.5"},
        {".0f", 2.5, "3."}, // an exact half at the cutoff rounds up; the point stays
        {".0f", 0.5, "1."},
        {".0f", 1.5, "2."},
        {".0f", 0.3, "0."},
        {".0f", 9.5, "10."},
        {".2f", 0.125, "0.12"}, // the cutoff unit is no exact division: both margins reached, kept low
        {".2f", 0.375, "0.37"},
        {".3f", 2.0 / 3.0, "0.667"},
        {".2f", 2.675, "2.67"},
        {".2f", 1.005, "1.00"},
        {".2f", 0.001, "0.00"},
        {".2f", 0.009, "0.01"},
        {".2f", 1e-300, "0.00"},
        {".5f", 5e-324, "0.00000"},
        {".3f", 1.0, "1.000"},
        {".3f", 0.0, "0.000"},
        {".3f", -0.0, "-0.000"},
        {".20f", 0.1, "0.10000000000000000000"}, // no digits beyond the shortest ones
        {"8.3f", 3.14159, "   3.142"},
        {"9.3f", -3.14159, "   -3.142"},
        {"08.2f", -1.5, "-0001.50"},
        {"-8.2f", 1.5, "1.50    "},
        {"+08.2f", 1.5, "+0001.50"},
        {"010f", 2.5, "00000002.5"},
        {"3f", 1234.5, "1234.5"},
        {".3e", 1234.5, "1.235e3"}, // an exact half whose cutoff unit divides the scale: up
        {".3e", 1234.56, "1.235e3"},
        {".1e", 9.96, "1.0e1"},
        {".1e", 996543.43, "1.0e6"},
        {".3e", 996543.43, "9.965e5"},
        {".0e", 3.0, "3.e0"},
        {".4e", 1.0, "1.0000e0"},
        {".2E", 0.000123, "1.23E-4"},
        {"+e", 1.0, "+1.0e+0"},
        {" e", 1.0, " 1.0e 0"},
        {"+e", 0.001, "+1.0e-3"},
        {"012e", -2.5, "-0000002.5e0"},
        {"-10e", 2.5, "2.5e0     "},
        {"10e", 2.5, "     2.5e0"},
        {"", nan, "nan"},
        {"", -nan, "nan"},
        {"F", nan, "NAN"},
        {"+f", nan, "+nan"},
        {" f", nan, " nan"},
        {"08f", nan, "     nan"}, // NaN and infinity are padded with spaces only
        {"-6f", nan, "nan   "},
        {"", inf, "inf"},
        {"", -inf, "-inf"},
        {"E", inf, "INF"},
        {"+e", inf, "+inf"},
        {"08.2f", -inf, "    -inf"},
        {".f", 2.5, "2.5e0"}, // invalid: the defaults hold
        {"ff", 2.5, "2.5e0"},
        {"lf", 2.5, "2.5"},
        {"Lf", 2.5, "2.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.modifier) + " of " + std::to_string(c.value));
        EXPECT_EQ(fmt(std::string("%{") + c.modifier + "}", c.value), c.expect);
    }
}

TEST(Formatter, FloatingPointQuirksOfTheDigitGenerator) {
    // The double nearest 1e23 has an upper margin ending exactly at 10^23; its digits start with a
    // 0 (they still read back as the same value).
    EXPECT_EQ(fmt("%{}", 1e23), "0.9999999999999999e23");
    EXPECT_EQ(fmt("%{f}", 1e23), "099999999999999990000000.0");
    EXPECT_EQ(std::stod(fmt("%{}", 1e23)), 1e23);

    const std::string large = fmt("%{.3f}", 1e300);
    EXPECT_EQ(large, "1" + std::string(300, '0') + ".000");
    const std::string tiny = fmt("%{f}", 5e-324);
    EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
}

TEST(Formatter, FloatValues) {
    EXPECT_EQ(fmt("%{}", 0.1f), "1.0e-1");
    EXPECT_EQ(fmt("%{f}", 1.0f / 3.0f), "0.33333334");
    EXPECT_EQ(fmt("%{}", std::numeric_limits<float>::max()), "3.4028235e38");
    EXPECT_EQ(fmt("%{}", std::numeric_limits<float>::denorm_min()), "1.0e-45");
    EXPECT_EQ(fmt("%{.2f}", 1e-30f), "0.00");
    EXPECT_EQ(fmt("%{.1f}", 2.25f), "2.2"); // an exact half whose cutoff unit needed rounding: down
    EXPECT_EQ(fmt("%{.1f}", 2.76f), "2.8");
    EXPECT_EQ(fmt("%{F}", -std::numeric_limits<float>::infinity()), "-INF");
}

// The shortest form reads back as the same value, checked by std::from_chars on random values.
TEST(Formatter, ShortestFormsReadBack) {
    std::mt19937_64 random(2024);
    for (int i = 0; i < 3000; ++i) {
        const double value = std::bit_cast<double>(random());
        if (!std::isfinite(value)) {
            continue;
        }
        for (const char* format_text : {"%{}", "%{f}", "%{E}"}) {
            const std::string text = fmt(format_text, value);
            double back = 0;
            const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
            ASSERT_EQ(result.ec, std::errc{}) << text;
            ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
            ASSERT_EQ(back, value) << text;
        }
    }
}

// Converts printf's "%.Ne" (for example 1.235e+03) to this formatter's form (1.235e3).
std::string without_exponent_padding(const std::string& text) {
    const auto e = text.find('e');
    const int exponent = std::stoi(text.substr(e + 1));
    return text.substr(0, e + 1) + std::to_string(exponent);
}

// snprintf as a second opinion on rounding at a precision far coarser than the value's own
// (exact halves, where the two differ by design, practically never occur in random values).
TEST(Formatter, RoundedFormsAgreeWithSnprintf) {
    std::mt19937_64 random(31337);
    std::uniform_real_distribution<double> exponent(-8.0, 15.0);
    int compared = 0;
    for (int i = 0; i < 4000; ++i) {
        const double value = (random() % 2 ? -1 : 1) * std::pow(10.0, exponent(random));
        const int places = static_cast<int>(random() % 7);
        const double ulp = std::nextafter(std::fabs(value), INFINITY) - std::fabs(value);
        char expected[512];
        if (std::pow(10.0, -places) > 1e6 * ulp) {
            std::snprintf(expected, sizeof expected, "%.*f", places, value);
            std::string ours = fmt("%{." + std::to_string(places) + "f}", value);
            if (places == 0) {
                ASSERT_EQ(ours.back(), '.');
                ours.pop_back(); // the point ends a text without decimals here
            }
            SCOPED_TRACE(std::to_string(places) + " places of " + std::to_string(value));
            ASSERT_EQ(ours, expected);
            ++compared;
        }
        const int digits = static_cast<int>(random() % 12) + 1;
        std::snprintf(expected, sizeof expected, "%.*e", digits, value);
        SCOPED_TRACE(std::to_string(digits) + " digits of " + std::to_string(value));
        ASSERT_EQ(fmt("%{." + std::to_string(digits) + "e}", value), without_exponent_padding(expected));
    }
    EXPECT_GT(compared, 1000);

    // Significant digits over the whole exponent range, subnormals and the largest values included.
    for (int i = 0; i < 3000; ++i) {
        const double value = std::bit_cast<double>(random());
        if (!std::isfinite(value)) {
            continue;
        }
        const int digits = static_cast<int>(random() % 15);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.*e", digits, value);
        std::string reference = without_exponent_padding(expected);
        if (digits == 0) {
            reference.insert(reference.find('e'), "."); // the point stays without further digits
        }
        SCOPED_TRACE(std::to_string(digits) + " digits of " + expected);
        ASSERT_EQ(fmt("%{." + std::to_string(digits) + "e}", value), reference);
    }
}

TEST(Formatter, TextModifiers) {
    struct {
        const char* modifier;
        std::string text;
        std::string expect;
    } cases[] = {
        {"", "plain", "plain"},
        {"s", "plain", "plain"},
        {"HEX", "plain", "plain"},
        {"encode:base64", "hello", "aGVsbG8="},
        {"encode:base64", "", ""},
        {"encode:base64", "\xFB\xFF", "+/8="},
        {"encode:base64url", "\xFB\xFF", "-_8="},
        {"encode:url", "a b/c~", "a%20b%2Fc~"},
        {"encode:url", "-_.!~*'():@", "-_.!~*'():@"},
        {"encode:url", "\xC3\xA9+&=", "%C3%A9%2B%26%3D"},
        {"decode:url", "a%20b%2fc", "a b/c"},
        {"decode:url", "1+1%3D2", "1+1=2"},
        {"decode:url", "%zz%4g%4", "%zz%4g%4"},
        {"decode:url", "%00", std::string(1, '\0')},
        {"encode:hex", "\x01\xAB", "01ab"},
        {"encode:HEX", "\x01\xAB", "01AB"},
        {"encode:Hex", "\x01\xAB", "\x01\xAB"}, // modifiers match exactly, case included
        {"Encode:HEX", "ab", "ab"},
        {"encode:hex ", "ab", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modifier);
        const krel::string text(
            krel::array_const_ref<char>(c.text.data(), static_cast<std::int32_t>(c.text.size())));
        EXPECT_EQ(fmt(std::string("%{") + c.modifier + "}", text), c.expect);
    }

    // Every text type goes through the same hook.
    const char* null_text = nullptr;
    EXPECT_EQ(fmt("[%{}]", null_text), "[]");
    EXPECT_EQ(fmt("[%{}]", krel::array_const_ref<char>(nullptr, 5)), "[]");
    EXPECT_EQ(fmt("%{encode:HEX}", "hi"), "6869");
    EXPECT_EQ(fmt("%{}", std::string_view("view")), "view");
    krel::array<char, 16> fixed;
    fixed.append("fixed");
    EXPECT_EQ(fmt("%{}", fixed), "fixed");
    const char* c_text = "c text";
    EXPECT_EQ(fmt("%{encode:base64}", c_text), "YyB0ZXh0");
}

TEST(Formatter, ByteModifiers) {
    const unsigned char raw[] = {0x00, 0xAB, 0x7F, 0x20};
    const krel::array_const_ref<unsigned char> bytes(raw, 4);
    EXPECT_EQ(fmt("%{}", bytes), "00AB7F20");
    EXPECT_EQ(fmt("%{encode:HEX}", bytes), "00AB7F20");
    EXPECT_EQ(fmt("%{HEX}", bytes), "00AB7F20");
    EXPECT_EQ(fmt("%{s}", bytes), "00AB7F20");
    EXPECT_EQ(fmt("%{encode:hex}", bytes), "00ab7f20");
    EXPECT_EQ(fmt("%{encode:base64}", bytes), "AKt/IA==");
    EXPECT_EQ(fmt("%{encode:base64url}", bytes), "AKt_IA==");
    EXPECT_EQ(fmt("%{encode:url}", bytes), "%00%AB%7F%20");
    const krel::array<unsigned char> owned(bytes);
    EXPECT_EQ(fmt("%{}", owned), "00AB7F20");
    const std::byte std_bytes[] = {std::byte{0x12}, std::byte{0x34}};
    EXPECT_EQ(fmt("%{}", krel::array_const_ref<std::byte>(std_bytes, 2)), "1234");
}

TEST(Formatter, WideTextsInNarrowOutput) {
    const krel::array<char16_t> text(krel::wide_text_ref(u"h\u00e9llo \U0001F600"));
    EXPECT_EQ(fmt("%{}", text), "h\xC3\xA9llo \xF0\x9F\x98\x80");
    EXPECT_EQ(fmt("%{}", u"wide"), "wide");
    EXPECT_EQ(fmt("%{encode:hex}", krel::wide_text_ref(u"h\u00e9")), "6800e900"); // raw units, low byte first
    EXPECT_EQ(fmt("%{encode:base64}", krel::wide_text_ref(u"A")), "QQA=");
    EXPECT_EQ(fmt("%{encode:url}", krel::wide_text_ref(u"\u00e9 ")), "%C3%A9%20"); // through UTF-8
    EXPECT_EQ(fmt("%{decode:url}", krel::wide_text_ref(u"%41")), "A");
    const char16_t lone[] = {u'a', 0xD800, u'b'};
    EXPECT_EQ(fmt("%{}", krel::wide_text_ref(lone, 3)), "a\xEF\xBF\xBD"
                                                        "b");
}

TEST(Formatter, WideForm) {
    EXPECT_EQ(wide_fmt(u"%{} and %{x}", 255, 255), u"255 and ff");
    EXPECT_EQ(wide_fmt(u"%%{}|%{}", 1), u"%{}|1");
    EXPECT_EQ(wide_fmt(u"%{} %{}", "h\xC3\xA9", u"wide"), u"h\u00e9 wide");
    EXPECT_EQ(wide_fmt(u"%{encode:HEX}|%{encode:url}", "hi", "a b"), u"6869|a%20b");
    EXPECT_EQ(wide_fmt(u"%{decode:url}", "%C3%A9"), u"\u00e9");
    EXPECT_EQ(wide_fmt(u"%{08.2f}|%{}", -1.5, 2.5), u"-0001.50|2.5e0");
    EXPECT_EQ(wide_fmt(u"%{}", point{1, 2}), u"(1,2)");
    EXPECT_EQ(wide_fmt(u"%{\u00e9}", point{1, 2}), u"(1,2)[\u00e9]"); // narrow hook, modifier converted
    EXPECT_EQ(wide_fmt(u"%{prefix:'<' suffix:'>'}", krel::array<krel::string>{"a", "b"}), u"<a, b>");
    EXPECT_EQ(wide_fmt(u"unclosed %{", 1), u"unclosed %{1");
}

TEST(Formatter, ListOptions) {
    const krel::array<krel::string> two{"a", "b"};
    const krel::array<krel::string> none;
    struct {
        const char* modifier;
        const krel::array<krel::string>* list;
        const char* expect;
    } cases[] = {
        {"", &two, "a, b"},
        {"", &none, ""},
        {"prefix:'[' sep:'|' suffix:']'", &two, "[a|b]"},
        {"prefix:'[' sep:'|' suffix:']'", &none, "[]"},
        {"empty:'none'", &none, "none"},
        {"empty:'none'", &two, "a, b"},
        {"term:';'", &two, "a, b;"},
        {"term:';'", &none, ""},
        {"prefix'<' suffix'>'", &two, "<a, b>"}, // the quoted value may follow the name directly
        {"sep:' \\' '", &two, "a ' b"},          // an escaped quote
        {"sep:'\\\\'", &two, "a\\b"},            // an escaped backslash
        {"sep:'\\n'", &two, "a\\nb"},            // any other escape keeps both characters
        {"sep:'/' sep:'+'", &two, "a+b"},        // a later item wins
        {"color:'red' sep:'/'", &two, "a/b"},    // unknown names are ignored
        {"sep:x suffix:'!'", &two, "a, b"},      // ":" without a quote ends the parsing
        {"suffix:'!' sep:'|", &two, "a, b!"},    // unterminated: that item is dropped
        {"format:encode:HEX", &two, "61, 62"},
        {"sep:'-' format:encode:url sep:'x'", &two, "a-b"}, // format takes the rest, unquoted
        {"format'encode:hex' sep:';'", &two, "61;62"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modifier);
        EXPECT_EQ(fmt(std::string("%{") + c.modifier + "}", *c.list), c.expect);
    }

    const krel::array<int> numbers{1, 2, 30};
    EXPECT_EQ(fmt("%{format:02d}", numbers), "01, 02, 30");
    EXPECT_EQ(fmt("%{sep:' ' format:#x}", numbers), "0x1 0x2 0x1e");
    const krel::array<point> points{{1, 2}, {3, 4}};
    EXPECT_EQ(fmt("%{prefix:'{' suffix:'}'}", points), "{(1,2), (3,4)}");
    const krel::array_const_ref<krel::string> view = two;
    EXPECT_EQ(fmt("%{sep:'+'}", view), "a+b");

    // Optional arrays of shared texts.
    krel::optional<krel::array<krel::stable_array<char>>> shared;
    EXPECT_EQ(fmt("%{prefix:'['}", shared), "optional{nullptr}");
    EXPECT_EQ(wide_fmt(u"%{}", shared), u"optional{nullptr}");
    shared = krel::array<krel::stable_array<char>>{"x", "y"};
    EXPECT_EQ(fmt("%{prefix:'[' suffix:']'}", shared), "[x, y]");
    EXPECT_EQ(fmt("%{empty:'-'}", krel::optional<krel::array<krel::stable_array<char>>>(
                                      krel::array<krel::stable_array<char>>())),
              "-");
    EXPECT_EQ(fmt("%{03d}", krel::optional<int>(7)), "007");
}

TEST(Formatter, HooksOfOtherTypes) {
    EXPECT_EQ(fmt("%{}", point{1, -2}), "(1,-2)");
    EXPECT_EQ(fmt("%{tag}", point{1, -2}), "(1,-2)[tag]");
    EXPECT_EQ(fmt("%{}|%{x}", echo{}, echo{}), "echo:|echo:x");

    const krel::location where{"/src/krel/tests/formatter_test.cpp", 42, 0};
    EXPECT_EQ(fmt("at %{}", where), "at formatter_test.cpp:42");
    EXPECT_EQ(fmt("%{}", krel::location{}), ":0");

    EXPECT_EQ(fmt("%{}", static_cast<const void*>(nullptr)), "@0x0000000000000000");
    EXPECT_EQ(fmt("%{}", nullptr), "@0x0000000000000000");
    int object = 0;
    char expected[32];
    std::snprintf(expected, sizeof expected, "@0x%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&object)));
    EXPECT_EQ(fmt("%{}", &object), expected);
    EXPECT_EQ(fmt("%{x}", &object), expected); // the pointer hook ignores its modifier

    krel::url address;
    ASSERT_TRUE(address.parse("https://alice:secret@example.com/path?token=abc&x=1"));
    EXPECT_EQ(fmt("%{}", address), "https://alice:secret@example.com/path?token=abc&x=1");
    EXPECT_EQ(fmt("%{log}", address), "https://alice:********@example.com/path?token=********&x=1");

    EXPECT_EQ(fmt("[%{}]", krel::generic_error::make(krel::generic_error::syntax_error)),
              "[GENERIC(4): Syntax Error]");

    krel::string direct;
    krel::format_pointer(direct, reinterpret_cast<const void*>(0xABCDEF), "anything");
    EXPECT_EQ(std_text(direct), "@0x0000000000ABCDEF");
}

TEST(Formatter, StringConveniences) {
    EXPECT_EQ(std_text(krel::string::format("%{}", 5)), "5");
    EXPECT_EQ(std_text(krel::string::format("%{} and %{}", -3, krel::string("text"))), "-3 and text");
    krel::string out("start ");
    krel::string::append_formatted(out, "%{04X}", 0xAB);
    EXPECT_EQ(std_text(out), "start 00AB");
    krel::format(out, "|%{}", "more");
    EXPECT_EQ(std_text(out), "start 00AB|more");
}

TEST(Formatter, OnlyGrowthFailuresThrow) {
    krel::string out;
    try {
        krel::format(out, "%{2147483647d}", 1);
        FAIL() << "no exception";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(message_of(e), "Requested capacity too large");
    }
    EXPECT_THROW(krel::format(out, "%{.2147483647f}", 0.5), krel::general_exception);
    EXPECT_THROW(krel::format(out, "%{.2147483647e}", 0.5), krel::general_exception);
    EXPECT_THROW(krel::format(out, "%{-2147483647x}", 1), krel::general_exception);
}

} // namespace
