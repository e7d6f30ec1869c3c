#include "krel_utf.h"

#include "fuzz_seed_support.h"
#include "krel_convert.h"
#include "text_test_support.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <vector>

namespace {

using krel::encoding;
using krel::test::bytes;
using krel::test::hex;
using krel::test::std_string;
using krel::test::utf32le;
using krel::test::view;

std::string sequence_bytes(const krel::utf::utf8_sequence& s) {
    return std::string(reinterpret_cast<const char*>(s.bytes), s.count);
}

struct converted {
    std::string out;
    std::int32_t count;
};

converted convert(encoding from, encoding to, const std::string& in) {
    record_fuzz_seed(
        "codec_fuzz",
        fuzz_prefix(fuzz_seed::codec_convert, static_cast<unsigned char>((static_cast<int>(from) - 1) << 4 |
                                                                         (static_cast<int>(to) - 1))),
        in);
    krel::string out;
    const std::int32_t count = krel::convert::append_converted(out, to, view(in), from, 0xFFFD);
    return {std_string(out), count};
}

TEST(UtfEncode, Utf8FormsAndLimits) {
    struct {
        char32_t cp;
        std::string expect;
    } cases[] = {
        {0x00, bytes({0x00})},
        {0x7F, bytes({0x7F})},
        {0x80, bytes({0xC2, 0x80})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0xD800, bytes({0xED, 0xA0, 0x80})}, // surrogates are written, not refused
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        {0x110000, bytes({0xF4, 0x90, 0x80, 0x80})},
        {0x1FFFFF, bytes({0xF7, 0xBF, 0xBF, 0xBF})},
        {0x200000, ""},
        {0xFFFFFFFF, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uint32_t(c.cp));
        EXPECT_EQ(hex(sequence_bytes(krel::utf::encode_utf8(c.cp))), hex(c.expect));
        // The appending form writes the same bytes after what the string held, or nothing.
        krel::string out("x");
        EXPECT_EQ(krel::utf::append_utf8(out, c.cp), !c.expect.empty());
        EXPECT_EQ(hex(std::string(out.data(), static_cast<std::size_t>(out.size()))), hex("x" + c.expect));
    }
}

TEST(UtfEncode, Utf16FormsAndLimits) {
    struct {
        char32_t cp;
        int count;
        std::uint16_t u0, u1;
    } cases[] = {
        {0x41, 1, 0x0041, 0},         {0xDC00, 1, 0xDC00, 0},       {0xFFFF, 1, 0xFFFF, 0},
        {0x10000, 2, 0xD800, 0xDC00}, {0x1F600, 2, 0xD83D, 0xDE00}, {0x10FFFF, 2, 0xDBFF, 0xDFFF},
        {0x110000, 0, 0, 0},          {0xFFFFFFFF, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uint32_t(c.cp));
        const auto le = krel::utf::encode_utf16(c.cp);
        const auto be = krel::utf::encode_utf16be(c.cp);
        ASSERT_EQ(le.count, c.count);
        ASSERT_EQ(be.count, c.count);
        EXPECT_EQ(krel::utf::utf16_length(c.cp), c.count);
        const std::uint16_t expect[2] = {c.u0, c.u1};
        for (int i = 0; i < c.count; ++i) {
            EXPECT_EQ(le.units[i], expect[i]);
            // Big-endian units lie in memory high byte first.
            const auto* p = reinterpret_cast<const unsigned char*>(&be.units[i]);
            EXPECT_EQ(p[0], expect[i] >> 8);
            EXPECT_EQ(p[1], expect[i] & 0xFF);
        }
    }
}

TEST(UtfEncode, EveryEncodableValueDecodesBackAndMatchesIcuInTheUnicodeRange) {
    for (char32_t cp = 0; cp < 0x200000; ++cp) {
        const auto s = krel::utf::encode_utf8(cp);
        ASSERT_GT(s.count, 0) << std::hex << std::uint32_t(cp);
        char32_t back = 0;
        const std::string b = sequence_bytes(s);
        ASSERT_EQ(krel::utf::decode_utf8(back, view(b)), s.count) << std::hex << std::uint32_t(cp);
        ASSERT_EQ(back, cp);
        if (cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF)) {
            std::uint8_t icu8[4];
            std::int32_t n8 = 0;
            U8_APPEND_UNSAFE(icu8, n8, static_cast<UChar32>(cp));
            ASSERT_TRUE(b == std::string(reinterpret_cast<char*>(icu8), static_cast<std::size_t>(n8)))
                << std::hex << std::uint32_t(cp);
            UChar icu16[2];
            std::int32_t n16 = 0;
            U16_APPEND_UNSAFE(icu16, n16, static_cast<UChar32>(cp));
            const auto u = krel::utf::encode_utf16(cp);
            ASSERT_EQ(u.count, n16);
            for (int i = 0; i < n16; ++i)
                ASSERT_EQ(u.units[i], icu16[i]);
        }
    }
}

