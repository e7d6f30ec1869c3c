// The death tests of the owner-thread checks: a table of cases, each building an object, binding
// it by one operation on the test's thread and returning a second operation, which must abort
// naming itself when made from a new thread and pass when made from the binding one. Debug builds
// only: release builds compile the checks out.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace siplib_test {

// Builds the object, makes its binding call and returns the call that must abort from another thread.
// What the object needs stays alive in the returned call.
using ThreadCheckArrange = std::function<std::function<void()>()>;

struct WrongThreadCase {
    const char* name;
    ThreadCheckArrange arrange;
    const char* operation; // what the abort message names
};

inline std::string ownerThreadAbortPattern(const char* operation) {
    return std::string("Owner-thread object used from another thread.*") + operation;
}

} // namespace siplib_test

// Defines the parameterised suite `Suite` over the array `cases` of siplib_test::WrongThreadCase.
#define SIPLIB_THREAD_CHECK_DEATH_TESTS(Suite, cases)                                                        \
    class Suite : public testing::TestWithParam<siplib_test::WrongThreadCase> {};                          \
    TEST_P(Suite, AnOwnerOperationFromAnotherThreadAborts) {                                               \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                    \
        const siplib_test::WrongThreadCase& c = GetParam();                                                \
        EXPECT_DEATH(                                                                                      \
            {                                                                                              \
                const std::function<void()> call = c.arrange();                                           \
                std::thread(call).join();                                                                  \
            },                                                                                             \
            siplib_test::ownerThreadAbortPattern(c.operation));                                            \
    }                                                                                                      \
    /* The checks stay quiet where the rules hold: every operation from the binding thread, in order. */ \
    TEST_P(Suite, TheSameOperationsOnTheOwnerThreadPass) {                                                 \
        const std::function<void()> call = GetParam().arrange();                                           \
        call();                                                                                            \
        SUCCEED();                                                                                         \
    }                                                                                                      \
    INSTANTIATE_TEST_SUITE_P(, Suite, testing::ValuesIn(cases),                                            \
                             [](const testing::TestParamInfo<siplib_test::WrongThreadCase>& info) {        \
                                 return std::string(info.param.name);                                      \
                             })
