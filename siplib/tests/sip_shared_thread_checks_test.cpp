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
#include "thread_check_test_support.h"

namespace Sip::test {
namespace {

#ifndef NDEBUG

struct OwnedEngine {
    OwnedEngine() : engine(harness.make(account_settings())) {}
    engine_harness harness;
    engine_ref engine;
};

using siplib_test::WrongThreadCase;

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

SIPLIB_THREAD_CHECK_DEATH_TESTS(SipEngineThreadCheckDeathTest, wrongThreadCases);

#endif

} // namespace
} // namespace Sip::test
