// The call handler's policy for new incoming calls, over test calls and the real redirection manager
// (with a repository that holds the test's calls): the location subscription, the network and
// rewriter rejects, forwarding, the immediate answer, the custom alert and the answer to the caller
// of onIncomingCall, written into one trace in the order they happen.

#include "log_test_support.h"

#include "krel_message_pump.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/CallSipPushed.h"
#include "shared/Call/Impl/CallRedirectionManagerImpl.h"
#include "shared/Call/IncomingCallPolicy.h"
#include "shared/EventHistory/Event.h"
#include "shared/Registrator/Account.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Call::IncomingCallPolicy;
using Rurezizer::EventHistory::CallEvent;
using EventPointer = CallEvent::Pointer;
using strings = std::vector<std::string>;
using log_test::str;

std::string addressOf(const EventPointer& event) {
    return event ? str(Rurezizer::EventHistory::getRemoteUser(*event).transportUri.view()) : "-";
}

EventPointer incomingEvent(const std::string& account) {
    EventPointer event(new CallEvent());
    Rurezizer::EventHistory::RemoteUser caller;
    caller.transportUri = krel::string(krel::string_ref("sip:caller@example.org"));
    event->remoteUsers.push_back(std::move(caller));
    event->direction = Rurezizer::EventHistory::DirectionIncoming;
    event->accountId = krel::string(krel::string_ref(account.c_str()));
    return event;
}

class TestCall final : public Call::Base {
public:
    TestCall(EventPointer event, Call::State::Type state, strings& trace)
        : Base(event, nullptr, event ? event->accountId.view() : krel::string_ref("a1"), "key"), mState(state),
          mTrace(trace) {}

    Call::State::Type state() const override { return mState; }
    bool rejectIncoming(const Call::RejectReason& reason) override {
        mTrace.push_back("reject " + str(reason.type.to_string()) + " " + str(reason.text.view()));
        mState = Call::State::IncomingRejected;
        return true;
    }
    bool forwardIncomingToEvent(const EventPointer& target) override {
        mTrace.push_back("forward " + addressOf(target));
        return true;
    }

    Call::State::Type mState;
    strings& mTrace;
};

// The calls the redirection manager looks up.
class Calls final : public Call::Repository {
public:
    Call::Base* getCall(const EventPointer& id) override {
        for (Call::Base* call : mCalls)
            if (call->event().get() == id.get())
                return call;
        return nullptr;
    }
    krel::array<Listed> listCalls() override { return {}; }
    std::vector<Call::Base*> mCalls;
};

class Engine final : public Rurezizer::LocationEngine {
public:
    explicit Engine(strings& trace) : mTrace(trace) {}
    bool subscribeForLocationChanges(const void* key, SubscriptionOptions options) override {
        mTrace.push_back("subscribe " + std::to_string(options.minimumIntervalSeconds) +
                         (key == mExpectedKey ? "" : " with a foreign key"));
        mCallback = std::move(options.callback);
        return true;
    }
    void unsubscribeFromLocationChanges(const void*) override {}
    bool isSupported() override { return true; }
    Status status() override { return Status::Running; }
    krel::optional<Rurezizer::Location> location() override { return nullptr; }

    const void* mExpectedKey = nullptr;
    Callback mCallback;
    strings& mTrace;
};

