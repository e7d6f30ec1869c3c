// The SDK objects whose headers tie them to the context's thread catch, in debug builds, an
// operation from another thread: the context, the call repository and each of their parts, the call
// redirection manager and the event-history store. Each case
// builds the object and binds it by using it on the test's thread, then makes a second call from a
// new thread, which must abort naming the operation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "context_start_test_support.h"
#include "context_test_access.h"
#include "krel_message_pump.h"
#include "shared/Call/Impl/CallRedirectionManagerImpl.h"
#include "shared/Call/Impl/CallRepositoryImpl.h"
#include "shared/EventHistory/EventHistorySqlStorage.h"
#include "storage_test_support.h"

namespace {

#ifndef NDEBUG

using Rurezizer::Context;
using Rurezizer::ContextTestAccess;

// Builds the object, makes its binding calls and returns the call that must abort from another
// thread. What the object needs stays alive in the returned call.
using Arrange = std::function<std::function<void()>(const std::string& home)>;

struct WrongThreadCase {
    const char* name;
    Arrange arrange;
    const char* operation; // what the abort message names
};

// A repository on the test thread's loop; its protected steps reach its parts directly.
struct Repository : Call::RepositoryImpl {
    using RepositoryImpl::lastReportedStateCount;
    using RepositoryImpl::scheduleChangeNotification;
};

std::function<void()> withRepository(std::function<void(Repository&)> bind,
                                     std::function<void(Repository&)> call) {
    struct Owned {
        krel::message_pump pump;
        Repository repository;
    };
    auto owned = std::make_shared<Owned>();
    bind(owned->repository);
    return [owned, call] { call(owned->repository); };
}

// A started context over the home folder; its start binds the context and the parts it uses, and
// the call, made once on the test thread too, binds the part it reaches.
std::function<void()> withContext(const std::string& home, std::function<void(Context&)> call) {
    auto sdk = std::make_shared<context_test::Sdk>(home);
    Context& context = sdk->start(context_test::xml("<config/>"));
    call(context);
    return [sdk, &context, call] { call(context); };
}

const WrongThreadCase wrongThreadCases[] = {
    {"Context",
     [](const std::string& home) {
         return withContext(
             home, [](Context& c) { (void)c.applyExternalProvisioning(context_test::xml("<config/>")); });
     },
     "Context::applyExternalProvisioning"},
    {"ContextSettingsPasses",
     [](const std::string& home) {
         return withContext(home, [](Context& c) { c.requestSettingsChangedPass(); });
     },
     "SettingsPasses::request"},
    {"ContextHousekeeping",
     [](const std::string& home) { return withContext(home, [](Context& c) { c.armHousekeeping(); }); },
     "Housekeeping::arm"},
    {"ContextConfiguration",
     [](const std::string& home) {
         return withContext(
             home, [](Context& c) { (void)ContextTestAccess::configuration(c).allowedExternalKeys(); });
     },
     "Configuration::allowedExternalKeys"},
    {"ContextConnectivity",
     [](const std::string& home) {
         return withContext(home,
                            [](Context& c) { ContextTestAccess::connectivity(c).applyNetworkConstraint(); });
     },
     "Connectivity::applyNetworkConstraint"},
    {"CallRepository",
     [](const std::string&) {
         return withRepository(
             [](Repository& r) { (void)r.getCallCount(false); },
             [](Repository& r) { (void)r.hasGroup(krel::string(krel::string_ref("g@1"))); });
     },
     "RepositoryImpl::hasGroup"},
    {"CallRepositoryChangeNotice",
     [](const std::string&) {
         return withRepository([](Repository& r) { r.scheduleChangeNotification(); },
                               [](Repository& r) { r.scheduleChangeNotification(); });
     },
     "ChangeNotice::schedule"},
    {"CallRepositoryReportedStates",
     [](const std::string&) {
         return withRepository([](Repository& r) { (void)r.lastReportedStateCount(); },
                               [](Repository& r) { (void)r.lastReportedStateCount(); });
     },
     "ReportedStates::count"},
    {"CallRedirectionManager",
     [](const std::string&) {
         using Call::Redirection::ManagerImpl;
         auto manager =
             std::make_shared<ManagerImpl>(ManagerImpl::Environment{}, krel::weak_ptr<Call::Repository>());
         (void)manager->getState();
         return std::function<void()>([manager] { (void)manager->canStartRedirect(); });
     },
     "ManagerImpl::canStartRedirect"},
    {"EventHistorySqlStorage",
     [](const std::string& home) {
         using Rurezizer::EventHistory::SqlStorage;
         auto storage = std::make_shared<SqlStorage>(
             krel::string(krel::string_ref((home + "/eventHistory.db").c_str())), false);
         (void)storage->countEvents(SqlStorage::Query());
         return std::function<void()>([storage] { (void)storage->countEvents(SqlStorage::Query()); });
     },
     "SqlStorage::countEvents"},
};

class SdkThreadCheckDeathTest : public testing::TestWithParam<WrongThreadCase> {};

// Each case runs in a child of its own (the death test's, or a fresh process), so that the SDK it
// starts leaves this process as it was.
TEST_P(SdkThreadCheckDeathTest, AnOwnerOperationFromAnotherThreadAborts) {
    const WrongThreadCase& c = GetParam();
    storage_test::TempFolder home;
    EXPECT_DEATH(
        {
            const std::function<void()> call = c.arrange(home.text());
            std::thread(call).join();
        },
        std::string("Owner-thread object used from another thread.*") + c.operation);
}

// The checks stay quiet where the rules hold: the same call from the binding thread.
TEST_P(SdkThreadCheckDeathTest, TheSameOperationOnTheOwnerThreadPasses) {
    const WrongThreadCase& c = GetParam();
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        const std::function<void()> call = c.arrange(home.text());
        call();
    });
}

INSTANTIATE_TEST_SUITE_P(, SdkThreadCheckDeathTest, testing::ValuesIn(wrongThreadCases),
                         [](const testing::TestParamInfo<WrongThreadCase>& info) {
                             return std::string(info.param.name);
                         });

#endif

} // namespace
