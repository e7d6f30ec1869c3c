// The per-account SIP engine and each of its parts catch, in debug builds, an operation from a
// thread other than the one that first used them. Each case binds one object by an operation on
// the test's thread, then makes a second from a new thread, which must abort naming it. The parts
// are reached directly, so that each case shows the part's own check, not the engine's in front.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sip_shared_test_support.h"

namespace Sip::test {
namespace {

#ifndef NDEBUG

struct OwnedEngine {
    OwnedEngine() : engine(harness.make(account_settings())) {}
    engine_harness harness;
    engine_ref engine;
};

// Builds the engine, makes the binding call and returns the call that must abort from another thread.
using Arrange = std::function<std::function<void()>()>;

struct WrongThreadCase {
    const char* name;
    Arrange arrange;
    const char* operation; // what the abort message names
};

const WrongThreadCase wrongThreadCases[] = {
    {"Engine",
     [] {
         auto o = std::make_shared<OwnedEngine>();
         (void)o->engine->dialogCount();
         return [o] { (void)o->engine->clientRequestCount(); };
     },
     "Shared::clientRequestCount"},
    {"Credentials",
     [] {
         auto o = std::make_shared<OwnedEngine>();
         SharedTestAccess::credentials(*o->engine).reset();
         return [o] { SharedTestAccess::credentials(*o->engine).reset(); };
     },
     "Credentials::reset"},
    {"Requests",
     [] {
         auto o = std::make_shared<OwnedEngine>();
         (void)SharedTestAccess::requests(*o->engine).delayedRequestCount();
         return [o] { (void)SharedTestAccess::requests(*o->engine).delayedResponseCount(); };
     },
     "Requests::delayedResponseCount"},
    {"Dialogs",
     [] {
         auto o = std::make_shared<OwnedEngine>();
         (void)SharedTestAccess::dialogs(*o->engine).dialogCount();
         return [o] { (void)SharedTestAccess::dialogs(*o->engine).incomingCallCount(); };
     },
     "Dialogs::incomingCallCount"},
    {"Dispatch",
     [] {
         auto o = std::make_shared<OwnedEngine>();
         SharedTestAccess::dispatch(*o->engine).setIncomingRequestHook({});
         return [o] { (void)SharedTestAccess::dispatch(*o->engine).supportedOptionTags(); };
     },
     "Dispatch::supportedOptionTags"},
};

class SipEngineThreadCheckDeathTest : public testing::TestWithParam<WrongThreadCase> {};

TEST_P(SipEngineThreadCheckDeathTest, AnOwnerOperationFromAnotherThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const WrongThreadCase& c = GetParam();
    EXPECT_DEATH(
        {
            const std::function<void()> call = c.arrange();
            std::thread(call).join();
        },
        std::string("Owner-thread object used from another thread.*") + c.operation);
}

// The checks stay quiet where the rules hold: every operation from the binding thread, in order.
TEST_P(SipEngineThreadCheckDeathTest, TheSameOperationsOnTheOwnerThreadPass) {
    const std::function<void()> call = GetParam().arrange();
    call();
    SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(, SipEngineThreadCheckDeathTest, testing::ValuesIn(wrongThreadCases),
                         [](const testing::TestParamInfo<WrongThreadCase>& info) {
                             return std::string(info.param.name);
                         });

#endif

} // namespace
} // namespace Sip::test
