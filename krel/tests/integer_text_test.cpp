/*
 * Checks the conversion of text to 64-bit integers and of numbers back to text against tables,
 * fixed answers and std::to_chars. Rows of the two included tables name their reader as a string,
 * which read_signed and read_unsigned turn into a krel call; the narrow table tests also record
 * each row as a fuzz seed. Those tests hold the readers to one contract: an accepted read stores
 * the value and leaves the unread tail of the input in rest, while a refused read leaves both as
 * they were. The writer tests cover fixed-point decimals, digits in bases 2 to 16 and bracketed
 * tags, including outputs that overlap their own inputs.
 */
#include "krel_integer_text.h"

#include "fuzz_seed_support.h"
#include "krel_convert.h"
#include "krel_exception.h"
#include "krel_random_fortuna.h"
#include "krel_scoped_lock.h"
#include "locale_test_support.h"
#include "text_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace {

using krel::array_const_ref;
using krel::string;
using krel::test::hex;
using krel::test::std_string;
using krel::test::view;

// Goes through a krel::string because message() fills an out parameter; the std::string result can
// then be compared and printed by the test macros.
std::string message_of(const krel::exception& e) {
    krel::string out;
    e.message(out);
    return std_string(out);
}

// ---- the readers over every width, against Python ---------------------------------------------------

struct signed_row {
    // One of "decimal_integer", "hex_integer", "integer", or "base" followed directly by the base
    // in decimal, such as "base16". read_signed reports a test failure for other names.
    const char* reader;
    std::int64_t minimum;
    std::int64_t maximum;
    const char* text;
    // When false, the tests ignore value and rest and check instead that the outputs were not
    // touched.
    bool accepted;
    std::int64_t value;
    // Number of chars left unread at the end of text. "019" read by "integer" stops before the 9,
    // so rest is 1.
    std::int32_t rest;
};

// Separate from signed_row because limits and values here may lie above INT64_MAX, up to
// UINT64_MAX, which a signed field cannot hold.
struct unsigned_row {
    const char* reader;
    std::uint64_t minimum;
    std::uint64_t maximum;
    const char* text;
    bool accepted;
    std::uint64_t value;
    std::int32_t rest;
};

const signed_row signed_rows[] = {
#include "data/integer_text_signed.inc"
};

const unsigned_row unsigned_rows[] = {
#include "data/integer_text_unsigned.inc"
};

// Calls the reader that a table row names. The branch is chosen at compile time because the narrow
// and wide readers take different view types, so the calls of one width would not compile for the
// other. An unknown name is recorded as a failure besides returning false; otherwise a misspelt
// name in a row that expects refusal would pass unnoticed.
template <class Char>
bool read_signed(const std::string& reader, std::int64_t& out, std::int64_t minimum, std::int64_t maximum,
                 array_const_ref<Char> text, array_const_ref<Char>* rest) {
    if constexpr (std::is_same_v<Char, char>) {
        if (reader == "decimal_integer")
            return krel::parse_decimal_integer(out, minimum, maximum, text, rest);
        if (reader == "hex_integer")
            return krel::parse_hex_integer(out, minimum, maximum, text, rest);
        if (reader == "integer")
            return krel::parse_integer(out, minimum, maximum, text, rest);
        // rfind with position 0 is a starts-with test. For "base16", substr(4) is "16", so the
        // base passed on is 16.
        if (reader.rfind("base", 0) == 0)
            return krel::parse_integer_in_base(out, std::stoi(reader.substr(4)), minimum, maximum, text,
                                               rest);
    } else {
        if (reader == "decimal_integer")
            return krel::parse_decimal_integer_wide(out, minimum, maximum, text, rest);
        if (reader.rfind("base", 0) == 0)
            return krel::parse_integer_in_base_wide(out, std::stoi(reader.substr(4)), minimum, maximum, text,
                                                    rest);
        // Hexadecimal goes through the general base reader at this width, so rows for
        // "hex_integer" exercise it with base 16.
        if (reader == "hex_integer")
            return krel::parse_integer_in_base_wide(out, 16, minimum, maximum, text, rest);
    }
    ADD_FAILURE() << "no reader " << reader;
    return false;
}

// Unsigned counterpart of read_signed, for narrow text only. It too records a failure for an
// unknown name, so that the false it returns cannot pass for a refused text.
bool read_unsigned(const std::string& reader, std::uint64_t& out, std::uint64_t minimum,
                   std::uint64_t maximum, array_const_ref<char> text, array_const_ref<char>* rest) {
    if (reader == "decimal_unsigned")
        return krel::parse_decimal_unsigned(out, minimum, maximum, text, rest);
    if (reader == "hex_unsigned")
        return krel::parse_hex_unsigned(out, minimum, maximum, text, rest);
    if (reader == "unsigned")
        return krel::parse_unsigned(out, minimum, maximum, text, rest);
    ADD_FAILURE() << "no reader " << reader;
    return false;
}

