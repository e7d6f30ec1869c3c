// Calls that wait for the caller's position, and the "X-Location" header rules: the first report (or
// the end of the wait, as an empty one) places, answers or turns away the waiting call and ends its
// subscription; the header follows the accounts that have live calls.

#include "call_handler_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace handler_test;

class LocationHandler final : public DefaultCallHandler {
public:
    using DefaultCallHandler::DefaultCallHandler;
    using DefaultCallHandler::locationRequiredCall;
};

class CallHandlerLocation : public ::testing::Test, public HandlerFakes {
public:
    CallHandlerLocation() {
        for (const char* id : {"acc", "acc2", "idle"})
            accounts->documents[id] = std::string("<account id='") + id + "' type='sip'/>";
        accounts->defaultId = "acc";
        DefaultCallHandler::Services services = handlerServices();
        auto owned = std::make_unique<FakeEnvironment>(calls, engine);
        putAccount(owned->accounts, "acc", Registrator::Account(xml("<account id='acc'/>"), keys->keys()));
        handler = std::make_unique<LocationHandler>(&app, std::move(services), std::move(owned));
    }

    // What the event's subscription hears, as the engine would deliver it.
    void report(const CallEvent::Pointer& event, const krel::optional<Rurezizer::Location>& location) {
        const auto found = engine.subscribers.find(event.get());
        ASSERT_NE(found, engine.subscribers.end()) << "no subscription under the event";
        // The callback ends its own subscription: it runs from a copy, as the engine runs it.
        const Rurezizer::LocationEngine::Callback callback = found->second.callback;
        callback(location);
    }
    strings headerLines() const {
        strings out;
        for (const std::string& line : calls)
            if (line.rfind("setHeader", 0) == 0 || line.rfind("removeHeader", 0) == 0)
                out.push_back(line);
        return out;
    }
    CallEvent::Pointer eventWith(const char* policy, const std::string& address = "200") {
        CallEvent::Pointer event = outgoingEvent(address);
        event->setAttribute(krel::string_ref("locationPolicy"), krel::string_ref(policy));
        return event;
    }
    // A fresh start for one row: an incoming call under the policy, ringing in the repository.
    CallEvent::Pointer ringingWith(const char* policy) {
        calls.clear();
        app.trace.clear();
        repository->trace.clear();
        repository->calls.clear();
        const CallEvent::Pointer event = eventWith(policy);
        repository->calls.push_back(std::make_unique<TestCall>(event, calls, Call::State::IncomingRinging));
        return event;
    }
    // What the repository was asked, then the rejections the calls themselves were asked for.
    strings answersAndRejections() const {
        strings asked = repository->trace;
        for (const std::string& line : calls)
            if (line.rfind("rejectIncoming", 0) == 0)
                asked.push_back(line);
        return asked;
    }

    std::unique_ptr<LocationHandler> handler;
};

const Rurezizer::Location prague{50.5, 14.25, 20, 0};

