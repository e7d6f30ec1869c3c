/*
 * Converts text between the twelve encodings with append_converted and checks both the bytes
 * written and the returned count of replacements. A local helper runs single conversions and also
 * records their input as a fuzz seed. Fixed tables cover malformed and unrepresentable characters,
 * and a sample encoded by ICU is converted between all 144 pairs of ids. Further tests call the
 * internal UTF-8 and UTF-16 converters directly through their cursors and writers. The rest deals
 * with the output string: what it held before is kept, the input may lie inside it, and a huge
 * input fails before it is read.
 */
#include "krel_convert.h"

#include "fuzz_seed_support.h"
#include "krel_exception.h"
#include "text_test_support.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using krel::encoding;
using krel::test::bytes;
using krel::test::hex;
using krel::test::std_string;
using krel::test::view;

// The count is the number of replacements, not of characters: 0 means an exact conversion, and one
// bad byte can add two.
struct converted {
    std::string out;
    std::int32_t count;
};

// Takes the source encoding first, while append_converted takes the target first. The ids must be
// 1 to 12, because both are packed into one seed byte, each less one: from 7 to 12 gives 6 << 4 |
// 11, which is 0x6B.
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

// The names are static, terminated texts.
const char* label(encoding id) {
    return krel::encoding_name(id).data();
}

// Decoding and encoding count separately. Byte FF in UTF-8 is invalid and becomes U+FFFD, count 1;
// windows-1252 has no U+FFFD, so it turns into "?" and the count reaches 2. UTF targets can hold
// U+FFFD and stay at 1.
TEST(Convert, KnownAnswers) {
    // F7 BF BF BF decodes to 1FFFFF, which UTF-32 carries unchanged with count 0, while UTF-16
    // cannot express it and writes U+FFFD. Some changes towards GSM 03.38 are not counted: a tab
    // becomes two spaces, and a combining accent after "e" disappears. A byte-order mark is
    // treated as an ordinary character, kept in UTF-8 and replaced in ISO-8859-1.
    struct {
        encoding from;
        std::string in;
        encoding to;
        std::string expect;
        std::int32_t count;
    } cases[] = {
        {encoding::windows_1252, bytes({0x80}), encoding::utf8, bytes({0xE2, 0x82, 0xAC}), 0},
        {encoding::utf8, bytes({0xE2, 0x82, 0xAC}), encoding::iso_8859_1, "?", 1},
        {encoding::utf8, bytes({0xFF}), encoding::utf8, bytes({0xEF, 0xBF, 0xBD}), 1},
        // invalid and not representable: counted twice
        {encoding::utf8, bytes({0xFF}), encoding::windows_1252, "?", 2},
        {encoding::utf8, bytes({0xFF}), encoding::gsm0338, "?", 2},
        {encoding::utf8, bytes({0xFF}), encoding::utf32be, bytes({0x00, 0x00, 0xFF, 0xFD}), 1},
        {encoding::utf8, bytes({0xF7, 0xBF, 0xBF, 0xBF}), encoding::utf32be, bytes({0x00, 0x1F, 0xFF, 0xFF}),
         0},
        {encoding::utf8, bytes({0xF7, 0xBF, 0xBF, 0xBF}), encoding::utf16le, bytes({0xFD, 0xFF}), 1},
        // a byte windows-1250 leaves undefined is invalid input, never U+0000
        {encoding::windows_1250, bytes({0x81}), encoding::utf8, bytes({0xEF, 0xBF, 0xBD}), 1},
        {encoding::windows_1250, bytes({0x41, 0x98, 0x42}), encoding::utf16le,
         bytes({0x41, 0x00, 0xFD, 0xFF, 0x42, 0x00}), 1},
        {encoding::windows_1250, bytes({0x81, 0x41}), encoding::windows_1250, bytes({0x3F, 0x41}), 2},
        {encoding::windows_1250, bytes({0x88, 0x4A}), encoding::utf8, bytes({0xEF, 0xBF, 0xBD, 0x4A}), 1},
        {encoding::ibm850, bytes({0x9B}), encoding::ibm852, "?", 1},
        {encoding::iso_8859_2, bytes({0xA3}), encoding::ibm852, bytes({0x9D}), 0},
        {encoding::utf16le, bytes({0xFF, 0xFE, 0x41, 0x00}), encoding::utf8, bytes({0xEF, 0xBB, 0xBF, 0x41}),
         0},
        {encoding::utf16le, bytes({0x41, 0x00, 0x42}), encoding::utf8, bytes({0x41, 0xEF, 0xBF, 0xBD}), 1},
        {encoding::utf8, "{", encoding::gsm0338, bytes({0x1B, 0x28}), 0},
        {encoding::utf8, bytes({0x65, 0xCC, 0x81}), encoding::gsm0338, "e", 0},
        {encoding::utf8, "a\tb", encoding::gsm0338, "a  b", 0},
        // GSM 03.38 sources
        {encoding::gsm0338, bytes({0x1B, 0x65, 0x1B}), encoding::utf8, bytes({0xE2, 0x82, 0xAC, 0xC2, 0xA0}),
         0},
        {encoding::gsm0338, bytes({0x1B, 0x41}), encoding::utf8, bytes({0xC2, 0xA0, 0x41}), 0},
        {encoding::gsm0338, bytes({0x41, 0x80, 0x42}), encoding::utf8, bytes({0x41, 0xEF, 0xBF, 0xBD, 0x42}),
         1},
        {encoding::gsm0338, bytes({0xFF}), encoding::iso_8859_1, "?", 2},
        {encoding::gsm0338, bytes({0x1B, 0x65}), encoding::windows_1252, bytes({0x80}), 0},
        {encoding::gsm0338, bytes({0x09}), encoding::windows_1252, bytes({0xE7}), 0},
        // a byte-order mark in the code pages: not representable
        {encoding::utf16be, bytes({0xFE, 0xFF, 0x00, 0x41}), encoding::iso_8859_1, "?A", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << label(c.from) << " -> " << label(c.to) << ": " << hex(c.in));
        const auto r = convert(c.from, c.to, c.in);
        // Compared as hex, so that zero bytes and broken sequences are readable when a case fails.
        EXPECT_EQ(hex(r.out), hex(c.expect));
        EXPECT_EQ(r.count, c.count);
    }
}