// The same read as a number_fuzz input (the target's widest bounds): selector, the base for the base
// reader, then the text.
std::string number_fuzz_input(const std::string& reader, const std::string& text) {
    using namespace fuzz_seed;
    // The base is stored less 2, so bases 2 to 16 become the bytes 0 to 14. This has to stay in
    // step with how the number_fuzz target decodes its second byte.
    if (reader.rfind("base", 0) == 0)
        return fuzz_prefix(number_in_base, static_cast<unsigned char>(std::stoi(reader.substr(4)) - 2)) +
               text;
    // The last arm has no test of its own: it serves "unsigned", but any name not listed above it
    // ends up there too. A new reader name needs its own arm here.
    const unsigned char selector = reader == "decimal_integer"    ? number_decimal
                                   : reader == "hex_integer"      ? number_hex
                                   : reader == "integer"          ? number_prefixed
                                   : reader == "decimal_unsigned" ? number_decimal_unsigned
                                   : reader == "hex_unsigned"     ? number_hex_unsigned
                                                                  : number_prefixed_unsigned;
    return fuzz_prefix(selector) + text;
}

// Each text is copied into a block of exactly its length, so that a read past the end is caught.
std::unique_ptr<char[]> exact_copy(const std::string& text) {
    // No terminating zero is copied, so a reader that looks for one instead of obeying the length
    // leaves the block. An empty text gets one byte, so the pointer still refers to a real element
    // while the view's length stays 0.
    auto copy = std::make_unique<char[]>(text.size() + (text.empty() ? 1 : 0));
    std::memcpy(copy.get(), text.data(), text.size());
    return copy;
}

// The limits are auto so that std::to_string picks the signed or the unsigned overload by itself;
// a fixed signed type would show UINT64_MAX as -1.
std::string trace(const char* reader, const std::string& text, auto minimum, auto maximum) {
    return std::string(reader) + " [" + std::to_string(minimum) + ", " + std::to_string(maximum) + "] \"" +
           text + "\" (" + hex(text) + ")";
}

TEST(IntegerReaders, SignedReadersMatchPythonOnEveryWidth) {
    // Guards against an empty or cut-off data table, with which the loop below would pass while
    // checking little or nothing.
    ASSERT_GT(std::size(signed_rows), 1000u);
    for (const auto& row : signed_rows) {
        // Built from a C string, so a row's text ends at its first zero byte and cannot contain
        // one.
        const std::string text = row.text;
        SCOPED_TRACE(trace(row.reader, text, row.minimum, row.maximum));
        record_fuzz_seed("number_fuzz", number_fuzz_input(row.reader, text));
        const auto copy = exact_copy(text);
        const array_const_ref<char> input(copy.get(), static_cast<std::int32_t>(text.size()));
        // An arbitrary mark. If the reader refuses the text, out must still hold it, which shows
        // that no partial value was stored.
        std::int64_t out = 0x5EED;
        // Starts on unrelated storage, and its pointer is kept, so a refused read that assigns
        // rest is noticed even if it assigns an empty view.
        array_const_ref<char> rest("untouched");
        const char* const untouched = rest.data();
        const bool ok = read_signed<char>(row.reader, out, row.minimum, row.maximum, input, &rest);
        ASSERT_EQ(ok, row.accepted);
        if (ok) {
            EXPECT_EQ(out, row.value);
            EXPECT_EQ(rest.size(), row.rest);
            // The rest must be a view into the input itself, not a copy. For "019" with one char
            // left over, it has to start at offset 3 - 1 = 2.
            EXPECT_EQ(rest.data(), input.data() + input.size() - row.rest);
        } else {
            EXPECT_EQ(out, 0x5EED);
            EXPECT_EQ(rest.data(), untouched);
        }
        // Without a rest the answer is the same.
        std::int64_t again = 0;
        EXPECT_EQ(read_signed<char>(row.reader, again, row.minimum, row.maximum, input, nullptr),
                  row.accepted);
    }
}