TEST(UtfDecode, Utf8Table) {
    struct {
        std::string in;
        std::int32_t length;
        char32_t cp;
    } cases[] = {
        {bytes({0x41}), 1, 0x41},
        {bytes({0xC3, 0xA9, 0x41}), 2, 0xE9},
        {bytes({0xE2, 0x82, 0xAC}), 3, 0x20AC},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), 4, 0x1F600},
        {bytes({0xED, 0xA0, 0x80}), 3, 0xD800},
        {bytes({0xED, 0xBF, 0xBF}), 3, 0xDFFF},
        {bytes({0xF4, 0x90, 0x80, 0x80}), 4, 0x110000},
        {bytes({0xF7, 0xBF, 0xBF, 0xBF}), 4, 0x1FFFFF},
        // refused: overlongs, cut-off sequences, non-continuations, bytes that start nothing
        {bytes({0xC0, 0x80}), 0, 0},
        {bytes({0xC1, 0xBF}), 0, 0},
        {bytes({0xE0, 0x80, 0x80}), 0, 0},
        {bytes({0xE0, 0x9F, 0xBF}), 0, 0},
        {bytes({0xF0, 0x80, 0x80, 0x80}), 0, 0},
        {bytes({0xF0, 0x8F, 0xBF, 0xBF}), 0, 0},
        {bytes({0xE2, 0x82}), 0, 0},
        {bytes({0xE2, 0x41, 0x41}), 0, 0},
        {bytes({0xF0, 0x9F, 0x98}), 0, 0},
        {bytes({0xC3}), 0, 0},
        {bytes({0x80}), 0, 0},
        {bytes({0xBF}), 0, 0},
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), 0, 0},
        {bytes({0xFE}), 0, 0},
        {bytes({0xFF}), 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in));
        record_fuzz_seed("codec_fuzz", fuzz_prefix(fuzz_seed::codec_utf_decoders), c.in);
        char32_t cp = 0x12345;
        EXPECT_EQ(krel::utf::decode_utf8(cp, view(c.in)), c.length);
        EXPECT_EQ(krel::utf::utf8_sequence_length(view(c.in)), c.length);
        EXPECT_EQ(cp, c.length ? c.cp : 0x12345) << "a failed decode leaves the output untouched";
    }
}

