// The default call handler's call-out checks: alerts, permissions, the limit of concurrent calls and
// the location subscription of a placed call.

#include "call_handler_fixture_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace handler_test;
using Rurezizer::DialAction::id;

// ---- call-out checks

TEST_F(CallHandlerTest, CallOutChecksAlertAndStopInTheirOrder) {
    // Each row spoils one or two conditions of a setup that would otherwise place the call, and
    // names the alerts expected. An alert and a refusal are separate results: "no network" alerts
    // yet places the call, while the last three rows refuse with no alert at all.
    const struct {
        const char* name;
        std::function<void(CallHandlerTest&)> setUp;
        bool placed;
        strings app;
    } cases[] = {
        {"everything in place", [](CallHandlerTest&) {}, true, {}},
        {"no network still places the call",
         [](CallHandlerTest& t) { t.network->type = Rurezizer::Network::Type::None; }, true, {"showWiFiAlert"}},
        {"not allowed on this network", [](CallHandlerTest& t) { t.environment->communicationAllowed = false; }, false,
         {"showNoNetworkAlert"}},
        {"not allowed, but no network to judge by",
         [](CallHandlerTest& t) {
             // Both conditions fail here, and the missing network wins: the call is placed with
             // showWiFiAlert, and the showNoNetworkAlert of the row above does not appear.
             t.environment->communicationAllowed = false;
             t.network->type = Rurezizer::Network::Type::None;
         },
         true, {"showWiFiAlert"}},
        {"no microphone but calls without one allowed", [](CallHandlerTest& t) { t.environment->microphone = false; },
         true, {}},
        {"no microphone",
         [](CallHandlerTest& t) {
             t.environment->microphone = false;
             // The loop sets this key to "1" before setUp runs, so a missing microphone refuses
             // the call only after this override. The row above leaves the "1" in place and is
             // placed without an alert.
             t.keys->keys().allowCallsWithoutMicrophone.setStringValue(krel::string_ref("0"));
         },
         false, {"showMicrophoneAlert"}},
        {"registration needed",
         [](CallHandlerTest& t) {
             // It takes both lines to be refused: the next row sets the same flag but stays
             // registered, and its call goes through.
             t.agentAccount("acc").needsRegistrationToCallOut = true;
             t.environment->registered = false;
         },
         false, {"showRegistrationAlert"}},
        {"registration needed and there", [](CallHandlerTest& t) { t.agentAccount("acc").needsRegistrationToCallOut = true; },
         true, {}},
        {"agents not ready", [](CallHandlerTest& t) { t.environment->readyOutgoing = false; }, false, {}},
        {"agents make no call", [](CallHandlerTest& t) { t.environment->makesCalls = false; }, false, {}},
        {"no account of the agents", [](CallHandlerTest& t) { t.environment->accounts.clear(); }, false, {}},
    };
    // The rows share one fixture, so the lines before setUp put back what an earlier row changed.
    // A new row that touches another setting needs a reset here too, or it will affect the rows
    // after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called for its effect, with the result dropped, ahead of the first use of environment.
        handler();
        network->type = Rurezizer::Network::Type::Wifi;
        environment->communicationAllowed = environment->microphone = environment->registered = true;
        environment->readyOutgoing = environment->makesCalls = true;
        addAgentAccount("acc", "<account id='acc'/>");
        keys->keys().allowCallsWithoutMicrophone.setStringValue(krel::string_ref("1"));
        repository->calls.clear();
        app.trace.clear();
        // Runs after the defaults, which would otherwise overwrite the row's change, and after the
        // trace is emptied, so that only this row's alerts are compared.
        c.setUp(*this);
        // The procedure a dial action runs once its dial action is available.
        DefaultCallHandler::PlaceCallProcedure place =
            handler().placeCallProcedure(outgoingEvent("1000"), krel::string("acc"), Call::DesiredMedia());
        // Building the procedure and running it are two steps. The trace is compared after both,
        // so an alert raised while building would fail the row as well.
        EXPECT_EQ(place(), c.placed);
        EXPECT_EQ(app.trace, c.app);
        EXPECT_EQ(repository->calls.size(), c.placed ? 1u : 0u);
    }
}