// Runs the signed table again on char16_t text, so both widths must accept the same rows and give
// the same values.
TEST(IntegerReaders, WideReadersAgreeWithTheNarrowOnes) {
    for (const auto& row : signed_rows) {
        const std::string reader = row.reader;
        if (reader == "integer")
            continue; // no wide twin
        const std::string text = row.text;
        SCOPED_TRACE(trace(row.reader, text, row.minimum, row.maximum));
        // Kept in a named variable because both the input view and rest point into its storage and
        // are used until the end of the iteration.
        const krel::array<char16_t> wide = krel::convert::to_wide(view(text));
        std::int64_t out = 0x5EED;
        array_const_ref<char16_t> rest;
        // The character type is given explicitly so that the array can convert to the view
        // parameter instead of taking part in template deduction.
        const bool ok = read_signed<char16_t>(reader, out, row.minimum, row.maximum, wide, &rest);
        ASSERT_EQ(ok, row.accepted);
        if (ok) {
            EXPECT_EQ(out, row.value);
            // The rest starts where the digits end; the digits are ASCII, one unit each.
            const std::string narrow_rest = text.substr(text.size() - static_cast<std::size_t>(row.rest));
            // row.rest counts chars, and a tail outside ASCII may convert to a different number of
            // wide units. The tail is therefore converted by itself to learn the expected length.
            EXPECT_EQ(rest.size(), krel::convert::to_wide(view(narrow_rest)).size());
            // With the size already checked, equal end pointers also fix where the rest begins
            // inside wide.
            EXPECT_EQ(rest.data() + rest.size(), wide.data() + wide.size());
        } else {
            EXPECT_EQ(out, 0x5EED);
        }
    }
}

TEST(IntegerReaders, UnsignedReadersMatchPythonOnEveryWidth) {
    // The same guard as for the signed table: too few rows would make the loop meaningless.
    ASSERT_GT(std::size(unsigned_rows), 1000u);
    for (const auto& row : unsigned_rows) {
        const std::string text = row.text;
        SCOPED_TRACE(trace(row.reader, text, row.minimum, row.maximum));
        record_fuzz_seed("number_fuzz", number_fuzz_input(row.reader, text));
        const auto copy = exact_copy(text);
        const array_const_ref<char> input(copy.get(), static_cast<std::int32_t>(text.size()));
        std::uint64_t out = 0x5EED;
        array_const_ref<char> rest("untouched");
        const char* const untouched = rest.data();
        const bool ok = read_unsigned(row.reader, out, row.minimum, row.maximum, input, &rest);
        ASSERT_EQ(ok, row.accepted);
        if (ok) {
            EXPECT_EQ(out, row.value);
            EXPECT_EQ(rest.size(), row.rest);
            EXPECT_EQ(rest.data(), input.data() + input.size() - row.rest);
        } else {
            // The same contract as for the signed readers: refusal leaves the mark in out and the
            // original pointer in rest.
            EXPECT_EQ(out, 0x5EEDu);
            EXPECT_EQ(rest.data(), untouched);
        }
    }
}

// ---- the readers' documented answers ---------------------------------------------------------------