// Every lead byte with every second byte, and a spread of third and fourth bytes, against ICU's
// decoder: what ICU accepts we accept identically; what only we accept is a surrogate or a value
// above U+10FFFF; and whatever we accept is the one shortest form of its value.
TEST(UtfDecode, Utf8AgreesWithIcuOverAllLeadAndSecondBytes) {
    const int tails[] = {0x00, 0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xF0, 0xFF};
    std::uint8_t seq[4];
    auto check = [&](int n) {
        const std::string in(reinterpret_cast<char*>(seq), n);
        char32_t ours = 0;
        const std::int32_t k = krel::utf::decode_utf8(ours, view(in));
        ASSERT_EQ(krel::utf::utf8_sequence_length(view(in)), k) << hex(in);
        std::int32_t i = 0;
        UChar32 icu = 0;
        U8_NEXT(seq, i, n, icu);
        if (icu >= 0) {
            ASSERT_EQ(k, i) << hex(in);
            ASSERT_EQ(ours, static_cast<char32_t>(icu)) << hex(in);
        } else if (k > 0) {
            ASSERT_TRUE((ours >= 0xD800 && ours <= 0xDFFF) || ours >= 0x110000) << hex(in);
        }
        if (k > 0) {
            ASSERT_TRUE(sequence_bytes(krel::utf::encode_utf8(ours)) ==
                        in.substr(0, static_cast<std::size_t>(k)))
                << hex(in);
        }
    };
    for (int b0 = 0; b0 < 256; ++b0) {
        for (int b1 = 0; b1 < 256; ++b1) {
            seq[0] = std::uint8_t(b0);
            seq[1] = std::uint8_t(b1);
            check(1);
            check(2);
            for (int b2 : tails) {
                seq[2] = std::uint8_t(b2);
                check(3);
                if (b0 < 0xF0)
                    continue; // only four-byte leads read a fourth byte
                for (int b3 : tails) {
                    seq[3] = std::uint8_t(b3);
                    check(4);
                }
            }
        }
    }
}

TEST(UtfDecode, Utf16AndUtf32Table) {
    struct {
        const char* form;
        std::string in;
        std::int32_t length;
        char32_t cp;
    } cases[] = {
        {"le", bytes({0x41, 0x00}), 2, 0x41},
        {"be", bytes({0x00, 0x41}), 2, 0x41},
        {"le", bytes({0x3D, 0xD8, 0x00, 0xDE}), 4, 0x1F600},
        {"be", bytes({0xD8, 0x3D, 0xDE, 0x00}), 4, 0x1F600},
        {"le", bytes({0x00, 0xDC}), 2, 0xDC00},        // lone low surrogate passes
        {"le", bytes({0x00, 0xD8, 0x41, 0x00}), 0, 0}, // high surrogate without a low one
        {"be", bytes({0xD8, 0x00}), 0, 0},             // high surrogate at the end
        {"le", bytes({0x41}), 0, 0},                   // half a unit
        {"32le", bytes({0x00, 0x00, 0x11, 0x00}), 4, 0x110000},
        {"32be", bytes({0xFF, 0xFF, 0xFF, 0xFF}), 4, 0xFFFFFFFF}, // no range check
        {"32be", bytes({0x00, 0x00, 0x41}), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.form << " " << hex(c.in));
        record_fuzz_seed("codec_fuzz", fuzz_prefix(fuzz_seed::codec_utf_decoders), c.in);
        char32_t cp = 0x12345;
        const std::string f = c.form;
        const std::int32_t n = f == "le"     ? krel::utf::decode_utf16le(cp, view(c.in))
                               : f == "be"   ? krel::utf::decode_utf16be(cp, view(c.in))
                               : f == "32le" ? krel::utf::decode_utf32le(cp, view(c.in))
                                             : krel::utf::decode_utf32be(cp, view(c.in));
        EXPECT_EQ(n, c.length);
        EXPECT_EQ(cp, c.length ? c.cp : 0x12345);
    }
    const char16_t units[] = {0xD83D, 0xDE00, 0xDC00};
    char32_t cp = 0;
    EXPECT_EQ(krel::utf::decode_utf16(cp, krel::array_const_ref<char16_t>(units, 3)), 2);
    EXPECT_EQ(cp, 0x1F600u);
    EXPECT_EQ(krel::utf::decode_utf16(cp, krel::array_const_ref<char16_t>(units + 2, 1)), 1);
    EXPECT_EQ(cp, 0xDC00u);
    EXPECT_EQ(krel::utf::decode_utf16(cp, krel::array_const_ref<char16_t>(units, 1)), 0);
}