struct Case {
    const char* name;
    Call::State::Type state = Call::State::IncomingRinging;
    bool pushed = false;
    bool withEvent = true;
    // The call's account among the registration agents; false: none has it.
    bool knownAccount = true;
    bool networkConstraint = false;
    bool communicationAllowed = true;
    bool accountForwarding = false;
    const char* accountForwardingNumber = "";
    IncomingCallPolicy::Settings settings = {};
    const char* action = nullptr; // "incomingCallAction"
    const char* actionParam = nullptr;
    const char* customAlert = nullptr;
    bool customAlertNotText = false;
    bool defaultAccount = true;
    // Another call's forward is in progress in the redirection manager.
    bool redirectInProgress = false;
    // The call-event factory makes no destination event.
    bool factoryFails = false;
    bool emptyDone = false;
    // The trace, ending with "done 0" or "done 1" when the completion is not empty.
    strings trace;
    // The event's "locationPolicy" afterwards; null: absent.
    const char* locationPolicy = "none";
    bool autoAnswer = false;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

IncomingCallPolicy::Settings settings(const char* policy, const char* interval, bool forwarding = false,
                                      const char* number = "") {
    IncomingCallPolicy::Settings s;
    s.locationPolicy = krel::string(krel::string_ref(policy));
    s.locationPolicyIntervalSeconds = krel::string(krel::string_ref(interval));
    s.forwardingEnabled = forwarding;
    s.forwardingNumber = krel::string(krel::string_ref(number));
    return s;
}

IncomingCallPolicy::Settings forwarding(const char* number) {
    return settings("none", "2", true, number);
}

const Case cases[] = {
    {.name = "PlainCallIsAnnounced", .trace = {"done 1"}},
    {.name = "LocationPolicySubscribesWithTheInterval",
     .settings = settings("required", "15"),
     .trace = {"subscribe 15", "done 1"},
     .locationPolicy = "required"},
    {.name = "UnreadableIntervalCountsAsZero",
     .settings = settings("optional", "2s"),
     .trace = {"subscribe 0", "done 1"},
     .locationPolicy = "optional"},
    {.name = "AlreadyIgnoredCallIsLeftAloneButItsAlertShows",
     .state = Call::State::IncomingIgnored,
     .customAlert = "VIP caller",
     .trace = {"alert VIP caller", "done 0"},
     .locationPolicy = nullptr},
    {.name = "AlreadyRejectedCallIsNotRejectedAgain",
     .state = Call::State::IncomingRejected,
     .action = "rejectCall",
     .trace = {"done 0"},
     .locationPolicy = nullptr},
    {.name = "NetworkConstraintRejects",
     .networkConstraint = true,
     .communicationAllowed = false,
     .trace = {"reject network Communication on current network not allowed", "done 0"},
     .locationPolicy = nullptr},
    {.name = "NetworkConstraintThatPassesLetsTheCallRing",
     .networkConstraint = true,
     .communicationAllowed = true,
     .trace = {"done 1"}},
    {.name = "NoConstraintMeansTheNetworkIsNotAsked", .communicationAllowed = false, .trace = {"done 1"}},
    {.name = "UnknownAccountSkipsTheNetworkTest",
     .knownAccount = false,
     .networkConstraint = true,
     .communicationAllowed = false,
     .trace = {"done 1"}},
    {.name = "CallWithoutEventIsAnnounced", .withEvent = false, .action = "rejectCall", .trace = {"done 1"},
     .locationPolicy = nullptr},
    {.name = "RewriterRejects",
     .action = "rejectCall",
     .customAlert = "blocked",
     .trace = {"reject rewriter Rejected via Incoming Call Rewriter", "alert blocked", "done 0"}},
    {.name = "ActionNamesMatchCase", .action = "RejectCall", .trace = {"done 1"}},
    {.name = "RewriterForwards",
     .action = "forwardCall",
     .actionParam = "sip:desk@example.org",
     .trace = {"event default sip:desk@example.org", "forward sip:desk@example.org", "done 0"}},
    {.name = "ForwardWithoutTargetIsNoAction", .action = "forwardCall", .actionParam = "", .trace = {"done 1"}},
    {.name = "ForwardWithoutDefaultAccountIsNoAction",
     .action = "forwardCall",
     .actionParam = "100",
     .defaultAccount = false,
     .trace = {"done 1"}},
    {.name = "ForwardWhileARedirectIsInProgressIsNoAction",
     .action = "forwardCall",
     .actionParam = "100",
     .redirectInProgress = true,
     .trace = {"done 1"}},
    {.name = "ForwardOfACallNoLongerOfferedIsNoAction",
     .state = Call::State::Established,
     .action = "forwardCall",
     .actionParam = "100",
     .trace = {"done 1"}},
    {.name = "AnswerImmediatelyArmsTheAutomaticAnswer",
     .action = "answerImmediately",
     .trace = {"done 1"},
     .autoAnswer = true},
    {.name = "GlobalForwardingToABareNameIsNoForwarding", .settings = forwarding("reception"), .trace = {"done 1"}},
    {.name = "GlobalForwardingToANumberForwardsAndHides",
     .settings = forwarding(" +49 30 1234 "),
     .trace = {"event default +49301234", "forward +49301234", "done 0"}},
    {.name = "GlobalForwardingToAUriForwardsAndHides",
     .settings = forwarding("sip:voicemail@example.org"),
     .trace = {"event default sip:voicemail@example.org", "forward sip:voicemail@example.org", "done 0"}},
    {.name = "AccountForwardingComesFirst",
     .accountForwarding = true,
     .accountForwardingNumber = "200",
     .settings = forwarding("300"),
     .trace = {"event default 200", "forward 200", "done 0"}},
    {.name = "AccountForwardingToPlainTextYieldsToTheGlobalNumber",
     .accountForwarding = true,
     .accountForwardingNumber = "reception",
     .settings = forwarding("300"),
     .trace = {"event default 300", "forward 300", "done 0"}},
    {.name = "ForwardingThatCannotStartAnnouncesTheCallAfterAll",
     .settings = forwarding("300"),
     .redirectInProgress = true,
     .trace = {"done 1"}},
    {.name = "PushedCallIsForwardedByItsAgentAndStaysHidden",
     .pushed = true,
     .settings = forwarding("300"),
     .trace = {"done 0"}},
    {.name = "AnsweredImmediatelyButForwardingConfigured",
     .settings = forwarding("300"),
     .action = "answerImmediately",
     .trace = {"event default 300", "forward 300", "done 0"},
     .autoAnswer = true},
    {.name = "AForwardWithoutDestinationIsDroppedAndTheCallAnnounced",
     .settings = forwarding("300"),
     .factoryFails = true,
     .trace = {"event default 300", "done 1"}},
    {.name = "AlertThatIsNotTextIsNotShown", .customAlertNotText = true, .trace = {"done 1"}},
    {.name = "EmptyCompletionIsNotCalled", .action = "rejectCall", .customAlert = "x", .emptyDone = true,
     .trace = {"reject rewriter Rejected via Incoming Call Rewriter", "alert x"}},
};

class IncomingPolicy : public ::testing::TestWithParam<Case> {};

TEST_P(IncomingPolicy, Decides) {
    const Case& c = GetParam();
    krel::message_pump pump;
    strings trace;
    Engine engine(trace);
    auto calls = krel::make_shared<Calls>();
    Call::Redirection::ManagerImpl manager(Call::Redirection::ManagerImpl::Environment{},
                                           krel::weak_ptr<Call::Repository>(calls));

    EventPointer event = c.withEvent ? incomingEvent("a1") : EventPointer();
    if (event) {
        if (c.action)
            event->setAttribute(krel::string_ref(CallEvent::incomingCallActionKey), krel::string_ref(c.action));
        if (c.actionParam)
            event->setAttribute(krel::string_ref(CallEvent::incomingCallActionParamKey), krel::string_ref(c.actionParam));
        if (c.customAlert)
            event->transientData.insert_or_assign(krel::string_ref(CallEvent::customAlertKey),
                                                  krel::json::object(c.customAlert));
        if (c.customAlertNotText) {
            krel::json::object number;
            number.set_int(5);
            event->transientData.insert_or_assign(krel::string_ref(CallEvent::customAlertKey), std::move(number));
        }
    }
    std::unique_ptr<Call::Base> call;
    if (c.pushed)
        call = std::make_unique<Call::SipPushed>(event, "agent", "a1", "audio");
    else
        call = std::make_unique<TestCall>(event, c.state, trace);
    calls->mCalls.push_back(call.get());

    // Another offered call whose forward is under way.
    TestCall other(incomingEvent("a1"), Call::State::IncomingRinging, trace);
    if (c.redirectInProgress) {
        calls->mCalls.push_back(&other);
        manager.setForwardSource(other.event());
        manager.completeForward(incomingEvent("a1"));
        ASSERT_EQ(manager.getState(), Call::Redirection::RedirectState::InProgress());
        trace.clear();
    }

    Registrator::Account account(krel::string(krel::string_ref("a1")));
    account.forwardingEnabled = c.accountForwarding;
    account.forwardingNumber = krel::generic_peer_address::parse(krel::string(krel::string_ref(c.accountForwardingNumber)));

    IncomingCallPolicy::Environment environment;
    environment.settings = [&] { return c.settings; };
    environment.locationEngine = [&]() -> Rurezizer::LocationEngine* { return &engine; };
    environment.account = [&](krel::string_ref id) -> const Registrator::Account* {
        return c.knownAccount && id == krel::string_ref("a1") ? &account : nullptr;
    };
    environment.hasNetworkConstraint = [&](const Registrator::Account&) { return c.networkConstraint; };
    environment.isCommunicationAllowed = [&](const Registrator::Account&) { return c.communicationAllowed; };
    environment.defaultAccountId = [&]() -> krel::optional<krel::string> {
        if (!c.defaultAccount)
            return {};
        return krel::string(krel::string_ref("default"));
    };
    environment.redirection = [&]() -> Call::Redirection::Manager* { return &manager; };
    environment.createEvent = [&](krel::string_ref accountId, const Rurezizer::EventHistory::StreamParty& party) {
        trace.push_back("event " + str(accountId) + " " + str(party.currentTransportUri.view()));
        if (c.factoryFails)
            return EventPointer();
        EventPointer created(new CallEvent());
        created->remoteUsers.push_back(Rurezizer::EventHistory::StreamParty::toRemoteUser(party));
        created->accountId = krel::string(accountId);
        return created;
    };
    environment.showCustomAlert = [&](const krel::string& text) { trace.push_back("alert " + str(text.view())); };

    int handlerKey = 0;
    engine.mExpectedKey = &handlerKey;
    IncomingCallPolicy policy(&handlerKey, std::move(environment));
    krel::callback<void(bool)> done;
    if (!c.emptyDone)
        done = [&](bool notify) { trace.push_back(notify ? "done 1" : "done 0"); };
    policy.onIncomingCall(*call, std::move(done));

    EXPECT_EQ(trace, c.trace);
    if (event) {
        const auto* attribute = event->attributes.find(krel::string_ref(CallEvent::locationPolicyKey));
        if (c.locationPolicy) {
            ASSERT_TRUE(attribute);
            EXPECT_EQ(str(attribute->value.view()), c.locationPolicy);
        } else {
            EXPECT_FALSE(attribute);
        }
    }
    EXPECT_EQ(call->deferredFireTime() != 0, c.autoAnswer);
    // A forward the policy started is the manager's flow for this very call.
    const bool forwarded = std::find(c.trace.begin(), c.trace.end(), "done 0") != c.trace.end() &&
                           std::any_of(c.trace.begin(), c.trace.end(),
                                       [](const std::string& line) { return line.rfind("forward ", 0) == 0; });
    EXPECT_EQ(forwarded, event && manager.isForwardSource(event));
    // No forward is left waiting: it would take the next number the user dials as its destination.
    EXPECT_NE(manager.getState(), Call::Redirection::RedirectState::SourceAssigned());
}

INSTANTIATE_TEST_SUITE_P(Table, IncomingPolicy, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IncomingPolicyCompletion, IsGivenEvenWhenAStepThrows) {
    krel::message_pump pump;
    strings trace;
    EventPointer event = incomingEvent("a1");
    TestCall call(event, Call::State::IncomingRinging, trace);
    IncomingCallPolicy::Environment environment;
    environment.account = [](krel::string_ref) -> const Registrator::Account* {
        throw std::runtime_error("agents gone");
    };
    IncomingCallPolicy policy(&trace, std::move(environment));
    EXPECT_THROW(policy.onIncomingCall(call, [&](bool notify) { trace.push_back(notify ? "done 1" : "done 0"); }),
                 std::runtime_error);
    EXPECT_EQ(trace, (strings{"done 0"}));
}

TEST(IncomingPolicyCompletion, LocationReportsReachTheLocationUpdate) {
    krel::message_pump pump;
    strings trace;
    Engine engine(trace);
    TestCall call(incomingEvent("a1"), Call::State::IncomingRinging, trace);
    IncomingCallPolicy::Environment environment;
    environment.settings = [] { return settings("optionalWithWait", "3"); };
    environment.locationEngine = [&]() -> Rurezizer::LocationEngine* { return &engine; };
    environment.locationUpdate = [&](const krel::optional<Rurezizer::Location>& location) {
        trace.push_back(location ? "location " + std::to_string(location->latitude) : std::string("no location"));
    };
    // The handler makes a policy per call: the subscription must not reach back into it afterwards.
    auto policy = std::make_unique<IncomingCallPolicy>(&engine, std::move(environment));
    engine.mExpectedKey = &engine;
    policy->onIncomingCall(call, {});
    policy.reset();
    ASSERT_TRUE(engine.mCallback);
    engine.mCallback(Rurezizer::Location{52.5, 13.4, 10, 0});
    engine.mCallback(nullptr);
    EXPECT_EQ(trace, (strings{"subscribe 3", "location 52.500000", "no location"}));
}

TEST(VideoWithParty, Filter) {
    using Address = krel::generic_peer_address;
    const auto number = [](const char* text) { return Address::parse(krel::string(krel::string_ref(text))); };
    struct Row {
        const char* name;
        const char* filter;
        bool smartEnabled;
        Address party;
        bool smart;
        krel::optional<bool> ignoreDomain;
        krel::optional<std::int32_t> minimum;
        bool expect;
    };
    const Row rows[] = {
        {"SmartContactsOffAllowsAnyone", "nonsense", false, number("1234567"), false, {}, {}, true},
        {"SmartOnlyFollowsTheContact", "smartOnly", true, number("sip:a@b"), true, {}, {}, true},
        {"SmartOnlyRefusesOthers", "smartOnly", true, number("sip:a@b"), false, {}, {}, false},
        {"AllowAll", "allowAll", true, number("1234567"), false, {}, {}, true},
        {"ExcludeLongSixDigits", "excludeLong", true, number("123456"), false, {}, {}, true},
        {"ExcludeLongSevenDigits", "excludeLong", true, number("1234567"), false, {}, {}, false},
        {"ExcludeLongIgnoreOffIsTheDefault", "excludeLong", true, number("1234567"), false, false, 2, false},
        {"ExcludeLongMinimumFourAllowsFour", "excludeLong", true, number("1234"), false, true, 4, true},
        {"ExcludeLongMinimumFourRefusesFive", "excludeLong", true, number("12345"), false, true, 4, false},
        {"ExcludeLongNegativeMinimumIsZero", "excludeLong", true, number("1"), false, true, -3, false},
        {"ExcludeLongIgnoreWithoutMinimumRefusesAll", "excludeLong", true, number("1"), false, true, {}, false},
        {"ExcludeLongUriAlwaysAllowed", "excludeLong", true, number("sip:12345678@b"), false, true, {}, true},
        {"UnknownFilterRefuses", "SmartOnly", true, number("sip:a@b"), true, {}, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IncomingCallPolicy::videoAllowed(krel::string_ref(row.filter), row.smartEnabled, row.party, row.smart,
                                                   row.ignoreDomain, row.minimum),
                  row.expect);
    }
}

} // namespace