// Here call() answers true although nothing was placed: true covers the case where the user is
// given other options. The bare procedure in the test above answers false with showNoNetworkAlert
// under the same ban.
TEST_F(CallHandlerTest, ACallTheNetworkDoesNotAllowIsOfferedTheOptionsInstead) {
    handler();
    environment->communicationAllowed = false;
    EXPECT_TRUE(handler().call(outgoingEvent("1001"), krel::string_ref("acc"), id("voiceCall")));
    EXPECT_EQ(app.trace, (strings{"presentDialActionSheet acc"}));
    EXPECT_TRUE(repository->calls.empty());
}

// A refused placeCall leaves a continuation with the app, which can run it once the permissions
// are granted. The test runs it twice, to show that it repeats the check of the limit and that a
// refusal does not use it up.
TEST_F(CallHandlerTest, MissingPermissionsAreAskedForInOrderAndTheKeptProcedureChecksAgain) {
    const struct {
        const char* action;
        const char* policy;
        // The order in this list does not decide the order of asking: the videoCall row withholds
        // Camera first, yet the alert names Microphone first. What the action does not need is
        // left out, so voiceCall with both withheld asks for Microphone alone.
        std::vector<PermissionKind> withheld;
        const char* alert;
        // The log names just the first missing permission, even when the alert lists two, as in
        // the videoCall row.
        const char* label;
    } cases[] = {
        {"voiceCall", "none", {PermissionKind::Microphone, PermissionKind::Camera}, "showPermissionMissingAlert Microphone",
         "Microphone"},
        {"videoCall", "none", {PermissionKind::Camera, PermissionKind::Microphone},
         "showPermissionMissingAlert Microphone Camera", "Microphone"},
        {"voiceCall", "optionalWithWait", {PermissionKind::Location}, nullptr, nullptr},
        {"voiceCall", "required", {PermissionKind::Location}, "showPermissionMissingAlert Location", "Location"},
    };
    handler().videoAllowed = true;
    agentAccount("acc").mediaWifi.videoCodecOrder = krel::string(krel::string_ref("96"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.policy);
        app.trace.clear();
        app.withheld = c.withheld;
        // Emptied so that the assertion below proves that this row stored a continuation, not an
        // earlier one.
        app.continuation = krel::callback<bool()>();
        handler().trace.clear();
        repository->calls.clear();
        keys->keys().locationPolicy.setStringValue(krel::string_ref(c.policy));
        CallsLog log;
        const bool placed = handler().placeCall(outgoingEvent("1100"), parametersOf({{"", c.action}}));
        // A null alert marks a row that must go through unasked: a withheld location does not stop
        // the call under optionalWithWait, but does under required. Such a row ends here, as
        // building a string from the null pointer below would be undefined.
        if (!c.alert) {
            EXPECT_TRUE(placed);
            EXPECT_TRUE(app.trace.empty());
            continue;
        }
        EXPECT_FALSE(placed);
        EXPECT_EQ(app.trace, (strings{c.alert}));
        EXPECT_EQ(log.lines().back(), std::string("Info Permissions are missing, will display an alert. permission=") + c.label);
        ASSERT_TRUE(app.continuation);
        // Granted, but the limit of one call is reached meanwhile: the kept procedure refuses.
        app.withheld.clear();
        app.trace.clear();
        repository->otherCalls = {Call::State::Established};
        EXPECT_FALSE(app.continuation());
        EXPECT_EQ(app.trace, (strings{"showMaxCallAlert 1"}));
        // With the other call gone, the same continuation that has just refused now places the
        // call.
        repository->otherCalls.clear();
        EXPECT_TRUE(app.continuation());
    }
}