// The replacement rule of the decode loop: how many U+FFFD each kind of bad input yields.
TEST(UtfCursor, ReplacementCounts) {
    struct {
        encoding from;
        std::string in;
        encoding to;
        std::string expect;
        std::int32_t count;
    } cases[] = {
        // overlongs: one U+FFFD per byte
        {encoding::utf8, bytes({0xC0, 0x80}), encoding::utf32le, utf32le({0xFFFD, 0xFFFD}), 2},
        {encoding::utf8, bytes({0xE0, 0x80, 0x80}), encoding::utf32le, utf32le({0xFFFD, 0xFFFD, 0xFFFD}), 3},
        {encoding::utf8, bytes({0xF0, 0x80, 0x80, 0x80}), encoding::utf32le,
         utf32le({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}), 4},
        // surrogates and values above U+10FFFF pass the UTF-8 decoder
        {encoding::utf8, bytes({0xED, 0xA0, 0x80}), encoding::utf32le, utf32le({0xD800}), 0},
        {encoding::utf8, bytes({0xF4, 0x90, 0x80, 0x80}), encoding::utf32le, utf32le({0x110000}), 0},
        {encoding::utf8, bytes({0xF7, 0xBF, 0xBF, 0xBF}), encoding::utf32le, utf32le({0x1FFFFF}), 0},
        {encoding::utf8, bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), encoding::utf32le,
         utf32le({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}), 5},
        // truncated sequences
        {encoding::utf8, bytes({0xE2, 0x82}), encoding::utf32le, utf32le({0xFFFD, 0xFFFD}), 2},
        {encoding::utf8, bytes({0xE2, 0x41}), encoding::utf32le, utf32le({0xFFFD, 0x41}), 1},
        {encoding::utf8, bytes({0xF0, 0x9F, 0x98, 0x41}), encoding::utf32le,
         utf32le({0xFFFD, 0xFFFD, 0xFFFD, 0x41}), 3},
        {encoding::utf8, bytes({0xC3, 0xC3, 0xA9}), encoding::utf32le, utf32le({0xFFFD, 0xE9}), 1},
        // a byte-order mark is an ordinary character
        {encoding::utf8, bytes({0xEF, 0xBB, 0xBF, 0x41}), encoding::utf32le, utf32le({0xFEFF, 0x41}), 0},
        // UTF-16 sources
        {encoding::utf16le, bytes({0x00, 0xD8, 0x41, 0x00}), encoding::utf32le, utf32le({0xFFFD, 0x41}), 1},
        {encoding::utf16le, bytes({0x00, 0xDC}), encoding::utf8, bytes({0xED, 0xB0, 0x80}), 0},
        {encoding::utf16le, bytes({0x00, 0xD8, 0x00, 0xD8, 0x00, 0xDC}), encoding::utf32le,
         utf32le({0xFFFD, 0x10000}), 1},
        {encoding::utf16be, bytes({0xD8, 0x00}), encoding::utf32le, utf32le({0xFFFD}), 1},
        {encoding::utf16le, bytes({0x41, 0x00, 0x42}), encoding::utf32le, utf32le({0x41, 0xFFFD}), 1},
        {encoding::utf16le, bytes({0xFF, 0xFE, 0x41, 0x00}), encoding::utf8, bytes({0xEF, 0xBB, 0xBF, 0x41}),
         0},
        // UTF-32 sources: 1 to 3 trailing bytes give one U+FFFD; out-of-range values per target
        {encoding::utf32le, bytes({0x41, 0, 0, 0, 0x42, 0}), encoding::utf32le, utf32le({0x41, 0xFFFD}), 1},
        {encoding::utf32be, bytes({0, 0x11, 0, 0}), encoding::utf16le, bytes({0xFD, 0xFF}), 1},
        {encoding::utf32be, bytes({0, 0x11, 0, 0}), encoding::utf8, bytes({0xF4, 0x90, 0x80, 0x80}), 0},
        {encoding::utf32be, bytes({0, 0x20, 0, 0}), encoding::utf8, bytes({0xEF, 0xBF, 0xBD}), 1},
        {encoding::utf32be, bytes({0xFF, 0xFF, 0xFF, 0xFF}), encoding::utf16be, bytes({0xFF, 0xFD}), 1},
        {encoding::utf32le, bytes({0x00, 0xD8, 0, 0}), encoding::utf16le, bytes({0x00, 0xD8}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.from) << "->" << int(c.to) << " " << hex(c.in));
        const auto r = convert(c.from, c.to, c.in);
        EXPECT_EQ(hex(r.out), hex(c.expect));
        EXPECT_EQ(r.count, c.count);
    }
}

