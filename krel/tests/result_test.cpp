#include "krel_result.h"

#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), text.size());
}

struct code_error {
    int code;
};

TEST(Result, HoldsAValueOrAnError) {
    krel::result<int, krel::string> ok = 7;
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value(), 7);
    EXPECT_EQ(ok.error_if(), nullptr);

    krel::result<int, krel::string> failed = krel::string("disk full");
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error_if(), nullptr);
    EXPECT_EQ(str(failed.error()), "disk full");

    // The same type on both sides needs the named forms.
    auto same = krel::result<krel::string, krel::string>::failure(krel::string("e"));
    EXPECT_TRUE(same.has_error());
    auto other = krel::result<krel::string, krel::string>::success(krel::string("v"));
    EXPECT_EQ(str(other.value()), "v");
}

TEST(Result, MissingValueRaisesWithTheErrorText) {
    const krel::result<int, krel::string> failed = krel::string("disk full");
    try {
        (void)failed.value();
        FAIL() << "no exception";
    } catch (const krel::no_value_in_result_exception<krel::string>& e) {
        EXPECT_EQ(str(e.message_text()), "Err: disk full");
    }

    const krel::location where{"store.cpp", 12, 0};
    try {
        (void)failed.value("Failed to load records", where);
        FAIL() << "no exception";
    } catch (const krel::result_exception& e) {
        const std::string expected =
            "Failed to load records [store.cpp:12]\n.. while Err: disk full [store.cpp:12]";
        EXPECT_EQ(str(e.to_string()).substr(0, expected.size()), expected);
    }

    // An error type without a text form still raises.
    krel::result<int, code_error> coded = code_error{3};
    EXPECT_THROW((void)coded.value(), krel::no_value_in_result_exception<code_error>);
    const krel::result<int, krel::string> holding_value = 5;
    EXPECT_THROW((void)holding_value.error(), krel::general_exception);
}

TEST(Result, TakingMovesOutAndLeavesItEmpty) {
    krel::result<krel::auto_ptr<int>, krel::string> owned = krel::make_auto<int>(4);
    krel::auto_ptr<int> taken = owned.take_value();
    EXPECT_EQ(*taken, 4);
    EXPECT_FALSE(owned.has_value());
    EXPECT_FALSE(owned.has_error());
    EXPECT_THROW((void)owned.value(), krel::no_value_in_result_exception<krel::string>);

    krel::result<void, krel::string> done = krel::result<void, krel::string>::success();
    EXPECT_TRUE(done);
    EXPECT_NO_THROW(done.value());
    krel::result<void, krel::string> refused = krel::string("no");
    EXPECT_EQ(str(refused.take_error()), "no");
}

} // namespace
