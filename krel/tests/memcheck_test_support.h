#pragma once

// Constant-time checks under valgrind's memcheck. The test marks its secret bytes undefined; memcheck
// then reports every branch and every memory address computed from them (or from anything derived from
// them), which is how a secret shows in the running time or the cache. Results are marked defined again
// before they are compared.
//
// A test calls check_under_memcheck with its body: run normally, the helper starts this test binary
// again under memcheck with only the current test selected and checks that it passed; run under
// memcheck, it runs the body and fails the test when memcheck reported anything while the body ran.
// Sanitizer builds cannot run under memcheck and skip; the optimised test build runs the check.

#include "command_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <valgrind/memcheck.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace krel_test {

inline void mark_secret(const void* data, std::size_t size) {
    VALGRIND_MAKE_MEM_UNDEFINED(data, size);
}

inline void mark_public(const void* data, std::size_t size) {
    VALGRIND_MAKE_MEM_DEFINED(data, size);
}

inline void check_under_memcheck(const std::function<void()>& body) {
#if defined(__SANITIZE_ADDRESS__)
    (void)body;
    GTEST_SKIP() << "memcheck cannot run a sanitizer build; the optimised test build runs this check";
#else
    if (RUNNING_ON_VALGRIND) {
        // Only errors raised from here on count: start-up code of the test binary is not under test.
        const unsigned errors_before = VALGRIND_COUNT_ERRORS;
        body();
        EXPECT_EQ(VALGRIND_COUNT_ERRORS, errors_before) << "memcheck saw a branch or index on secret bytes";
        return;
    }
    if (access("/usr/bin/valgrind", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/valgrind is not installed";
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    ASSERT_FALSE(error) << error.message();
    const auto run =
        run_command("/usr/bin/valgrind --tool=memcheck --leak-check=no --quiet " + shell_quote(self) +
                    " --gtest_also_run_disabled_tests --gtest_filter=" + shell_quote(name) + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
#endif
}

} // namespace krel_test