TEST(UtfCursor, StepsStayInsideTheInput) {
    // A cursor over a slice of a larger buffer must never look past the slice: the byte after it would
    // complete the sequence.
    const std::string buffer = bytes({0x41, 0xE2, 0x82, 0xAC});
    auto cur = krel::utf::decoder::over<krel::utf::utf8_form>(krel::array_const_ref<char>(buffer.data(), 3));
    std::vector<char32_t> seen;
    int steps = 0;
    while (!cur.at_end()) {
        seen.push_back(cur.code_point);
        cur.advance<krel::utf::utf8_form>();
        ASSERT_LT(++steps, 10);
    }
    EXPECT_EQ(seen, (std::vector<char32_t>{0x41, 0xFFFD, 0xFFFD}));
}

TEST(UtfCursor, CallerReplacementIsWhatInvalidInputDecodesTo) {
    krel::string out;
    EXPECT_EQ(krel::convert::append_converted(out, encoding::utf32le, view(bytes({0x41, 0xFF})),
                                              encoding::utf8, 0x2370),
              1);
    EXPECT_EQ(hex(std_string(out)), hex(utf32le({0x41, 0x2370})));
}

TEST(UtfWideText, Utf16ToUtf32) {
    struct {
        std::vector<char16_t> in;
        std::vector<char32_t> expect;
        std::int32_t count;
    } cases[] = {
        {{0xDC00, 0x0041}, {0xFFFD, 0x41}, 1},
        {{0xD83D, 0xDE00, 0x42}, {0x1F600, 0x42}, 0},
        {{0xD83D}, {0xFFFD}, 1},
        {{0xD800, 0xD800, 0xDC00}, {0xFFFD, 0x10000}, 1},
        {{}, {}, 0},
    };
    for (const auto& c : cases) {
        krel::array<char32_t> out;
        out.push_back(0x7A);
        const auto count = krel::utf::utf16_to_utf32(
            out, krel::array_const_ref<char16_t>(c.in.data(), static_cast<std::int32_t>(c.in.size())));
        EXPECT_EQ(count, c.count);
        std::vector<char32_t> got(out.data() + 1, out.data() + out.size());
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(out[0], 0x7Au);
    }
}

TEST(UtfWideText, Utf32ToUtf16StopsAtTheBudget) {
    struct {
        std::vector<char32_t> in;
        std::int32_t budget;
        std::u16string expect;
    } cases[] = {
        {{0x41, 0x1F600, 0x42}, 2, u"A"}, // the pair does not fit; B is not tried
        {{0x41, 0x1F600, 0x42}, 3, u"A\U0001F600"},
        {{0x41, 0x1F600, 0x42}, 4, u"A\U0001F600B"},
        {{0x41, 0x110000, 0x42}, 2, u"AB"}, // out of range: dropped silently
        {{0x41}, 0, u""},
        {{0x41}, -1, u""},
    };
    for (const auto& c : cases) {
        krel::array<char16_t> out;
        krel::utf::utf32_to_utf16(
            out, krel::array_const_ref<char32_t>(c.in.data(), static_cast<std::int32_t>(c.in.size())),
            c.budget);
        EXPECT_EQ(std::u16string(out.data(), out.size()), c.expect) << c.budget;
    }
}

TEST(UtfWideText, PairWriterAppendsAfterExistingText) {
    krel::array<char16_t> text;
    text.push_back(u'x');
    krel::utf::utf16_pair_writer w(text);
    for (unsigned char b : {0x41, 0x00, 0x3D, 0xD8, 0x00})
        w.put(b);
    ASSERT_EQ(text.size(), 4);
    EXPECT_EQ(text[0], u'x');
    EXPECT_EQ(text[1], u'A');
    EXPECT_EQ(text[2], char16_t(0xD83D));
    EXPECT_EQ(text[3], char16_t(0x0000)); // half a unit so far: low byte 0
    w.put(0xDE);
    EXPECT_EQ(text[3], char16_t(0xDE00));
}

