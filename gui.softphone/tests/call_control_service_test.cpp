// The call control service over fakes of the SDK's call model: what each action asks of the call
// handler, the call object, the repository and the redirection manager, and what it answers.

#include "gui.softphone/shared/Call/Impl/CallControlServiceImpl.h"

#include "call_services_test_support.h"
#include "definitions_test_support.h"
#include "krel_formatter.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace call_services_test;
using Rurezizer::Call::CallControlService;
using Rurezizer::Call::CallControlServiceImpl;
using Rurezizer::Call::RejectMode;
using Rurezizer::Scopes::Types::CallScreenScope;
using State = ::Call::State::Type;
using Capability = ::Call::Redirection::AttendedTransferCapability;
using RedirectState = ::Call::Redirection::RedirectState;

// Passes pointer and length rather than a C string, so each byte of the std::string goes over as
// it is, including non-ASCII bytes such as the no-break space used in the blind transfer cases.
krel::string text(const std::string& s) {
    return krel::string(krel::string_ref(s.data(), static_cast<std::int32_t>(s.size())));
}

// Builds the real service over fakes and keeps those fakes open to the test. The service sees the
// handler and the mute state through functions that read the fixture's fields at call time, so a
// test may change them after construction. Those functions capture this, so a fixture has to stay
// where it was built.
struct Fixture {
    explicit Fixture(bool withRepository = true, bool withRedirections = true) {
        krel::service_collection bundle;
        auto service = krel::make_shared<CallControlServiceImpl>(
            [this]() -> ::CallHandler* { return handlerPresent ? &handler : nullptr; },
            [this]() -> krel::optional<bool> { return bridgeMuted; });
        // The factory hands out the one instance made above instead of building another, because
        // that instance carries the two functions bound to this fixture.
        bundle.register_service(krel::service_definition::make<CallControlServiceImpl, CallControlService>(
            [service] { return krel::shared_ptr<krel::service_base>(service); }));
        // Leaving out a registration is how a test takes a dependency away. The fake itself still
        // exists and can be filled, but the service has no way to find it.
        if (withRepository)
            registerShared<::Call::Repository>(bundle, repository);
        if (withRedirections)
            registerShared<::Call::Redirection::Manager>(bundle, redirections);
        // The bundle is moved into the locator here, so each registration has to be made before
        // this line.
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        calls = locator->resolve<CallControlService>().lock();
    }

    // The account goes in twice: into the event's accountId and into the call object itself. The
    // returned reference stays valid while later calls are added, because the repository holds
    // each call on the heap.
    FakeCall& add(const std::string& group, State state, const char* account = "acc1") {
        return repository->add(group, newCallEvent(account), state, account);
    }
    // A scope without a call id addresses the whole group; the overload below narrows it to one
    // call. Hangup and hold behave differently for the two forms.
    CallScreenScope scope(const std::string& group) { return CallScreenScope{text(group), {}}; }
    CallScreenScope scope(const std::string& group, const ::Call::Base& call) {
        return CallScreenScope{text(group), idOf(call)};
    }

    krel::shared_ptr<FakeRepository> repository = krel::make_shared<FakeRepository>();
    krel::shared_ptr<FakeRedirections> redirections = krel::make_shared<FakeRedirections>();
    // Bound to the repository object, so the repository has to be declared, and thereby
    // constructed, before the handler.
    FakeHandler handler{*repository};
    bool handlerPresent = true;
    // Three states: empty means there is no bridge to ask, false means unmuted, true means muted.
    krel::optional<bool> bridgeMuted = false;
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<CallControlService> calls;
};

// Takes the id of a new event that is never added to a repository, so a lookup by id finds no call
// for it.
Rurezizer::EventHistory::CallObjectId unknownId() {
    return Rurezizer::EventHistory::objectIdOf(*newCallEvent());
}

