// The default call handler: its registrations and listeners, and its control of existing calls.
// The agents, the repository and the application are fakes that record what they are asked.

#include "call_handler_fixture_test_support.h"
#include "krel_message_pump.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace handler_test;

// ---- construction, registrations, the handler's own listeners

TEST_F(CallHandlerTest, TheHandlerRegistersOnceAndLeavesNothingBehind) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            // The repository is the one service set here, so construction and destruction have to
            // cope with the others left unset.
            DefaultCallHandler::Services services;
            services.callRepository = repository;
            // The handler takes ownership of the environment, so this raw pointer is good only
            // inside the block, while the handler lives.
            FakeEnvironment* seen = nullptr;
            auto owned = std::make_unique<FakeEnvironment>(calls, engine);
            seen = owned.get();
            DefaultCallHandler made(&app, std::move(services), std::move(owned));
            EXPECT_EQ(repository->changeCallbacks.size(), 1u);
            // The handler registers under its own address, which is also the key it must use to
            // remove the callback.
            EXPECT_EQ(repository->changeCallbacks.count(&made), 1u);
            // The fake keeps an entry for each past subscription. In the second round its list
            // holds two entries, but the one from the first round has expired, so the count is
            // still 1.
            EXPECT_EQ(repository->liveStateSubscriptions(), 1);
            EXPECT_EQ(made.held_handle_count(), 1);
            EXPECT_EQ(seen->attached, 1);
            EXPECT_TRUE(made.isAvailable());
        }
        // A second handler in the same repository registers again without error.
        EXPECT_TRUE(repository->changeCallbacks.empty());
        EXPECT_EQ(repository->liveStateSubscriptions(), 0);
    }
}

TEST_F(CallHandlerTest, TheLocationSubscriptionEndsWithTheLastCall) {
    handler();
    // The test subscribes in the handler's name, with the handler's address as the key. The
    // handler can then end a subscription it did not start itself, as long as it uses the same
    // key.
    ASSERT_TRUE(engine.subscribeForLocationChanges(&handler(), {}));
    // These two calls have no event and cannot be looked up, but they appear in the list and in
    // the count of calls.
    repository->otherCalls = {Call::State::Established, Call::State::Ringing};
    // Plays the repository's part in reporting a change. The at lookup throws if the handler never
    // registered, so a missing registration fails here.
    repository->changeCallbacks.at(&handler())();
    // The location header is cleared although calls remain; just the end of the subscription waits
    // for the last call.
    EXPECT_EQ(handler().trace, (strings{"locationHeader cleared"}));
    EXPECT_EQ(engine.subscribers.count(&handler()), 1u);

    repository->otherCalls.clear();
    repository->changeCallbacks.at(&handler())();
    EXPECT_EQ(handler().trace, (strings{"locationHeader cleared", "locationHeader cleared"}));
    EXPECT_EQ(engine.subscribers.count(&handler()), 0u);
}

TEST_F(CallHandlerTest, AMessageCompletionReachesTheApplicationThenTheListener) {
    for (const bool withListener : {false, true}) {
        SCOPED_TRACE(withListener);
        app.trace.clear();
        strings heard;
        // The first round runs with an empty listener, which the handler must not try to call.
        handler().messageSendingCompleteListener = CallHandler::MessageSendingCompleteListener();
        if (withListener)
            handler().messageSendingCompleteListener = CallHandler::MessageSendingCompleteListener(
                [&](Rurezizer::Messaging::OutgoingTransport::Base* transport, CallHandler::MessageEventPointer event,
                    bool ok) {
                    // The size of the application's trace shows the order: 1 means the application
                    // was told before the listener, 0 would mean the listener came first.
                    heard.push_back(std::string(transport ? "transport" : "none") + (event ? " event" : " null") +
                                    (ok ? " 1" : " 0") + " after " + std::to_string(app.trace.size()));
                });
        auto event = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Message);
        // The cast holds because the event was created with the type Message. The transport is
        // null and must reach the listener as null, which the line records as none.
        handler().onMessageSendingComplete(
            nullptr, CallHandler::MessageEventPointer(static_cast<Rurezizer::EventHistory::MessageEvent*>(event.get())),
            true);
        EXPECT_EQ(app.trace, (strings{"messageSendingComplete 1"}));
        EXPECT_EQ(heard, withListener ? strings{"none event 1 after 1"} : strings{});
    }
    EXPECT_FALSE(handler().onGsmCallRequested(outgoingEvent("100"), krel::string()));
}

// ---- control of existing calls