TEST(Convert, IdsOutsideOneToTwelveConvertNothing) {
    // Values just outside both ends of the range and the extremes of int, so a lookup indexed by
    // id - 1 without a full range check would show up. Each is tried as the target and as the
    // source.
    for (int bad : {0, 13, -1, INT_MIN, INT_MAX}) {
        for (int good : {1, 7, 12}) {
            SCOPED_TRACE(testing::Message() << bad << " " << good);
            // INT_MAX is the error result and cannot be confused with a real count here, as the
            // input has three bytes. The text has to stay "keep", because nothing may be written
            // before the ids are checked.
            krel::string out(view("keep"));
            EXPECT_EQ(krel::convert::append_converted(out, static_cast<encoding>(bad), view("abc"),
                                                      static_cast<encoding>(good), 0xFFFD),
                      INT_MAX);
            EXPECT_EQ(krel::convert::append_converted(out, static_cast<encoding>(good), view("abc"),
                                                      static_cast<encoding>(bad), 0xFFFD),
                      INT_MAX);
            EXPECT_EQ(std_string(out), "keep");
        }
    }
}

TEST(Convert, EmptyInputAndExistingText) {
    for (int from = 1; from <= 12; ++from) {
        for (int to = 1; to <= 12; ++to) {
            SCOPED_TRACE(testing::Message() << from << " -> " << to);
            krel::string out(view("pre"));
            EXPECT_EQ(krel::convert::append_converted(out, encoding(to), krel::array_const_ref<char>(),
                                                      encoding(from), 0xFFFD),
                      0);
            EXPECT_EQ(std_string(out), "pre");
            // Only the sign is checked, since the two bytes "Az" are not valid text in each
            // source: UTF-32 needs four bytes for a character, so a replacement there is correct.
            EXPECT_EQ(
                krel::convert::append_converted(out, encoding(to), view("Az"), encoding(from), 0xFFFD) >= 0,
                true);
            EXPECT_EQ(std_string(out).substr(0, 3), "pre");
            // The terminator lies just past the counted size and has to be there after the append
            // as well, also for targets whose output contains zero bytes.
            EXPECT_EQ(out.data()[out.size()], '\0');
        }
    }
}

