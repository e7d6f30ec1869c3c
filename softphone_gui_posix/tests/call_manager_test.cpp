// The desktop call service over a recording stand-in of the SDK: what each operation asks of the SDK
// and logs, by the call's state, the dial action, the number, the network and the post's result; the
// visible call group and its listeners; the last call source.
#include "Services/Call/Impl/CallManagerServiceImpl.h"
#include "source_log_test_support.h"

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "shared/EventHistory/CallFunctions.h"

#include <QString>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Rurezizer::Calls::CallManagerServiceImpl;
using Rurezizer::EventHistory::CallEvent;
using CallSource = CallUtils::CallSource;
using strings = std::vector<std::string>;
namespace State = Call::State;
namespace Network = Rurezizer::Network;

// The length is passed along because the text is a range and need not end in a zero byte.
std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// The service's own log entries, Debug and above.
struct ServiceLog : desktop_test::SourceLog {
    ServiceLog() : SourceLog("CallManagerServiceImpl", krel::incident::level::debug) {}
};

CallEvent::Pointer callWithId(std::uint32_t id, const char* address = "sip:bob@127.0.0.1") {
    CallEvent::Pointer call(new CallEvent());
    call->eventId = id;
    if (address != nullptr) {
        Rurezizer::EventHistory::RemoteUser party;
        party.transportUri = krel::string(std::string_view(address));
        call->remoteUsers.push_back(std::move(party));
    }
    return call;
}

// What the service asked of the SDK, one line each.
struct Sdk {
    // The defaults describe the plain case: a call ringing in, a network, an account and a post
    // that succeeds with 0. A test changes only what it is about.
    State::Type state = State::IncomingRinging;
    Call::HoldState hold;
    bool muted = false;
    Network::Type network = Network::Type::Wifi;
    std::uint32_t postResult = 0;
    krel::optional<krel::string> defaultAccount = krel::string(krel::string_ref("acc1"));
    strings trace;

    // The lambdas hold this object's address and read its fields when called. A test may therefore
    // change a field after the service is built, as one does with postResult, but the Sdk must be
    // declared before the service and must not move.
    CallManagerServiceImpl::Environment environment() {
        CallManagerServiceImpl::Environment e;
        // Every call has the same state, and no operation changes it. Accepting a call here does
        // not make it established.
        e.callState = [this](const CallEvent::Pointer&) { return state; };
        e.answer = [this](const CallEvent::Pointer& call, Call::DesiredMedia media) {
            trace.push_back("answer " + std::to_string(call->eventId) + " media=" + std::to_string(media.bits()));
        };
        e.reject = [this](const CallEvent::Pointer& call, const Call::RejectReason& reason) {
            trace.push_back("reject " + std::to_string(call->eventId) + " " + str(reason.type.to_string()));
        };
        e.hangup = [this](const CallEvent::Pointer& call, const krel::string& origin) {
            trace.push_back("hangup " + std::to_string(call->eventId) + " " + str(origin.view()));
        };
        e.ignore = [this](const CallEvent::Pointer& call) { trace.push_back("ignore " + std::to_string(call->eventId)); };
        e.holdStates = [this](const CallEvent::Pointer&) { return hold; };
        // Only records the request; the hold state stays what the test set.
        e.setHold = [this](const CallEvent::Pointer& call, bool held) {
            trace.push_back(std::string(held ? "hold " : "resume ") + std::to_string(call->eventId));
        };
        e.groupOf = [](const CallEvent::Pointer& call) {
            // Call 7 belongs to "group7", call 0 to none.
            return call->eventId == 0 ? krel::string() : krel::string(std::string_view("group" + std::to_string(call->eventId)));
        };
        e.isPhysicalMicrophoneMuted = [this] { return muted; };
        e.setPhysicalMicrophoneMuted = [this](bool value) {
            // Unlike the hold, the mute is stored, so the next toggle reads the new value and goes
            // the other way.
            muted = value;
            trace.push_back(value ? "mute" : "unmute");
        };
        e.networkType = [this] { return network; };
        e.post = [this](CallEvent::Pointer call) {
            // Copies what matters out of the event at the time of the post: the account, the first
            // remote user's address and the dial action. An event without remote users gives an
            // empty "to=".
            trace.push_back("post account=" + str(call->accountId.view()) + " to=" +
                            (call->remoteUsers.empty() ? std::string() : str(call->remoteUsers[0].transportUri.view())) +
                            " dialAction=" + str(call->attribute(CallEvent::dialActionKey).value.view()));
            return postResult;
        };
        // Fills in the account and the address alone. A dial action that later shows up in the
        // post line must have been set by the service.
        e.newCallEvent = [this](const krel::string& accountId, const krel::string& address) {
            trace.push_back("newCallEvent " + str(accountId.view()) + " " + str(address.view()));
            CallEvent::Pointer call(new CallEvent());
            call->accountId = accountId;
            Rurezizer::EventHistory::RemoteUser party;
            party.transportUri = address;
            call->remoteUsers.push_back(std::move(party));
            return call;
        };
        e.defaultAccountId = [this] { return defaultAccount; };
        e.startForward = [this](const CallEvent::Pointer& call) { trace.push_back("forward " + std::to_string(call->eventId)); };
        // Tells only whether there is a window, as its address would differ from run to run.
        e.setPromptParent = [this](QWidget* parent) { trace.push_back(parent ? "promptParent window" : "promptParent none"); };
        return e;
    }
};