TEST(CallControlService, AnswerHandsTheIntentOnAndUnknownCallsAreRefused) {
    Fixture f;
    FakeCall& call = f.add("g1", State::IncomingRinging);
    // The intent is expected to reach the handler as the same number, so intent 2 gives the line
    // "answer call0 2".
    for (const std::int32_t intent : {0, 1, 2}) {
        SCOPED_TRACE(intent);
        // Without the reset the lines of earlier rounds would pile up and the comparison with a
        // single line would fail.
        f.handler.log.clear();
        EXPECT_TRUE(f.calls->answer(idOf(call), intent));
        EXPECT_EQ(f.handler.log, strings{"answer call0 " + std::to_string(intent)});
    }
    f.handler.log.clear();
    f.handler.result = false;
    EXPECT_FALSE(f.calls->answer(idOf(call), 0)) << "the handler's refusal passes through";
    EXPECT_FALSE(f.calls->answer(unknownId(), 0));
    // One line for two requests: the refusal for call0 came from the handler, while the unknown id
    // was turned down before the handler was asked.
    EXPECT_EQ(f.handler.log, strings{"answer call0 0"});
}

// Each case pairs the JSON of a reject mode with the one line the handler should write. Missing
// fields show the defaults: {"where":"explicit"} alone becomes a rejection by the user with code
// 603, phrase "Decline" and an empty warning, hence "explicit call0 user 603 Decline []".
TEST(CallControlService, RejectGoesWhereTheModeSaysWithItsDefaults) {
    const auto mode = [](const char* json) { return RejectMode::fromJson(definitions_test::json(json)); };
    const struct {
        const char* mode;
        std::string expected;
    } cases[] = {
        {R"({"where":"here"})", "here call0 generic"},
        {R"({"where":"here","reason":{"reason":"dnd"}})", "here call0 dnd"},
        {R"({"where":"everywhere"})", "everywhere call0 generic"},
        {R"({"where":"everywhere","reason":{"reason":"blocked"}})", "everywhere call0 blocked"},
        {R"({"where":"explicit"})", "explicit call0 user 603 Decline []"},
        {R"({"where":"explicit","byUserAction":false,"responseCode":"486",)"
         R"("phrase":"Busy Here","warning":"w"})",
         "explicit call0 auto 486 Busy Here [w]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new fixture for each case keeps the call's name at call0 and starts with an empty log.
        Fixture f;
        FakeCall& call = f.add("g1", State::IncomingRinging);
        EXPECT_TRUE(f.calls->reject(idOf(call), mode(c.mode)));
        EXPECT_EQ(f.handler.log, strings{c.expected});
        EXPECT_FALSE(f.calls->reject(unknownId(), mode(c.mode)));
        // Still the one line from the accepted request, so the unknown id did not reach the
        // handler in this mode either.
        EXPECT_EQ(f.handler.log.size(), 1u);
    }
}

// Ignoring works on the call object and not through the handler: FakeCall::ignoreIncoming moves
// the state from IncomingRinging to IncomingIgnored and refuses from any other state. The test
// therefore checks the state and not the handler's log.
TEST(CallControlService, OnlyARingingCallCanBeIgnored) {
    Fixture f;
    FakeCall& ringing = f.add("g1", State::IncomingRinging);
    FakeCall& established = f.add("g2", State::Established);
    EXPECT_TRUE(f.calls->ignore(idOf(ringing)));
    EXPECT_EQ(ringing.current, State::IncomingIgnored);
    EXPECT_FALSE(f.calls->ignore(idOf(ringing))) << "already ignored";
    EXPECT_FALSE(f.calls->ignore(idOf(established)));
    EXPECT_EQ(established.current, State::Established);
    EXPECT_FALSE(f.calls->ignore(unknownId()));
}

// Outgoing calls in progress and answered or established ones can be hung up. Incoming calls not
// yet answered are left alone here, which is why hangupOrReject exists beside hangup, and
// terminated or unknown calls have nothing to end.
TEST(CallControlService, HangupTakesTheCallsThatHaveSomethingToEnd) {
    const struct {
        State state;
        bool hungUp;
    } cases[] = {
        {State::Trying, true},           {State::Ringing, true},         {State::IncomingAnswered, true},
        {State::Established, true},      {State::IncomingTrying, false}, {State::IncomingRinging, false},
        {State::IncomingIgnored, false}, {State::Terminated, false},     {State::Unknown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::Call::State::toString(c.state).data());
        Fixture f;
        FakeCall& call = f.add("g1", c.state);
        EXPECT_EQ(f.calls->hangup(f.scope("g1", call)), c.hungUp);
        // A refused state must also leave the log empty; a false answer alone would not show that
        // the handler was left out. The reason text is supplied by the service, since the test
        // passes none.
        EXPECT_EQ(f.handler.log, c.hungUp ? strings{"hangup call0 Hangup from function"} : strings{});
    }
}

// Calls are numbered across the whole repository in the order they were added: g1 holds call0,
// call1 and call2, and g2 holds call3. The expected lines name call0 and call2, so the ringing
// call1 is skipped and the other group is not touched.
TEST(CallControlService, HangupOfAGroupEndsEachLiveCallAndNotTheRingingOnes) {
    Fixture f;
    f.add("g1", State::Established);
    f.add("g1", State::IncomingRinging);
    f.add("g1", State::Trying);
    f.add("g2", State::Established);
    EXPECT_TRUE(f.calls->hangup(f.scope("g1")));
    EXPECT_EQ(f.handler.log,
              (strings{"hangup call0 Hangup from function", "hangup call2 Hangup from function"}));

    // With only unanswered incoming calls there is nothing to hang up, and the answer is false, as
    // it is for an empty or unknown group name.
    Fixture ringing;
    ringing.add("g1", State::IncomingRinging);
    ringing.add("g1", State::IncomingTrying);
    EXPECT_FALSE(ringing.calls->hangup(ringing.scope("g1")));
    EXPECT_FALSE(ringing.calls->hangup(ringing.scope("")));
    EXPECT_FALSE(ringing.calls->hangup(ringing.scope("nosuchgroup")));
    EXPECT_TRUE(ringing.handler.log.empty());
}

// The choice is made for each call by its state: one that hangup accepts is hung up, an unanswered
// incoming one is rejected with the given mode. A group may hold both kinds.
TEST(CallControlService, HangupOrRejectRejectsWhatCannotBeHungUp) {
    const RejectMode everywhere = RejectMode::fromJson(definitions_test::json(R"({"where":"everywhere"})"));
    {
        Fixture f;
        f.add("g1", State::IncomingRinging);
        f.add("g1", State::IncomingTrying);
        EXPECT_TRUE(f.calls->hangupOrReject(f.scope("g1"), everywhere));
        EXPECT_EQ(f.handler.log, (strings{"everywhere call0 generic", "everywhere call1 generic"}));
    }
    {
        Fixture f;
        FakeCall& established = f.add("g1", State::Established);
        FakeCall& ringing = f.add("g2", State::IncomingRinging);
        EXPECT_TRUE(f.calls->hangupOrReject(f.scope("g1", established), everywhere));
        EXPECT_TRUE(f.calls->hangupOrReject(f.scope("g2", ringing), everywhere));
        // The second call is call1 although it is the first in g2, because the numbering runs over
        // the repository and not over the group.
        EXPECT_EQ(f.handler.log, (strings{"hangup call0 Hangup from function", "everywhere call1 generic"}));
    }
    {
        // Every call is asked even when the first refuses; the result is the OR.
        Fixture f;
        f.add("g1", State::Established);
        f.add("g1", State::IncomingRinging);
        f.handler.result = false;
        EXPECT_FALSE(f.calls->hangupOrReject(f.scope("g1"), everywhere));
        // Two lines, one for the hangup and one for the rejection, even though the handler
        // answered false to the first.
        EXPECT_EQ(f.handler.log.size(), 2u);
        EXPECT_FALSE(f.calls->hangupOrReject(f.scope(""), everywhere));
    }
}

// With a call id in the scope, hold acts on that single call: the local side of its hold state
// decides between hold and resume. The call must be established and the scope must also name a
// group.
TEST(CallControlService, HoldOfACallNeedsAnEstablishedCallAndAGroup) {
    Fixture f;
    FakeCall& established = f.add("g1", State::Established);
    FakeCall& ringing = f.add("g2", State::IncomingRinging);
    FakeCall& outgoing = f.add("g3", State::Ringing);

    EXPECT_TRUE(f.calls->toggleHold(f.scope("g1", established)));
    // Set by hand, because the fake handler only logs setHeld and does not change the call.
    // Without this the second toggle would ask to hold again instead of to resume.
    established.hold.local = ::Call::HoldState::held;
    EXPECT_TRUE(f.calls->toggleHold(f.scope("g1", established)));
    EXPECT_EQ(f.handler.log, (strings{"hold call0", "resume call0"}));

    f.handler.log.clear();
    // The handler would take the request and answer nothing; a call that cannot be re-offered now
    // must not be reported as held.
    EXPECT_FALSE(f.calls->toggleHold(f.scope("g2", ringing)));
    EXPECT_FALSE(f.calls->toggleHold(f.scope("g3", outgoing)));
    EXPECT_FALSE(f.calls->toggleHold(CallScreenScope{krel::string(), idOf(established)})) << "no group";
    // An unknown call id is refused outright; it does not fall back to switching the group, which
    // would have left an "activate" line in the log.
    EXPECT_FALSE(f.calls->toggleHold(CallScreenScope{text("g1"), unknownId()}));
    EXPECT_TRUE(f.handler.log.empty());
}

// Without a call id, hold works through the active group. Toggling the active group asks for no
// active group, and toggling any other asks for that one. With g1 active, toggling g1 gives
// "activate none" and toggling g2 gives "activate g2".
TEST(CallControlService, HoldOfAGroupSwitchesTheActiveGroup) {
    Fixture f;
    f.add("g1", State::Established);
    f.add("g2", State::Established);
    // The fake handler does not write back to this field, so g1 still counts as active when g2 is
    // toggled next.
    f.repository->active = "g1";
    EXPECT_TRUE(f.calls->toggleHold(f.scope("g1")));
    EXPECT_TRUE(f.calls->toggleHold(f.scope("g2")));
    // An empty name means no group is active, so toggling g1 now activates it.
    f.repository->active.clear();
    EXPECT_TRUE(f.calls->toggleHold(f.scope("g1")));
    f.handler.result = false;
    EXPECT_FALSE(f.calls->toggleHold(f.scope("g2"))) << "the handler's answer passes through";
    EXPECT_EQ(f.handler.log, (strings{"activate none", "activate g2", "activate g1", "activate g2"}));
}

// The service first asks for the group's recording status and then starts or pauses. The first
// toggle finds no status set, which the fake reports as 0, and starts; "recording" leads to a
// pause; "paused" leads to another start. The call id plays no part, so even an unknown one is
// accepted.
TEST(CallControlService, RecordToggleWorksOnTheGroupWhateverTheCallId) {
    Fixture f;
    FakeCall& call = f.add("g1", State::Established);
    f.add("g2", State::Established);
    EXPECT_TRUE(f.calls->toggleRecord(f.scope("g1")));
    // The fake's start and pause only write down the request, so the test sets the status that the
    // next toggle will read.
    f.repository->recording["g1"] = ::Call::RecordingStatus::recording;
    EXPECT_TRUE(f.calls->toggleRecord(CallScreenScope{text("g1"), unknownId()}));
    f.repository->recording["g1"] = ::Call::RecordingStatus::paused;
    EXPECT_TRUE(f.calls->toggleRecord(f.scope("g1", call)));
    // Refused before the repository is asked: the list below holds three pairs for the three
    // accepted toggles and nothing for this one.
    EXPECT_FALSE(f.calls->toggleRecord(CallScreenScope{krel::string(), idOf(call)}));
    EXPECT_EQ(f.repository->asked, (strings{"isRecording g1", "start g1", "isRecording g1", "pause g1",
                                            "isRecording g1", "start g1"}));
}

// The new value is the opposite of what the bridge reports: false leads to "mute 2 on" and true to
// "mute 2 off". The fake handler does not feed the result back, so the test flips bridgeMuted
// itself.
TEST(CallControlService, MuteFlipsTheBridgeFlagAndNeedsTheBridge) {
    Fixture f;
    EXPECT_TRUE(f.calls->toggleMute());
    f.bridgeMuted = true;
    EXPECT_TRUE(f.calls->toggleMute());
    EXPECT_EQ(f.handler.log, (strings{"mute 2 on", "mute 2 off"}));

    f.handler.log.clear();
    // An empty optional differs from false: false would send "on" to the handler, while empty must
    // send nothing.
    f.bridgeMuted.reset();
    EXPECT_FALSE(f.calls->toggleMute()) << "no bridge, nothing flipped";
    EXPECT_TRUE(f.handler.log.empty());

    // The service's own bridge path: no bridge in the locator.
    krel::service_collection bundle;
    FakeRepository repository;
    FakeHandler handler(repository);
    // Uses the service's own registration instead of the fixture's functions, so the bridge is
    // looked up by the service itself.
    CallControlServiceImpl::registerService(bundle);
    auto locator = krel::service_locator::create(std::move(bundle), {});
    locator->acquire_dependencies();
    EXPECT_FALSE(locator->resolve<CallControlService>().lock()->toggleMute());
}

// Runs with the handler present and absent. With neither repository nor redirection manager
// registered, each call or group action must answer false and must not reach the handler even when
// there is one.
TEST(CallControlService, EveryActionIsRefusedWithoutItsServices) {
    for (const bool handlerPresent : {true, false}) {
        SCOPED_TRACE(handlerPresent);
        Fixture f(/*withRepository=*/false, /*withRedirections=*/false);
        f.handlerPresent = handlerPresent;
        // The calls exist, but the service cannot reach them.
        FakeCall& call = f.add("g1", State::Established);
        FakeCall& other = f.add("g1", State::Established);
        EXPECT_FALSE(f.calls->answer(idOf(call), 0));
        EXPECT_FALSE(f.calls->reject(idOf(call), RejectMode::defaultMode()));
        EXPECT_FALSE(f.calls->ignore(idOf(call)));
        EXPECT_FALSE(f.calls->hangup(f.scope("g1", call)));
        EXPECT_FALSE(f.calls->hangup(f.scope("g1")));
        EXPECT_FALSE(f.calls->hangupOrReject(f.scope("g1"), RejectMode::defaultMode()));
        EXPECT_FALSE(f.calls->toggleHold(f.scope("g1", call)));
        EXPECT_FALSE(f.calls->toggleHold(f.scope("g1")));
        EXPECT_FALSE(f.calls->toggleRecord(f.scope("g1")));
        EXPECT_FALSE(f.calls->blindTransfer(idOf(call), text("1234")));
        EXPECT_FALSE(f.calls->attendedTransfer(idOf(call), idOf(other)));
        // Matters most in the round with a handler: it was reachable, yet no request was passed to
        // it without a call found first.
        EXPECT_TRUE(f.handler.log.empty());
    }
    // The repository alone: the transfers still need the redirection manager.
    Fixture f(/*withRepository=*/true, /*withRedirections=*/false);
    FakeCall& call = f.add("g1", State::Established);
    FakeCall& other = f.add("g2", State::Established);
    EXPECT_FALSE(f.calls->blindTransfer(idOf(call), text("1234")));
    EXPECT_FALSE(f.calls->attendedTransfer(idOf(call), idOf(other)));
}

// The target event is matched against the contacts through the SDK's services, which start the
// process's service holder: the transfers that get that far run in a fresh process.
TEST(CallControlService, BlindTransferTrimsAsciiBlanksOnlyAndAsksTheManager) {
    // The checks run inside the function given to the fresh process, so everything they use is
    // created in there.
    sdk_test::inFreshProcess([] {
        // An empty transferredTo marks a target that must be refused. In the second case the
        // space, tab and space in front and the CR, LF, VT and FF behind are dropped, which leaves
        // "1234".
        const struct {
            std::string target;
            krel::optional<std::string> transferredTo;
        } cases[] = {
            {"1234", std::string("1234")},
            {" \t 1234\r\n\v\f", std::string("1234")},
            {"  sip:bob@example.com  ", std::string("sip:bob@example.com")},
            // A no-break space is no ASCII blank: its bytes stay part of the target.
            {"1234\xC2\xA0", std::string("1234\xC2\xA0")},
            {"", {}},
            {" \t\r\n ", {}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.target);
            Fixture f;
            // An account other than the default acc1, so that the check on the target's accountId
            // below shows it was taken from the source call.
            FakeCall& call = f.add("g1", State::Established, "acc7");
            f.redirections->capabilities.canBlindTransfer = true;
            EXPECT_EQ(f.calls->blindTransfer(idOf(call), text(c.target)), c.transferredTo.has_value());
            if (!c.transferredTo) {
                // The counter rises with each request for capabilities, so 0 shows that the blank
                // target was turned down before that step.
                EXPECT_EQ(f.redirections->capabilityQueries, 0) << "an empty target asks nobody";
                continue;
            }
            // ASSERT instead of EXPECT, because the lines below dereference the target.
            ASSERT_TRUE(f.redirections->blindTarget);
            EXPECT_EQ(f.redirections->blindSource.get(), call.event().get());
            EXPECT_EQ(str(f.redirections->blindTarget->accountId.view()), "acc7");
            ASSERT_EQ(f.redirections->blindTarget->remoteUsers.size(), 1);
            // Only containment is required, so the URI may carry more around the target text. In
            // the no-break space case the two extra bytes have to be found as well.
            EXPECT_NE(
                str(f.redirections->blindTarget->remoteUsers[0].transportUri.view()).find(*c.transferredTo),
                std::string::npos)
                << str(f.redirections->blindTarget->remoteUsers[0].transportUri.view());
        }
    });
}

TEST(CallControlService, BlindTransferRefusals) {
    sdk_test::inFreshProcess([] {
        {
            // Another redirect runs: refused without asking for the call's capabilities.
            Fixture f;
            FakeCall& call = f.add("g1", State::Established);
            f.redirections->capabilities.canBlindTransfer = true;
            // Makes the fake's canStartRedirect answer false. The capability is granted above, so
            // the running redirect is the only thing left to refuse the transfer.
            f.redirections->state = RedirectState::InProgress();
            EXPECT_FALSE(f.calls->blindTransfer(idOf(call), text("1234")));
            EXPECT_EQ(f.redirections->capabilityQueries, 0);
            EXPECT_FALSE(f.redirections->blindTarget);
        }
        {
            // Created before the action, since it drops what was logged before it existed and then
            // gathers the warnings that follow.
            Warnings warnings;
            Fixture f;
            // The capabilities keep their defaults here; the refusal has to leave a warning that
            // names the call's id and state.
            FakeCall& call = f.add("g1", State::IncomingRinging);
            EXPECT_FALSE(f.calls->blindTransfer(idOf(call), text("1234")));
            EXPECT_FALSE(f.redirections->blindTarget);
            krel::string id;
            // The id is rendered with the formatter, so that the expected text matches the form in
            // which the log shows it.
            krel::format(id, "%{}", idOf(call));
            EXPECT_EQ(warnings.lines(), strings{"Blind transfer not available for the call callId=" +
                                                str(id.view()) + " callState=IncomingRinging"});
        }
        {
            // Taken, but the flow did not start.
            Fixture f;
            FakeCall& call = f.add("g1", State::Established);
            f.redirections->capabilities.canBlindTransfer = true;
            // The fake takes the request and then moves to Failed at once. The service reads the
            // state after the request, so its answer is false although the target below was
            // recorded.
            f.redirections->reachedState = RedirectState::Failed();
            EXPECT_FALSE(f.calls->blindTransfer(idOf(call), text("1234")));
            EXPECT_TRUE(f.redirections->blindTarget);
            EXPECT_FALSE(f.calls->blindTransfer(unknownId(), text("1234")));
        }
    });
}

// Two conditions have to hold together: the capability is not NotAvailable, and the target's event
// is in the candidate list. Direct with the target listed starts the transfer; Direct with only
// the third call listed does not.
TEST(CallControlService, AttendedTransferNeedsTheTargetAmongTheCandidates) {
    const struct {
        Capability capability;
        bool candidate;
        bool started;
    } cases[] = {
        {Capability::Direct(), true, true},        {Capability::PickAnotherCall(), true, true},
        {Capability::NewCall(), true, true},       {Capability::Direct(), false, false},
        {Capability::NotAvailable(), true, false}, {Capability::NotAvailable(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(str(c.capability.to_string()) + (c.candidate ? " candidate" : " other"));
        Warnings warnings;
        Fixture f;
        FakeCall& source = f.add("g1", State::Established);
        FakeCall& target = f.add("g2", State::Established);
        // Fills the candidate list in the negative cases, so that the refusal is due to the wrong
        // candidate and not to an empty list.
        FakeCall& third = f.add("g3", State::Established);
        f.redirections->capabilities.attendedTransferCapability = c.capability;
        f.redirections->capabilities.attendedTransferCandidates.push_back(c.candidate ? target.event()
                                                                                      : third.event());
        EXPECT_EQ(f.calls->attendedTransfer(idOf(source), idOf(target)), c.started);
        if (c.started) {
            EXPECT_EQ(f.redirections->attendedSource.get(), source.event().get());
            EXPECT_EQ(f.redirections->attendedTarget.get(), target.event().get());
            EXPECT_TRUE(warnings.lines().empty());
            continue;
        }
        EXPECT_FALSE(f.redirections->attendedTarget);
        krel::string ids;
        krel::format(ids, "sourceCallId=%{} targetCallId=%{}", idOf(source), idOf(target));
        // The same single warning serves both causes. Its capability field tells them apart: a
        // value other than NotAvailable means the target was not among the candidates.
        EXPECT_EQ(warnings.lines(),
                  strings{"Attended transfer not available between the calls " + str(ids.view()) +
                          " capability=" + str(c.capability.to_string())});
    }
}

// Everything needed for success is set up first, so each refusal below comes from the one thing
// changed for it: an unknown id on either side, a running redirect, or a flow that fails to start.
TEST(CallControlService, AttendedTransferRefusals) {
    Fixture f;
    FakeCall& source = f.add("g1", State::Established);
    FakeCall& target = f.add("g2", State::Established);
    f.redirections->capabilities.attendedTransferCapability = Capability::Direct();
    f.redirections->capabilities.attendedTransferCandidates.push_back(target.event());
    EXPECT_FALSE(f.calls->attendedTransfer(idOf(source), unknownId()));
    EXPECT_FALSE(f.calls->attendedTransfer(unknownId(), idOf(target)));
    f.redirections->state = RedirectState::InProgress();
    EXPECT_FALSE(f.calls->attendedTransfer(idOf(source), idOf(target)));
    // Covers the three refusals so far: unknown target, unknown source and a running redirect are
    // all settled before the capabilities are asked for.
    EXPECT_EQ(f.redirections->capabilityQueries, 0);
    // Back to Inactive, or the next request would be refused as the previous one was and would
    // never reach the manager.
    f.redirections->state = RedirectState::Inactive();
    f.redirections->reachedState = RedirectState::Failed();
    EXPECT_FALSE(f.calls->attendedTransfer(idOf(source), idOf(target))) << "taken but not in progress";
    // The recorded target proves that the manager was asked, so the false answer came from the
    // state it ended in.
    EXPECT_TRUE(f.redirections->attendedTarget);
}

} // namespace
