/*
 * Checks hex encoding and decoding against known answers, mostly taken from Python. The functions
 * under test append to an output the caller supplies, so many cases start with text in it and
 * check that it survives. Decoding reports how many characters it consumed, which the tests use to
 * pin down where it stops. The rest covers grouping with separators, shared result storage, input
 * that lies inside the output, and sizes too large to encode.
 */
#include "krel_hex.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"
#include "krel_exception.h"

namespace {

using krel::array_const_ref;
namespace hex = krel::hex;

// Copies by size, so null bytes in decoded data are kept.
std::string text_of(array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
// Only refers to the characters of s, so the string must outlive the view.
array_const_ref<char> view(const std::string& s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string bytes_of_hex(const std::string& hex) {
    std::string out;
    // Takes two digits at a time, so "0a1b" gives the bytes 0x0a and 0x1b. An odd last digit would
    // be ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string upper(std::string s) {
    // Only a to z change, by 32, as in 'a' (97) to 'A' (65); digits stay as they are and the
    // locale plays no part.
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    return s;
}

std::string encode(const std::string& bytes, bool lower) {
    krel::string out;
    hex::append_encoded(out, view(bytes), lower);
    return text_of(out);
}

// The first column of the Base32/64 fixture is Python's bytes.hex() of each input.
TEST(Hex, AgreesWithPython) {
    // Has one member for each of a row's six columns, so the shared fixture can initialize it;
    // only the first is used here.
    struct vector {
        const char* hex;
        const char* unused[5];
    };
    static const vector vectors[] = {
#include "data/base_n_vectors.inc"
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.hex);
        const std::string bytes = bytes_of_hex(v.hex);
        EXPECT_EQ(encode(bytes, true), v.hex);
        EXPECT_EQ(encode(bytes, false), upper(v.hex));
        for (const std::string& text : {std::string(v.hex), upper(v.hex)}) {
            krel::string out;
            EXPECT_EQ(hex::append_decoded(out, view(text)), static_cast<std::int32_t>(text.size()));
            EXPECT_EQ(text_of(out), bytes);
        }
    }
}

TEST(Hex, EncodingForms) {
    EXPECT_EQ(encode("", true), "");
    EXPECT_EQ(encode(std::string("\x00\xff", 2), true), "00ff");
    EXPECT_EQ(encode(std::string("\x00\xff", 2), false), "00FF");

    krel::string out("id=");
    const unsigned char raw[] = {0xde, 0xad, 0xbe, 0xef};
    hex::append_encoded(out, array_const_ref<unsigned char>(raw), false);
    EXPECT_EQ(text_of(out), "id=DEADBEEF");

    // Python: "hé€".encode("utf-16-le").hex()
    const std::u16string wide_text = u"h\u00e9\u20ac";
    krel::string from_wide;
    // Each 16-bit unit is encoded low byte first, so U+20AC becomes "ac20" and three units give
    // twelve digits.
    hex::append_encoded(from_wide, array_const_ref<char16_t>(wide_text.data(), 3), true);
    EXPECT_EQ(text_of(from_wide), "6800e900ac20");

    krel::array<char16_t> wide;
    hex::append_encoded_wide(wide, array_const_ref<unsigned char>(raw), true);
    EXPECT_EQ(std::u16string(wide.begin(), wide.end()), u"deadbeef");
}

// Known answers of Python's bytes.hex(sep, -n) for even group sizes.
TEST(Hex, GroupedEncoding) {
    const std::string seven = bytes_of_hex("01020304050607");
    // The group size counts digits, not bytes, from the left, and the separator goes only between
    // groups. Seven bytes are 14 digits, so groups of 6 give 6, 6 and 2; a group of 3 splits a
    // byte, as in "010:203".
    struct {
        const std::string bytes;
        std::int32_t group;
        const char* separator;
        const char* expected;
    } const cases[] = {
        {seven, 2, ":", "01:02:03:04:05:06:07"},
        {seven, 4, ":", "0102:0304:0506:07"},
        {seven, 6, "-", "010203-040506-07"},
        {bytes_of_hex("010203"), 2, ":", "01:02:03"},
        {bytes_of_hex("010203"), 3, ":", "010:203"},
        {bytes_of_hex("010203"), 1, "", "010203"},
        {bytes_of_hex("010203"), 6, "\r\n", "010203"},
        {bytes_of_hex("010203"), 5, "\r\n", "01020\r\n3"},
        {"", 2, ":", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        krel::string out;
        hex::append_encoded_grouped(out, view(c.bytes), c.group, c.separator, true);
        EXPECT_EQ(text_of(out), c.expected);
    }
    // The data-format writer's lines: 64 digits, then the separator.
    const std::string forty(40, '\xab');
    krel::string out;
    hex::append_encoded_grouped(out, view(forty), 64, "\r\n", false);
    std::string expected;
    // 64 digits are 32 bytes, so the line break comes just before byte 32 and the last 8 bytes
    // form a short line.
    for (int i = 0; i < 40; ++i)
        expected += i == 32 ? "\r\nAB" : "AB";
    EXPECT_EQ(text_of(out), expected);

    krel::string keep("keep");
    // A group size of 0 is refused before anything is written, so the output keeps its text.
    EXPECT_THROW(hex::append_encoded_grouped(keep, view("ab"), 0, ":", true), krel::general_exception);
    EXPECT_EQ(text_of(keep), "keep");
}

TEST(Hex, Decoding) {
    // Blanks may stand between bytes or between the two digits of one, and count as consumed, also
    // after the last byte: " 0a zz" gives 4. Decoding stops without an exception at the first
    // character that fits neither.
    struct {
        const char* text;
        std::int32_t consumed;
        const char* bytes_hex;
    } const cases[] = {
        {"0a 1B", 5, "0a1b"}, {"0 a1b", 5, "0a1b"}, {" 0a\t1b \n", 8, "0a1b"},
        {"0a1", 2, "0a"}, // a digit without a second one is not consumed
        {"0a1 ", 2, "0a"},    {"zz", 0, ""},        {"  ", 2, ""},
        {" 0a zz", 4, "0a"},  {"0az", 2, "0a"},     {"0g", 0, ""},
        {"", 0, ""},          {"FfeE", 4, "ffee"},  {"0a\xc3\xa9", 2, "0a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        record_fuzz_seed("codec_fuzz", fuzz_prefix(fuzz_seed::codec_hex), c.text);
        krel::string out("x");
        EXPECT_EQ(hex::append_decoded(out, c.text), c.consumed);
        EXPECT_EQ(text_of(out), "x" + bytes_of_hex(c.bytes_hex));
    }
}

TEST(Hex, SharedText) {
    const unsigned char raw[] = {0x00, 0xff, 0x10};
    const krel::stable_array<char> a = hex::encoded(array_const_ref<unsigned char>(raw), true);
    const krel::stable_array<char> b = hex::encoded(array_const_ref<unsigned char>(raw), true);
    EXPECT_EQ(std::string(a.c_str()), "00ff10");
    // Equal addresses, not just equal text: encoding the same bytes again while the first result
    // is alive yields the same storage.
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(std::string(hex::encoded(array_const_ref<unsigned char>(raw), false).c_str()), "00FF10");
    const krel::stable_array<char> empty = hex::encoded(array_const_ref<unsigned char>(), true);
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(empty.c_str(), krel::stable_array<char>().c_str());
}

TEST(Hex, InputInsideTheOutput) {
    krel::string s("\x01\x02");
    // The output may have to grow while its own characters are the input, so the source must stay
    // readable until it has been encoded.
    hex::append_encoded(s, array_const_ref<char>(s.data(), s.size()), true);
    EXPECT_EQ(text_of(s), "\x01\x02"
                          "0102");

    krel::string digits("414243");
    EXPECT_EQ(hex::append_decoded(digits, array_const_ref<char>(digits.data(), digits.size())), 6);
    EXPECT_EQ(text_of(digits), "414243ABC");

    krel::string grouped("ab");
    // Both the bytes and the separator, the letter "a", lie inside the output: "ab" becomes 61 and
    // 62 with an "a" between them.
    hex::append_encoded_grouped(grouped, array_const_ref<char>(grouped.data(), 2), 2,
                                array_const_ref<char>(grouped.data(), 1), true);
    EXPECT_EQ(text_of(grouped), "ab61a62");
}

TEST(Hex, OversizedEncodingRaisesBeforeWriting) {
    // Only this one byte exists behind the huge sizes below, so the length check must come before
    // any read. Twice 0x7FFFFFFF doesn't fit in a 32-bit signed size, and twice 0x40000000 is
    // already one too many before separators are added.
    static const unsigned char byte = 0;
    krel::string out("keep");
    EXPECT_THROW(hex::append_encoded(out, array_const_ref<unsigned char>(&byte, 0x7FFFFFFF), true),
                 krel::general_exception);
    EXPECT_THROW(
        hex::append_encoded_grouped(out, array_const_ref<unsigned char>(&byte, 0x40000000), 2, ":", true),
        krel::general_exception);
    EXPECT_EQ(text_of(out), "keep");
}

} // namespace