// A sample every one of the twelve encodings can hold, written in each of them by an independent
// coder (ICU; the GSM 03.38 bytes by hand from the standard's tables). Every pair must convert it
// exactly and without replacement, which ties each id to the right decoder, encoder and table.
TEST(Convert, CommonSampleBetweenAllPairs) {
    const std::string sample_utf8 =
        "Ab9 @$_{}[]~|\\^ \xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"
        "\xC3\xA9\xC2\xA7\xC2\xA4\xC3\x89\r\n";
    // Contains a zero byte, so the sample has to be handled by length and not as a C string. The
    // eight characters from "{" to "^" take two bytes each, beginning with 1B.
    const std::string sample_gsm =
        bytes({0x41, 0x62, 0x39, 0x20, 0x00, 0x02, 0x11, 0x1B, 0x28, 0x1B, 0x29, 0x1B, 0x3C,
               0x1B, 0x3E, 0x1B, 0x3D, 0x1B, 0x40, 0x1B, 0x2F, 0x1B, 0x14, 0x20, 0x5B, 0x5C,
               0x5E, 0x7B, 0x7C, 0x7E, 0x1E, 0x05, 0x5F, 0x24, 0x1F, 0x0D, 0x0A});
    // The order is the order of the ids: entry id - 1 names the encoding with that id. GSM 03.38,
    // id 12, is not in the list because its sample is written by hand.
    const char* icu_names[] = {"UTF-8",      "UTF-16BE",     "UTF-16LE",     "UTF-32BE",
                               "UTF-32LE",   "windows-1250", "windows-1252", "ISO-8859-1",
                               "ISO-8859-2", "IBM850",       "IBM852"};
    // Thirteen slots so that an id can be the index directly; slot 0 stays empty.
    std::vector<std::string> sample(13);
    for (int id = 1; id <= 11; ++id) {
        UErrorCode status = U_ZERO_ERROR;
        // UTF-32 is the widest target, with four bytes for a character that takes at least one
        // byte in UTF-8, so four times the input is enough.
        std::string out(sample_utf8.size() * 4, '\0');
        const int32_t n =
            ucnv_convert(icu_names[id - 1], "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                         sample_utf8.data(), static_cast<int32_t>(sample_utf8.size()), &status);
        // Must come before the resize: if the buffer were too small, ICU would return the length
        // it needs, not the length it wrote.
        ASSERT_TRUE(U_SUCCESS(status)) << icu_names[id - 1];
        out.resize(static_cast<std::size_t>(n));
        sample[static_cast<std::size_t>(id)] = out;
    }
    sample[12] = sample_gsm;
    for (int from = 1; from <= 12; ++from) {
        for (int to = 1; to <= 12; ++to) {
            SCOPED_TRACE(testing::Message() << label(encoding(from)) << " -> " << label(encoding(to)));
            // Each sample serves as input for its own id and as the expected output for the
            // others, so two ids with swapped tables would not go unnoticed.
            const auto r = convert(encoding(from), encoding(to), sample[static_cast<std::size_t>(from)]);
            EXPECT_EQ(hex(r.out), hex(sample[static_cast<std::size_t>(to)]));
            EXPECT_EQ(r.count, 0);
        }
    }
}

// What each target writes for a character it cannot hold and for invalid input.
TEST(Convert, SubstitutesPerTarget) {
    const struct {
        encoding to;
        // The UTF targets can hold the check mark, so for them this is simply its encoding with
        // count 0; the other seven write one "?" and count 1.
        std::string unrepresentable; // "A", U+2713, "B"
        std::int32_t count;
    } cases[] = {
        {encoding::utf8, bytes({0x41, 0xE2, 0x9C, 0x93, 0x42}), 0},
        {encoding::utf16be, bytes({0x00, 0x41, 0x27, 0x13, 0x00, 0x42}), 0},
        {encoding::utf16le, bytes({0x41, 0x00, 0x13, 0x27, 0x42, 0x00}), 0},
        {encoding::utf32be, bytes({0, 0, 0, 0x41, 0, 0, 0x27, 0x13, 0, 0, 0, 0x42}), 0},
        {encoding::utf32le, bytes({0x41, 0, 0, 0, 0x13, 0x27, 0, 0, 0x42, 0, 0, 0}), 0},
        {encoding::windows_1250, "A?B", 1},
        {encoding::windows_1252, "A?B", 1},
        {encoding::iso_8859_1, "A?B", 1},
        {encoding::iso_8859_2, "A?B", 1},
        {encoding::ibm850, "A?B", 1},
        {encoding::ibm852, "A?B", 1},
        {encoding::gsm0338, "A?B", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(label(c.to));
        const auto r = convert(encoding::utf8, c.to, bytes({0x41, 0xE2, 0x9C, 0x93, 0x42}));
        EXPECT_EQ(hex(r.out), hex(c.unrepresentable));
        EXPECT_EQ(r.count, c.count);
        // An invalid byte counts once in a UTF target and twice where U+FFFD itself has no place.
        const bool unicode_target = int(c.to) <= 5;
        EXPECT_EQ(convert(encoding::utf8, c.to, bytes({0xC0})).count, unicode_target ? 1 : 2);
    }
}

TEST(Convert, FixedUtf8ToUtf16Converters) {
    // Five sequences: "A", U+1F600, the invalid FF, F4 90 80 80, which would be 110000 and lies
    // just above the last code point, and an encoded surrogate D800. The too large value costs one
    // U+FFFD for all four bytes.
    const std::string in =
        bytes({0x41, 0xF0, 0x9F, 0x98, 0x80, 0xFF, 0xF4, 0x90, 0x80, 0x80, 0xED, 0xA0, 0x80});
    const std::u16string expect = u"A\U0001F600\uFFFD\uFFFD\xD800";
    {
        krel::array<char16_t> wide;
        wide.push_back(u'x');
        krel::utf::utf16_pair_writer w(wide);
        auto cur = krel::utf::decoder::over<krel::utf::utf8_form>(view(in));
        krel::convert::hidden::utf8_to_wide(w, cur);
        EXPECT_EQ(std::u16string(wide.data(), wide.size()), u"x" + expect);
    }
    {
        krel::array<std::uint16_t> units;
        krel::utf::basic_utf16_pair_writer<std::uint16_t> w(units);
        auto cur = krel::utf::decoder::over<krel::utf::utf8_form>(view(in));
        krel::convert::hidden::utf8_to_utf16_units(w, cur);
        // Stops the block on a wrong size, because the loop indexes expect by the size of units.
        ASSERT_EQ(units.size(), static_cast<std::int32_t>(expect.size()));
        for (std::int32_t i = 0; i < units.size(); ++i)
            EXPECT_EQ(units[i], expect[static_cast<std::size_t>(i)]);
    }
    {
        krel::array<unsigned char> out;
        out.push_back(0x7E);
        auto cur = krel::utf::decoder::over<krel::utf::utf8_form>(view(in));
        krel::convert::hidden::utf8_to_utf16_bytes(out, cur);
        // One marker byte and 12 bytes from six units. The expected part is the memory of the
        // u16string, so it has the host's byte order.
        EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(out.data()), out.size())),
                  hex("\x7E" + std::string(reinterpret_cast<const char*>(expect.data()), expect.size() * 2)));
    }
    {
        // "A", then the pair D83D DE00 for U+1F600, then D800 with nothing after it. In this
        // direction the lone high surrogate is replaced and counted, which is the 1 expected
        // below.
        const std::string le = bytes({0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8});
        krel::string out(view(">"));
        auto cur = krel::utf::decoder::over<krel::utf::utf16le_form>(view(le));
        EXPECT_EQ(krel::convert::hidden::utf16le_to_utf8(out, cur), 1);
        EXPECT_EQ(hex(std_string(out)), hex(bytes({0x3E, 0x41, 0xF0, 0x9F, 0x98, 0x80, 0xEF, 0xBF, 0xBD})));
    }
}

