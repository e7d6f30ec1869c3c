/*
 * Checks the writers that append integers as decimal or uppercase hexadecimal text to
 * fixed-capacity arrays of narrow or wide characters. Tables fix the extreme values, further tests
 * cover text already in the buffer and a buffer that runs full, and random values are compared
 * with std::to_chars. Decimal tests use 21 characters, as the longest 64-bit values take 20 with
 * their sign, and hexadecimal tests use 16, one for each four bits of a 64-bit number.
 */
#include "krel_number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "krel_exception.h"

namespace {

using krel::array;

// Takes the length from size() and not from a terminator, so stray or missing characters at the
// end show up in the comparison.
template <std::int32_t N> std::string text_of(const array<char, N>& buffer) {
    return std::string(buffer.data(), static_cast<std::size_t>(buffer.size()));
}

template <std::int32_t N> std::u16string text_of(const array<char16_t, N>& buffer) {
    return std::u16string(buffer.data(), static_cast<std::size_t>(buffer.size()));
}

std::string message_of(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// The lambdas capture nothing and so convert to plain function pointers, which lets writers for
// different integer types share one table. The minimum values matter most: their magnitude does
// not fit the same signed type, so a writer that simply negated them would overflow.
TEST(NumberText, KnownValues) {
    struct {
        const char* name;
        void (*write)(array<char, 21>&);
        const char* expect;
    } decimal[] = {
        {"int 0", [](array<char, 21>& b) { krel::append_int(b, 0); }, "0"},
        {"int -1", [](array<char, 21>& b) { krel::append_int(b, -1); }, "-1"},
        {"int min", [](array<char, 21>& b) { krel::append_int(b, INT32_MIN); }, "-2147483648"},
        {"int max", [](array<char, 21>& b) { krel::append_int(b, INT32_MAX); }, "2147483647"},
        {"int64 min", [](array<char, 21>& b) { krel::append_int64(b, INT64_MIN); }, "-9223372036854775808"},
        {"int64 max", [](array<char, 21>& b) { krel::append_int64(b, INT64_MAX); }, "9223372036854775807"},
        {"uint max", [](array<char, 21>& b) { krel::append_uint(b, UINT32_MAX); }, "4294967295"},
        {"uint 10", [](array<char, 21>& b) { krel::append_uint(b, 10); }, "10"},
        {"uint64 max", [](array<char, 21>& b) { krel::append_uint64(b, UINT64_MAX); },
         "18446744073709551615"},
        {"uint64 0", [](array<char, 21>& b) { krel::append_uint64(b, 0); }, "0"},
    };
    for (const auto& c : decimal) {
        SCOPED_TRACE(c.name);
        array<char, 21> buffer;
        c.write(buffer);
        EXPECT_EQ(text_of(buffer), c.expect);
        // The character just past the text must be a terminator that size() does not count. For
        // "-1" the size is 2 and the zero stands at index 2.
        EXPECT_EQ(buffer.data()[buffer.size()], '\0');
    }

    struct {
        const char* name;
        void (*write)(array<char, 16>&);
        const char* expect;
    } hex[] = {
        {"hex 255", [](array<char, 16>& b) { krel::append_hex(b, 255); }, "FF"},
        {"hex 0", [](array<char, 16>& b) { krel::append_hex(b, 0); }, "0"},
        {"hex max", [](array<char, 16>& b) { krel::append_hex(b, UINT32_MAX); }, "FFFFFFFF"},
        {"hex 0xABC", [](array<char, 16>& b) { krel::append_hex(b, 0xABC); }, "ABC"},
        {"hex64 max", [](array<char, 16>& b) { krel::append_hex64(b, UINT64_MAX); }, "FFFFFFFFFFFFFFFF"},
        {"hex64 0x100000000", [](array<char, 16>& b) { krel::append_hex64(b, 0x100000000ull); }, "100000000"},
    };
    for (const auto& c : hex) {
        SCOPED_TRACE(c.name);
        array<char, 16> buffer;
        c.write(buffer);
        EXPECT_EQ(text_of(buffer), c.expect);
    }
}

TEST(NumberText, WideWriters) {
    array<char16_t, 21> decimal;
    krel::append_uint64(decimal, 18446744073709551615ull);
    EXPECT_EQ(text_of(decimal), u"18446744073709551615");

    array<char16_t, 16> hex;
    krel::append_hex(hex, 0xBEEF);
    EXPECT_EQ(text_of(hex), u"BEEF");

    array<char16_t, 16> hex64;
    krel::append_hex64(hex64, UINT64_MAX);
    EXPECT_EQ(text_of(hex64), u"FFFFFFFFFFFFFFFF");
    // Sixteen digits fill the array completely, so the size counts digits alone, with no prefix or
    // terminator in it.
    EXPECT_EQ(hex64.size(), 16);
}

// Digits are produced lowest first and then turned round, and that must touch only the new ones.
// After "ab", 42 arrives as "ab24"; reversing the whole buffer would give "42ba" instead of
// "ab42". The second append checks the same with a minus sign, which has to stay ahead of its
// digit.
TEST(NumberText, DecimalWritersKeepTextInFront) {
    array<char, 21> buffer;
    buffer.push_back('a');
    buffer.push_back('b');
    krel::append_uint(buffer, 42);
    EXPECT_EQ(text_of(buffer), "ab42");

    krel::append_int(buffer, -7);
    EXPECT_EQ(text_of(buffer), "ab42-7");
}

// The 15 characters in front leave room for six of the seven digits. 1234567 is produced as 7, 6,
// 5, 4, 3, 2, and the exception comes at the 1, before the digits are turned round. A caller that
// catches it therefore finds a partial, reversed number in the buffer.
TEST(NumberText, FullBufferRaisesAfterTheDigitsThatFit) {
    array<char, 21> buffer;
    for (int i = 0; i < 15; ++i) {
        buffer.push_back('x');
    }
    try {
        krel::append_uint(buffer, 1234567);
        FAIL() << "no exception";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(message_of(e), "Requested capacity too large");
    }
    // Six digits fit; they stay in the order they were produced.
    EXPECT_EQ(text_of(buffer), "xxxxxxxxxxxxxxx765432");

    array<char, 16> full;
    // Fills all 16 places, so the next writer has no room even for one digit and must raise
    // without changing what is there.
    krel::append_hex64(full, UINT64_MAX);
    EXPECT_THROW(krel::append_hex(full, 1), krel::general_exception);
    EXPECT_EQ(text_of(full), "FFFFFFFFFFFFFFFF");
}

// std::to_chars as an independent writer for random values of every length.
TEST(NumberText, RandomValuesMatchToChars) {
    std::mt19937_64 random(1234);
    auto expected = [](auto value, int base) {
        char text[80];
        const auto result = std::to_chars(text, text + sizeof text, value, base);
        // to_chars writes no terminator, so its end pointer sets the length of the string.
        std::string s(text, result.ptr);
        // to_chars writes hexadecimal letters in lower case and the writers here use upper case.
        // Digits and the minus sign pass through unchanged, so decimal texts can take the same
        // path.
        for (char& c : s) {
            if (c >= 'a' && c <= 'f') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return s;
    };
    for (int i = 0; i < 5000; ++i) {
        // Shifting right by 0 to 63 bits spreads the values over all lengths; a shift of 60 leaves
        // a number from 0 to 15. Unshifted 64-bit values would nearly all have 19 or 20 decimal
        // digits.
        const std::uint64_t bits = random() >> (random() % 64);
        SCOPED_TRACE(bits);
        {
            array<char, 21> b;
            // The cast keeps the low 32 bits, so the sign comes from bit 31 and negative values
            // are common: 0xFFFFFFFF becomes -1. The 64-bit case below is negative only when the
            // shift was zero and the top bit is set.
            krel::append_int(b, static_cast<std::int32_t>(bits));
            ASSERT_EQ(text_of(b), expected(static_cast<std::int32_t>(bits), 10));
        }
        {
            array<char, 21> b;
            krel::append_int64(b, static_cast<std::int64_t>(bits));
            ASSERT_EQ(text_of(b), expected(static_cast<std::int64_t>(bits), 10));
        }
        {
            array<char, 21> b;
            krel::append_uint(b, static_cast<std::uint32_t>(bits));
            ASSERT_EQ(text_of(b), expected(static_cast<std::uint32_t>(bits), 10));
        }
        {
            array<char, 21> b;
            krel::append_uint64(b, bits);
            ASSERT_EQ(text_of(b), expected(bits, 10));
        }
        {
            array<char, 16> b;
            krel::append_hex(b, static_cast<std::uint32_t>(bits));
            ASSERT_EQ(text_of(b), expected(static_cast<std::uint32_t>(bits), 16));
        }
        {
            array<char, 16> b;
            krel::append_hex64(b, bits);
            ASSERT_EQ(text_of(b), expected(bits, 16));
        }
    }
}

} // namespace
