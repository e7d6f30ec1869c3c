// Printf-style formatting of texts that are data (translations): the expected texts of the ordinary
// rows are those of Python's "%" operator for the same format and values; the hostile rows are
// formats whose own length modifier, "*" or size would make the C library read the wrong argument,
// read past a text or write through a pointer.
#include "krel_printf.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

std::string run(const char* format, const krel::array<krel::printf_argument>& arguments) {
    const krel::string out = krel::format_printf(krel::array_const_ref<char>(format), arguments);
    return std::string(out.data(), static_cast<std::size_t>(out.size()));
}

struct Row {
    const char* format;
    krel::array<krel::printf_argument> arguments;
    const char* expected;
};

TEST(FormatPrintf, ConversionsAsPythonFormatsThem) {
    const std::vector<Row> rows = {
        {"%d", {42}, "42"},
        {"%5d|", {42}, "   42|"},
        {"%-5d|", {42}, "42   |"},
        {"%05d", {42}, "00042"},
        {"%+d", {42}, "+42"},
        {"% d", {42}, " 42"},
        {"%+05d", {-42}, "-0042"},
        {"%.3d", {7}, "007"},
        {"%x", {255u}, "ff"},
        {"%#x", {255u}, "0xff"},
        {"%X", {255u}, "FF"},
        {"%u", {3000000000u}, "3000000000"},
        {"%s", {"abc"}, "abc"},
        {"%5s|", {"abc"}, "  abc|"},
        {"%-5s|", {"abc"}, "abc  |"},
        {"%.2s", {"abc"}, "ab"},
        {"%8.2s|", {"abc"}, "      ab|"},
        {"%f", {3.5}, "3.500000"},
        {"%.2f", {3.14159}, "3.14"},
        {"%10.3e", {12345.678}, " 1.235e+04"},
        {"%g", {0.0001}, "0.0001"},
        {"%G", {1e20}, "1E+20"},
        {"%+.1f", {2.25}, "+2.2"},
        {"%c", {'A'}, "A"},
        {"100%%", {}, "100%"},
        {"%s, %s", {"a", "b"}, "a, b"},
        // Length modifiers are read and then left to the argument's own type.
        {"%ld", {5}, "5"},
        {"%hd", {7}, "7"},
        {"%Lf", {1.5}, "1.500000"},
        {"%ls", {"wide"}, "wide"},
        // Positions (which Python's operator lacks; the C library's meaning).
        {"%2$s %1$s", {"a", "b"}, "b a"},
        {"%2$s and %1$s", {"a", "b"}, "b and a"},
        {"%2$s %s", {"a", "b"}, "b a"},
        {"%1$s%1$s", {"x"}, "xx"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(run(row.format, row.arguments), row.expected) << row.format;
}

TEST(FormatPrintf, HostileConversionsStayAsWritten) {
    const std::string huge = "%" + std::to_string(krel::printf_field_limit + 1) + "d";
    const std::string hugePrecision = "%." + std::to_string(krel::printf_field_limit + 1) + "f";
    const std::vector<Row> rows = {
        // The text's own modifier never decides how the argument is read: an int stays an int.
        {"%lld", {7}, "7"},
        {"%hhd", {300}, "300"},
        // A value the text would take from nowhere.
        {"%*d", {5}, "%*d"},
        {"%.*f", {1.5}, "%.*f"},
        {"%-*s", {"x"}, "%-*s"},
        // Sizes beyond the limit.
        {huge.c_str(), {1}, huge.c_str()},
        {hugePrecision.c_str(), {1.0}, hugePrecision.c_str()},
        // Kinds that do not fit.
        {"%d", {"text"}, "%d"},
        {"%s", {42}, "%s"},
        {"%f", {42}, "%f"},
        {"%x", {-1}, "%x"},
        {"%p", {"text"}, "%p"},
        // A write through a pointer is never made.
        {"%n", {static_cast<const void*>(nullptr)}, "%n"},
        {"%n", {1}, "%n"},
        // Missing arguments: more conversions than values, position 0, beyond the list.
        {"%s %s", {"a"}, "a %s"},
        {"%0$s", {"a"}, "%0$s"},
        {"%3$s", {"a", "b"}, "%3$s"},
        {"%99999999999$d", {1}, "%99999999999$d"},
        // Unknown letters drop the conversion; an open one at the end disappears.
        {"%q", {}, "q"},
        {"%5q", {1}, "q"},
        {"end%", {}, "end"},
        {"end%-5", {}, "end"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(run(row.format, row.arguments), row.expected) << row.format;
}

TEST(FormatPrintf, TextsAreTakenWithTheirLength) {
    // A view into a larger buffer has no terminator of its own: only its bytes are written.
    const char buffer[] = "abcdef";
    EXPECT_EQ(run("[%s]", {krel::array_const_ref<char>(buffer, 3)}), "[abc]");
    // An embedded NUL is text like any other.
    const std::string withNul("a\0b", 3);
    EXPECT_EQ(run("%s", {krel::array_const_ref<char>(withNul.data(), 3)}), withNul);
    // A null pointer is the empty text.
    EXPECT_EQ(run("[%s]", {static_cast<const char*>(nullptr)}), "[]");
    // UTF-16 arrives as UTF-8; an unpaired surrogate as U+FFFD.
    const char16_t wide[] = {u'h', 0xD83D, 0xDE00, 0xD800, u'!'};
    EXPECT_EQ(run("%s", {krel::printf_argument(krel::array_const_ref<char16_t>(wide, 5))}),
              "h\xF0\x9F\x98\x80\xEF\xBF\xBD!");
}

TEST(FormatPrintf, ExtremeValuesOfEachKind) {
    EXPECT_EQ(run("%d", {std::numeric_limits<long long>::min()}), "-9223372036854775808");
    EXPECT_EQ(run("%u", {std::numeric_limits<unsigned long long>::max()}), "18446744073709551615");
    EXPECT_EQ(run("%d", {static_cast<signed char>(-3)}), "-3");
    EXPECT_EQ(run("%u", {static_cast<unsigned char>(200)}), "200");
    EXPECT_EQ(run("%c", {static_cast<unsigned char>('z')}), "z");
    EXPECT_EQ(run("%.0f", {1e300}).size(), 301u);
}

} // namespace
