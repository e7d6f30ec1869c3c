// Random texts: exact length, only letters and digits, fresh every call.

#include "krel_random_string.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(RandomString, LengthAndAlphabet) {
    // Zero and negative lengths are both accepted and give an empty text; -5 counts as 0.
    for (std::int32_t length : {-5, 0, 1, 3, 4, 5, 10, 16, 17, 64}) {
        SCOPED_TRACE(length);
        const krel::string text = krel::generate_random_string(length);
        EXPECT_EQ(text.size(), length > 0 ? length : 0);
        for (char c : std::string(text.data(), static_cast<std::size_t>(text.size())))
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << c;
    }
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const krel::string text = krel::generate_random_string(16);
        // There are 62^16, about 4.8e28, texts of this length, so a repeat among 200 means that
        // the generator repeats itself, not bad luck.
        seen.insert(std::string(text.data(), 16));
    }
    EXPECT_EQ(seen.size(), 200u);
}

} // namespace
