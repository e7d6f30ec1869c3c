/*
 * Checks the GSM 7-bit codec one character at a time, in both directions. The standard's basic and
 * extension tables are written out here as the reference, and two small helpers wrap the decoder's
 * single step and the encoder so that the tests can compare strings and counts. The first tests
 * walk through the septets, the escape pairs and the limits of the input. The later ones cover
 * characters outside the alphabet: a fixed list, two Latin ranges judged by ICU's canonical
 * decomposition, and the substitute written when nothing fits.
 */
#include "krel_gsm0338.h"

#include "krel_convert.h"
#include "text_test_support.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <map>
#include <string>

namespace {

using krel::convert::hidden::gsm0338_decoder;
using krel::test::bytes;
using krel::test::hex;

// The GSM 7-bit default alphabet of 3GPP TS 23.038 section 6.2.1.1, septets 0x00 to 0x7F, as the
// standard prints it. Septet 0x1B is the escape to the extension table.
const std::u32string standard_basic = U"@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ\x1B"
                                      U"ÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
                                      U"¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§"
                                      U"¿abcdefghijklmnopqrstuvwxyzäöñüà";

// The extension table of the same section: septet after the escape, and its character.
const std::map<int, char32_t> standard_extension = {
    {0x0A, 0x000C}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
    {0x3C, U'['},   {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, 0x20AC},
};

// Where this library reads the basic table differently from the standard's picture: septet 0x09 as
// the small c with cedilla, and a lone escape as a no-break space.
char32_t expected_decoding(int septet) {
    if (septet == 0x09)
        return 0x00E7;
    if (septet == 0x1B)
        return 0x00A0;
    // The position in the string is the septet itself, so septet must lie in 0 to 127.
    return standard_basic[static_cast<std::size_t>(septet)];
}

// Runs a single decoding step and returns the whole state. That state keeps pointers into the
// input, so when the argument was a temporary only plain values such as code_point and length may
// be read afterwards.
gsm0338_decoder decode(const std::string& in) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    gsm0338_decoder d{0xFFFD, 0xFFFD, 0, p, p + in.size()};
    krel::gsm0338::decode_step(d);
    return d;
}

std::string encode(char32_t cp, int* count = nullptr) {
    // Filled with 0xEE so that a byte which encode counts but does not write shows up in the
    // comparison. Two bytes are enough for the longest result, an escape pair.
    unsigned char out[2] = {0xEE, 0xEE};
    const int n = krel::gsm0338::encode(out, cp);
    if (count)
        *count = n;
    // A count of 0 (dropped) and of -1 (not representable) both give an empty string; callers that
    // must tell them apart pass count.
    return n > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)) : std::string();
}

TEST(Gsm0338, BasicTableDecodesAndEncodesAsTheStandardSays) {
    // A character lost or doubled in the literal would shift the septets after it, and a short one
    // would be read past its end below.
    ASSERT_EQ(standard_basic.size(), 128u);
    for (int s = 0; s < 128; ++s) {
        SCOPED_TRACE(testing::Message() << "septet " << std::hex << s);
        // Built by length, so septet 0x00 is an ordinary one-byte input.
        const std::string in(1, static_cast<char>(s));
        const auto d = decode(in);
        EXPECT_EQ(d.code_point, expected_decoding(s));
        EXPECT_EQ(d.length, 1);
        // The escape does not survive a round trip: it decodes to U+00A0, which encodes as a plain
        // space, 0x20.
        if (s == 0x1B)
            continue;
        // The two checks differ only at septet 0x09, where the capital and the small c with
        // cedilla must both encode to the same byte.
        EXPECT_EQ(hex(encode(standard_basic[static_cast<std::size_t>(s)])), hex(in));
        EXPECT_EQ(hex(encode(expected_decoding(s))), hex(in));
    }
}

TEST(Gsm0338, ExtensionPairsBothWays) {
    // All 128 septets are tried after the escape. Ten form a pair, such as 1B 65 for U+20AC with
    // length 2. With 1B 41 the length must be 1, so that 41 is left for the next step.
    for (int s = 0; s < 128; ++s) {
        SCOPED_TRACE(testing::Message() << "1B " << std::hex << s);
        const std::string in = bytes({0x1B, s});
        const auto d = decode(in);
        const auto it = standard_extension.find(s);
        if (it != standard_extension.end()) {
            EXPECT_EQ(d.code_point, it->second);
            EXPECT_EQ(d.length, 2);
            EXPECT_EQ(hex(encode(it->second)), hex(in));
        } else {
            // An escape that starts no known pair stands alone; the septet after it is read on its own.
            EXPECT_EQ(d.code_point, 0xA0u);
            EXPECT_EQ(d.length, 1);
        }
    }
}

