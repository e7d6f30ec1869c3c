// The call utilities over the running SDK: the desktop's SDK started by the SDK delegate in a process
// of its own, calls of the test's own making in the SDK's real call repository (their states, hold
// pairs and parties set by the test), and the questions, texts and actions asked through the
// facade as the screens ask them. With no translations loaded a text is its key.
#include "call_repository_test_support.h"
#include "delegate_sdk_test_support.h"

#include "Rurezizer/SoftphoneDelegate.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/RejectReason.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"

#include "Qt/krel_qt_string.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using call_repository_test::CallUtilsSdk;
using call_repository_test::TestCall;
using call_repository_test::withSdk;
using delegate_test::DesktopSdk;
using delegate_test::str;
using Rurezizer::EventHistory::CallEvent;
using strings = std::vector<std::string>;
namespace State = Call::State;

std::string text(const QString& q) {
    return q.toStdString();
}

krel::string ks(const std::string& text) {
    return krel::string(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

// Which call a group's screen shows, which groups and calls are live, conferences and the hold pair
// of a group, over one set of groups: "talk" an established and a ringing incoming call, "three"
// three live calls, "over" only calls that have ended, "single" one call held by the other side.
TEST(CallUtils, CallsAndGroupsAsTheScreensAskForThem) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("talk", State::IncomingRinging, "ringing");
        sdk.add("talk", State::Established, "talking");
        sdk.add("three", State::Ringing, "out1");
        sdk.add("three", State::Trying, "out2");
        sdk.add("three", State::IncomingAnswered, "answered");
        sdk.add("over", State::Terminated, "ended");
        sdk.add("over", State::Busy, "busy");
        sdk.add("single", State::Established, "held").mHold = {Call::HoldState::active,
                                                               Call::HoldState::held};
        sdk.settle();
        const krel::string talk = ks("talk"), three = ks("three"), over = ks("over"), single = ks("single"),
                           unknown = ks("unknown");

        EXPECT_EQ(sdk.name(CallUtils::mainCallOfGroup(talk)), "talking")
            << "an established call before a ringing one";
        std::string firstOutgoing;
        for (const CallEvent::Pointer& call : CallUtils::groupCalls(three))
            if (firstOutgoing.empty() && sdk.name(call) != "answered")
                firstOutgoing = sdk.name(call);
        EXPECT_EQ(sdk.name(CallUtils::mainCallOfGroup(three)), firstOutgoing)
            << "the first outgoing call in list order before an answered incoming one";
        EXPECT_EQ(CallUtils::mainCallOfGroup(over), nullptr);
        EXPECT_EQ(CallUtils::mainCallOfGroup(unknown), nullptr);

        EXPECT_EQ(CallUtils::groupCalls(over).size(), 0) << "the ended calls are not among the live store's";
        EXPECT_EQ(CallUtils::groupCalls(three).size(), 3);
        EXPECT_EQ(CallUtils::liveCalls().size(), 6);
        EXPECT_EQ(CallUtils::liveCallCount(), 6);
        EXPECT_EQ(CallUtils::liveCallCountInGroup(three), 3);
        EXPECT_EQ(CallUtils::liveGroupCount(), 3)
            << "a group of three live calls counts once, one of ended calls not";
        EXPECT_TRUE(CallUtils::hasLiveCall());
        EXPECT_TRUE(CallUtils::hasEstablishedCall());
        EXPECT_TRUE(CallUtils::hasIncomingRingingCall());
        EXPECT_TRUE(CallUtils::hasOutgoingRingingCall());
        EXPECT_TRUE(CallUtils::groupHasLiveCall(talk));
        EXPECT_FALSE(CallUtils::groupHasLiveCall(over));
        EXPECT_EQ(str(CallUtils::groupOfCall(sdk.event("busy")).view()), "over");
        EXPECT_EQ(str(CallUtils::groupOfCall(CallEvent::Pointer(new CallEvent)).view()), "");
        EXPECT_EQ(str(CallUtils::firstLiveGroup().view()), "single")
            << "the groups in the order of their ids";
        EXPECT_NE(CallUtils::firstCallOfGroup(over), nullptr);
        EXPECT_EQ(CallUtils::firstCallOfGroup(unknown), nullptr);
        EXPECT_EQ(CallUtils::callState(sdk.event("busy")), State::Busy);
        EXPECT_EQ(CallUtils::callState(CallEvent::Pointer(new CallEvent)), State::Terminated)
            << "a call the SDK does not know";

        sdk.event("talking")->setEventId(970001);
        sdk.event("ended")->setEventId(970002);
        EXPECT_EQ(sdk.name(CallUtils::liveCallWithId(970001)), "talking");
        EXPECT_EQ(CallUtils::liveCallWithId(970002), nullptr) << "an ended call is not live";

        EXPECT_TRUE(CallUtils::isConference(three));
        EXPECT_FALSE(CallUtils::isConference(single));
        EXPECT_FALSE(CallUtils::isConference(unknown));
        // A single call's own pair; a conference (3, 0) unless it is the active group, then (1, 1).
        const auto pair = [](const Call::HoldState& h) {
            return std::to_string(h.local) + "/" + std::to_string(h.remote);
        };
        EXPECT_EQ(pair(CallUtils::groupHoldStates(single)), "1/3");
        EXPECT_TRUE(CallUtils::isGroupOnHold(single));
        EXPECT_TRUE(CallUtils::isCallOnHold(sdk.event("held")));
        EXPECT_FALSE(CallUtils::isCallHeldLocally(sdk.event("held")));
        EXPECT_EQ(pair(CallUtils::groupHoldStates(unknown)), "0/0");
        EXPECT_FALSE(CallUtils::isGroupOnHold(unknown));
        ASSERT_TRUE(sdk.conferences().activateGroup(krel::optional<krel::string>(three)));
        sdk.settle();
        EXPECT_EQ(pair(CallUtils::groupHoldStates(three)), "1/1");
        EXPECT_EQ(pair(CallUtils::groupHoldStates(talk)), "3/0");
        EXPECT_TRUE(CallUtils::isGroupOnHold(talk));
        EXPECT_FALSE(CallUtils::isGroupOnHold(three));
    });
}