TEST_F(CallHandlerTest, OnlyAnExactWaitingPolicyAnswersThroughTheLocation) {
    // Required differs from required only in case and must not make the answer wait. The null row
    // leaves the attribute unset, which has to behave like none.
    const struct {
        const char* policy;
        bool viaLocation;
    } cases[] = {{"required", true}, {"optionalWithWait", true}, {"optional", false},
                 {"none", false},    {"Required", false},        {nullptr, false}};
    // A fresh DesiredMedia has the lowest bit set, and receiving video adds 2, hence the 3 in the
    // expected lines.
    Call::DesiredMedia video;
    video.receiveVideo = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy ? c.policy : "(absent)");
        handler().trace.clear();
        repository->trace.clear();
        auto event = outgoingEvent("200");
        if (c.policy)
            event->setAttribute(krel::string_ref("locationPolicy"), krel::string_ref(c.policy));
        EXPECT_TRUE(handler().answerIncoming(event, answerWithVideo));
        EXPECT_TRUE(handler().answerIncomingWithMedia(event, video));
        const strings expected = c.viaLocation ? strings{"locationRequired intent 2", "locationRequired media 3"}
                                               : strings{"acceptIncomingCall intent 2", "acceptIncomingCall media 3"};
        EXPECT_EQ(c.viaLocation ? handler().trace : repository->trace, expected);
        // The other trace must stay empty: a call that waits for its location may not be accepted
        // at the same time, nor the reverse.
        EXPECT_TRUE((c.viaLocation ? repository->trace : handler().trace).empty());
    }
}

TEST_F(CallHandlerTest, RequestsForACallTheRepositoryDoesNotHoldAreRefused) {
    // The event never enters the repository, so each of the four requests must answer false
    // without reaching a call.
    auto gone = outgoingEvent("300");
    EXPECT_FALSE(handler().rejectHere(gone, Call::RejectReason::Type::User()));
    EXPECT_FALSE(handler().rejectEverywhere(gone, Call::RejectReason::Type::Dnd()));
    EXPECT_FALSE(handler().rejectWithResponse(gone, true, krel::string("486"), krel::string("Busy"), krel::string_ref("x")));
    EXPECT_FALSE(handler().hangup(gone, krel::string("bye")));
    EXPECT_TRUE(calls.empty());

    // A held call that is not a SIP call has no explicit response.
    auto event = outgoingEvent("301");
    repository->calls.push_back(std::make_unique<TestCall>(event, calls, Call::State::IncomingRinging));
    // Refused without leaving a line behind: the list checked below starts with the rejection that
    // follows.
    EXPECT_FALSE(handler().rejectWithResponse(event, true, krel::string("486"), krel::string("Busy"), krel::string_ref("")));
    EXPECT_TRUE(handler().rejectHere(event, Call::RejectReason::Type::Blocked()));
    EXPECT_TRUE(handler().rejectEverywhere(event, Call::RejectReason::Type::Dnd()));
    EXPECT_TRUE(handler().hangup(event, krel::string("from function")));
    // The two ways to refuse map to different requests on the call, rejectIncoming for here and
    // declineIncoming for everywhere, each with its reason passed through.
    EXPECT_EQ(calls, (strings{"rejectIncoming blocked", "declineIncoming dnd", "hangup from function"}));

    // A call that is over has nothing left to end.
    static_cast<TestCall&>(*repository->calls.back()).mState = Call::State::Terminated;
    // The repository still holds this call, so the refusal has to come from its state and not from
    // a failed lookup.
    EXPECT_FALSE(handler().hangup(event, krel::string("again")));
}

TEST_F(CallHandlerTest, HoldSplitGroupsAndMicrophoneReachTheirOwners) {
    auto event = outgoingEvent("400");
    repository->calls.push_back(std::make_unique<TestCall>(event, calls));
    handler().setHeld(event, true);
    handler().setHeld(event, false);
    int done = 0;
    // The sum tells how the completion was called: 1 is one call with true, 2 would be two of
    // them, and a call with false adds 100.
    handler().splitFromConference(event, CallHandler::Completion([&](bool ok) { done += ok ? 1 : 100; }));
    // The repository does not hold 401, yet the request is still passed on, as the second regroup
    // line below shows. The empty completion must be left uncalled.
    handler().splitFromConference(outgoingEvent("401"), CallHandler::Completion());
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(handler().activateGroup(krel::string("g-400")));
    // A group that ended meanwhile is refused instead of raising in the repository.
    EXPECT_FALSE(handler().activateGroup(krel::string("g-gone")));
    handler().setMicrophoneMuted(3, true);
    // No line for g-gone appears, so the refusal came before the repository was asked to activate
    // anything.
    EXPECT_EQ(repository->trace,
              (strings{"hold", "unhold", "regroupCallByStreamKey", "regroupCallByStreamKey", "setActiveGroup g-400"}));
    EXPECT_EQ(calls, (strings{"setMicrophone 3 muted"}));
}

} // namespace