// A writer that already holds half a unit completes it byte by byte before the converter's units.
TEST(UtfWideText, ConverterAfterHalfAUnitMatchesBytewiseWriting) {
    krel::array<char16_t> text;
    krel::utf::utf16_pair_writer w(text);
    w.put(0x41);
    const std::string in = "B\xC3\xA9";
    auto cur = krel::utf::decoder::over<krel::utf::utf8_form>(view(in));
    krel::convert::hidden::utf8_to_wide(w, cur);

    krel::array<char16_t> expect_text;
    krel::utf::utf16_pair_writer expect(expect_text);
    for (unsigned char b : {0x41, 0x42, 0x00, 0xE9, 0x00})
        expect.put(b);
    EXPECT_EQ(std::u16string(text.data(), text.size()),
              std::u16string(expect_text.data(), expect_text.size()));
    EXPECT_EQ(w.count, expect.count);
}

TEST(UtfSinks, BytesInMemoryOrder) {
    krel::string out(view("x"));
    krel::utf::append_utf32_bytes(out, 0x11223344);
    EXPECT_EQ(hex(std_string(out)), hex(bytes({0x78, 0x44, 0x33, 0x22, 0x11})));
    krel::array<unsigned char> raw;
    krel::utf::push_byte(raw, 0xAB);
    ASSERT_EQ(raw.size(), 1);
    EXPECT_EQ(raw[0], 0xAB);
    std::uint16_t units[3] = {1, 2, 3};
    krel::utf::fill_units(krel::array_ref<std::uint16_t>(units, 2), 0);
    EXPECT_EQ(units[0], 0);
    EXPECT_EQ(units[1], 0);
    EXPECT_EQ(units[2], 3);
}

TEST(UtfSanitize, DropsInvalidBytesAndDirectionControls) {
    struct {
        std::string in;
        std::string expect;
    } cases[] = {
        {bytes({0x41, 0xE2, 0x80, 0x8E, 0x42}), "AB"},
        {bytes({0xFF, 0x41}), "A"},
        {bytes({0xE2, 0x81, 0xA6, 0x41}), bytes({0xE2, 0x81, 0xA6, 0x41})}, // U+2066 stays
        {bytes({0xE2, 0x80, 0x8F, 0xE2, 0x80, 0xAA, 0xE2, 0x80, 0xAE, 0x78}), "x"},
        {bytes({0xE2, 0x80, 0xA9, 0xE2, 0x80, 0xAF}), bytes({0xE2, 0x80, 0xA9, 0xE2, 0x80, 0xAF})},
        {bytes({0xC0, 0x80, 0x41, 0xE2, 0x82}), "A"},
        {bytes({0xE2, 0x80}), ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in));
        krel::string s(view(c.in));
        const std::int32_t capacity = s.capacity();
        krel::string& r = krel::utf::sanitize_utf8(s);
        EXPECT_EQ(&r, &s);
        EXPECT_EQ(hex(std_string(s)), hex(c.expect));
        EXPECT_EQ(s.data()[s.size()], '\0');
        EXPECT_EQ(s.capacity(), capacity);
    }
}

TEST(UnicodeClasses, Boundaries) {
    struct {
        char32_t cp;
        bool digit, cjk, space;
    } cases[] = {
        {0x2F, false, false, false},   {0x30, true, false, false},        {0x39, true, false, false},
        {0x3A, false, false, false},   {0x08, false, false, false},       {0x09, false, false, true},
        {0x0D, false, false, true},    {0x0E, false, false, false},       {0x20, false, false, true},
        {0x85, false, false, true},    {0xA0, false, false, true},        {0x180E, false, false, true},
        {0x2000, false, false, true},  {0x200A, false, false, true},      {0x200B, false, false, false},
        {0x2029, false, false, true},  {0x202A, false, false, false},     {0x3000, false, false, true},
        {0x2E7F, false, false, false}, {0x2E80, false, true, false},      {0x2FDE, false, true, false},
        {0x2FDF, false, false, false}, {0x4E00, false, true, false},      {0x9FAE, false, true, false},
        {0x9FAF, false, false, false}, {0xFFFFFFFF, false, false, false}, {0, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uint32_t(c.cp));
        EXPECT_EQ(krel::unicode::is_ascii_digit(c.cp), c.digit);
        EXPECT_EQ(krel::unicode::is_cjk_ideograph(c.cp), c.cjk);
        EXPECT_EQ(krel::unicode::is_white_space(c.cp), c.space);
    }
}