TEST(Gsm0338, DecodeEdges) {
    // A final lone escape, and an escape whose partner lies outside the input.
    const std::string buffer = bytes({0x1B, 0x65});
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.data());
    // The end is set after the first byte although 0x65 follows in memory. A decoder that looked
    // past the end would report U+20AC with length 2.
    gsm0338_decoder d{0xFFFD, 0, 0, p, p + 1};
    krel::gsm0338::decode_step(d);
    EXPECT_EQ(d.code_point, 0xA0u);
    EXPECT_EQ(d.length, 1);
    // Bytes with the top bit set are not septets. They give U+FFFD and length 0, which sets them
    // apart from a real character, whose length is at least 1.
    for (int b = 0x80; b < 0x100; ++b) {
        const auto bad = decode(bytes({b}));
        EXPECT_EQ(bad.code_point, 0xFFFDu) << b;
        EXPECT_EQ(bad.length, 0) << b;
    }
}

TEST(Gsm0338, EncodeTable) {
    // The count is the number of bytes written, 0 for a character dropped without a trace, or -1
    // for one that has no form in the alphabet. The expected text is a std::string because some
    // results contain a zero byte, such as that of the at sign.
    struct {
        char32_t cp;
        int count;
        std::string expect;
    } cases[] = {
        {U'[', 2, bytes({0x1B, 0x3C})},
        {0x20AC, 2, bytes({0x1B, 0x65})},
        {0x000C, 2, bytes({0x1B, 0x0A})},
        {U'é', 1, bytes({0x05})},
        {U'á', 1, "a"},
        {U'Ç', 1, bytes({0x09})},
        {U'ç', 1, bytes({0x09})},
        {0x0142, 1, "l"},
        {0x0141, 1, "L"},
        {0x0110, 1, "D"},
        {0x0131, 1, "i"},
        {0x0133, 1, "i"},
        {0x0149, 1, "n"},
        {0x0152, 1, "O"},
        {0x0167, 1, "t"},
        {U'\t', 2, "  "},
        {U'`', 1, "'"},
        {U'@', 1, bytes({0x00})},
        {U'$', 1, bytes({0x02})},
        {0x001B, 1, bytes({0x1B})},
        {0x00A0, 1, " "},
        {0x00FF, 1, "y"},
        {0x1EA1, 1, "a"},
        {0x1E9A, 1, "a"},
        {0x1E9E, 1, bytes({0x1E})},
        {0x1EFE, 1, "Y"},
        {0x03A9, 1, bytes({0x15})},
        {0x2126, 1, bytes({0x15})},
        {0x03D5, 1, bytes({0x12})},
        {0x212B, 1, bytes({0x0E})},
        {0x2205, 1, bytes({0x0B})},
        {0x04D4, 1, bytes({0x1C})},
        {0x04D5, 1, bytes({0x1D})},
        // dropped: combining marks, at both ends of each block
        {0x0300, 0, ""},
        {0x036F, 0, ""},
        {0x1DC0, 0, ""},
        {0x1DFF, 0, ""},
        {0x20D0, 0, ""},
        {0x20FF, 0, ""},
        {0xFE20, 0, ""},
        {0xFE2F, 0, ""},
        // not representable
        {0x02FF, -1, ""},
        {0x0370, -1, ""},
        {0xFE30, -1, ""},
        {U'©', -1, ""},
        {0x00DE, -1, ""},
        {0x00FE, -1, ""},
        {0x00D7, -1, ""},
        {0x00F7, -1, ""},
        {0x00A2, -1, ""},
        {0x00A6, -1, ""},
        {0x0080, -1, ""},
        {0x009F, -1, ""},
        {0x0000, -1, ""},
        {0x0007, -1, ""},
        {0x007F, -1, ""},
        {0x1E9B, -1, ""},
        {0x1EFA, -1, ""},
        {0x03B1, -1, ""},
        {0x1F600, -1, ""},
        {0xFFFFFFFF, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uint32_t(c.cp));
        int count = 99;
        // Dropped and unrepresentable characters both expect an empty string, so the text alone
        // cannot tell them apart and the count is compared as well.
        EXPECT_EQ(hex(encode(c.cp, &count)), hex(c.expect));
        EXPECT_EQ(count, c.count);
    }
}

