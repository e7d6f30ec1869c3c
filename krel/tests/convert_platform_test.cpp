/*
 * Checks krel's text and number conversions against independent references: literal byte tables,
 * glibc's iconv, the C library's printf, std::to_chars and std::from_chars. Small helpers turn
 * krel arrays, strings and cursors into standard types, so the tests compare plain values and
 * print byte strings as hex. The text tests go from UTF-8 to UTF-16 and back, with broken input
 * and with input that lies inside the output. The number tests cover formatting into a bounded
 * text and parsing through a cursor that keeps value and position. The last test repeats the
 * central number checks under a decimal-comma locale, first for the process, then for the thread
 * alone.
 */
#include "krel_convert.h"

#include "krel_exception.h"
#include "locale_test_support.h"
#include "text_test_support.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::array;
using krel::array_const_ref;
using krel::string;
using krel::test::bytes;
using krel::test::hex;
using krel::test::std_string;
using krel::test::view;
namespace convert = krel::convert;

std::string message_of(const krel::exception& e) {
    krel::string out;
    e.message(out);
    return std_string(out);
}

// Copies by explicit size, so a U+0000 unit inside the array would not cut the result short.
std::u16string units(const array<char16_t>& wide) {
    return std::u16string(wide.data(), static_cast<std::size_t>(wide.size()));
}

// The view only borrows the string's units, so the string has to outlive it. A temporary passed
// within a single call expression lives long enough.
array_const_ref<char16_t> wide_view(const std::u16string& s) {
    return array_const_ref<char16_t>(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string utf8_of(const std::u16string& s) {
    string out;
    convert::append_utf16_as_utf8(out, wide_view(s));
    return std_string(out);
}

// Splits each unit by shifting, low byte first, so the result does not depend on the host's byte
// order: U+20AC becomes AC 20.
std::string le_bytes(const std::u16string& s) {
    std::string out;
    for (char16_t u : s) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// glibc's iconv, an independent UTF coder, for valid text.
std::string iconv_convert(const char* to, const char* from, const std::string& input) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // Four output bytes for each input byte, plus 16, hold the whole result of the conversions
    // done here. One iconv call therefore suffices; a full buffer would return -1 and fail the
    // check below.
    std::string out(input.size() * 4 + 16, '\0');
    // iconv takes a non-const pointer to its input position but does not write to the input bytes,
    // hence the cast.
    char* in = const_cast<char*>(input.data());
    std::size_t in_left = input.size();
    char* o = out.data();
    std::size_t out_left = out.size();
    const std::size_t r = iconv(cd, &in, &in_left, &o, &out_left);
    EXPECT_NE(r, static_cast<std::size_t>(-1));
    iconv_close(cd);
    // iconv has lowered out_left by what it wrote, so the difference is the length of the result
    // and the zero padding goes away.
    out.resize(out.size() - out_left);
    return out;
}

// ---- text ------------------------------------------------------------------------------------------

TEST(ConvertPlatformText, Utf8ToUtf16ReplacesInvalidBytes) {
    // A broken sequence costs one U+FFFD per byte in these cases, not one per sequence: 41 E2 82
    // gives "A" and two replacements, and the overlong C0 80 gives two as well.
    struct {
        std::string in;
        std::u16string expect;
    } cases[] = {
        {bytes({0x41, 0xFF, 0x42}), u"A\uFFFDB"},
        {"", u""},
        {bytes({0xC3, 0xA9}), u"\u00E9"},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600"},
        // A sequence cut by the end of the text, an overlong form and a stray continuation byte.
        {bytes({0x41, 0xE2, 0x82}), u"A\uFFFD\uFFFD"},
        {bytes({0xC0, 0x80}), u"\uFFFD\uFFFD"},
        {bytes({0x80, 0x41}), u"\uFFFDA"},
        // Encoded surrogates pass through as the units they name.
        {bytes({0xED, 0xA0, 0x80}), std::u16string(1, char16_t(0xD800))},
    };
    // Each input runs through all three UTF-8 to UTF-16 entry points, which have to agree:
    // appending units, returning a new array, and appending little-endian bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in));
        array<char16_t> wide;
        convert::append_utf8_as_utf16(wide, view(c.in));
        EXPECT_EQ(units(wide), c.expect);
        EXPECT_EQ(units(convert::to_wide(view(c.in))), c.expect);
        array<unsigned char> le;
        convert::append_utf8_as_utf16le_bytes(le, view(c.in));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(le.data()), static_cast<std::size_t>(le.size())),
                  le_bytes(c.expect));
    }
}

