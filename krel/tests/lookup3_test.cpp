#include "krel_lookup3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

std::uint32_t hash_of(std::string_view text, std::uint32_t initial_value) {
    return krel::hash::lookup3(text.data(), text.size(), initial_value);
}

TEST(Lookup3, PublishedCheckValues) {
    // The self-test values printed by the author's reference driver.
    struct {
        std::string_view text;
        std::uint32_t initial_value;
        std::uint32_t expected;
    } cases[] = {
        {"", 0, 0xdeadbeefu},
        {"", 0xdeadbeefu, 0xbd5b7ddeu},
        {"Four score and seven years ago", 0, 0x17770551u},
        {"Four score and seven years ago", 1, 0xcd628161u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" initial " << c.initial_value);
        EXPECT_EQ(hash_of(c.text, c.initial_value), c.expected);
    }
}

TEST(Lookup3, ByteRangeAndTextViewFormsAgree) {
    const unsigned char bytes[] = {'F', 'o', 'u', 'r'};
    EXPECT_EQ(krel::hash::lookup3(krel::array_const_ref<unsigned char>(bytes), 0), hash_of("Four", 0));
    EXPECT_EQ(krel::hash::lookup3(krel::array_const_ref<char>("Four score and seven years ago"), 1), 0xcd628161u);
    EXPECT_EQ(krel::hash::lookup3(krel::array_const_ref<char>(nullptr, 0), 0), 0xdeadbeefu);
}

TEST(Lookup3, ValueDoesNotDependOnAlignment) {
    const std::string_view text = "Four score and seven years ago, our fathers brought forth";
    for (std::size_t length = 0; length <= 40; ++length) {
        const std::uint32_t reference = hash_of(text.substr(0, length), 7);
        for (std::size_t offset = 1; offset < 8; ++offset) {
            // A fresh exact-size heap copy at each offset, so a read past the end shows under the sanitizer.
            std::vector<unsigned char> arena(offset + length);
            std::memcpy(arena.data() + offset, text.data(), length);
            SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset);
            EXPECT_EQ(krel::hash::lookup3(arena.data() + offset, length, 7), reference);
        }
    }
}

TEST(Lookup3, EveryTailLengthMixesEveryByte) {
    // Changing any one byte of texts of 1 to 25 bytes changes the value: each tail length reaches the
    // final mix with all its bytes.
    for (std::size_t length = 1; length <= 25; ++length) {
        std::vector<unsigned char> bytes(length, 'a');
        const std::uint32_t base = krel::hash::lookup3(bytes.data(), length, 0);
        for (std::size_t i = 0; i < length; ++i) {
            bytes[i] = 'b';
            SCOPED_TRACE(testing::Message() << "length " << length << " byte " << i);
            EXPECT_NE(krel::hash::lookup3(bytes.data(), length, 0), base);
            bytes[i] = 'a';
        }
    }
}

} // namespace