TEST(IntegerReaders, KnownAnswers) {
    // Limits narrower than the 64-bit result type, to show that the caller's range is enforced and
    // not just the type's own. Both ends are inclusive.
    constexpr std::int64_t int_min = -2147483648LL, int_max = 2147483647LL;
    // For "integer" the prefix selects the base: "0x1F" is 1*16 + 15 = 31 and "017" is 1*8 + 7 =
    // 15. In "019" the leading 0 selects octal, the 1 is read and the 9 is left over. "0x" without
    // digits is refused rather than read as 0 followed by "x". A number above the maximum is
    // refused as a whole: "2147483648" does not stop early at 214748364 with "8" left over.
    struct {
        const char* name;
        bool (*reader)(std::int64_t&, std::int64_t, std::int64_t, array_const_ref<char>,
                       array_const_ref<char>*);
        std::int64_t minimum, maximum;
        const char* text;
        // In rows with false here, value and rest are only fillers and are not compared.
        bool accepted;
        std::int64_t value;
        const char* rest;
    } cases[] = {
        {"integer", krel::parse_integer, INT64_MIN, INT64_MAX, "0x1F", true, 31, ""},
        {"integer", krel::parse_integer, INT64_MIN, INT64_MAX, "017", true, 15, ""},
        {"integer", krel::parse_integer, INT64_MIN, INT64_MAX, "019", true, 1, "9"},
        {"integer", krel::parse_integer, INT64_MIN, INT64_MAX, "0", true, 0, ""},
        {"integer", krel::parse_integer, INT64_MIN, INT64_MAX, "0x", false, 0, ""},
        {"integer", krel::parse_integer, INT64_MIN, INT64_MAX, "-0x10", true, -16, ""},
        {"integer", krel::parse_integer, INT64_MIN, INT64_MAX, "+", false, 0, ""},
        {"integer", krel::parse_integer, INT64_MIN, INT64_MAX, "-0x8000000000000000", true, INT64_MIN, ""},
        {"decimal", krel::parse_decimal_integer, int_min, int_max, "2147483647", true, int_max, ""},
        {"decimal", krel::parse_decimal_integer, int_min, int_max, "2147483648", false, 0, ""},
        {"decimal", krel::parse_decimal_integer, int_min, int_max, "-2147483648", true, int_min, ""},
        {"decimal", krel::parse_decimal_integer, int_min, int_max, "-2147483649", false, 0, ""},
        {"decimal", krel::parse_decimal_integer, INT64_MIN, INT64_MAX, "-9223372036854775808", true,
         INT64_MIN, ""},
        {"decimal", krel::parse_decimal_integer, INT64_MIN, INT64_MAX, "9223372036854775808", false, 0, ""},
        {"decimal", krel::parse_decimal_integer, INT64_MIN, INT64_MAX, "18446744073709551616", false, 0, ""},
        // 2^64 + 5 and 2^65 + 1 would wrap to small numbers in a reader that did not check.
        {"decimal", krel::parse_decimal_integer, INT64_MIN, INT64_MAX, "18446744073709551621", false, 0, ""},
        {"decimal", krel::parse_decimal_integer, INT64_MIN, INT64_MAX, "36893488147419103233", false, 0, ""},
        {"decimal", krel::parse_decimal_integer, INT64_MIN, INT64_MAX, "-0", true, 0, ""},
        {"hex", krel::parse_hex_integer, INT64_MIN, INT64_MAX, "-7fffffffffffffff", true, -INT64_MAX, ""},
        {"hex", krel::parse_hex_integer, INT64_MIN, INT64_MAX, "10000000000000000", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.text);
        std::int64_t out = 0;
        array_const_ref<char> rest;
        ASSERT_EQ(c.reader(out, c.minimum, c.maximum, c.text, &rest), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(out, c.value);
            EXPECT_EQ(std::string(std::string_view(rest)), c.rest);
        }
    }

    // A minus sign is accepted only in front of zero, so "-0" reads as 0 and "-1" is refused.
    // Leading spaces are not skipped, while text after the digits is left in rest. The last two
    // octal rows sit on either side of the limit: a 1 and 21 sevens make 2^64 - 1, and a 2 and 21
    // zeros make 2 * 8^21 = 2^64, one too many.
    struct {
        bool (*reader)(std::uint64_t&, std::uint64_t, std::uint64_t, array_const_ref<char>,
                       array_const_ref<char>*);
        std::uint64_t minimum, maximum;
        const char* text;
        bool accepted;
        std::uint64_t value;
        const char* rest;
    } unsigned_cases[] = {
        {krel::parse_decimal_unsigned, 0, 65535, "65535", true, 65535, ""},
        {krel::parse_decimal_unsigned, 0, 65535, "65536", false, 0, ""},
        {krel::parse_decimal_unsigned, 0, 65535, "-0", true, 0, ""},
        {krel::parse_decimal_unsigned, 0, 65535, "-000", true, 0, ""},
        {krel::parse_decimal_unsigned, 0, 65535, "-1", false, 0, ""},
        {krel::parse_decimal_unsigned, 0, 65535, "80/tcp", true, 80, "/tcp"},
        {krel::parse_decimal_unsigned, 0, 65535, " 80", false, 0, ""},
        {krel::parse_decimal_unsigned, 0, 65535, "+80", true, 80, ""},
        {krel::parse_decimal_unsigned, 0, UINT64_MAX, "18446744073709551615", true, UINT64_MAX, ""},
        {krel::parse_decimal_unsigned, 0, UINT64_MAX, "18446744073709551616", false, 0, ""},
        {krel::parse_decimal_unsigned, 0, UINT64_MAX, "99999999999999999999", false, 0, ""},
        // "-0" where zero is below the caller's minimum is refused like "0" itself.
        {krel::parse_decimal_unsigned, 1, 65535, "-0", false, 0, ""},
        {krel::parse_decimal_unsigned, 1, 65535, "0", false, 0, ""},
        {krel::parse_hex_unsigned, 0, 0xFFFF, "00e9", true, 233, ""},
        {krel::parse_hex_unsigned, 0, 0xFFFF, "ffFF", true, 65535, ""},
        {krel::parse_hex_unsigned, 0, 0xFFFF, "g", false, 0, ""},
        {krel::parse_hex_unsigned, 0, 0xFFFF, "10000", false, 0, ""},
        {krel::parse_unsigned, 0, UINT64_MAX, "0xFFFFFFFFFFFFFFFF", true, UINT64_MAX, ""},
        {krel::parse_unsigned, 0, UINT64_MAX, "01777777777777777777777", true, UINT64_MAX, ""},
        {krel::parse_unsigned, 0, UINT64_MAX, "02000000000000000000000", false, 0, ""},
    };
    for (const auto& c : unsigned_cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t out = 0;
        array_const_ref<char> rest;
        ASSERT_EQ(c.reader(out, c.minimum, c.maximum, c.text, &rest), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(out, c.value);
            EXPECT_EQ(std::string(std::string_view(rest)), c.rest);
        }
    }
}