// Beyond the alphabet itself, a letter becomes the ASCII letter its canonical decomposition starts
// with (ICU's normalizer is the reference), or one of the few listed look-alikes; nothing else in the
// two Latin blocks gets a septet.
TEST(Gsm0338, LatinFallbacksFollowTheCanonicalDecomposition) {
    // ICU functions do nothing when handed a status that already holds an error, so it must start
    // as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::map<char32_t, char> look_alikes = {
        {0x00D0, 'D'}, {0x0110, 'D'}, {0x00F0, 'd'}, {0x0111, 'd'}, {0x0126, 'H'}, {0x0127, 'h'},
        {0x0131, 'i'}, {0x0132, 'I'}, {0x0133, 'i'}, {0x0138, 'k'}, {0x013F, 'L'}, {0x0141, 'L'},
        {0x0140, 'l'}, {0x0142, 'l'}, {0x0149, 'n'}, {0x014A, 'N'}, {0x014B, 'n'}, {0x0152, 'O'},
        {0x0153, 'o'}, {0x0166, 'T'}, {0x0167, 't'}, {0x1E9A, 'a'}, {0x1EFE, 'Y'}, {0x1EFF, 'y'},
    };
    // The basic table turned round, from character to septet. The escape is left out because it
    // stands for no character of its own.
    std::map<char32_t, int> alphabet;
    for (int s = 0; s < 128; ++s)
        if (s != 0x1B)
            alphabet[standard_basic[static_cast<std::size_t>(s)]] = s;
    alphabet[0x00E7] = 0x09;
    auto check = [&](char32_t cp) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uint32_t(cp));
        const icu::UnicodeString decomposed =
            nfd->normalize(icu::UnicodeString(static_cast<UChar32>(cp)), status);
        // In a lambda this returns from the current call only, so the loops below go on. The
        // status is shared between the calls, so after one ICU error the later characters fail
        // here too.
        ASSERT_TRUE(U_SUCCESS(status));
        const UChar32 base = decomposed.char32At(0);
        std::string expect;
        // The order of these cases matters. U+00E9 decomposes to e and an accent but has septet
        // 0x05 of its own, so the alphabet comes first. U+00E1 is not in it and falls through to
        // the last case, which gives a. U+1E9B starts with the long s, which is not ASCII, so
        // expect stays empty.
        if (alphabet.count(cp))
            expect = std::string(1, static_cast<char>(alphabet[cp]));
        else if (cp == 0x00A0)
            expect = " ";
        else if (cp == 0x1E9E)
            expect = std::string(1, '\x1E');
        else if (look_alikes.count(cp))
            expect = std::string(1, look_alikes.at(cp));
        else if (decomposed.length() > 1 && base < 0x80 && ((base | 0x20) >= 'a' && (base | 0x20) <= 'z'))
            expect = std::string(1, static_cast<char>(base));
        int count = 0;
        const std::string got = encode(cp, &count);
        EXPECT_EQ(hex(got), hex(expect));
        // In these ranges a character gives exactly one byte or is refused; a count of 0 or 2
        // would be an error.
        EXPECT_EQ(count, expect.empty() ? -1 : 1);
    };
    // From U+0080 to U+017F; the second loop covers U+1E00 to U+1EFF.
    for (char32_t cp = 0x80; cp < 0x180; ++cp)
        check(cp);
    for (char32_t cp = 0x1E00; cp < 0x1F00; ++cp)
        check(cp);
}

TEST(Gsm0338, AppendEncodedWritesTheSubstitute) {
    krel::string out;
    EXPECT_TRUE(krel::gsm0338::append_encoded(out, U'{'));
    EXPECT_FALSE(krel::gsm0338::append_encoded(out, U'©'));
    // A combining mark adds nothing to the output yet counts as success, unlike a character that
    // had to be replaced.
    EXPECT_TRUE(krel::gsm0338::append_encoded(out, 0x0301));
    EXPECT_TRUE(krel::gsm0338::append_encoded(out, U'A'));
    // Four calls leave five bytes in all: two for the brace, one for the substitute, none for the
    // accent and one for the letter.
    EXPECT_EQ(hex(krel::test::std_string(out)), hex(bytes({0x1B, 0x28, 0x3F, 0x41})));
}

} // namespace