// The input may be part of the output string, which moves when it grows.
TEST(Convert, InputInsideTheOutput) {
    krel::string out(view("h\xC3\xA9llo, w\xC3\xB6rld"));
    // Fixed at the 14 bytes present now, so the bytes appended later are not part of the input.
    // The 12 characters add 48 bytes of UTF-32, and the string ends at 62.
    const krel::array_const_ref<char> self(out.data(), out.size());
    EXPECT_EQ(krel::convert::append_converted(out, encoding::utf32le, self, encoding::utf8, 0xFFFD), 0);
    krel::string expect(view("h\xC3\xA9llo, w\xC3\xB6rld"));
    // The same conversion from a separate literal, so the two results can differ only through the
    // overlap of input and output.
    ASSERT_EQ(krel::convert::append_converted(expect, encoding::utf32le, view("h\xC3\xA9llo, w\xC3\xB6rld"),
                                              encoding::utf8, 0xFFFD),
              0);
    EXPECT_EQ(hex(std_string(out)), hex(std_string(expect)));
}

// The up-front reservation for a huge input is computed without 32-bit overflow: the string's
// capacity error comes before any byte of the input is read (the view below claims far more bytes
// than its buffer has, so reading it would be caught at once).
TEST(Convert, HugeEstimateRaisesTheCapacityErrorBeforeReading) {
    const char small[4] = {'a', 'b', 'c', 'd'};
    // 0x7FFFFFF0 is 2147483632, only 15 below the largest 32-bit int. Four bytes for each input
    // byte would wrap to -64 in 32 bits, and a reservation of that size would let the conversion
    // start.
    const krel::array_const_ref<char> huge(small, 0x7FFFFFF0);
    for (encoding to : {encoding::utf32le, encoding::utf16be, encoding::utf8}) {
        SCOPED_TRACE(label(to));
        krel::string out(view("kept"));
        try {
            (void)krel::convert::append_converted(out, to, huge, encoding::utf8, 0xFFFD);
            ADD_FAILURE() << "no capacity error";
        } catch (const krel::general_exception& e) {
            const auto text = e.message_text();
            EXPECT_EQ(std::string(text.data(), static_cast<std::size_t>(text.size())),
                      "Requested capacity too large");
        }
        // The error comes before anything is appended, so the earlier text is still complete.
        EXPECT_EQ(std_string(out), "kept");
    }
}

} // namespace