// ---- randomized round trips -------------------------------------------------------------------------

char32_t random_code_point(std::mt19937& rng) {
    std::uniform_int_distribution<int> kind(0, 9);
    switch (kind(rng)) {
    case 0:
    case 1:
    case 2:
        return std::uniform_int_distribution<char32_t>(0, 0x7F)(rng);
    case 3:
    case 4:
        return std::uniform_int_distribution<char32_t>(0x80, 0x7FF)(rng);
    case 5:
    case 6:
    case 7: {
        char32_t cp;
        do
            cp = std::uniform_int_distribution<char32_t>(0x800, 0xFFFF)(rng);
        while (cp >= 0xD800 && cp <= 0xDFFF);
        return cp;
    }
    default:
        return std::uniform_int_distribution<char32_t>(0x10000, 0x10FFFF)(rng);
    }
}

std::string icu_convert(const char* to, const char* from, const std::string& in) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(in.size() * 4 + 16, '\0');
    const int32_t n = ucnv_convert(to, from, out.data(), static_cast<int32_t>(out.size()), in.data(),
                                   static_cast<int32_t>(in.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Valid text in every UTF form, made by ICU, converts between every pair of forms exactly as ICU
// writes it, with no replacement.
TEST(UtfRandomized, ValidTextMatchesIcuBetweenAllUtfForms) {
    const struct {
        encoding id;
        const char* icu;
    } forms[] = {
        {encoding::utf8, "UTF-8"},       {encoding::utf16be, "UTF-16BE"}, {encoding::utf16le, "UTF-16LE"},
        {encoding::utf32be, "UTF-32BE"}, {encoding::utf32le, "UTF-32LE"},
    };
    std::mt19937 rng(20240613);
    for (int round = 0; round < 300; ++round) {
        std::string text32;
        const int n = std::uniform_int_distribution<int>(0, 40)(rng);
        for (int i = 0; i < n; ++i) {
            const char32_t cp = random_code_point(rng);
            for (int k = 0; k < 4; ++k)
                text32.push_back(static_cast<char>((cp >> (8 * k)) & 0xFF));
        }
        std::string in_form[5];
        for (int f = 0; f < 5; ++f)
            in_form[f] = icu_convert(forms[f].icu, "UTF-32LE", text32);
        for (int s = 0; s < 5; ++s) {
            for (int t = 0; t < 5; ++t) {
                const auto r = convert(forms[s].id, forms[t].id, in_form[s]);
                ASSERT_EQ(r.count, 0) << forms[s].icu << "->" << forms[t].icu << " " << hex(in_form[s]);
                ASSERT_EQ(hex(r.out), hex(in_form[t])) << forms[s].icu << "->" << forms[t].icu;
            }
        }
    }
}

// UTF-8 assembled from valid characters and known kinds of damage; the expected code points and
// replacement count are built alongside, and the UTF-16 output must match them too.
TEST(UtfRandomized, DamagedUtf8GivesOneReplacementPerUnusableByte) {
    std::mt19937 rng(77031);
    auto byte_in = [&rng](int lo, int hi) {
        return static_cast<char>(std::uniform_int_distribution<int>(lo, hi)(rng));
    };
    for (int round = 0; round < 2000; ++round) {
        std::string in;
        std::vector<char32_t> expect;
        std::int32_t bad = 0;
        bool after_truncation = false;
        const int tokens = std::uniform_int_distribution<int>(0, 12)(rng);
        for (int t = 0; t < tokens; ++t) {
            int kind = std::uniform_int_distribution<int>(0, 9)(rng);
            if (after_truncation && kind == 1)
                kind = 0; // a lone continuation byte would complete the cut-off sequence
            after_truncation = false;
            switch (kind) {
            case 0: { // a valid character
                const char32_t cp = random_code_point(rng);
                const auto s = krel::utf::encode_utf8(cp);
                std::uint8_t icu[4];
                std::int32_t k = 0;
                U8_APPEND_UNSAFE(icu, k, static_cast<UChar32>(cp));
                in.append(reinterpret_cast<char*>(icu), k);
                ASSERT_EQ(k, s.count);
                expect.push_back(cp);
                break;
            }
            case 1: // a lone continuation byte
                in.push_back(byte_in(0x80, 0xBF));
                expect.push_back(0xFFFD);
                ++bad;
                break;
            case 2: // a byte that starts nothing
                in.push_back(byte_in(0xF8, 0xFF));
                expect.push_back(0xFFFD);
                ++bad;
                break;
            case 3: { // an overlong form of 2, 3 or 4 bytes
                const int len = std::uniform_int_distribution<int>(2, 4)(rng);
                in.push_back(len == 2 ? byte_in(0xC0, 0xC1) : len == 3 ? '\xE0' : '\xF0');
                in.push_back(len == 2   ? byte_in(0x80, 0xBF)
                             : len == 3 ? byte_in(0x80, 0x9F)
                                        : byte_in(0x80, 0x8F));
                for (int i = 2; i < len; ++i)
                    in.push_back(byte_in(0x80, 0xBF));
                expect.insert(expect.end(), static_cast<std::size_t>(len), 0xFFFD);
                bad += len;
                break;
            }
            case 4: { // a sequence cut short
                const char32_t cp = std::uniform_int_distribution<char32_t>(0x80, 0x10FFFF)(rng);
                const auto s = krel::utf::encode_utf8(cp);
                const int keep = std::uniform_int_distribution<int>(1, s.count - 1)(rng);
                in.append(reinterpret_cast<const char*>(s.bytes), static_cast<std::size_t>(keep));
                expect.insert(expect.end(), static_cast<std::size_t>(keep), 0xFFFD);
                bad += keep;
                after_truncation = true;
                break;
            }
            case 5: { // a surrogate, which passes
                const char32_t cp = std::uniform_int_distribution<char32_t>(0xD800, 0xDFFF)(rng);
                in.push_back('\xED');
                in.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                in.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                expect.push_back(cp);
                break;
            }
            case 6: { // a value above U+10FFFF, which passes the decoder
                const char32_t cp = std::uniform_int_distribution<char32_t>(0x110000, 0x1FFFFF)(rng);
                in.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                in.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                in.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                in.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                expect.push_back(cp);
                break;
            }
            default:
                in.push_back(byte_in(0x20, 0x7E));
                expect.push_back(static_cast<unsigned char>(in.back()));
            }
        }
        SCOPED_TRACE(hex(in));
        std::string expect32;
        std::u16string expect16;
        std::int32_t over_range = 0;
        for (char32_t cp : expect) {
            for (int k = 0; k < 4; ++k)
                expect32.push_back(static_cast<char>((cp >> (8 * k)) & 0xFF));
            if (cp < 0x10000) {
                expect16.push_back(static_cast<char16_t>(cp));
            } else if (cp < 0x110000) {
                expect16.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                expect16.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                expect16.push_back(u'\xFFFD');
                ++over_range;
            }
        }
        const auto r32 = convert(encoding::utf8, encoding::utf32le, in);
        ASSERT_EQ(r32.count, bad);
        ASSERT_EQ(hex(r32.out), hex(expect32));
        const auto r16 = convert(encoding::utf8, encoding::utf16le, in);
        ASSERT_EQ(r16.count, bad + over_range);
        ASSERT_EQ(hex(r16.out),
                  hex(std::string(reinterpret_cast<const char*>(expect16.data()), expect16.size() * 2)));
        krel::array<char16_t> wide;
        krel::utf::utf16_pair_writer w(wide);
        auto cur = krel::utf::decoder::over<krel::utf::utf8_form>(view(in));
        krel::convert::hidden::utf8_to_wide(w, cur);
        ASSERT_EQ(std::u16string(wide.data(), wide.size()), expect16);
    }
}

} // namespace