// The view covers three chars of a longer text, so the digits "45" right behind it would give
// 12345 if the reader went by the characters and not by the length.
TEST(IntegerReaders, ReadNoFurtherThanTheRange) {
    const std::string text = "12345";
    std::int64_t out = 0;
    array_const_ref<char> rest;
    ASSERT_TRUE(
        krel::parse_decimal_integer(out, INT64_MIN, INT64_MAX, array_const_ref<char>(text.data(), 3), &rest));
    EXPECT_EQ(out, 123);
    EXPECT_TRUE(rest.empty());
    // Even an empty rest points to the end of what was read, so a caller can continue from its
    // data pointer.
    EXPECT_EQ(rest.data(), text.data() + 3);

    // A null view reads as the empty text.
    EXPECT_FALSE(krel::parse_decimal_integer(out, INT64_MIN, INT64_MAX, array_const_ref<char>(nullptr, 5)));
}

TEST(IntegerReaders, WideUnitsThatNarrowToDigitsAreNotDigits) {
    // Each unit's low byte is an ASCII digit or letter; only the real ASCII units are digits.
    for (char16_t unit : {char16_t(0x0131), char16_t(0x0231), char16_t(0xFF11), char16_t(0x0661),
                          char16_t(0x1041), char16_t(0x3141), char16_t(0xD831)}) {
        SCOPED_TRACE(static_cast<int>(unit));
        // The unit comes first, so no digit has been read when it is met and the text is refused
        // although '1' follows. 0x0131 shows the danger: cut to its low byte it is 0x31, the
        // character '1'. 0xFF11 and 0x0661 are digits in Unicode, yet they do not count here
        // either.
        const char16_t text[] = {unit, u'1'};
        std::int64_t out = 0;
        EXPECT_FALSE(
            krel::parse_decimal_integer_wide(out, INT64_MIN, INT64_MAX, array_const_ref<char16_t>(text, 2)));
        EXPECT_FALSE(krel::parse_integer_in_base_wide(out, 16, INT64_MIN, INT64_MAX,
                                                      array_const_ref<char16_t>(text, 2)));
        // After a real digit the same unit ends the number instead of refusing it. A reader that
        // narrowed 0x0131 to '1' would return 0x71 = 113 here, not 7.
        const char16_t after[] = {u'7', unit};
        array_const_ref<char16_t> rest;
        ASSERT_TRUE(krel::parse_integer_in_base_wide(out, 16, INT64_MIN, INT64_MAX,
                                                     array_const_ref<char16_t>(after, 2), &rest));
        EXPECT_EQ(out, 7);
        EXPECT_EQ(rest.size(), 1);
    }
}

// A bad base throws instead of returning false, so it cannot be confused with bad text. The text
// "1" is valid in every permitted base, which leaves the base as the only reason to fail. The
// values 0 and 36 are included because std::strtol accepts them.
TEST(IntegerReaders, BasesOutsideTwoToSixteenAreProgrammingErrors) {
    std::int64_t out = 0;
    for (std::int32_t base : {-1, 0, 1, 17, 36}) {
        SCOPED_TRACE(base);
        EXPECT_THROW((void)krel::parse_integer_in_base(out, base, INT64_MIN, INT64_MAX, "1"),
                     krel::general_exception);
        EXPECT_THROW((void)krel::parse_integer_in_base_wide(out, base, INT64_MIN, INT64_MAX, u"1"),
                     krel::general_exception);
    }
}

