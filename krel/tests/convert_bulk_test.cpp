// The block loops of UTF-8 -> UTF-16 and UTF-16LE -> UTF-8 against the per-character decode cursor
// they stand in for, on random mixtures of ASCII runs, every sequence length, and every kind of
// damage, with replacements of every width. Output and replacement counts must be the cursor's.

#include "krel_convert.h"
#include "krel_utf.h"

#include "text_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using krel::encoding;
using krel::utf::decoder;

// --- The plain loops: one code point at a time through the cursor ---------------------------------

// UTF-8 -> UTF-16 units; count as append_converted counts: an invalid position once, a code point
// (or replacement) UTF-16 cannot hold once more.
std::vector<std::uint16_t> plain_utf8_to_utf16(const std::string& in, char32_t replacement,
                                               std::int64_t& count) {
    std::vector<std::uint16_t> units;
    count = 0;
    if (in.empty()) {
        return units;
    }
    for (auto cur = decoder::over<krel::utf::utf8_form>(krel::test::view(in), replacement); !cur.at_end();
         cur.advance<krel::utf::utf8_form>()) {
        krel::utf::utf16_sequence s = krel::utf::encode_utf16(cur.code_point);
        if (s.count == 0) {
            s = krel::utf::encode_utf16(krel::utf::replacement_character);
            ++count;
        }
        if (cur.invalid()) {
            ++count;
        }
        units.insert(units.end(), s.units, s.units + s.count);
    }
    return units;
}

std::string plain_utf16le_to_utf8(const std::string& in, char32_t replacement, std::int64_t& count) {
    std::string out;
    count = 0;
    if (in.empty()) {
        return out;
    }
    for (auto cur = decoder::over<krel::utf::utf16le_form>(krel::test::view(in), replacement); !cur.at_end();
         cur.advance<krel::utf::utf16le_form>()) {
        krel::utf::utf8_sequence s = krel::utf::encode_utf8(cur.code_point);
        if (s.count == 0) {
            s = krel::utf::encode_utf8(krel::utf::replacement_character);
            ++count;
        }
        if (cur.invalid()) {
            ++count;
        }
        out.append(reinterpret_cast<const char*>(s.bytes), s.count);
    }
    return out;
}

