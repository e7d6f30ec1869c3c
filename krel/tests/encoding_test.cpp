/*
 * Checks the mapping between encoding identifiers and names in both directions. One test pins the
 * name of each identifier from 0 to 12, and another feeds names with sample data to the lookup,
 * whose result can depend on a byte order mark at the start of that data. A round trip then joins
 * the two functions, and the last test calls the single-name matcher directly.
 */
#include "krel_encoding.h"

#include "text_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using krel::encoding;
using krel::test::bytes;
using krel::test::view;

std::string name_of(encoding id) {
    const auto n = krel::encoding_name(id);
    return std::string(n.data(), static_cast<std::size_t>(n.size()));
}

TEST(Encoding, NamesByIdentifier) {
    const char* expect[] = {"",         "utf-8",        "utf-16be",     "utf-16le",   "utf-32be",
                            "utf-32le", "windows-1250", "windows-1252", "iso-8859-1", "iso-8859-2",
                            "ibm850",   "ibm852",       "gsm0338"};
    // The identifier doubles as the index into expect, so a new encoding needs an entry at its own
    // position, a higher bound here and in the round trip below, and the removal of 13 from the
    // invalid values.
    for (int id = 0; id <= 12; ++id)
        EXPECT_EQ(name_of(encoding(id)), expect[id]) << id;
    for (int id : {13, 100, -1, INT32_MIN})
        EXPECT_EQ(name_of(encoding(id)), "!!!") << id;
}

TEST(Encoding, LookUpByName) {
    // For utf-32 the full four bytes FF FE 00 00 are needed to choose little-endian: FF FE 41 00
    // begins like the UTF-16 mark but gives big-endian, as does the three-byte FF FE 00.
    struct {
        std::string name;
        std::string data;
        bool known;
        encoding expect;
    } cases[] = {
        {"utf-8", "", true, encoding::utf8},
        {"UTF-8", "", true, encoding::utf8},
        {"Utf-8", "", true, encoding::utf8},
        {"WINDOWS-1250", "", true, encoding::windows_1250},
        {"Iso-8859-2", "", true, encoding::iso_8859_2},
        {"IBM852", "", true, encoding::ibm852},
        {"GSM0338", "", true, encoding::gsm0338},
        {"utf-16LE", bytes({0xFE, 0xFF}), true, encoding::utf16le}, // explicit names ignore the data
        {"utf-32be", bytes({0xFF, 0xFE, 0x00, 0x00}), true, encoding::utf32be},
        // the byte-order-neutral names read the mark; big-endian by default
        {"UTF-16", bytes({0xFF, 0xFE, 0x41, 0x00}), true, encoding::utf16le},
        {"utf-16", bytes({0xFE, 0xFF, 0x00, 0x41}), true, encoding::utf16be},
        {"utf-16", bytes({0xFF}), true, encoding::utf16be},
        {"utf-16", "", true, encoding::utf16be},
        {"utf-32", bytes({0xFF, 0xFE, 0x00, 0x00}), true, encoding::utf32le},
        {"UTF-32", bytes({0xFF, 0xFE, 0x41, 0x00}), true, encoding::utf32be},
        {"utf-32", bytes({0xFF, 0xFE, 0x00}), true, encoding::utf32be},
        {"", "", true, encoding::none},
        // unknown
        {"utf8", "", false, encoding::none},
        {"utf-8 ", "", false, encoding::none},
        {" utf-8", "", false, encoding::none},
        {"utf-16x", "", false, encoding::none},
        {"latin1", "", false, encoding::none},
        {"cp1252", "", false, encoding::none},
        {"!!!", "", false, encoding::none},
        {std::string("utf-8\0", 6), "", false, encoding::none},
        // bytes above 0x7F never fold onto a name
        {"utf\xAD"
         "8",
         "", false, encoding::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 99 matches no expected value, so an output overwritten on failure shows up even if it
        // was set to none.
        encoding out = static_cast<encoding>(99);
        EXPECT_EQ(krel::encoding_from_name(out, view(c.name), view(c.data)), c.known);
        EXPECT_EQ(out, c.known ? c.expect : static_cast<encoding>(99)) << "an unknown name leaves the output";
    }
}

TEST(Encoding, EveryNameLooksUpItsIdentifier) {
    // Starts at 1 because identifier 0 has the empty name.
    for (int id = 1; id <= 12; ++id) {
        std::string upper = name_of(encoding(id));
        for (char& ch : upper)
            if (ch >= 'a' && ch <= 'z')
                ch = static_cast<char>(ch - 'a' + 'A');
        for (const std::string& name : {name_of(encoding(id)), upper}) {
            encoding out = encoding::none;
            ASSERT_TRUE(krel::encoding_from_name(out, view(name), krel::array_const_ref<char>())) << name;
            EXPECT_EQ(out, encoding(id)) << name;
        }
    }
}

TEST(Encoding, MatchOneName) {
    encoding out = encoding::none;
    EXPECT_TRUE(krel::hidden::match_encoding_name(out, encoding::ibm850, view("IbM850")));
    EXPECT_EQ(out, encoding::ibm850);
    out = encoding::none;
    EXPECT_FALSE(krel::hidden::match_encoding_name(out, encoding::ibm852, view("ibm850")));
    // The text equals what encoding_name gives for 13, yet the match must fail: the placeholder is
    // not a name.
    EXPECT_FALSE(krel::hidden::match_encoding_name(out, encoding(13), view("!!!")));
    EXPECT_FALSE(krel::hidden::match_encoding_name(out, encoding(-1), view("")));
    EXPECT_EQ(out, encoding::none);
}

} // namespace