// The status line of a call group's screen, as a table over the groups' calls at a fixed now.
TEST(CallUtils, TheStatusLineOfAGroup) {
    withSdk([](CallUtilsSdk& sdk) {
        const double now = 800000000;
        struct Case {
            std::string what;
            // The calls of the group: state, connection time relative to now (0: never), hold pair.
            struct Member {
                State::Type state;
                double connected;
                Call::HoldState hold;
                std::string errorCode;
            };
            std::vector<Member> members;
            bool active;
            std::string expected;
        };
        const Call::HoldState both{1, 1};
        const std::vector<Case> cases = {
            {"established 75 s ago", {{State::Established, -75, both, ""}}, false, "1:15"},
            {"established 3,725 s ago", {{State::Established, -3725, both, ""}}, false, "1:02:05"},
            {"established just now", {{State::Established, -0.4, both, ""}}, false, "0:00"},
            {"connected in the future",
             {{State::Established, 30, both, ""}},
             false,
             "tarvento_call_state_established"},
            {"connection time unknown",
             {{State::Established, 0, both, ""}},
             false,
             "tarvento_call_state_established"},
            {"held here", {{State::Established, -75, {3, 1}, ""}}, false, "on_hold"},
            {"held by the other side", {{State::Established, -75, {1, 3}, ""}}, false, "placed_on_hold"},
            {"calling", {{State::Ringing, 0, both, ""}}, false, "calling"},
            {"trying", {{State::Trying, 0, both, ""}}, false, "calling"},
            {"answered, connecting", {{State::IncomingAnswered, 0, both, ""}}, false, "connecting"},
            {"ringing here", {{State::IncomingRinging, 0, both, ""}}, false, "incoming_call"},
            {"busy with 603", {{State::Busy, 0, both, "603"}}, false, "tarvento_call_state_busy_603"},
            {"error with 480", {{State::Error, 0, both, "480"}}, false, "tarvento_call_state_error_480"},
            {"ignored",
             {{State::IncomingIgnored, 0, both, ""}},
             false,
             "tarvento_call_state_incoming_ignored"},
            {"a conference not active",
             {{State::Established, -100, both, ""}, {State::Established, -40, both, ""}},
             false,
             "on_hold"},
            {"the active conference: from its earliest connection",
             {{State::Established, -40, both, ""}, {State::Established, -100, both, ""}},
             true,
             "1:40"},
            {"the active conference, only a future or unknown connection: its main call",
             {{State::Established, 50, both, ""}, {State::Ringing, 0, both, ""}},
             true,
             "tarvento_call_state_established"},
            {"the active conference still dialling",
             {{State::Ringing, 0, both, ""}, {State::Trying, 0, both, ""}},
             true,
             "calling"},
        };
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string group = "g" + std::to_string(++n);
            for (std::size_t i = 0; i < c.members.size(); ++i) {
                TestCall& call = sdk.add(group, c.members[i].state, group + "-" + std::to_string(i));
                call.mHold = c.members[i].hold;
                if (c.members[i].connected != 0)
                    call.event()->remoteUsers[0].timeDelivered = now + c.members[i].connected;
                if (!c.members[i].errorCode.empty())
                    Rurezizer::EventHistory::setCallErrorCode(
                        *call.event(), krel::string_ref(c.members[i].errorCode.c_str()));
            }
            sdk.settle();
            if (c.active) {
                ASSERT_TRUE(sdk.conferences().activateGroup(krel::optional<krel::string>(ks(group))));
                sdk.settle();
            }
            EXPECT_EQ(text(CallUtils::groupStatusText(ks(group), now)), c.expected);
        }
        EXPECT_EQ(text(CallUtils::groupStatusText(ks("nowhere"), now)), "empty_string");
    });
}