std::string units_as_bytes(const std::vector<std::uint16_t>& units) {
    std::string bytes;
    for (std::uint16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
}

// --- Random text --------------------------------------------------------------------------------

void put_utf8(std::string& out, char32_t cp) {
    const auto s = krel::utf::encode_utf8(cp);
    out.append(reinterpret_cast<const char*>(s.bytes), s.count);
}

// Pieces chosen at random: ASCII runs (short, and long enough for the sixteen-byte steps), valid
// sequences of every length, surrogates and values past U+10FFFF in four-byte form, overlong
// forms, cut-off sequences, stray continuation bytes and bytes that never start anything.
std::string random_utf8(std::mt19937_64& random, std::size_t length) {
    std::string out;
    while (out.size() < length) {
        switch (random() % 12) {
        case 0:
        case 1:
            out.append(random() % 40, static_cast<char>('a' + random() % 26));
            break;
        case 2:
            out.push_back(static_cast<char>(random() % 0x80));
            break;
        case 3:
            put_utf8(out, static_cast<char32_t>(0x80 + random() % 0x780));
            break;
        case 4:
            put_utf8(out, static_cast<char32_t>(0x800 + random() % 0xF800)); // surrogates included
            break;
        case 5:
            put_utf8(out, static_cast<char32_t>(0x10000 + random() % 0x100000));
            break;
        case 6:
            put_utf8(out, static_cast<char32_t>(0x110000 + random() % 0xF0000)); // F4 90.. to F7
            break;
        case 7: { // overlong forms
            static const char* const overlong[] = {"\xC0\x80",     "\xC1\xBF",         "\xE0\x80\x80",
                                                   "\xE0\x9F\xBF", "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF"};
            out += overlong[random() % 6];
            break;
        }
        case 8: { // a sequence cut short
            std::string whole;
            put_utf8(whole, static_cast<char32_t>(0x800 + random() % 0x10F000));
            out += whole.substr(0, 1 + random() % (whole.size() - 1));
            break;
        }
        case 9:
            out.push_back(static_cast<char>(0x80 + random() % 0x40)); // a stray continuation byte
            break;
        case 10:
            out.push_back(static_cast<char>(0xF8 + random() % 8));
            break;
        default:
            out.push_back(static_cast<char>(random() % 256));
        }
    }
    return out;
}

// UTF-16LE bytes: ASCII runs, Latin, CJK, pairs, lone high and low surrogates, a high surrogate at
// the very end, and now and then an odd last byte.
std::string random_utf16le(std::mt19937_64& random, std::size_t units) {
    std::vector<std::uint16_t> text;
    while (text.size() < units) {
        switch (random() % 9) {
        case 0:
        case 1:
            for (auto n = random() % 30; n > 0; --n) {
                text.push_back(static_cast<std::uint16_t>(0x20 + random() % 0x5F));
            }
            break;
        case 2:
            text.push_back(static_cast<std::uint16_t>(0x80 + random() % 0x780));
            break;
        case 3:
            for (auto n = random() % 8; n > 0; --n) {
                text.push_back(static_cast<std::uint16_t>(0x4E00 + random() % 0x5000));
            }
            break;
        case 4: {
            const char32_t cp = static_cast<char32_t>(0x10000 + random() % 0x100000);
            const auto s = krel::utf::encode_utf16(cp);
            text.insert(text.end(), s.units, s.units + 2);
            break;
        }
        case 5:
            text.push_back(static_cast<std::uint16_t>(0xD800 + random() % 0x400)); // lone high
            break;
        case 6:
            text.push_back(static_cast<std::uint16_t>(0xDC00 + random() % 0x400)); // lone low
            break;
        case 7:
            text.push_back(static_cast<std::uint16_t>(random() % 0x10000));
            break;
        default:
            text.push_back(static_cast<std::uint16_t>(0xE000 + random() % 0x2000));
        }
    }
    std::string bytes = units_as_bytes(text);
    if (random() % 4 == 0) {
        bytes.push_back(static_cast<char>(random() % 256));
    }
    return bytes;
}

// The replacements callers may pass: U+FFFD, ASCII, one outside the BMP (two units, four bytes)
// and values no UTF can hold (then U+FFFD, counted once more).
const char32_t replacements[] = {0xFFFD, U'?', 0x1F600, 0x110000, 0x200000};

TEST(ConvertBulk, Utf8ToUtf16MatchesTheCursorLoop) {
    std::mt19937_64 random(31337);
    for (int i = 0; i < 3000; ++i) {
        // Lengths across the block size (496 bytes) and past it; sometimes a short tail.
        const std::string in = random_utf8(random, i % 10 == 0 ? random() % 20 : random() % 2500);
        const char32_t replacement = replacements[random() % 5];
        SCOPED_TRACE(testing::Message() << "case " << i << " replacement " << std::hex
                                        << static_cast<std::uint32_t>(replacement));
        std::int64_t expected_count = 0;
        const std::vector<std::uint16_t> expected = plain_utf8_to_utf16(in, replacement, expected_count);

        krel::string bytes("x");
        const std::int32_t count = krel::convert::append_converted(
            bytes, encoding::utf16le, krel::test::view(in), encoding::utf8, replacement);
        ASSERT_EQ(krel::test::std_string(bytes), "x" + units_as_bytes(expected));
        ASSERT_EQ(count, expected_count);

        // The fixed converters behind the formatter and the byte sinks, after existing text.
        krel::array<char16_t> wide;
        wide.push_back(u'w');
        krel::utf::utf16_pair_writer writer(wide);
        auto cursor = decoder::over<krel::utf::utf8_form>(krel::test::view(in), replacement);
        krel::convert::hidden::utf8_to_wide(writer, cursor);
        ASSERT_TRUE(cursor.at_end());
        ASSERT_EQ(wide.size(), static_cast<std::int32_t>(expected.size()) + 1);
        for (std::size_t k = 0; k < expected.size(); ++k) {
            ASSERT_EQ(static_cast<std::uint16_t>(wide[static_cast<std::int32_t>(k) + 1]), expected[k]) << k;
        }
        ASSERT_EQ(writer.count, 2 * static_cast<std::uint32_t>(wide.size()));

        krel::array<unsigned char> raw;
        auto byte_cursor = decoder::over<krel::utf::utf8_form>(krel::test::view(in), replacement);
        krel::convert::hidden::utf8_to_utf16_bytes(raw, byte_cursor);
        ASSERT_EQ(
            std::string(reinterpret_cast<const char*>(raw.data()), static_cast<std::size_t>(raw.size())),
            units_as_bytes(expected));
    }
}

TEST(ConvertBulk, Utf16leToUtf8MatchesTheCursorLoop) {
    std::mt19937_64 random(4711);
    for (int i = 0; i < 3000; ++i) {
        const std::string in = random_utf16le(random, i % 10 == 0 ? random() % 12 : random() % 1500);
        const char32_t replacement = replacements[random() % 5];
        SCOPED_TRACE(testing::Message() << "case " << i << " replacement " << std::hex
                                        << static_cast<std::uint32_t>(replacement));
        std::int64_t expected_count = 0;
        const std::string expected = plain_utf16le_to_utf8(in, replacement, expected_count);

        krel::string out("x");
        const std::int32_t count = krel::convert::append_converted(out, encoding::utf8, krel::test::view(in),
                                                                   encoding::utf16le, replacement);
        ASSERT_EQ(krel::test::std_string(out), "x" + expected);
        ASSERT_EQ(count, expected_count);

        krel::string direct;
        auto cursor = decoder::over<krel::utf::utf16le_form>(krel::test::view(in), replacement);
        ASSERT_EQ(krel::convert::hidden::utf16le_to_utf8(direct, cursor), expected_count);
        ASSERT_TRUE(cursor.at_end());
        ASSERT_EQ(krel::test::std_string(direct), expected);
    }
}

// Texts that end right at, and a little past, the sixteen-byte and block boundaries: the loops
// change from their unchecked to their checked form there.
TEST(ConvertBulk, EveryLengthAroundTheBoundaries) {
    std::mt19937_64 random(99);
    for (std::size_t length = 0; length < 1100; ++length) {
        SCOPED_TRACE(length);
        std::string in = random_utf8(random, length);
        in.resize(length);
        std::int64_t expected_count = 0;
        const std::vector<std::uint16_t> expected = plain_utf8_to_utf16(in, 0xFFFD, expected_count);
        krel::string out;
        ASSERT_EQ(krel::convert::append_converted(out, encoding::utf16le, krel::test::view(in),
                                                  encoding::utf8, 0xFFFD),
                  expected_count);
        ASSERT_EQ(krel::test::std_string(out), units_as_bytes(expected));

        std::string wide = random_utf16le(random, length / 2 + 1);
        wide.resize(length);
        const std::string expected8 = plain_utf16le_to_utf8(wide, 0xFFFD, expected_count);
        krel::string out8;
        ASSERT_EQ(krel::convert::append_converted(out8, encoding::utf8, krel::test::view(wide),
                                                  encoding::utf16le, 0xFFFD),
                  expected_count);
        ASSERT_EQ(krel::test::std_string(out8), expected8);
    }
}

} // namespace