TEST(IntegerReaders, HiddenHelpers) {
    // Starts at a value that no digit has, so the 0 expected below must really have been written.
    std::uint32_t value = 99;
    EXPECT_TRUE(krel::hidden::digit_value('0', 2, value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(krel::hidden::digit_value('2', 2, value));
    EXPECT_TRUE(krel::hidden::digit_value('F', 16, value));
    EXPECT_EQ(value, 15u);
    EXPECT_FALSE(krel::hidden::digit_value('g', 16, value));
    EXPECT_FALSE(krel::hidden::digit_value(static_cast<char>(0xB9), 16, value)); // superscript one in Latin-1
    // The low byte of 0x0130 is 0x30, the character '0', so this fails if the unit is narrowed
    // before the test.
    EXPECT_FALSE(krel::hidden::digit_value(char16_t(0x0130), 16, value));

    std::uint64_t magnitude = 0;
    std::int32_t length = 0;
    // The maximum is inclusive and length counts the digits consumed: "255x" gives 255 and 3, with
    // the x left alone. Stopping at a foreign character is fine once there has been a digit; the
    // text "x" below has none and is refused.
    EXPECT_TRUE(krel::hidden::parse_magnitude(magnitude, length, 10, 255, "255x"));
    EXPECT_EQ(magnitude, 255u);
    EXPECT_EQ(length, 3);
    EXPECT_FALSE(krel::hidden::parse_magnitude(magnitude, length, 10, 255, "256"));
    EXPECT_FALSE(krel::hidden::parse_magnitude(magnitude, length, 10, 255, "x"));
    // A digit larger than the maximum itself.
    EXPECT_FALSE(krel::hidden::parse_magnitude(magnitude, length, 10, 3, "7"));
}

// ---- writers ---------------------------------------------------------------------------------------

std::string fixed(double value, std::int32_t decimals, bool keep) {
    char buffer[krel::format_fixed_buffer_size];
    // Filled with a visible character so that a missing terminator or a skipped position shows up
    // in the resulting text.
    std::memset(buffer, 'X', sizeof buffer);
    char* r = krel::format_fixed(buffer, value, decimals, keep);
    // Both sides are char pointers, so this compares addresses: the function must return the start
    // of the buffer, not a position inside it.
    EXPECT_EQ(r, buffer);
    return std::string(buffer);
}

TEST(FormatFixed, KnownAnswers) {
    // Rounding works on the magnitude, with halves going away from zero: -2.25 to one decimal is
    // 22.5 tenths, which becomes 23 and prints "-2.3". A carry runs into the whole part: 0.9999 to
    // two decimals is 99.99 hundredths, rounded to 100, hence "1.00". Large values print the exact
    // binary value, so 1e30 does not end in zeros, and 2^64 shows that the whole part may exceed
    // 64 bits.
    struct {
        double value;
        std::int32_t decimals;
        // False drops the decimals and the point only if all decimals are zero: 2.0 gives "2", but
        // 1.5 with three decimals stays "1.500".
        bool keep;
        const char* expect;
    } cases[] = {
        {1.5, 3, true, "1.500"},
        {1.5, 3, false, "1.500"},
        {2.0, 3, false, "2"},
        {2.0, 3, true, "2.000"},
        {0.9999, 2, true, "1.00"},
        {0.9999, 2, false, "1"},
        {-0.05, 1, true, "-0.1"},
        {1.005, 3, true, "1.005"},
        {0.125, 2, true, "0.13"}, // half up, where printf rounds to even
        {2.5, 0, true, "3"},
        {0.4, 0, true, "0"},
        {0.05, 2, true, "0.05"},
        {0.001, 3, true, "0.001"},
        {123.456789, 9, true, "123.456789000"},
        {4294967296.5, 1, true, "4294967296.5"},
        {18446744073709551616.0, 0, false, "18446744073709551616"},
        {1e30, 0, false, "1000000000000000019884624838656"},
        {0.0, 2, true, "0.00"},
        {0.0, 2, false, "0"},
        {-0.0, 2, false, "0"},
        {-2.25, 1, true, "-2.3"},
        {std::nan(""), 2, true, "nan"},
        {INFINITY, 2, true, "inf"},
        {-INFINITY, 2, true, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expect) + " decimals " + std::to_string(c.decimals));
        EXPECT_EQ(fixed(c.value, c.decimals, c.keep), c.expect);
    }
}

TEST(FormatFixed, AgreesWithToCharsAwayFromTies) {
    // std::to_chars rounds the exact binary value; the two agree whenever the scaled fraction is not
    // within a hair of a half.
    std::mt19937_64 rng(1136);
    // The exponent is drawn uniformly, not the value, so small magnitudes turn up as often as
    // large ones; a uniform value below 1e15 would hardly ever be less than 1.
    std::uniform_real_distribution<double> exponent(-4, 15);
    std::uniform_int_distribution<int> digits(0, 9);
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        const double magnitude = std::pow(10.0, exponent(rng));
        const double value = (rng() & 1) ? magnitude : -magnitude;
        const int decimals = digits(rng);
        // The fractional part in units of the last printed decimal. For 2.34567 with three
        // decimals it is about 345.67, whose own fraction .67 lies 0.17 from a half, so the value
        // is compared.
        const double fraction = (std::fabs(value) - std::floor(std::fabs(value))) * std::pow(10.0, decimals);
        const double distance = std::fabs(fraction - std::floor(fraction) - 0.5);
        if (distance < 1e-3)
            continue;
        // At most a sign, 16 digits, a point and 9 decimals are needed, 27 characters, which also
        // fits the 31 that format_fixed allows.
        char buffer[64];
        const auto r =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
        // std::to_chars writes no terminator, so the end has to come from the returned pointer.
        std::string expect(buffer, r.ptr);
        // to_chars keeps "-0.00" for a negative value that rounds to zero, as format_fixed does.
        SCOPED_TRACE(expect);
        ASSERT_EQ(fixed(value, decimals, true), expect);
        ++compared;
    }
    // Makes sure that the filter for ties has not thrown out so many of the 20000 values that the
    // comparison proves little.
    EXPECT_GT(compared, 15000);
}