// While a redirection is in progress its calls say so: the source of a blind transfer, and an
// established call that is being forwarded; the blind transfer's target keeps its own line.
TEST(CallUtils, TheStatusLineDuringATransferOrAForward) {
    const double now = 800000000;
    withSdk([&](CallUtilsSdk& sdk) {
        sdk.add("source", State::Established, "source").event()->remoteUsers[0].timeDelivered = now - 10;
        sdk.add("target", State::Established, "target").event()->remoteUsers[0].timeDelivered = now - 20;
        sdk.settle();
        const auto manager = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock();
        ASSERT_TRUE(manager);
        manager->blindTransfer(sdk.event("source"), sdk.event("target"));
        ASSERT_EQ(manager->getState(), Call::Redirection::RedirectState::InProgress());
        EXPECT_EQ(text(CallUtils::groupStatusText(ks("source"), now)), "transfer_in_progress");
        EXPECT_EQ(text(CallUtils::groupStatusText(ks("target"), now)), "0:20");
    });
    withSdk([&](CallUtilsSdk& sdk) {
        TestCall& forwarded = sdk.add("forwarded", State::IncomingRinging, "forwarded");
        sdk.add("other", State::Established, "other");
        sdk.settle();
        const auto manager = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock();
        ASSERT_TRUE(manager);
        manager->setForwardSource(forwarded.event());
        manager->completeForward(sdk.event("other"));
        ASSERT_EQ(manager->getState(), Call::Redirection::RedirectState::InProgress());
        forwarded.mState = State::Established;
        forwarded.event()->remoteUsers[0].timeDelivered = now - 5;
        EXPECT_EQ(text(CallUtils::groupStatusText(ks("forwarded"), now)), "forward_in_progress");
    });
}

// The initials and the names of a group's parties: the established ones with names whose initials
// are letters, in the repository's order; else "C" and the group's position, or "C0" for a group the
// repository does not know.
TEST(CallUtils, InitialsAndNamesOfAGroup) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("names", State::Established, "Alice Smith");
        sdk.add("names", State::Established, "bob");
        sdk.add("names", State::IncomingRinging, "Carol");
        sdk.add("numbers", State::Established, "+1 555 0100");
        sdk.add("numbers", State::Established, "5550101");
        sdk.settle();
        const std::string initials = text(CallUtils::groupInitials(ks("names")));
        EXPECT_TRUE(initials == "Ab" || initials == "bA") << initials;
        const std::string names = text(CallUtils::groupParticipantNames(ks("names")));
        EXPECT_TRUE(names == "Alice Smith, bob" || names == "bob, Alice Smith") << names;
        EXPECT_EQ(initials.substr(0, 1), names.substr(0, 1)) << "the same order for both";

        const auto repository = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
        const krel::array<krel::string> ids = repository->getAllGroupIds(false);
        int position = -1;
        for (int i = 0; i < ids.size(); ++i)
            if (str(ids[i].view()) == "numbers")
                position = i;
        ASSERT_GE(position, 0);
        EXPECT_EQ(text(CallUtils::groupInitials(ks("numbers"))), "C" + std::to_string(position))
            << "parties known by numbers give no initials";
        EXPECT_EQ(text(CallUtils::groupInitials(ks("nowhere"))), "C0");
        EXPECT_EQ(text(CallUtils::groupParticipantNames(ks("nowhere"))), "");
    });
}