TEST(ConvertPlatformText, Utf16ToUtf8ReplacesUnpairedHighSurrogates) {
    // In D800 D800 DC00 the first unit has no partner and becomes EF BF BD, while the second pairs
    // with DC00 to U+10000, F0 90 80 80. A converter that skipped the unit after a bad high
    // surrogate would lose that pair.
    struct {
        std::u16string in;
        std::string expect;
    } cases[] = {
        {u"\U0001F600", bytes({0xF0, 0x9F, 0x98, 0x80})},
        {u"A\u00E9\u20AC", bytes({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC})},
        {std::u16string{char16_t(0xD800), u'A'}, bytes({0xEF, 0xBF, 0xBD, 0x41})},
        {std::u16string{u'A', char16_t(0xD83D)}, bytes({0x41, 0xEF, 0xBF, 0xBD})},
        {std::u16string{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)},
         bytes({0xEF, 0xBF, 0xBD, 0xF0, 0x90, 0x80, 0x80})},
        // A lone low surrogate is written as the unit it is.
        {std::u16string{char16_t(0xDE00)}, bytes({0xED, 0xB8, 0x80})},
        {std::u16string{char16_t(0)}, std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(le_bytes(c.in)));
        EXPECT_EQ(hex(utf8_of(c.in)), hex(c.expect));
        string from_bytes;
        // Needs a name of its own: the view passed below points into this string, and the same
        // case has to give the same UTF-8 from bytes as it does from units.
        const std::string le = le_bytes(c.in);
        convert::append_utf16le_bytes_as_utf8(
            from_bytes, array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(le.data()),
                                                       static_cast<std::int32_t>(le.size())));
        EXPECT_EQ(hex(std_string(from_bytes)), hex(c.expect));
    }
}

TEST(ConvertPlatformText, OddTrailingByteOfUtf16leBecomesReplacement) {
    string out;
    // 41 00 is a whole unit, "A". The 42 left over has no second byte and turns into one U+FFFD,
    // written as EF BF BD, instead of being dropped.
    convert::append_utf16le_bytes_as_utf8(out, view(bytes({0x41, 0x00, 0x42})));
    EXPECT_EQ(hex(std_string(out)), hex(bytes({0x41, 0xEF, 0xBF, 0xBD})));
}

TEST(ConvertPlatformText, EveryCodePointMatchesIconvBothWays) {
    // Every scalar value, in one text: UTF-8 from glibc's iconv, converted here, must give iconv's
    // UTF-16LE, and back.
    std::string utf32;
    // Starts at 1, so U+0000 is not part of the text. Without the 2048 surrogates that leaves
    // 1112063 code points.
    for (std::uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values; iconv would refuse them as invalid input and the
        // reference texts could not be made.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        // Writes the four bytes lowest first, the order that the name UTF-32LE promises to iconv.
        for (int i = 0; i < 4; ++i)
            utf32.push_back(static_cast<char>(cp >> (8 * i)));
    }
    const std::string utf8 = iconv_convert("UTF-8", "UTF-32LE", utf32);
    const std::string utf16le = iconv_convert("UTF-16LE", "UTF-32LE", utf32);

    array<unsigned char> le;
    convert::append_utf8_as_utf16le_bytes(le, view(utf8));
    // Has to stop the test on a mismatch, because the memcmp after it reads utf16le.size() bytes
    // from both blocks.
    ASSERT_EQ(static_cast<std::size_t>(le.size()), utf16le.size());
    EXPECT_EQ(0, std::memcmp(le.data(), utf16le.data(), utf16le.size()));

    const array<char16_t> wide = convert::to_wide(view(utf8));
    ASSERT_EQ(static_cast<std::size_t>(wide.size()) * 2, utf16le.size());
    // Compares the units' memory with little-endian bytes, which matches on a little-endian host.
    EXPECT_EQ(0, std::memcmp(wide.data(), utf16le.data(), utf16le.size()));

    string back;
    convert::append_utf16_as_utf8(back, wide);
    // Compares inside EXPECT_TRUE so that a failure does not print both texts, which run to more
    // than four million bytes each.
    EXPECT_TRUE(std_string(back) == utf8);
    string back_from_bytes;
    convert::append_utf16le_bytes_as_utf8(back_from_bytes, view(utf16le));
    EXPECT_TRUE(std_string(back_from_bytes) == utf8);
}

