#include "krel_uuid.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "krel_formatter.h"

namespace {

using krel::array_const_ref;
using krel::uuid;

std::string text_of(array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
array_const_ref<char> view(const std::string& s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    return s;
}

std::string text(const uuid& id) {
    krel::string out;
    uuid::to_string(out, id);
    return text_of(out);
}

struct vector {
    const char* text;
    std::uint32_t time_low;
    std::uint16_t time_mid;
    std::uint16_t time_hi_and_version;
    std::uint8_t clock_seq_and_node[8];
    int python_version; // uuid.UUID.version for RFC 4122 variants, else 0
};

const vector vectors[] = {
#include "data/uuid_vectors.inc"
};

// Python's uuid module (tests/data/gen_uuid_vectors.py).
TEST(Uuid, AgreesWithPython) {
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.text);
        uuid expected;
        expected.time_low = v.time_low;
        expected.time_mid = v.time_mid;
        expected.time_hi_and_version = v.time_hi_and_version;
        std::copy(std::begin(v.clock_seq_and_node), std::end(v.clock_seq_and_node),
                  expected.clock_seq_and_node);
        EXPECT_EQ(text(expected), v.text);

        krel::string formatted("<urn:uuid:");
        uuid::format(formatted, expected, "");
        EXPECT_EQ(text_of(formatted), "<urn:uuid:" + std::string(v.text));

        krel::array<char16_t> wide(u"id=");
        uuid::to_wstring(wide, expected);
        EXPECT_EQ(std::u16string(wide.begin(), wide.end()), u"id=" + std::u16string(v.text, v.text + 36));

        const std::string forms[] = {v.text, upper(v.text), "{" + std::string(v.text) + "}",
                                     "[" + upper(v.text) + "]"};
        for (const auto& form : forms) {
            SCOPED_TRACE(form);
            uuid parsed;
            ASSERT_TRUE(uuid::parse(view(form), parsed));
            EXPECT_EQ(parsed, expected);
            EXPECT_EQ(text(parsed), v.text); // printing a parsed upper-case text gives lower case
        }
    }
}

TEST(Uuid, RejectsMalformedText) {
    const std::string good = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
    const std::string bad[] = {
        "",
        "f81d4fae7dec-11d0-a765-00a0c91e6bf6",   // a dash missing (35 characters)
        "f81d4fae-7dec-11d0-a765-00a0c91e6bf",   // 35 characters
        "f81d4fae-7dec-11d0-a765-00a0c91e6bf6a", // 37 characters
        "f81d4fae-7dec-11d0-a765x00a0c91e6bf6",  // a dash replaced
        "f81d4fae-7dec-11d0-a7-6500a0c91e6bf6",  // a dash moved
        "{f81d4fae-7dec-11d0-a765-00a0c91e6bf6", // a brace on one side
        "f81d4fae-7dec-11d0-a765-00a0c91e6bf6}",
        "{f81d4fae-7dec-11d0-a765-00a0c91e6bf6]",
        "(f81d4fae-7dec-11d0-a765-00a0c91e6bf6)",
        "g81d4fae-7dec-11d0-a765-00a0c91e6bf6", // not a digit
        "f81d4fae-7dec-11d0-a765-00a0c91e6bfg",
        "+81d4fae-7dec-11d0-a765-00a0c91e6bf6", // signs are no digits
        "f81d4fae-+dec-11d0-a765-00a0c91e6bf6",
        "f81d4fae-7dec-11d0--765-00a0c91e6bf6",
        " 81d4fae-7dec-11d0-a765-00a0c91e6bf6",
        "f81d4fae-7dec-11d0-a765-00a0c91e6b\xc3\xa9",
        "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6", // accepted by Python, not here
        "f81d4fae7dec11d0a76500a0c91e6bf6",              // likewise
        "{}",
        "[",
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(testing::PrintToString(b));
        uuid id;
        id.time_low = 0x12345678;
        const uuid before = id;
        EXPECT_FALSE(uuid::parse(view(b), id));
        EXPECT_EQ(id, before);
    }
    uuid id;
    EXPECT_TRUE(uuid::parse(view(good), id));
}

TEST(Uuid, ThroughTheFormatter) {
    uuid id;
    ASSERT_TRUE(uuid::parse("{F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6}", id));
    krel::string out;
    krel::format(out, "<urn:uuid:%{}>", id);
    EXPECT_EQ(text_of(out), "<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>");
}

// The version and variant checks agree with Python's verdict on the fixture.
bool looks_like_version_4(const std::string& t) {
    return t.size() == 36 && t[14] == '4' && std::string("89ab").find(t[19]) != std::string::npos;
}

TEST(Uuid, RandomIdentifiersAreVersion4) {
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.text);
        EXPECT_EQ(looks_like_version_4(v.text), v.python_version == 4);
    }
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const uuid id = uuid::random();
        const std::string t = text(id);
        SCOPED_TRACE(t);
        ASSERT_TRUE(looks_like_version_4(t));
        uuid back;
        ASSERT_TRUE(uuid::parse(view(t), back));
        ASSERT_EQ(back, id);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // The 122 random bits all vary: no bit outside the version and variant stays fixed.
    std::uint8_t ones[16] = {}, zeros[16] = {};
    for (int i = 0; i < 200; ++i) {
        const uuid id = uuid::random();
        const std::uint8_t b[16] = {std::uint8_t(id.time_low >> 24),
                                    std::uint8_t(id.time_low >> 16),
                                    std::uint8_t(id.time_low >> 8),
                                    std::uint8_t(id.time_low),
                                    std::uint8_t(id.time_mid >> 8),
                                    std::uint8_t(id.time_mid),
                                    std::uint8_t(id.time_hi_and_version >> 8),
                                    std::uint8_t(id.time_hi_and_version),
                                    id.clock_seq_and_node[0],
                                    id.clock_seq_and_node[1],
                                    id.clock_seq_and_node[2],
                                    id.clock_seq_and_node[3],
                                    id.clock_seq_and_node[4],
                                    id.clock_seq_and_node[5],
                                    id.clock_seq_and_node[6],
                                    id.clock_seq_and_node[7]};
        for (int k = 0; k < 16; ++k) {
            ones[k] |= b[k];
            zeros[k] |= static_cast<std::uint8_t>(~b[k]);
        }
    }
    for (int k = 0; k < 16; ++k) {
        SCOPED_TRACE(k);
        const std::uint8_t fixed = k == 6 ? 0xF0 : k == 8 ? 0xC0 : 0x00;
        EXPECT_EQ(static_cast<std::uint8_t>(ones[k] & zeros[k]), static_cast<std::uint8_t>(~fixed));
    }
}

TEST(Uuid, RandomFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> results(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i)
                results[static_cast<std::size_t>(t)].push_back(text(uuid::random()));
        });
    for (auto& th : threads)
        th.join();
    std::set<std::string> all;
    for (const auto& r : results)
        all.insert(r.begin(), r.end());
    EXPECT_EQ(all.size(), 1000u);
}

} // namespace
