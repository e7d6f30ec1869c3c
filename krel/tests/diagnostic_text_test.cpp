/*
 * Pins down the exact text and numbers that a few small helpers produce: source locations, file
 * names, printable dumps of raw bytes, Euclidean division and a Bessel function. Most tests walk a
 * table of inputs and expected results, with a scoped trace naming the failing row. The text tests
 * pass std::string data in through a non-owning view and copy results back out before comparing.
 * No state is shared, so the tests can run in any order.
 */
#include "krel_diagnostic_text.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

// Copies by size rather than up to a terminator, so zero bytes inside the text survive the
// comparison.
std::string text_of(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
// The result points into s and owns nothing; a temporary argument therefore lasts only until the
// end of the full expression that calls this.
krel::array_const_ref<char> view(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

TEST(DiagnosticText, FileNamesAndLocations) {
    const krel::location backslashes{"C:\\src\\krel\\widget", 42, 0};
    const krel::location slashes{"/src/krel/widget", 42, 0};
    EXPECT_EQ(text_of(backslashes.to_string()), "widget:42");
    EXPECT_EQ(text_of(slashes.to_string()), "widget:42");
    EXPECT_EQ(text_of(krel::location{"plain.cpp", -7, 0}.to_string()), "plain.cpp:-7");
    // A null file name counts as empty, and the colon and line number are still written.
    EXPECT_EQ(text_of(krel::location{nullptr, 3, 0}.to_string()), ":3");
    krel::string out("at ");
    slashes.append_to(out);
    EXPECT_EQ(text_of(out), "at widget:42");

    EXPECT_EQ(text_of(krel::path_file_name("a/b\\c.txt")), "c.txt");
    EXPECT_EQ(text_of(krel::path_file_name("c.txt")), "c.txt");
    EXPECT_EQ(text_of(krel::path_file_name("dir/")), "");
    EXPECT_EQ(text_of(krel::path_file_name("")), "");
}

// Unprintable bytes are either escaped one by one or the whole text turns to hexadecimal. The
// share of such bytes is not the only criterion: one in four makes "abc\x01" hexadecimal, while
// one in five leaves "a\x05bcd" escaped.
TEST(DiagnosticText, PrintableRendering) {
    struct {
        std::string text;
        bool binary;
        std::string shown;
    } cases[] = {
        {"", true, ""},
        {"abc\x01", true, "61626301"},
        {"abcd", false, "abcd"},
        {"line\r\n\ttab", false, "line\r\n\ttab"},
        {std::string(40, 'x') + "\x01", false, std::string(40, 'x') + "<01>"},
        {"caf\xC3\xA9 ok", false, "caf<C3><A9> ok"},
        {"a\x05"
         "bcd",
         false, "a<05>bcd"},
        // 4 printable of 17: more than three quarters are not.
        {"abcd" + std::string(13, '\xFF'), true, "61626364" + std::string(26, 'F')},
        // 4 printable of 16: exactly three quarters are not, which is not more.
        {"abcd" + std::string(12, '\x80'), false,
         "abcd" +
             [] {
                 std::string s;
                 for (int i = 0; i < 12; ++i)
                     s += "<80>";
                 return s;
             }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(krel::looks_binary(view(c.text)), c.binary);
        EXPECT_EQ(text_of(krel::make_printable(view(c.text))), c.shown);
        EXPECT_EQ(text_of(krel::make_printable(krel::string(view(c.text)))), c.shown);
    }

    // Hexadecimal lines of 64 digits, none after the last.
    const std::string bytes(70, '\0');
    const std::string shown = text_of(krel::make_printable(view(bytes)));
    // 70 bytes give 140 digits, plus line breaks after digits 64 and 128, which land at indexes 64
    // and 129. The assertion stops the test before those indexes could run past a shorter result.
    ASSERT_EQ(shown.size(), 140u + 2u);
    EXPECT_EQ(shown[64], '\n');
    EXPECT_EQ(shown[129], '\n');
    EXPECT_NE(shown.back(), '\n');
    std::string one_line;
    // 32 bytes fill exactly one line of 64 digits, the boundary at which a trailing line break
    // could slip in.
    for (int i = 0; i < 32; ++i)
        one_line += "02";
    EXPECT_EQ(text_of(krel::make_printable(view(std::string(32, '\x02')))), one_line);
}

// The remainder is never negative, unlike with the built-in operators: -7 / 2 truncates to -3
// remainder -1, but here gives -4 remainder 1.
TEST(DiagnosticText, EuclideanDivision) {
    struct {
        std::int32_t a, b, q, r;
    } cases[] = {
        {7, 2, 3, 1},
        {-7, 2, -4, 1},
        {7, -2, -3, 1},
        {-7, -2, 4, 1},
        {-6, 2, -3, 0},
        {6, -2, -3, 0},
        {0, 5, 0, 0},
        {-1, 86400, -1, 86399},
        {86399, 86400, 0, 86399},
        {INT32_MIN, 1, INT32_MIN, 0},
        {INT32_MIN, 2, -1073741824, 0},
        {INT32_MIN, 3, -715827883, 1},
        {INT32_MAX, -1, -INT32_MAX, 0},
        {INT32_MIN + 1, INT32_MIN, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " / " + std::to_string(c.b));
        // No row expects 99, so an output left unwritten shows up as a failure.
        krel::pair<std::int32_t, std::int32_t> out{99, 99};
        auto& returned = krel::math::euclidean_divmod(c.a, c.b, out);
        EXPECT_EQ(&returned, &out);
        EXPECT_EQ(krel::math::euclidean_div(c.a, c.b), c.q);
        EXPECT_EQ(out.first, c.q);
        EXPECT_EQ(out.second, c.r);
        EXPECT_GE(out.second, 0);
        // Widened because the product alone can leave the 32-bit range: for INT32_MIN / 3 it is
        // -715827883 * 3 = -2147483649, and adding the remainder 1 brings it back.
        EXPECT_EQ(static_cast<std::int64_t>(out.first) * c.b + out.second, c.a);
    }
}

TEST(DiagnosticText, BesselI0AgainstExactSeries) {
    struct {
        double x, expected;
    } vectors[] = {
#include "data/bessel_i0_vectors.inc"
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.x);
        const double got = krel::math::bessel_i0(v.x);
        // Within one unit in the last place.
        EXPECT_LE(std::fabs(got - v.expected), std::fabs(v.expected) * std::numeric_limits<double>::epsilon())
            << got << " vs " << v.expected;
    }
    // The function grows roughly like e^x / sqrt(2 * pi * x), so at 720 it is near e^716, beyond
    // the largest double, about e^709.8.
    EXPECT_TRUE(std::isinf(krel::math::bessel_i0(720.0)));
    EXPECT_TRUE(std::isinf(krel::math::bessel_i0(-INFINITY)));
    EXPECT_TRUE(std::isnan(krel::math::bessel_i0(NAN)));
}

} // namespace