TEST(ConvertPlatformText, AppendsAfterExistingTextAndReturnsTheOutput) {
    string out("x=");
    string& r = convert::append_utf16_as_utf8(out, wide_view(u"\u00E9"));
    // The address check shows that the call returns the very string it was given, not a copy, so
    // calls can be chained.
    EXPECT_EQ(&r, &out);
    EXPECT_EQ(std_string(out), "x=\xC3\xA9");
    convert::append_text(out, "!");
    EXPECT_EQ(std_string(out), "x=\xC3\xA9!");

    array<char16_t> wide(u"ab");
    EXPECT_EQ(&convert::append_utf8_as_utf16(wide, "\xE2\x82\xAC"), &wide);
    EXPECT_EQ(units(wide), u"ab\u20AC");

    array<unsigned char> le;
    // A marker byte that has to stay in front. "A" then adds 41 00, which makes three bytes in
    // total.
    le.push_back(0x7F);
    convert::append_utf8_as_utf16le_bytes(le, "A");
    ASSERT_EQ(le.size(), 3);
    EXPECT_EQ(le[0], 0x7F);
    EXPECT_EQ(le[1], 'A');
    EXPECT_EQ(le[2], 0);
}

TEST(ConvertPlatformText, InputInsideTheOutputIsReadBeforeTheOutputGrows) {
    // Bytes of the string itself, read as UTF-16LE and appended to it: the block (capacity 4) moves
    // as it grows.
    string out(view(std::string("A\0B\0", 4)));
    // The string must be exactly full here; with spare capacity the append would not have to move
    // the block, and the case would test nothing.
    ASSERT_EQ(out.capacity(), 4);
    // The view covers the four bytes present before the call, 41 00 42 00. They decode to "AB", so
    // two bytes are added and the length goes from 4 to 6.
    convert::append_utf16le_bytes_as_utf8(out, out.view());
    EXPECT_EQ(std_string(out), std::string("A\0B\0AB", 6));

    // The same overlap for plain text: four bytes in a full block of four, appended to themselves.
    string text("abcd");
    ASSERT_EQ(text.capacity(), 4);
    convert::append_text(text, text.view());
    EXPECT_EQ(std_string(text), "abcdabcd");
}

// ---- numbers ---------------------------------------------------------------------------------------

