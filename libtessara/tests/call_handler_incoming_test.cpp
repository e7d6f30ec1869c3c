// The default call handler's incoming-call policy as the handler wires it: the shared keys it holds,
// its environment's accounts and location engine, its application interface for the custom alert,
// its location header for the positions, and the redirection manager among its services.

#include "call_handler_test_support.h"
#include "krel_message_pump.h"
#include "shared/Call/Impl/CallRedirectionManagerImpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace handler_test;

// Sends a table of incoming calls through a real handler and a real redirection manager, with
// fakes behind the other services. Each row builds its own set of services, lets its lambda edit
// the shared keys and puts one ringing call in the repository. It then compares the notify answer,
// the application's and engine's traces and the manager's redirect state. LocatingHandler turns
// the header update into a trace entry, which shows that a position given to the engine's
// subscriber reaches the handler. The keys, account and call must all be in place before
// onIncomingCall, because the answer is checked straight after it.
class LocatingHandler final : public DefaultCallHandler {
public:
    using DefaultCallHandler::DefaultCallHandler;
    // The base method is not called, so a row sees only that a position arrived, not the header
    // lines it would lead to.
    void updateLocationHeader(krel::optional<Rurezizer::Location> location) override {
        trace.push_back(location ? "locationHeader set" : "locationHeader cleared");
    }
    strings trace;
};

struct Row {
    const char* name;
    // An empty function means that the row keeps the common keys; the loop tests for it first,
    // since calling an empty std::function throws.
    std::function<void(Rurezizer::PreferenceKeys::LibtessaraSharedKeys&)> keys = {};
    const char* customAlert = nullptr;
    // The defaults describe a plain call, so a row states only what differs from it.
    bool notified = true;
    strings app = {};
    strings engine = {};
    // The remote address of the forward's destination; null: no forward.
    const char* forwardedTo = nullptr;
};

TEST(CallHandlerIncomingCall, TheHandlerRunsThePolicyOverItsOwnServices) {
    const Row rows[] = {
        {.name = "PlainCall"},
        {.name = "CustomAlertThroughTheApplication", .customAlert = "Reception", .app = {"showCustomAlert Reception"}},
        {.name = "LocationPolicyThroughTheEnvironmentsEngine",
         .keys =
             [](auto& k) {
                 k.locationPolicy.setStringValue(krel::string_ref("optional"));
                 k.locationPolicyIntervalSeconds.setStringValue(krel::string_ref("9"));
             },
         .engine = {"subscribe 9"}},
        {.name = "SharedForwardingThroughTheRedirectionManager",
         .keys =
             [](auto& k) {
                 k.forwardingEnabled.setStringValue(krel::string_ref("1"));
                 k.forwardingNumber.setStringValue(krel::string_ref("sip:desk@example.org"));
             },
         .notified = false,
         .forwardedTo = "sip:desk@example.org"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        krel::message_pump pump;
        // The locals up to the handler are declared before it and so outlive it, which matters
        // because the handler works with this list, the engine and the application.
        strings calls;
        FakeLocationEngine engine;
        RecordingApp app;
        auto repository = krel::make_shared<FakeRepository>();
        auto accounts = krel::make_shared<FakeAccounts>();
        accounts->documents["acc"] = "<account id='acc' type='sip'/>";
        accounts->defaultId = "acc";
        auto keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
        // The settings file gives every key its default text once it has loaded.
        keys->keys().locationPolicy.setStringValue(krel::string_ref("none"));
        // This runs after the common default, so a row's own policy replaces "none": the location
        // row ends with "optional" and "9", and the engine must then record "subscribe 9".
        if (row.keys)
            row.keys(keys->keys());
        auto manager = krel::make_shared<Call::Redirection::ManagerImpl>(Call::Redirection::ManagerImpl::Environment{},
                                                                         krel::weak_ptr<Call::Repository>(repository));

        CallEvent::Pointer event(new CallEvent());
        event->accountId = krel::string(krel::string_ref("acc"));
        event->direction = Rurezizer::EventHistory::DirectionIncoming;
        if (row.customAlert)
            event->transientData.insert_or_assign(krel::string_ref(CallEvent::customAlertKey),
                                                  krel::json::object(row.customAlert));
        repository->calls.push_back(std::make_unique<TestCall>(event, calls, Call::State::IncomingRinging));

        DefaultCallHandler::Services services;
        // The service is handed over as a weak pointer; the local manager keeps it alive for the
        // checks below.
        services.redirection = krel::weak_ptr<Call::Redirection::Manager>(manager);
        services.callRepository = repository;
        services.accounts = accounts;
        services.sharedKeys = keys;
        auto environment = std::make_unique<FakeEnvironment>(calls, engine);
        putAccount(environment->accounts, "acc", Registrator::Account(xml("<account id='acc'/>"), keys->keys()));
        LocatingHandler handler(&app, std::move(services), std::move(environment));

        strings answers;
        // Collecting the answers in a list also checks their number: a missing or a second
        // callback fails the comparison.
        handler.onIncomingCall(*repository->calls.back(), [&](bool notify) { answers.push_back(notify ? "1" : "0"); });
        EXPECT_EQ(answers, (strings{row.notified ? "1" : "0"}));
        EXPECT_EQ(app.trace, row.app);
        EXPECT_EQ(engine.trace, row.engine);
        if (!row.engine.empty()) {
            ASSERT_EQ(engine.subscribers.count(&handler), 1u) << "the handler is the subscriber";
            engine.subscribers.at(&handler).callback(Rurezizer::Location{52.5, 13.4, 10, 0});
            EXPECT_EQ(handler.trace, (strings{"locationHeader set"}));
        }
        // This is checked for each row, so calls without a forward must also leave the manager
        // unclaimed.
        EXPECT_EQ(manager->isForwardSource(event), row.forwardedTo != nullptr);
        if (row.forwardedTo) {
            ASSERT_TRUE(manager->getTarget());
            EXPECT_EQ(str(Rurezizer::EventHistory::getRemoteUser(*manager->getTarget()).transportUri.view()),
                      row.forwardedTo);
            EXPECT_EQ(manager->getState(), Call::Redirection::RedirectState::InProgress());
        }
    }
}

} // namespace
