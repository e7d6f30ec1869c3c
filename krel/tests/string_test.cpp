#include "krel_string.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_exception.h"

namespace {

std::string text_of(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

std::string hex_of(krel::array_const_ref<char> s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(String, NullViewGivesAnEmptyCString) {
    krel::string s(krel::array_const_ref<char>(nullptr, 0));
    EXPECT_TRUE(s.empty());
    ASSERT_NE(s.c_str(), nullptr);
    EXPECT_EQ(s.c_str()[0], '\0');
    krel::string t(static_cast<const char*>(nullptr));
    EXPECT_STREQ(t.c_str(), "");
}

TEST(String, PushBackGrowth) {
    krel::string s;
    std::vector<std::int32_t> capacities;
    for (char c : std::string("abcdefghij")) {
        s.push_back(c);
        capacities.push_back(s.capacity());
        ASSERT_EQ(s.c_str()[s.size()], '\0');
    }
    // 4, then 4 + max(1, min(2, room)) = 6, then 6 + 3 = 9, then 9 + 4 = 13.
    EXPECT_EQ(capacities, (std::vector<std::int32_t>{4, 4, 4, 4, 6, 6, 9, 9, 9, 13}));
    EXPECT_STREQ(s.c_str(), "abcdefghij");
}

TEST(String, AppendingOwnFirstHalfWhileGrowing) {
    for (const char* start : {"ab", "abcd", "hello, world", "0123456789abcdefghijklmnopqrstuvwxyz"}) {
        SCOPED_TRACE(start);
        krel::string s;
        s.assign(start); // exact capacity, so the append must grow
        const std::string before = start;
        s += krel::array_const_ref<char>(s.data(), s.size() / 2);
        EXPECT_EQ(text_of(s), before + before.substr(0, before.size() / 2));
        EXPECT_EQ(s.c_str()[s.size()], '\0');
    }
}

TEST(String, CompareInTextOrder) {
    struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"abc", "abcd", -1}, {"abd", "abcd", 1}, {"abc", "abc", 0},   {"", "", 0},
        {"", "a", -1},       {"a", "", 1},       {"\x80", "\x7f", 1}, {"B", "a", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(krel::compare(krel::string(c.a), c.b), c.expected);
        EXPECT_EQ(krel::compare(c.b, c.a), -c.expected);
        EXPECT_EQ(krel::string(c.a) == c.b, c.expected == 0);
        EXPECT_EQ(krel::string(c.a) < krel::string(c.b), c.expected < 0);
    }
}

TEST(String, EqualsNoCase) {
    struct {
        const char* a;
        const char* b;
        bool expected;
    } cases[] = {
        {"Content-Type", "content-type", true},
        {"VIA", "via", true},
        {"\xC3\x84", "\xC3\xA4", false}, // "Ä" and "ä": only A-Z fold
        {"abc", "abcd", false},
        {"", "", true},
        {"@[`{", "`{@[", false}, // the neighbours of the letter ranges do not fold
        {"Z", "z", true},
        {"A", "a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(krel::equals_nocase(c.a, c.b), c.expected);
        EXPECT_EQ(krel::equals_nocase(c.b, c.a), c.expected);
    }
}

TEST(String, Join) {
    struct {
        std::vector<std::string> pieces;
        const char* separator;
        std::string expected;
    } cases[] = {
        {{"a", "", "b"}, ", ", "a, , b"},
        {{}, ", ", ""},
        {{"only"}, "--", "only"},
        {{"x", "y", "z"}, "", "xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        krel::array<krel::string> pieces;
        for (const auto& p : c.pieces)
            pieces.push_back(krel::string(std::string_view(p)));
        const krel::string joined = krel::join(pieces, c.separator);
        EXPECT_EQ(text_of(joined), c.expected);
        EXPECT_EQ(joined.c_str()[joined.size()], '\0');
    }
    krel::array<krel::string> three{krel::string("a"), krel::string(), krel::string("b")};
    EXPECT_EQ(krel::join(three, "::").size(), 6);
}

TEST(String, AppendCodePoint) {
    // Expected bytes from the UTF-8 encoding table (RFC 3629 section 3), extended to 21 bits.
    struct {
        char32_t code_point;
        const char* hex;
        bool encodable;
    } cases[] = {
        {0x41, "41", true},
        {0x7F, "7F", true},
        {0x80, "C280", true},
        {0x7FF, "DFBF", true},
        {0x800, "E0A080", true},
        {0xD800, "EDA080", true},
        {0xFFFF, "EFBFBF", true},
        {0x10000, "F0908080", true},
        {0x1F600, "F09F9880", true},
        {0x10FFFF, "F48FBFBF", true},
        {0x1FFFFF, "F7BFBFBF", true},
        {0x200000, "EFBFBD", false},
        {0xFFFFFFFF, "EFBFBD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<std::uint32_t>(c.code_point));
        krel::string s("<");
        EXPECT_EQ(krel::append_code_point(s, c.code_point), c.encodable);
        EXPECT_EQ(hex_of(s), std::string("3C") + c.hex);
    }
}

TEST(String, RawNumberBytes) {
    krel::array<unsigned char> bytes;
    krel::append_uint32_le(bytes, 0x11223344u);
    krel::append_uint64_le(bytes, 0x0102030405060708ull);
    krel::append_big_endian(bytes, 0xAABBCCu, 3);
    const std::vector<unsigned char> expected{0x44, 0x33, 0x22, 0x11, 0x08, 0x07, 0x06, 0x05,
                                              0x04, 0x03, 0x02, 0x01, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.end()), expected);
    EXPECT_THROW(krel::append_big_endian(bytes, 1, 9), krel::general_exception);
}

template <krel::meta::string_literal Name> struct named { static constexpr auto name = Name; };

TEST(String, CompileTimeLiterals) {
    constexpr krel::meta::string_literal name("a_property_name_of_29_chars__");
    static_assert(std::is_same_v<std::remove_const_t<decltype(name)>, krel::meta::string_literal<30>>);
    static_assert(name.size() == 29);
    krel::array_const_ref<char> view = name;
    EXPECT_EQ(view.size(), 29);
    EXPECT_EQ(text_of(view), "a_property_name_of_29_chars__");
    static_assert(named<"Port">::name.view() == "Port");
    static_assert(!std::is_same_v<named<"Port">, named<"Host">>);
}

TEST(String, FixedTextHoldsTheLongestInt64) {
    krel::array<char, 21> text;
    text.append("-9223372036854775808");
    EXPECT_EQ(text.size(), 20);
    text.push_back('0');
    EXPECT_STREQ(text.c_str(), "-92233720368547758080");
    EXPECT_THROW(text.push_back('0'), krel::general_exception);
}

TEST(String, ShrinkKeepsBufferAndMovesTerminator) {
    krel::string s("abcdefgh");
    const char* block = s.data();
    const std::int32_t capacity = s.capacity();
    s.erase(2, 3);
    EXPECT_STREQ(s.c_str(), "abfgh");
    s.resize(1);
    EXPECT_STREQ(s.c_str(), "a");
    EXPECT_EQ(s.data(), block);
    EXPECT_EQ(s.capacity(), capacity);
}

TEST(String, Utf16TextIsAnArrayOfChar16) {
    krel::array<char16_t> wide(u"W\u00e4");
    EXPECT_EQ(wide.size(), 2);
    EXPECT_EQ(wide.c_str()[2], u'\0');
    EXPECT_EQ(krel::array<char16_t>::capacity_limit(), 1073741818);
}

} // namespace