std::string text_of(const convert::number_text& t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// Starts from an empty number_text for each value, so the whole capacity of 31 characters is there
// for the number. Larger texts throw, which callers avoid by keeping their values in range.
std::string format(double value) {
    convert::number_text t;
    convert::format_double(t, value);
    return text_of(t);
}

std::string to_chars_fixed6(double value) {
    // The longest fixed text of a double has a sign, 309 digits, a point and six decimals, 317
    // characters, so 400 is enough.
    char buffer[400];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return std::string(buffer, r.ptr);
}

TEST(ConvertPlatformNumbers, FormatDoubleWritesSixDecimalsWithAPoint) {
    // The two large values sit at the limit: 1e24 prints 24 digits, a point and six decimals, and
    // -1e23 prints a sign and 23 digits before the same seven characters. Both come to 31.
    // Negative zero keeps its sign.
    struct {
        double value;
        const char* expect;
    } cases[] = {
        {0.5, "0.500000"},
        {0.0, "0.000000"},
        {-0.0, "-0.000000"},
        {-1.25, "-1.250000"},
        {1e-7, "0.000000"},
        {5e-7, "0.000000"}, // 5e-7 is a little below the tie in binary
        {0.0000015, "0.000002"},
        {123456789.123456789, "123456789.123457"},
        {1e24, "999999999999999983222784.000000"},
        {-1e23, "-99999999999999991611392.000000"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        EXPECT_EQ(format(c.value), c.expect);
        // The C library's "%f", in the C locale the test process starts in.
        char printed[400];
        std::snprintf(printed, sizeof printed, "%f", c.value);
        EXPECT_EQ(format(c.value), printed);
    }
    EXPECT_EQ(format(1e24).size(), 31u);
}

// The smallest excess comes from -1e24: sign, 24 digits, point and six decimals make 32
// characters, one too many. 1e25 needs 33.
TEST(ConvertPlatformNumbers, FormatDoubleRefusesTextsOver31Characters) {
    for (double value :
         {1e25, -1e24, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()}) {
        SCOPED_TRACE(value);
        // Text already in the buffer shows that a refused number leaves it as it was, with no
        // partial digits appended.
        convert::number_text t("ab");
        try {
            convert::format_double(t, value);
            // Reached only if nothing was thrown. An exception of another type passes the handler
            // and gtest reports it as a failure.
            ADD_FAILURE() << "no exception";
        } catch (const krel::general_exception& e) {
            EXPECT_EQ(message_of(e), "Buffer overflow");
        }
        EXPECT_EQ(text_of(t), "ab");
    }
}

TEST(ConvertPlatformNumbers, FormatDoubleIntoAFullBufferRaisesTheCapacityError) {
    // With 23 characters used, 8 are free. "12.500000" would need 32 in all and is refused with a
    // different message from the one for a number that is too long by itself; "0.250000" ends at
    // exactly 31.
    convert::number_text t("01234567890123456789012"); // 23 of 31 used
    try {
        convert::format_double(t, 12.5); // 9 characters
        ADD_FAILURE() << "no exception";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(message_of(e), "Requested capacity too large");
    }
    EXPECT_EQ(text_of(t), "01234567890123456789012");
    convert::format_double(t, 0.25); // 8 characters: exactly fills the buffer
    EXPECT_EQ(text_of(t), "012345678901234567890120.250000");
}

TEST(ConvertPlatformNumbers, FormatDoubleMatchesToCharsOnRandomValues) {
    std::mt19937_64 rng(1132);
    // The exponent stays at or below 22 so that no value is refused: 23 digits, point, six
    // decimals and a sign are 31 characters at most.
    std::uniform_real_distribution<double> exponent(-12, 22);
    for (int i = 0; i < 20000; ++i) {
        const double magnitude = std::pow(10.0, exponent(rng));
        const double value = (rng() & 1) ? magnitude : -magnitude;
        SCOPED_TRACE(value);
        ASSERT_EQ(format(value), to_chars_fixed6(value));
    }
}

// The start value is not an offset into the text: parsing begins at the first character, and the
// position grows by the number of characters taken. Reading " 2.5kg" with start 10 ends at 14.
convert::number_cursor read(const std::string& text, std::int32_t start = 0) {
    convert::number_cursor cursor;
    cursor.position = start;
    convert::parse_double(cursor, text.c_str());
    return cursor;
}

convert::number_cursor read_range(array_const_ref<char> text, std::int32_t start = 0) {
    convert::number_cursor cursor;
    cursor.position = start;
    convert::parse_double_range(cursor, text);
    return cursor;
}

TEST(ConvertPlatformNumbers, ParseDoubleReadsCLocaleNumbersAndCountsWhatItTook) {
    const double inf = std::numeric_limits<double>::infinity();
    // Leading white space counts as consumed, but only when a number follows: "\t\n 7" takes 4,
    // "abc" takes 0 and gives 0. An exponent without digits is left alone, so "1e" takes 1, while
    // "1e400" is consumed whole and gives infinity.
    struct {
        const char* text;
        double value;
        std::int32_t consumed;
    } cases[] = {
        {" 2.5kg", 2.5, 4},      {"abc", 0, 0},      {"", 0, 0},
        {"-0", -0.0, 2},         {"+1e3x", 1000, 4}, {"1,5", 1, 1}, // a comma is never a decimal point
        {".5", 0.5, 2},          {"5.", 5, 2},       {"1e", 1, 1},
        {"0x1.8p1", 3, 7},       {"\t\n 7", 7, 4},   {"inf", inf, 3},
        {"-Infinity!", -inf, 9}, {"1e400", inf, 5},  {"4.9406564584124654e-324", 4.9406564584124654e-324, 23},
        {"0.1", 0.1, 3},         {"-", 0, 0},        {"e5", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto cursor = read(c.text, 10);
        EXPECT_EQ(cursor.value, c.value);
        // -0.0 compares equal to 0.0, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(cursor.value), std::signbit(c.value));
        EXPECT_EQ(cursor.position, 10 + c.consumed);
        const auto ranged = read_range(c.text, 10);
        EXPECT_EQ(ranged.value, c.value);
        EXPECT_EQ(ranged.position, 10 + c.consumed);
    }
    // NaN is unequal even to itself and cannot go through the table's comparison. The
    // parenthesised part belongs to the number, so all 8 characters are taken.
    EXPECT_TRUE(std::isnan(read("nan(123)").value));
    EXPECT_EQ(read("nan(123)").position, 8);
}

TEST(ConvertPlatformNumbers, ParseDoubleRangeReadsNoFurtherThanTheRange) {
    // The digits after the range are there to be misread; the heap copy has no terminator of its own.
    const std::string text = "1.5999";
    // The range holds "1.5"; reading on into the string would give 1.5999 and position 6.
    const auto cursor = read_range(array_const_ref<char>(text.data(), 3));
    EXPECT_EQ(cursor.value, 1.5);
    EXPECT_EQ(cursor.position, 3);

    auto unterminated = std::make_unique<char[]>(3);
    std::memcpy(unterminated.get(), "2.5", 3);
    EXPECT_EQ(read_range(array_const_ref<char>(unterminated.get(), 3)).value, 2.5);

    // Around the change from the stack copy to the heap copy, and well past it.
    for (std::size_t length : {30u, 31u, 32u, 33u, 40u, 400u}) {
        SCOPED_TRACE(length);
        // "1.", then length - 3 zeros, then "1": for 30 that is 2 + 27 + 1. The last digit is far
        // below the precision of a double, so the value is 1.0 at each length, and the position is
        // what shows that the whole range was read.
        std::string digits = "1." + std::string(length - 3, '0') + "1";
        ASSERT_EQ(digits.size(), length);
        const auto short_read = read(digits);
        const auto ranged = read_range(view(digits));
        EXPECT_EQ(ranged.value, short_read.value);
        EXPECT_EQ(ranged.position, static_cast<std::int32_t>(length));
        // A range that ends inside the digits reads only what it holds.
        const auto cut = read_range(array_const_ref<char>(digits.data(), 2));
        EXPECT_EQ(cut.value, 1.0);
        EXPECT_EQ(cut.position, 2);
    }
}

TEST(ConvertPlatformNumbers, ShortestTextRoundTripsAgainstFromChars) {
    std::mt19937_64 rng(1132);
    for (int i = 0; i < 50000; ++i) {
        double value;
        // Random bit patterns reach all magnitudes, subnormals included. Infinities and NaNs are
        // drawn again, since the comparison below is about finite numbers.
        do {
            const std::uint64_t bits = rng();
            std::memcpy(&value, &bits, sizeof value);
        } while (!std::isfinite(value));
        char buffer[64];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
        const std::string text(buffer, r.ptr);
        double expected = 0;
        std::from_chars(buffer, r.ptr, expected);
        SCOPED_TRACE(text);
        const auto cursor = read(text);
        // Compares the bits, which also tells -0.0 from 0.0.
        ASSERT_EQ(std::memcmp(&cursor.value, &expected, sizeof expected), 0);
        ASSERT_EQ(cursor.position, static_cast<std::int32_t>(text.size()));
        // What format_double writes reads back to the value rounded to six decimals.
        if (std::fabs(value) < 1e20 && std::fabs(value) > 1e-3) {
            // Below 1e20 the text has at most 20 digits, point, six decimals and a sign, 28
            // characters, so format does not throw. Rounding loses digits, so the reference is
            // from_chars on the same text and not the original value.
            const std::string fixed = format(value);
            double from_fixed = 0;
            std::from_chars(fixed.data(), fixed.data() + fixed.size(), from_fixed);
            ASSERT_EQ(read(fixed).value, from_fixed);
        }
    }
}

TEST(ConvertPlatformNumbers, FormatWithLocaleBoundsItsOutput) {
    char buffer[16];
    EXPECT_EQ(convert::format_with_locale(buffer, sizeof buffer, sizeof buffer, "%.2f|%d",
                                          convert::c_locale(), 1.5, 42),
              7);
    EXPECT_STREQ(buffer, "1.50|42");

    // Cut by the maximum count, then by the buffer size: -1 and the cut text.
    EXPECT_EQ(convert::format_with_locale(buffer, sizeof buffer, 3, "%s", convert::c_locale(), "abcdef"), -1);
    EXPECT_STREQ(buffer, "abc");
    // A size of 4 leaves three characters and the terminator. "abc" fits exactly and returns 3,
    // while a size of 0 has no room even for the terminator and returns -1.
    EXPECT_EQ(convert::format_with_locale(buffer, 4, 100, "%s", convert::c_locale(), "abcdef"), -1);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(convert::format_with_locale(buffer, 4, 100, "%s", convert::c_locale(), "abc"), 3);
    EXPECT_EQ(convert::format_with_locale(buffer, 0, 100, "%s", convert::c_locale(), "abc"), -1);
}

TEST(ConvertPlatformNumbers, CLocaleIsOneObjectWithADecimalPoint) {
    EXPECT_STREQ(nl_langinfo_l(RADIXCHAR, convert::c_locale()), ".");
    // Sized before the threads start and not resized afterwards, so each thread can write through
    // a reference to its own slot. The joins come before the slots are read.
    std::vector<locale_t> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = convert::c_locale(); });
    for (auto& t : threads)
        t.join();
    for (locale_t l : seen)
        EXPECT_EQ(l, convert::c_locale());
}

// Everything above, checked again while the process (and then the thread) uses a decimal comma.
void expect_numbers_unaffected_by_locale() {
    EXPECT_EQ(format(0.5), "0.500000");
    EXPECT_EQ(format(-1234.0625), "-1234.062500");
    EXPECT_EQ(read(" 2.5kg").value, 2.5);
    EXPECT_EQ(read(" 2.5kg").position, 4);
    // A parser that followed the active locale would take the comma as a decimal point and return
    // 2.5 with position 3.
    EXPECT_EQ(read("2,5").value, 2.0);
    EXPECT_EQ(read("2,5").position, 1);
    // 42 characters, longer than the lengths at which the range parser changes from its stack copy
    // to the heap copy, so that path runs under the comma locale too.
    const std::string long_text = "3." + std::string(40, '2');
    EXPECT_EQ(read_range(view(long_text)).position, 42);
    EXPECT_NEAR(read_range(view(long_text)).value, 3.2222222222, 1e-9);
    char buffer[32];
    EXPECT_EQ(
        convert::format_with_locale(buffer, sizeof buffer, sizeof buffer, "%.3f", convert::c_locale(), 0.25),
        5);
    EXPECT_STREQ(buffer, "0.250");
}

TEST(ConvertPlatformNumbers, ProcessAndThreadLocaleWithDecimalCommaChangeNothing) {
    const std::string comma = krel::test::comma_locale_name();
    if (comma.empty())
        GTEST_SKIP() << "no locale with a decimal comma on this machine";

    {
        krel::test::process_locale_switch process(comma);
        ASSERT_TRUE(process.ok());
        char check[16];
        std::snprintf(check, sizeof check, "%.1f", 0.5);
        ASSERT_STREQ(check, "0,5") << "the switch must show in locale-dependent calls";
        expect_numbers_unaffected_by_locale();

        // format_with_locale with the comma locale prints commas, and gives the thread its locale back.
        locale_t comma_locale = newlocale(LC_ALL_MASK, comma.c_str(), static_cast<locale_t>(nullptr));
        ASSERT_NE(comma_locale, static_cast<locale_t>(nullptr));
        // Called with a null locale, uselocale only reports the thread's current one. The same
        // query after formatting shows whether it was put back.
        const locale_t before = uselocale(static_cast<locale_t>(nullptr));
        char buffer[16];
        EXPECT_EQ(
            convert::format_with_locale(buffer, sizeof buffer, sizeof buffer, "%.1f", comma_locale, 0.5), 3);
        EXPECT_STREQ(buffer, "0,5");
        EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), before);
        freelocale(comma_locale);
    }

    // The same with only this thread's locale switched.
    locale_t thread_locale = newlocale(LC_ALL_MASK, comma.c_str(), static_cast<locale_t>(nullptr));
    ASSERT_NE(thread_locale, static_cast<locale_t>(nullptr));
    // A locale set by uselocale overrides the process locale for this thread alone; the returned
    // value is needed to undo that.
    const locale_t previous = uselocale(thread_locale);
    char check[16];
    std::snprintf(check, sizeof check, "%.1f", 0.5);
    // Not an ASSERT: leaving the function here would skip the two calls at the end and keep the
    // comma locale installed for later tests.
    EXPECT_STREQ(check, "0,5");
    expect_numbers_unaffected_by_locale();
    // The order matters, because a locale must not be freed while a thread still uses it.
    uselocale(previous);
    freelocale(thread_locale);
}

} // namespace