TEST(CallManager, AcceptAndRejectActOnlyOnACallThatRingsInOrWasIgnored) {
    const struct {
        State::Type state;
        bool acted;
    } cases[] = {
        {State::IncomingRinging, true}, {State::IncomingIgnored, true}, {State::IncomingTrying, false},
        {State::Established, false},    {State::Trying, false},         {State::Terminated, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(State::toString(c.state).data());
        for (const bool withHandler : {false, true}) {
            Sdk sdk;
            sdk.state = c.state;
            CallManagerServiceImpl service(sdk.environment());
            strings shown;
            // Without a handler accepting must work just the same, with nothing shown.
            if (withHandler)
                service.setShowCallGroupHandler(krel::callback<void(const krel::string&)>(
                    [&](const krel::string& group) { shown.push_back(str(group.view())); }));
            ServiceLog log;
            EXPECT_EQ(service.acceptCall(callWithId(7), "CallProgressScreen"), c.acted);
            EXPECT_EQ(service.rejectCall(callWithId(8), Call::RejectReason(krel::string("busy here"), Call::RejectReason::Type::Dnd())),
                      c.acted);
            if (c.acted) {
                // Audio only: the first media flag alone.
                EXPECT_EQ(sdk.trace, (strings{"answer 7 media=1", "reject 8 dnd"}));
                EXPECT_EQ(log.lines(), (strings{"Debug CallManagerServiceImpl::acceptCall Origin=CallProgressScreen CallId=7",
                                                "Debug CallManagerServiceImpl::rejectCall Reason type=dnd "
                                                "Reason description=busy here CallId=8"}));
                // Only the acceptance shows a group: there is "group7" and no "group8", the
                // rejected call's.
                EXPECT_EQ(shown, withHandler ? strings{"group7"} : strings{});
            } else {
                // A refused operation returns false and leaves nothing behind: no request to the
                // SDK, no log entry, no group shown.
                EXPECT_TRUE(sdk.trace.empty());
                EXPECT_TRUE(log.lines().empty());
                EXPECT_TRUE(shown.empty());
            }
        }
    }
}

TEST(CallManager, EndIgnoreForwardAndShowAlwaysAnswerTrue) {
    Sdk sdk;
    // In this state accepting and rejecting would be refused; the operations below do not depend
    // on it.
    sdk.state = State::Established;
    CallManagerServiceImpl service(sdk.environment());
    strings shown;
    ServiceLog log;
    // No handler is set yet. The call still returns true, and "[group3]" must be missing from the
    // list below.
    EXPECT_TRUE(service.showCall(callWithId(3)));
    service.setShowCallGroupHandler(krel::callback<void(const krel::string&)>(
        [&](const krel::string& group) { shown.push_back("[" + str(group.view()) + "]"); }));
    EXPECT_TRUE(service.endCall(callWithId(3), "ActiveCallItemWidget"));
    EXPECT_TRUE(service.ignoreCall(callWithId(4)));
    EXPECT_TRUE(service.forwardCall(callWithId(5)));
    EXPECT_TRUE(service.showCall(callWithId(6)));
    // A call of no group gives the handler an empty identifier.
    EXPECT_TRUE(service.showCall(callWithId(0)));
    EXPECT_EQ(sdk.trace, (strings{"hangup 3 ActiveCallItemWidget", "ignore 4", "forward 5"}));
    EXPECT_EQ(shown, (strings{"[group6]", "[]"}));
    // Of these operations only ending a call writes a log entry.
    EXPECT_EQ(log.lines(), (strings{"Debug CallManagerServiceImpl::endCall Origin=ActiveCallItemWidget CallId=3"}));
}

TEST(CallManager, HoldResumeAndMuteFollowTheCallsState) {
    // An unknown local state counts as not held, so a hold is still asked for.
    const struct {
        std::int32_t local;
        bool held;
        strings trace;
    } cases[] = {
        {Call::HoldState::active, false, {"hold 1"}},
        {Call::HoldState::unknown, false, {"hold 1"}},
        {Call::HoldState::held, true, {"resume 1"}},
    };
    for (const auto& c : cases) {
        Sdk sdk;
        sdk.hold.local = c.local;
        // The remote side's hold does not count.
        sdk.hold.remote = Call::HoldState::held;
        CallManagerServiceImpl service(sdk.environment());
        EXPECT_EQ(service.isCallHeld(callWithId(1)), c.held);
        EXPECT_TRUE(service.holdCall(callWithId(1)));
        EXPECT_TRUE(service.resumeCall(callWithId(1)));
        EXPECT_EQ(sdk.trace, c.trace) << c.local;
    }
    Sdk sdk;
    CallManagerServiceImpl service(sdk.environment());
    service.toggleMicrophoneMute();
    service.toggleMicrophoneMute();
    EXPECT_EQ(sdk.trace, (strings{"mute", "unmute"}));
    // Two toggles lead back to the start: false, true, false.
    EXPECT_FALSE(sdk.muted);
}

// The traces show how far a call gets. "off" stops before the prompt's parent is set, an empty
// number before an event is built, a missing network after the event is built but before the post.
// A failed post has gone the whole way.
TEST(CallManager, InitiatingACallBuildsAndPostsTheEventUnlessSomethingRefusesIt) {
    const struct {
        const char* name;
        const char* number;
        const char* dialAction;
        Network::Type network;
        std::uint32_t postResult;
        // The expected requests in order. An empty list means that the SDK was not asked for
        // anything.
        strings trace;
        // The expected entries in order. A number the service has no name for, such as 77, is
        // described as "!!!", while 1005 has its name.
        strings log;
        // True wherever "Initiating call" is logged, so a call that then finds no network or whose
        // post fails is still remembered as the last source. The calls stopped earlier leave it
        // unknown.
        bool setsSource;
    } cases[] = {
        {"placed", "+49 30 123", "voiceCall", Network::Type::Wifi, 0,
         {"promptParent none", "newCallEvent acc1 +49 30 123", "post account=acc1 to=+49 30 123 dialAction=voiceCall"},
         {"Info Initiating call Number=+49 30 123 Dial Action=voiceCall Source=Keypad",
          "Info Call Event Posted Successfully Result=0 Result description=Success"},
         true},
        // A user name is an address too.
        {"user name", "alice", "", Network::Type::Cellular, 0,
         {"promptParent none", "newCallEvent acc1 alice", "post account=acc1 to=alice dialAction="},
         {"Info Initiating call Number=alice Dial Action= Source=Keypad",
          "Info Call Event Posted Successfully Result=0 Result description=Success"},
         true},
        {"off", "2468", "off", Network::Type::Wifi, 0, {}, {"Info No Call Initiated: DialAction is set to Off"}, false},
        // Only the exact text "off" holds the call back.
        {"Off dials", "2468", "Off", Network::Type::Wifi, 0,
         {"promptParent none", "newCallEvent acc1 2468", "post account=acc1 to=2468 dialAction=Off"},
         {"Info Initiating call Number=2468 Dial Action=Off Source=Keypad",
          "Info Call Event Posted Successfully Result=0 Result description=Success"},
         true},
        {"empty", "", "voiceCall", Network::Type::Wifi, 0, {"promptParent none"},
         {"Info No Call Initiated: Current transportation URI is empty"}, false},
        {"blank", " \t ", "voiceCall", Network::Type::Wifi, 0, {"promptParent none"},
         {"Info No Call Initiated: Current transportation URI is empty"}, false},
        {"no network", "2468", "voiceCall", Network::Type::None, 0, {"promptParent none", "newCallEvent acc1 2468"},
         {"Info Initiating call Number=2468 Dial Action=voiceCall Source=Keypad",
          "Info No Call Initiated: No network connection"},
         true},
        {"refused", "2468", "voiceCall", Network::Type::Wifi, 1005,
         {"promptParent none", "newCallEvent acc1 2468", "post account=acc1 to=2468 dialAction=voiceCall"},
         {"Info Initiating call Number=2468 Dial Action=voiceCall Source=Keypad",
          "Warning Call Event Post Failed Result=1005 Result description=UnsupportedByAccount"},
         true},
        {"unknown result", "2468", "voiceCall", Network::Type::Wifi, 77,
         {"promptParent none", "newCallEvent acc1 2468", "post account=acc1 to=2468 dialAction=voiceCall"},
         {"Info Initiating call Number=2468 Dial Action=voiceCall Source=Keypad",
          "Warning Call Event Post Failed Result=77 Result description=!!!"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for every case, so the last source starts as Unknown and the trace is empty.
        Sdk sdk;
        sdk.network = c.network;
        sdk.postResult = c.postResult;
        CallManagerServiceImpl service(sdk.environment());
        ServiceLog log;
        service.initiateCallWithDefaultAccount(QString::fromUtf8(c.number), CallSource::Keypad(),
                                               Rurezizer::DialAction::Id{krel::string(std::string_view(c.dialAction))},
                                               nullptr);
        // The number reaches the SDK as typed: the spaces in "+49 30 123" stay.
        EXPECT_EQ(sdk.trace, c.trace);
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(service.getLastCallSource(), c.setsSource ? CallSource::Keypad() : CallSource::Unknown());
    }
}

TEST(CallManager, WithoutADefaultAccountNothingIsPosted) {
    Sdk sdk;
    // The empty optional means that there is no default account, which is not the same as an
    // account with an empty name.
    sdk.defaultAccount.reset();
    CallManagerServiceImpl service(sdk.environment());
    ServiceLog log;
    service.initiateCallWithDefaultAccount(QStringLiteral("2468"), CallSource::ContactItem(), {}, nullptr);
    // Not even the prompt's parent is set, so the lack of an account is noticed before that step.
    EXPECT_TRUE(sdk.trace.empty());
    EXPECT_EQ(log.lines(), (strings{"Info No Call Initiated: Default account not found"}));
    EXPECT_EQ(service.getLastCallSource(), CallSource::Unknown());
}

TEST(CallManager, PlacingABuiltEventKeepsTheLastCallSource) {
    Sdk sdk;
    CallManagerServiceImpl service(sdk.environment());
    // A value that differs from both Unknown and Headset, so that a reset and an overwrite would
    // each be noticed below.
    service.setLastCallSource(CallSource::Stream());
    ServiceLog log;
    CallEvent::Pointer call = callWithId(0, "sip:alice@127.0.0.1");
    // The event carries its own dial action. placeCall takes it from there, both for the log and
    // for the post.
    call->setAttribute(CallEvent::dialActionKey, krel::string_ref("videoCall"));
    EXPECT_TRUE(service.placeCall(call, CallSource::Headset()));
    // Here the account and the dial action are parameters that the service writes into the event:
    // the post shows acc2 and voiceCall, though the event had neither.
    EXPECT_TRUE(service.postCallWithAccount(callWithId(0, "tel:+4930123"), krel::string("acc2"),
                                            Rurezizer::DialAction::Id{krel::string("voiceCall")}));
    sdk.postResult = 2000;
    // An event without a remote user is posted all the same; false comes from the result 2000 and
    // not from the missing address.
    EXPECT_FALSE(service.placeCall(callWithId(0, nullptr), CallSource::Headset()));
    // Headset was passed twice and appears in the log, yet the remembered source is untouched.
    EXPECT_EQ(service.getLastCallSource(), CallSource::Stream());
    EXPECT_EQ(sdk.trace, (strings{"post account= to=sip:alice@127.0.0.1 dialAction=videoCall",
                                  "post account=acc2 to=tel:+4930123 dialAction=voiceCall",
                                  "post account= to= dialAction="}));
    // Two entries for each placeCall and one for postCallWithAccount, which does not log the
    // start. Where the event has no remote user the number is logged as "__dummy__", while the
    // post itself has an empty address.
    EXPECT_EQ(log.lines(), (strings{"Info Initiating call Number=sip:alice@127.0.0.1 Dial Action=videoCall Source=Headset",
                                    "Info Call Event Posted Successfully Result=0 Result description=Success",
                                    "Info Call Event Posted Successfully Result=0 Result description=Success",
                                    "Info Initiating call Number=__dummy__ Dial Action= Source=Headset",
                                    "Warning Call Event Post Failed Result=2000 Result description=UsedEvent"}));
}

TEST(CallManager, TheVisibleGroupTellsEveryListenerInTheOrderOfTheirKeys) {
    Sdk sdk;
    CallManagerServiceImpl service(sdk.environment());
    strings heard;
    // Elements of one array, so their addresses rise with the index and the order of the keys is
    // known. The values are not used.
    const int owners[3] = {};
    const auto listener = [&](const char* name) {
        // The name is captured by value because the parameter is gone when the listener is called;
        // the list is captured by reference, so that all listeners write to the same one.
        return krel::callback<void(const krel::string&)>(
            [&heard, name](const krel::string& id) { heard.push_back(std::string(name) + ":" + str(id.view())); });
    };
    // Registered out of order; the second registration of an owner replaces the first.
    service.addVisibleCallGroupIdListener(&owners[2], listener("c"));
    service.addVisibleCallGroupIdListener(&owners[0], listener("a"));
    service.addVisibleCallGroupIdListener(&owners[1], listener("b-old"));
    service.addVisibleCallGroupIdListener(&owners[1], listener("b"));
    // Made after the registrations, so the expected entries start with the first change of the
    // group.
    ServiceLog log;
    // Calls a, b and c in the order of their keys, although c was registered first. "b-old" must
    // stay silent.
    service.setVisibleCallGroupId(krel::string("g1"));
    // An unchanged value is told again.
    service.setVisibleCallGroupId(krel::string("g1"));
    service.removeVisibleCallGroupIdListener(&owners[0]);
    // Removing an owner that is not registered changes nothing.
    service.removeVisibleCallGroupIdListener(&heard);
    service.setVisibleCallGroupId(krel::string());
    // Three calls for the first value, three for its repetition and two after the removal of a,
    // eight in all. The empty identifier is passed on like any other value.
    EXPECT_EQ(heard, (strings{"a:g1", "b:g1", "c:g1", "a:g1", "b:g1", "c:g1", "b:", "c:"}));
    EXPECT_EQ(str(service.getVisibleCallGroupId().view()), "");
    // The old value is logged beside the new one: empty at the start, and g1 twice in the second
    // entry, where nothing changed. Adding and removing listeners logs nothing.
    EXPECT_EQ(log.lines(), (strings{"Info Setting visible call group ID Old visible ID= New visible ID=g1",
                                    "Info Setting visible call group ID Old visible ID=g1 New visible ID=g1",
                                    "Info Setting visible call group ID Old visible ID=g1 New visible ID="}));
}

} // namespace