// A call is refused once the others that are not over reach the limit. With limit 3, three others
// refuse it and two do not; Terminated and Busy count as nothing, so two of them leave even a
// limit of one unreached.
TEST_F(CallHandlerTest, TheLimitOfConcurrentCallsCountsCallsThatAreNotOver) {
    const struct {
        // Text that gives no usable number falls back to one: both "0" and "2x" end in
        // "showMaxCallAlert 1", so "0" does not mean unlimited and "2x" is not read as 2.
        const char* limit;
        // With business on and the limit at "0", the fallback to one does not apply: two
        // established calls do not stop a third.
        const char* business;
        std::vector<Call::State::Type> others;
        bool placed;
        const char* alert;
    } cases[] = {
        {"0", "0", {Call::State::Established}, false, "showMaxCallAlert 1"},
        {"0", "0", {Call::State::Terminated, Call::State::Busy}, true, nullptr},
        {"0", "1", {Call::State::Established, Call::State::Established}, true, nullptr},
        {"3", "0", {Call::State::Established, Call::State::Ringing, Call::State::IncomingRinging}, false,
         "showMaxCallAlert 3"},
        {"3", "0", {Call::State::Established, Call::State::Ringing}, true, nullptr},
        {"2x", "0", {Call::State::Established}, false, "showMaxCallAlert 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.limit) + " business " + c.business + " with " + std::to_string(c.others.size()));
        keys->keys().maxNumberOfConcurrentCalls.overrideDefault(krel::string_ref(c.limit));
        keys->keys().isBusiness.overrideDefault(krel::string_ref(c.business));
        repository->otherCalls = c.others;
        repository->calls.clear();
        app.trace.clear();
        CallsLog log;
        EXPECT_EQ(handler().call(outgoingEvent("1200"), krel::string_ref("acc"), id("voiceCall")), c.placed);
        // A null alert stands for an empty trace; the choice also keeps the null pointer from
        // being turned into a string.
        EXPECT_EQ(app.trace, c.alert ? strings{c.alert} : strings{});
        if (!c.placed) {
            EXPECT_EQ(log.lines().back(), "Info DefaultCallHandler::PlaceCallLambda: max concurrent call limit reached!");
        }
    }
}

// Each policy leads to a placed call but to a different follow-up: none does nothing, optional
// subscribes at the engine at once, and the other two go through the handler's
// locationRequiredCall with no engine subscription at this point.
TEST_F(CallHandlerTest, ACallFollowsTheLocationUnlessItsPolicyIsNone) {
    const struct {
        const char* policy;
        strings engine;
        strings handler;
    } cases[] = {
        {"none", {}, {}},
        {"optional", {"subscribe 5"}, {}},
        {"required", {}, {"locationRequiredCall 1"}},
        {"optionalWithWait", {}, {"locationRequiredCall 1"}},
    };
    // This value comes back in the expected "subscribe 5", which shows that the interval is taken
    // from the key.
    keys->keys().locationPolicyIntervalSeconds.setStringValue(krel::string_ref("5"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        keys->keys().locationPolicy.setStringValue(krel::string_ref(c.policy));
        engine.trace.clear();
        engine.subscribers.clear();
        handler().trace.clear();
        repository->calls.clear();
        EXPECT_TRUE(handler().placeCall(outgoingEvent("1300"), parametersOf({{"", "voiceCall"}})));
        EXPECT_EQ(engine.trace, c.engine);
        EXPECT_EQ(handler().trace, c.handler);
    }
    // A second call while the handler's subscription exists changes nothing.
    keys->keys().locationPolicy.setStringValue(krel::string_ref("optional"));
    EXPECT_TRUE(handler().placeCall(outgoingEvent("1301"), parametersOf({{"", "voiceCall"}})));
    EXPECT_EQ(engine.subscribers.size(), 1u);
}

} // namespace