// A call's result, transfer and diversion texts, as a table over the call event's attributes.
TEST(CallUtils, ResultTransferAndDiversionTexts) {
    withSdk([](CallUtilsSdk& sdk) {
        struct Case {
            std::string what;
            std::map<std::string, std::string> attributes;
            std::uint32_t direction;
            std::string account;
            std::string result, transferred, diversion;
        };
        const std::uint32_t in = Rurezizer::EventHistory::DirectionIncoming;
        const std::uint32_t out = Rurezizer::EventHistory::DirectionOutgoing;
        const std::vector<Case> cases = {
            {"no result, outgoing", {}, out, "acc1", "outgoing_call", "", ""},
            {"no result, incoming", {}, in, "acc1", "incoming_call", "", ""},
            {"a malformed result reads as none", {{"callResult", "4x"}}, 0, "acc1", "incoming_call", "", ""},
            {"missed", {{"callResult", "2"}}, in, "acc1", "tarvento_call_result_missed", "", ""},
            {"busy 603",
             {{"callResult", "8"}, {"callErrorCode", "603"}},
             out,
             "acc1",
             "tarvento_call_result_603",
             "",
             ""},
            {"rejected by do-not-disturb",
             {{"callResult", "4"}, {"rejectReason", "dnd"}},
             in,
             "acc1",
             "call_rejected_by_dnd",
             "",
             ""},
            {"rejected by a rewriter",
             {{"callResult", "4"}, {"rejectReason", "rewriter"}},
             in,
             "acc1",
             "tarvento_call_result_rejected",
             "",
             ""},
            {"error 404",
             {{"callResult", "128"}, {"callErrorCode", "404"}},
             out,
             "acc1",
             "tarvento_call_result_error_404",
             "",
             ""},
            {"two flags at once", {{"callResult", "3"}}, in, "acc1", "tarvento_call_result_unknown", "", ""},
            {"transferred, no target",
             {{"callResult", "2048"}},
             out,
             "acc1",
             "tarvento_call_result_transferred",
             "transferred_call",
             ""},
            {"transferred to carol",
             {{"callResult", "2048"}, {"xfr", "sip:carol@127.0.0.1"}},
             out,
             "acc1",
             "tarvento_call_result_transferred",
             "transferred_to_1",
             ""},
            {"diverted, the account allows it",
             {{"Diversion", "Sales"}},
             in,
             "acc1",
             "incoming_call",
             "",
             "Sales"},
            {"diverted, an unknown account", {{"Diversion", "Sales"}}, in, "acc9", "incoming_call", "", ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            CallEvent::Pointer call(new CallEvent);
            call->direction = c.direction;
            call->accountId = krel::string(std::string_view(c.account));
            for (const auto& [key, value] : c.attributes)
                call->setAttribute(krel::string_ref(key.c_str()), krel::string_ref(value.c_str()));
            EXPECT_EQ(text(CallUtils::callResultText(call)), c.result);
            EXPECT_EQ(text(CallUtils::transferredCallText(call)), c.transferred);
            EXPECT_EQ(text(CallUtils::diversionText(call)), c.diversion);
        }
        EXPECT_EQ(text(CallUtils::callStateText(State::Busy)), "tarvento_call_state_busy") << "no error code";
        EXPECT_EQ(text(CallUtils::callStateText(static_cast<State::Type>(40))),
                  "tarvento_call_state_unknown");
        EXPECT_EQ(text(CallUtils::durationText(-1)), "");
        EXPECT_EQ(text(CallUtils::durationText(3599)), "59:59");
        EXPECT_EQ(text(CallUtils::durationText(3600)), "1:00:00");
    });
}

// Closing the calls that are over, and ending every call: each call by its state, the reason passed
// on, the live calls left alone by the first and the ended ones by the second.
TEST(CallUtils, ClosingEndedCallsAndEndingEveryCall) {
    withSdk([](CallUtilsSdk& sdk) {
        delegate_test::LogLines log;
        EXPECT_EQ(CallUtils::closeAllTerminalCalls(ks("test")), 0);
        strings lines;
        for (const std::string& line : log.take())
            if (line.find("CallUtils::closeAllTerminalCalls") != std::string::npos)
                lines.push_back(line);
        EXPECT_EQ(
            lines,
            strings{"Info CallUtils::closeAllTerminalCalls closed 0 calls, in repository remains 0 calls"});

        sdk.add("a", State::Established, "talking");
        sdk.add("a", State::Terminated, "ended");
        sdk.add("b", State::IncomingRinging, "ringing");
        sdk.add("b", State::Trying, "dialling");
        sdk.add("c", State::IncomingMissed, "missed");
        sdk.add("c", State::IncomingIgnored, "ignored");
        sdk.add("d", State::Ringing, "alerting");
        sdk.settle();
        EXPECT_EQ(CallUtils::closeAllTerminalCalls(ks("the screen closed")), 2);
        sdk.settle();
        lines.clear();
        for (const std::string& line : log.take())
            if (line.find("CallUtils::closeAllTerminalCalls") != std::string::npos)
                lines.push_back(line);
        EXPECT_EQ(
            lines,
            (strings{"Info CallUtils::closeAllTerminalCalls Closing all calls for group a for a reason the "
                     "screen closed",
                     "Info CallUtils::closeAllTerminalCalls Closing all calls for group c for a reason the "
                     "screen closed",
                     "Info CallUtils::closeAllTerminalCalls closed 2 calls, in repository remains 5 calls"}));
        EXPECT_EQ(sdk.names(CallUtils::groupCalls(ks("c"))), "ignored");
        EXPECT_EQ(sdk.trace, strings{}) << "an ended call is only removed";

        CallUtils::endAllCalls(ks("quit"));
        sdk.settle();
        std::sort(sdk.trace.begin(), sdk.trace.end());
        EXPECT_EQ(sdk.trace, (strings{"hangup alerting 'quit'", "hangup dialling 'quit'",
                                      "hangup talking 'quit'", "reject ringing generic"}))
            << "the ignored call is left alone";
    });
}

// Whether an incoming call raises a notification, by the desktop preference.
TEST(CallUtils, IncomingCallNotificationByTheDisplayMode) {
    withSdk([](CallUtilsSdk&) {
        using DesktopKeys = Rurezizer::PreferenceKeys::PreferenceKeysService<
            Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;
        auto& key = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock()->keys().incomingCallDisplayMode;
        EXPECT_TRUE(CallUtils::showsIncomingCallNotification()) << "the default, all";
        const std::pair<const char*, bool> cases[] = {{"none", false}, {"notification", true}, {"all", true}};
        for (const auto& [mode, shows] : cases) {
            SCOPED_TRACE(mode);
            key.setStringValue(krel::string_ref(mode));
            EXPECT_EQ(CallUtils::showsIncomingCallNotification(), shows);
        }
    });
}

// Picking up a monitored extension's call: with a default account and a lamp that does not ring,
// nothing happens; without a default account a modal warning opens over the window and the call
// returns at once, without an event loop of its own.
TEST(CallUtils, PickingUpACallWithAndWithoutADefaultAccount) {
    withSdk([](CallUtilsSdk& sdk) {
        QWidget window;
        window.show();
        CallUtils::pickUpCall(QStringLiteral("sip:bob@127.0.0.1"), CallUtils::CallSource::QuickDial(),
                              &window);
        sdk.settle();
        EXPECT_EQ(window.findChild<QMessageBox*>(), nullptr);
        EXPECT_EQ(CallUtils::liveCallCount(), 0) << "nothing dialled while the lamp does not ring";

        Rurezizer::instance()->registration->deleteAccount("acc1");
        sdk.settle();
        CallUtils::pickUpCall(QStringLiteral("sip:bob@127.0.0.1"), CallUtils::CallSource::QuickDial(),
                              &window);
        auto* box = window.findChild<QMessageBox*>();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_TRUE(box->isModal());
        EXPECT_EQ(text(box->windowTitle()), "warning");
        EXPECT_EQ(text(box->text()), "no_account_configured_to_pick_the_call");
        box->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(window.findChild<QMessageBox*>(), nullptr) << "the box goes when it is closed";
    });
}

// Each source by its name, as the call service stores it with a call.
TEST(CallUtils, CallSourceNames) {
    const std::pair<CallUtils::CallSource, const char*> names[] = {
        {CallUtils::CallSource::QuickDial(), "QuickDial"},
        {CallUtils::CallSource::Keypad(), "Keypad"},
        {CallUtils::CallSource::Stream(), "Stream"},
        {CallUtils::CallSource::Toast(), "Toast"},
        {CallUtils::CallSource::Headset(), "Headset"},
        {CallUtils::CallSource::ContactItem(), "ContactItem"},
        {CallUtils::CallSource::ExternalCommand(), "ExternalCommand"},
        {CallUtils::CallSource::IncomingCall(), "IncomingCall"},
        {CallUtils::CallSource::Unknown(), "Unknown"},
        {CallUtils::CallSource::ServerHistory(), "ServerHistory"},
    };
    int value = 0;
    for (const auto& [source, name] : names) {
        EXPECT_EQ(source.value(), value++);
        EXPECT_EQ(str(source.to_string()), name);
    }
    EXPECT_ANY_THROW((void)CallUtils::CallSource(10).to_string());
}

} // namespace
