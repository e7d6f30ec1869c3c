#include "krel_code_pages.h"

#include "krel_convert.h"
#include "text_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

using krel::encoding;
using krel::convert::hidden::code_page_table_of;
using krel::convert::hidden::decode_code_page;
using krel::convert::hidden::encode_code_page;

const struct {
    encoding id;
    const char* name;
} pages[] = {
    {encoding::windows_1250, "windows-1250"},
    {encoding::windows_1252, "windows-1252"},
    {encoding::iso_8859_1, "iso-8859-1"},
    {encoding::iso_8859_2, "iso-8859-2"},
    {encoding::ibm850, "ibm850"},
    {encoding::ibm852, "ibm852"},
};

// name -> byte -> code point (-1: the source leaves the byte undefined).
using fixture = std::map<std::string, std::map<int, long>>;

fixture load(const char* file) {
    std::ifstream in(std::string(KREL_TEST_DATA_DIR) + "/" + file);
    EXPECT_TRUE(in.good()) << file;
    fixture f;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name, byte, cp;
        fields >> name >> byte >> cp;
        f[name][std::stoi(byte, nullptr, 16)] = cp == "-" ? -1 : std::stol(cp, nullptr, 16);
    }
    return f;
}

// What this library decodes a byte to: the reference's code point, or for a byte the reference leaves
// undefined, nothing in windows-1250 (-1) and the C1 control of the same value in windows-1252.
long masked(const std::string& name, int byte, long reference) {
    if (reference != -1)
        return reference;
    if (name == "windows-1250")
        return -1;
    if (name == "windows-1252")
        return byte;
    return -2; // no other page has an undefined byte
}

class CodePageTables : public testing::TestWithParam<const char*> {};

TEST_P(CodePageTables, EveryByteDecodesAsTheReferenceSays) {
    const fixture f = load(GetParam());
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        const auto it = f.find(page.name);
        ASSERT_NE(it, f.end());
        ASSERT_EQ(it->second.size(), 256u);
        const auto* table = code_page_table_of(page.id);
        ASSERT_NE(table, nullptr);
        std::set<int> undefined;
        for (const auto& [byte, cp] : it->second) {
            if (cp == -1)
                undefined.insert(byte);
            EXPECT_EQ(long(decode_code_page(*table, static_cast<unsigned char>(byte))),
                      masked(page.name, byte, cp))
                << "byte " << std::hex << byte;
        }
        const std::string name = page.name;
        if (name == "windows-1250")
            EXPECT_EQ(undefined, (std::set<int>{0x81, 0x83, 0x88, 0x90, 0x98}));
        else if (name == "windows-1252")
            EXPECT_EQ(undefined, (std::set<int>{0x81, 0x8D, 0x8F, 0x90, 0x9D}));
        else
            EXPECT_TRUE(undefined.empty());
    }
}

TEST_P(CodePageTables, EveryCharacterEncodesBackAndNothingElseDoes) {
    const fixture f = load(GetParam());
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        const auto* table = code_page_table_of(page.id);
        ASSERT_NE(table, nullptr);
        std::map<long, int> byte_of;
        for (const auto& [byte, cp] : f.at(page.name)) {
            const long m = masked(page.name, byte, cp);
            if (m >= 0x80)
                byte_of[m] = byte;
        }
        for (char32_t cp = 0; cp < 0x10000; ++cp) {
            const auto it = byte_of.find(long(cp));
            const int expect = cp < 0x80 ? int(cp) : it == byte_of.end() ? -1 : it->second;
            ASSERT_EQ(encode_code_page(*table, cp), expect) << "U+" << std::hex << std::uint32_t(cp);
        }
        for (char32_t cp : {0x10000u, 0x10FFFFu, 0x80000000u, 0xFFFFFFFFu, 0x800000A0u})
            EXPECT_EQ(encode_code_page(*table, cp), -1) << std::hex << std::uint32_t(cp);
    }
}

// Through the converter a byte without a code point is invalid input: it becomes the caller's
// replacement and is counted, never a character of its own (such as U+0000).
TEST_P(CodePageTables, UndefinedBytesConvertToTheReplacement) {
    const fixture f = load(GetParam());
    constexpr char32_t replacement = 0x2427;
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        for (const auto& [byte, cp] : f.at(page.name)) {
            SCOPED_TRACE(testing::Message() << "byte " << std::hex << byte);
            const long expect = masked(page.name, byte, cp);
            const std::string in(1, static_cast<char>(byte));
            krel::string utf32;
            const std::int32_t count = krel::convert::append_converted(
                utf32, encoding::utf32be, krel::test::view(in), page.id, replacement);
            ASSERT_EQ(utf32.size(), 4);
            const auto* u = reinterpret_cast<const unsigned char*>(utf32.data());
            const long got = long(u[0]) << 24 | long(u[1]) << 16 | long(u[2]) << 8 | long(u[3]);
            EXPECT_EQ(got, expect == -1 ? long(replacement) : expect);
            EXPECT_EQ(count, expect == -1 ? 1 : 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Reference, CodePageTables,
                         testing::Values("code_pages_glibc.txt", "code_pages_python.txt"));

TEST(CodePages, NotACodePage) {
    for (int id : {-1, 0, 1, 5, 12, 13, 0x7FFFFFFF})
        EXPECT_EQ(code_page_table_of(static_cast<encoding>(id)), nullptr) << id;
}

// Round trips through the converters: the bytes a code page cannot give back are exactly the five
// undefined ones of windows-1250, which come back as the code page's substitute "?".
TEST(CodePages, RoundTripThroughUtf8) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        const bool has_undefined = page.id == encoding::windows_1250;
        krel::string utf8;
        ASSERT_EQ(
            krel::convert::append_converted(utf8, encoding::utf8, krel::test::view(all), page.id, 0xFFFD),
            has_undefined ? 5 : 0);
        krel::string back;
        ASSERT_EQ(krel::convert::append_converted(back, page.id, utf8, encoding::utf8, 0xFFFD),
                  has_undefined ? 5 : 0);
        std::string expect = all;
        if (has_undefined)
            for (int b : {0x81, 0x83, 0x88, 0x90, 0x98})
                expect[static_cast<std::size_t>(b)] = '?';
        EXPECT_EQ(krel::test::hex(krel::test::std_string(back)), krel::test::hex(expect));
    }
}

TEST(CodePages, CharactersAcrossPages) {
    struct {
        char32_t cp;
        int bytes[6]; // in the order of `pages`; -1 not representable
    } cases[] = {
        {0x20AC, {0x80, 0x80, -1, -1, -1, -1}},         {0x0080, {-1, -1, 0x80, 0x80, -1, -1}},
        {0x00F8, {-1, 0xF8, 0xF8, -1, 0x9B, -1}},       {0x0141, {0xA3, -1, -1, 0xA3, -1, 0x9D}},
        {0x0131, {-1, -1, -1, -1, 0xD5, -1}},           {0x00A0, {0xA0, 0xA0, 0xA0, 0xA0, 0xFF, 0xFF}},
        {0x02D9, {0xFF, -1, -1, 0xFF, -1, 0xFA}},       {0x016F, {0xF9, -1, -1, 0xF9, -1, 0x85}},
        {0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, {0x007F, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(testing::Message() << pages[i].name << " U+" << std::hex << std::uint32_t(c.cp));
            EXPECT_EQ(encode_code_page(*code_page_table_of(pages[i].id), c.cp), c.bytes[i]);
        }
    }
}

} // namespace