TEST(FormatFixed, TextsLongerThanTheBufferAreRefused) {
    // Each pair needs more than 31 characters: 1e32 has 33 digits, -1e30 a sign and 31 digits,
    // 1e30 with one decimal 31 + 1 + 1 = 33, and 1e22 with nine decimals 23 + 1 + 9 = 33.
    for (auto [value, decimals] : {std::pair{1e32, 0}, std::pair{-1e30, 0}, std::pair{1e30, 1},
                                   std::pair{1e300, 0}, std::pair{1e22, 9}}) {
        SCOPED_TRACE(value);
        char buffer[krel::format_fixed_buffer_size];
        std::memset(buffer, 'X', sizeof buffer);
        try {
            krel::format_fixed(buffer, value, decimals, true);
            ADD_FAILURE() << "no exception";
        } catch (const krel::general_exception& e) {
            EXPECT_EQ(message_of(e), "Buffer overflow");
        }
        // After the exception the buffer must hold an empty text, not the first digits of a
        // number. The X filling proves that the terminator was written by the call.
        EXPECT_STREQ(buffer, "");
    }
    // 1e20 with 9 decimals: 21 digits, the point and 9 decimals fill all 31 characters.
    EXPECT_EQ(fixed(1e20, 9, true), "100000000000000000000.000000000");
    char buffer[krel::format_fixed_buffer_size];
    // The number of decimals must be from 0 to 9. The value 1.0 would fit easily, so these two
    // calls can fail only because of the decimals.
    EXPECT_THROW(krel::format_fixed(buffer, 1.0, 10, true), krel::general_exception);
    EXPECT_THROW(krel::format_fixed(buffer, 1.0, -1, true), krel::general_exception);
}

TEST(NumberWriters, UnsignedToTextMatchesToCharsInEveryBase) {
    std::mt19937 rng(1136);
    for (std::int32_t base = 2; base <= 16; ++base) {
        // Zero, the step from one hexadecimal digit to two, and both sides of the top bit, where
        // treating the value as signed would go wrong, plus two random values.
        for (std::uint32_t value : {0u, 1u, 15u, 16u, 255u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu,
                                    std::uint32_t(rng()), std::uint32_t(rng())}) {
            SCOPED_TRACE(std::to_string(value) + " base " + std::to_string(base));
            char expected[40];
            const auto r = std::to_chars(expected, expected + sizeof expected, value, base);
            std::string expect(expected, r.ptr);
            // std::to_chars writes lower-case letters and the writer upper-case ones, so the
            // expected text is converted first.
            for (char& c : expect)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Base 2 needs the most room: 32 digits for a 32-bit value and the terminator.
            char out[33];
            // The returned length leaves out the terminator: 255 gives 8 in base 2 and 2 in base
            // 16.
            const std::int32_t n = krel::hidden::unsigned_to_text(out, value, base);
            EXPECT_EQ(n, static_cast<std::int32_t>(expect.size()));
            EXPECT_EQ(std::string(out), expect);
        }
    }
    char out[33];
    EXPECT_EQ(krel::hidden::unsigned_to_text(out, 0xFFFFFFFFu, 2), 32);
    EXPECT_THROW(krel::hidden::unsigned_to_text(out, 1, 17), krel::general_exception);
}