TEST(CallHandlerLocationHeader, TheValueIsAGeoUriWithItsUncertaintyInFixedPoint) {
    const struct {
        Rurezizer::Location location;
        const char* value;
    } cases[] = {
        {{50.5, 14.25, 20, 0}, "geo:50.5,14.25;u=20.0"},
        {{-33.8688, 151.2093, 0.05, 0}, "geo:-33.8688,151.2093;u=0.05"},
        {{0, -0.1, 0, 0}, "geo:0.0,-0.1;u=0.0"},
        {{1e-7, 179.99999999, 12345678, 0}, "geo:0.0000001,179.99999999;u=12345678.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(str(DefaultCallHandler::locationHeaderValue(c.location).view()), c.value);
}

TEST_F(CallHandlerLocation, AWaitingOutgoingCallIsPlacedByItsFirstReportUnlessAPositionIsRequiredAndMissing) {
    const struct {
        const char* policy;
        bool position;
        bool placed;
    } cases[] = {
        {"required", true, true},
        {"required", false, false},
        {"optionalWithWait", true, true},
        {"optionalWithWait", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + (c.position ? " with a position" : " without"));
        calls.clear();
        app.trace.clear();
        repository->calls.clear();
        engine.subscribers.clear();
        const CallEvent::Pointer event = eventWith(c.policy);
        ASSERT_TRUE(handler->locationRequiredCall(event, Call::DesiredMedia{}));
        EXPECT_TRUE(calls.empty()) << "nothing placed before the report";
        EXPECT_EQ(app.trace, (strings{"showLocationFetchingAlert"}));

        report(event, c.position ? krel::optional<Rurezizer::Location>(prague) : krel::optional<Rurezizer::Location>());
        EXPECT_EQ(engine.subscribers.count(event.get()), 0u) << "one report ends the wait";
        EXPECT_EQ(repository->calls.size(), c.placed ? 1u : 0u);
        EXPECT_EQ(app.trace.back(), c.placed ? "dismissLocationFetchingAlert" : "updateLocationFetchingAlertForNoLocationFound 1");
        // The placed call's account has a live call: the position goes into its header at once.
        const strings headers = headerLines();
        if (c.placed && c.position)
            EXPECT_EQ(headers, (strings{"setHeader acc * '' X-Location geo:50.5,14.25;u=20.0",
                                        "setHeader acc * '18x' X-Location geo:50.5,14.25;u=20.0",
                                        "setHeader acc * '2xx' X-Location geo:50.5,14.25;u=20.0",
                                        "removeHeader acc2 * '' X-Location", "removeHeader acc2 * '18x' X-Location",
                                        "removeHeader acc2 * '2xx' X-Location", "removeHeader idle * '' X-Location",
                                        "removeHeader idle * '18x' X-Location", "removeHeader idle * '2xx' X-Location"}));
        else
            for (const std::string& line : headers)
                EXPECT_EQ(line.rfind("setHeader", 0), std::string::npos) << line;
    }
}

TEST_F(CallHandlerLocation, ARefusedOutgoingSubscriptionPlacesNothingAndSaysNoPositionWasFound) {
    const CallEvent::Pointer event = eventWith("required");
    ASSERT_TRUE(engine.subscribeForLocationChanges(event.get(), {})); // the key is taken
    EXPECT_FALSE(handler->locationRequiredCall(event, Call::DesiredMedia{}));
    EXPECT_EQ(app.trace, (strings{"showLocationFetchingAlert", "updateLocationFetchingAlertForNoLocationFound 1"}));
    EXPECT_TRUE(repository->calls.empty());
}

// No report will come for an incoming call whose subscription is refused: it is settled at once as on
// an empty report, and the subscription that holds the key is left alone.
TEST_F(CallHandlerLocation, ARefusedIncomingSubscriptionSettlesTheCallAsAnEmptyReportWould) {
    const struct {
        const char* policy;
        const char* outcome;
        const char* alert;
    } cases[] = {
        {"required", "rejectIncoming locationPolicy", "updateLocationFetchingAlertForNoLocationFound 0"},
        {"optionalWithWait", "acceptIncomingCall intent 2", "dismissLocationFetchingAlert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        const CallEvent::Pointer event = ringingWith(c.policy);
        ASSERT_TRUE(engine.subscribeForLocationChanges(event.get(), {})); // the key is taken
        EXPECT_FALSE(handler->answerIncomingLocationRequired(event, IncomingCallMediaOrIntent(std::in_place_index<1>, 2)));
        EXPECT_EQ(answersAndRejections(), strings{c.outcome});
        EXPECT_EQ(app.trace, (strings{"showLocationFetchingAlert", c.alert}));
        EXPECT_EQ(engine.subscribers.count(event.get()), 1u) << "the other subscription stays";
        engine.subscribers.clear();
    }
}

// An engine that never reports does not keep a call waiting: at "locationPolicyWaitSeconds" each
// waiting call goes on as on an empty report, while a call whose report came first is not settled
// again.
TEST_F(CallHandlerLocation, AWaitEndsAtItsLimitAsAnEmptyReportWouldAndAReportEndsItsLimit) {
    keys->keys().locationPolicyWaitSeconds.setStringValue(krel::string_ref("1"));
    const CallEvent::Pointer placedRequired = eventWith("required", "201");
    const CallEvent::Pointer placedOptional = eventWith("optionalWithWait", "202");
    const CallEvent::Pointer incomingRequired = eventWith("required", "203");
    const CallEvent::Pointer incomingOptional = eventWith("optionalWithWait", "204");
    const CallEvent::Pointer reported = eventWith("optionalWithWait", "205");
    for (const CallEvent::Pointer* incoming : {&incomingRequired, &incomingOptional, &reported})
        repository->calls.push_back(std::make_unique<TestCall>(*incoming, calls, Call::State::IncomingRinging));
    const std::size_t ringing = repository->calls.size();
    ASSERT_TRUE(handler->locationRequiredCall(placedRequired, Call::DesiredMedia{}));
    ASSERT_TRUE(handler->locationRequiredCall(placedOptional, Call::DesiredMedia{}));
    for (const CallEvent::Pointer* incoming : {&incomingRequired, &incomingOptional, &reported})
        ASSERT_TRUE(handler->answerIncomingLocationRequired(*incoming, IncomingCallMediaOrIntent(std::in_place_index<1>, 2)));
    report(reported, prague);
    EXPECT_EQ(repository->trace, strings{"acceptIncomingCall intent 2"}) << "the reported call, at once";
    pump.run_until_idle();
    EXPECT_EQ(engine.subscribers.size(), 4u) << "timers never fire early";
    EXPECT_EQ(engine.subscribers.count(reported.get()), 0u);

    const auto waiting = [&] {
        std::size_t n = 0;
        for (const CallEvent::Pointer* e : {&placedRequired, &placedOptional, &incomingRequired, &incomingOptional})
            n += engine.subscribers.count(e->get());
        return n;
    };
    ASSERT_TRUE(pump.run_until([&] { return waiting() == 0; }, 10000)) << "every wait ends";
    EXPECT_EQ(repository->calls.size(), ringing + 1) << "the required placed call stays unplaced";
    // In the order the waits began: the reported call once, at its report; the optional placed call
    // goes out; the optional incoming call is answered and the required one rejected (the call's own
    // reject follows the repository's lines here).
    EXPECT_EQ(answersAndRejections(), (strings{"acceptIncomingCall intent 2", "addCall 202", "setActiveGroup g-202",
                              "acceptIncomingCall intent 2", "rejectIncoming locationPolicy"}));
}

// The waiting calls' callbacks call into the handler: they go with it.
TEST_F(CallHandlerLocation, AHandlerThatGoesEndsTheWaitsOfItsCalls) {
    const CallEvent::Pointer placed = eventWith("required", "201");
    const CallEvent::Pointer incoming = eventWith("optionalWithWait", "202");
    ASSERT_TRUE(handler->locationRequiredCall(placed, Call::DesiredMedia{}));
    ASSERT_TRUE(handler->answerIncomingLocationRequired(incoming, IncomingCallMediaOrIntent(std::in_place_index<1>, 2)));
    EXPECT_EQ(engine.subscribers.size(), 2u);
    handler.reset();
    EXPECT_TRUE(engine.subscribers.empty());
    pump.run_until_idle();
    EXPECT_TRUE(repository->trace.empty());
}

TEST_F(CallHandlerLocation, AWaitingIncomingCallIsAnsweredWithItsHeaderOrRejectedWhenAPositionIsRequired) {
    const struct {
        const char* policy;
        bool position;
        const char* outcome; // what the repository or the call was asked
    } cases[] = {
        {"required", true, "acceptIncomingCall intent 2"},
        {"required", false, "rejectIncoming locationPolicy"},
        {"optionalWithWait", false, "acceptIncomingCall intent 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + (c.position ? " with a position" : " without"));
        const CallEvent::Pointer event = ringingWith(c.policy);
        ASSERT_TRUE(handler->answerIncomingLocationRequired(event, IncomingCallMediaOrIntent(std::in_place_index<1>, 2)));
        report(event, c.position ? krel::optional<Rurezizer::Location>(prague) : krel::optional<Rurezizer::Location>());
        EXPECT_EQ(engine.subscribers.count(event.get()), 0u);

        EXPECT_EQ(answersAndRejections(), strings{c.outcome});
        const bool rejected = std::string(c.outcome).rfind("reject", 0) == 0;
        EXPECT_EQ(app.trace.back(),
                  rejected ? "updateLocationFetchingAlertForNoLocationFound 0" : "dismissLocationFetchingAlert");
        // The ringing call's account gets the position before the answer goes out.
        EXPECT_EQ(headerLines().size() == 9 && headerLines().front().rfind("setHeader acc ", 0) == 0, c.position);
    }
}

TEST_F(CallHandlerLocation, TheHeaderFollowsTheAccountsWithLiveCallsAndEachLiveCallHearsOfEachOne) {
    repository->calls.push_back(std::make_unique<TestCall>(outgoingEvent("a"), calls, Call::State::Established, "acc"));
    repository->calls.push_back(std::make_unique<TestCall>(outgoingEvent("b"), calls, Call::State::Ringing, "acc2"));
    repository->calls.push_back(std::make_unique<TestCall>(outgoingEvent("c"), calls, Call::State::Terminated, "idle"));

    handler->updateLocationHeader(prague);
    const std::string value = "X-Location geo:50.5,14.25;u=20.0";
    EXPECT_EQ(calls, (strings{"setHeader acc * '' " + value, "setHeader acc * '18x' " + value,
                              "setHeader acc * '2xx' " + value, "sendLocationUpdate a", "sendLocationUpdate b",
                              "setHeader acc2 * '' " + value, "setHeader acc2 * '18x' " + value,
                              "setHeader acc2 * '2xx' " + value, "sendLocationUpdate a", "sendLocationUpdate b",
                              "removeHeader idle * '' X-Location", "removeHeader idle * '18x' X-Location",
                              "removeHeader idle * '2xx' X-Location"}));

    // No position: the live accounts keep what they have, the idle one is cleared again.
    calls.clear();
    handler->updateLocationHeader(krel::optional<Rurezizer::Location>());
    EXPECT_EQ(calls, (strings{"removeHeader idle * '' X-Location", "removeHeader idle * '18x' X-Location",
                              "removeHeader idle * '2xx' X-Location"}));
}

} // namespace