TEST(NumberWriters, InstanceTags) {
    // Identifiers appear in upper-case hexadecimal without leading zeros. 0x100000000 needs 33
    // bits, so it would print as 0 if the value were cut to 32.
    struct {
        std::uint64_t identifier;
        const char* expect;
    } cases[] = {
        {0, "call[0]"},
        {0x1F, "call[1F]"},
        {0xABCDEF, "call[ABCDEF]"},
        {0x100000000ULL, "call[100000000]"},
        {UINT64_MAX, "call[FFFFFFFFFFFFFFFF]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        string out;
        krel::append_instance_tag(out, "call", c.identifier);
        EXPECT_EQ(std_string(out), c.expect);
    }

    // The writer adds to what is already there, so the "log " must survive.
    string out("log ");
    krel::append_bracketed(out, "transport", "udp");
    EXPECT_EQ(std_string(out), "log transport[udp]");

    // The name may be the output's own text: it is read before the output grows.
    string self("abcd");
    // The string has to be exactly full for the next call to prove anything: appending must then
    // move the text to new storage, which would leave a view of the old storage dangling. With
    // spare capacity that would go unnoticed.
    ASSERT_EQ(self.capacity(), 4);
    krel::append_instance_tag(self, self, 5);
    EXPECT_EQ(std_string(self), "abcdabcd[5]");
    string bracketed("ab");
    // Name and value both refer to the output, and both must give the old "ab"; reading the value
    // after the name was added would put "abab" in the brackets.
    krel::append_bracketed(bracketed, bracketed, bracketed);
    EXPECT_EQ(std_string(bracketed), "abab[ab]");
}

TEST(NumberWriters, RandomInstanceTagsDrawFromTheSharedGenerator) {
    auto& shared = krel::random::uniform::shared_generator();
    for (int i = 0; i < 50; ++i) {
        // The value the shared generator gives next, from a copy of its state.
        krel::random::uniform::generator next = [&] {
            // Held only while the state is copied and released when the lambda returns, before the
            // tag is written. Drawing from the copy does not advance the shared generator, so the
            // prediction holds as long as nothing else draws in between.
            krel::scoped_lock lock(shared.lock);
            return shared.value;
        }();
        char expected[16];
        // Unpadded upper-case hexadecimal, as in the other tags: at most 8 digits for 32 bits,
        // well within the 16 chars.
        std::snprintf(expected, sizeof expected, "%X", next(0xFFFFFFFFu));

        // This writer replaces the output, unlike append_instance_tag: "old text" is absent from
        // the expected result, which starts with the prefix.
        string out("old text");
        krel::append_random_instance_tag("log ", out, "call");
        SCOPED_TRACE(std_string(out));
        EXPECT_EQ(std_string(out), std::string("log call[") + expected + "]");
    }

    // Prefix and name taken from the output itself.
    string out("abcd");
    // The prefix "ab" and the name "cd" are views into the string that is being replaced, so
    // clearing it before they are read would lose both. The number is random, so only the form of
    // the tag is checked below.
    krel::append_random_instance_tag(out.view().sub(0, 2), out, out.view().sub(2, 2));
    const std::string tag = std_string(out);
    EXPECT_EQ(tag.substr(0, 5), "abcd[");
    EXPECT_EQ(tag.back(), ']');
    // "abcd[" takes 5 characters, the number at most 8 and the closing bracket 1.
    EXPECT_LE(tag.size(), 14u);
    // The first character after the opening bracket that is not a hexadecimal digit must be the
    // final one, the closing bracket.
    EXPECT_EQ(tag.find_first_not_of("0123456789ABCDEF", 5), tag.size() - 1);
}

TEST(NumberWriters, DecimalCommaLocaleChangesNothing) {
    const std::string comma = krel::test::comma_locale_name();
    // Which locales are installed depends on the machine, so a missing one skips the test rather
    // than failing it.
    if (comma.empty())
        GTEST_SKIP() << "no locale with a decimal comma on this machine";
    krel::test::process_locale_switch process(comma);
    // If the switch had not taken effect, the checks below would run with a decimal point anyway
    // and prove nothing.
    ASSERT_TRUE(process.ok());
    // Formatting that followed the C locale, as printf does, would give "1,500" here.
    EXPECT_EQ(fixed(1.5, 3, true), "1.500");
    std::int64_t out = 0;
    ASSERT_TRUE(krel::parse_decimal_integer(out, INT64_MIN, INT64_MAX, "1234"));
    EXPECT_EQ(out, 1234);
}

} // namespace
