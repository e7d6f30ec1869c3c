// A SIP call object before (or without) its engine call: what it remembers while waiting, what it
// reports, and that the state change it posts at construction never reaches a repository after the
// call is gone.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Diriziv_Call.h"
#include "Rtp_Audio.h"
#include "krel_message_pump.h"
#include "call_notices_test_support.h"
#include "message_loop_test_support.h"
#include "shared/Call/CallRepositoryNotifications.h"
#include "shared/Call/SipCall.h"
#include "shared/Registrator/Account.h"

namespace {

using Rurezizer::EventHistory::CallEvent;
namespace State = Call::State;

// Copies by length, so the text needs no terminating zero. Standard strings also print readably
// when an expectation fails.
std::string str(const krel::string& t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }
std::string stateName(State::Type s) {
    const auto t = State::toString(s);
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

using Notices = call_test::StateNoticeCounter;

// A call with no engine call behind it. It answers the account lookup from the test and notes what
// the base class asks and records, so the tests can check both the effect and the number of times.
class WaitingCall final : public Call::Sip {
public:
    WaitingCall(State::Type initial, bool incoming, const Registrator::Account* account = nullptr)
        : Sip(CallEvent::Pointer(new CallEvent()), nullptr, initial, incoming, "agent-1", "account-1"),
          account(account) {}
    // Gives the same account whatever the id and keeps the id for the test to check. A null
    // account plays the unknown one.
    const Registrator::Account* registratorAccount(krel::string_ref id) override {
        asked.push_back(str(krel::string(id)));
        return account;
    }
    // Notes the result and then lets the base class do its work, so the event still gets its
    // attributes and a test can compare the two.
    void recordCallResult(std::int32_t result, krel::string_ref errorText) override {
        results.push_back(result);
        Sip::recordCallResult(result, errorText);
    }
    // Not owned: the account has to outlive the call. The video test declares it first for that
    // reason.
    const Registrator::Account* account;
    std::vector<std::string> asked;
    std::vector<std::int32_t> results;
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }
};

class SipCallWaiting : public ::testing::Test {
protected:
    // Declared before the pump, so it is set up first and goes last. The calls are locals of the
    // tests and are gone before either.
    sdk_test::HeldMessageLoop loop;
    krel::message_pump pump;
};

// Walks one outgoing call from waiting to over. With no far end to negotiate with, hold and unhold
// show in the local state at once, without running the pump, while the remote state stays unknown.
TEST_F(SipCallWaiting, ReportsItsStoredStateAndRemembersHoldUntilHungUp) {
    WaitingCall call(State::Trying, false);
    EXPECT_EQ(call.state(), State::Trying);
    EXPECT_TRUE(call.isWaitingForEngineCall());
    EXPECT_EQ(call.holdState().local, Call::HoldState::active);
    EXPECT_EQ(call.holdState().remote, Call::HoldState::unknown);
    call.hold(nullptr);
    EXPECT_EQ(call.holdState().local, Call::HoldState::held);
    EXPECT_EQ(call.holdState().remote, Call::HoldState::unknown);
    call.unhold();
    EXPECT_EQ(call.holdState().local, Call::HoldState::active);

    // Nothing to read from an engine call that is not there.
    krel::error_stack errors;
    EXPECT_TRUE(call.errors(errors).empty());
    EXPECT_TRUE(call.callId().empty());
    EXPECT_TRUE(call.dialogId().empty());
    // The text form has a word for the missing id, where callId() is simply empty.
    EXPECT_EQ(str(call.callIdText()), "unknown");
    EXPECT_EQ(call.mediaSessionContext(), nullptr);
    EXPECT_EQ(call.capabilityFlags(), 0u);
    EXPECT_FALSE(call.sendDtmf('1', 100));
    EXPECT_EQ(str(call.dialActionHeader()), "off");
    EXPECT_FALSE(call.sendRinging());
    EXPECT_FALSE(call.setDesiredMedia(Call::DesiredMedia{}));
    EXPECT_EQ(call.mediaOptions(), Call::DesiredMedia{});
    EXPECT_EQ(call.createSiblingCall(1, Call::DesiredMedia{}), nullptr);

    // With no engine call to wait for, the hang-up takes the call straight to Terminated.
    EXPECT_TRUE(call.hangupCall(""));
    EXPECT_EQ(call.state(), State::Terminated);
    EXPECT_TRUE(call.endedLocally());
    EXPECT_FALSE(call.isWaitingForEngineCall());
    // Over: nothing more to end, and an engine call that comes now is not taken.
    EXPECT_FALSE(call.hangupCall("again"));
    EXPECT_FALSE(call.setCall(nullptr));
    // An ended call has no hold state, whatever was remembered before.
    EXPECT_EQ(call.holdState().local, Call::HoldState::unknown);
    // Runs what the call posted while the call still exists.
    pump.run_until_idle();
}

TEST_F(SipCallWaiting, IncomingCallTakesAnswerRejectAndForwardOnlyWhileOffered) {
    // One decision on an offered call: the name for the trace, the action, and the state it has to
    // leave behind.
    struct Row {
        const char* what;
        std::function<bool(WaitingCall&)> act;
        State::Type after;
    };
    Call::ForwardAddress carol;
    carol.user = krel::string(krel::string_ref("carol"));
    carol.host = krel::string(krel::string_ref("example.org"));
    // Reject and decline lead to the same state and differ in the reason they carry. A deferred
    // forward is accepted without deciding anything, so the call keeps ringing.
    const std::vector<Row> rows = {
        {"answer", [](WaitingCall& c) { return c.acceptIncoming(Call::DesiredMedia{}, nullptr); },
         State::IncomingAnswered},
        {"reject", [](WaitingCall& c) {
             return c.rejectIncoming(Call::RejectReason(krel::string(), Call::RejectReason::Type::User()));
         },
         State::IncomingRejected},
        {"decline", [](WaitingCall& c) {
             return c.declineIncoming(Call::RejectReason(krel::string(), Call::RejectReason::Type::Dnd()));
         },
         State::IncomingRejected},
        {"ignore", [](WaitingCall& c) { return c.ignoreIncoming(); }, State::IncomingIgnored},
        {"forward later", [carol](WaitingCall& c) { return c.forwardIncomingDeferred(carol); }, State::IncomingRinging},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a fresh ringing call, so no decision carries over to the next.
        WaitingCall call(State::IncomingRinging, true);
        ASSERT_TRUE(row.act(call));
        EXPECT_EQ(stateName(call.state()), stateName(row.after));
        // A forward needs the INVITE itself: without one it is only remembered.
        EXPECT_FALSE(call.forwardIncoming(carol));
        // Ringing and ignored calls are left out because they can still be decided. The answer
        // row, for example, ends in IncomingAnswered and has to refuse all three actions below.
        if (row.after != State::IncomingRinging && row.after != State::IncomingIgnored) {
            // Decided once: neither answer nor reject is taken again.
            EXPECT_FALSE(call.acceptIncoming(Call::DesiredMedia{}, nullptr));
            EXPECT_FALSE(call.rejectIncoming(Call::RejectReason(krel::string(), Call::RejectReason::Type::User())));
            EXPECT_FALSE(call.ignoreIncoming());
        }
    }
    // An ignored call can still be answered.
    WaitingCall ignored(State::IncomingRinging, true);
    ASSERT_TRUE(ignored.ignoreIncoming());
    // Ignoring twice is refused, yet the answer that follows is still taken.
    EXPECT_FALSE(ignored.ignoreIncoming());
    EXPECT_TRUE(ignored.acceptIncoming(Call::DesiredMedia{}, nullptr));
    EXPECT_EQ(ignored.state(), State::IncomingAnswered);
    // Neither answers a call that is not an offered incoming one.
    WaitingCall outgoing(State::Trying, false);
    EXPECT_FALSE(outgoing.acceptIncoming(Call::DesiredMedia{}, nullptr));
    EXPECT_FALSE(outgoing.rejectIncoming(Call::RejectReason(krel::string(), Call::RejectReason::Type::User())));
    EXPECT_FALSE(outgoing.ignoreIncoming());
    pump.run_until_idle();
}

TEST_F(SipCallWaiting, StateChangePostedAtConstructionIsWithdrawnWithTheCall) {
    // Lives outside both blocks, so its count carries over from the first call to the second.
    Notices notices;
    {
        auto kept = std::make_unique<WaitingCall>(State::Trying, false);
        // The listener can be connected after construction and still hear the first state, because
        // the constructor posts the message and the pump has not run yet.
        kept->connectNotifications(notices);
        pump.run_until_idle();
        EXPECT_EQ(notices.states, 1) << "the call announces its first state";
    }
    {
        auto gone = std::make_unique<WaitingCall>(State::Trying, false);
        gone->connectNotifications(notices);
        gone.reset();
        // The message it posted names a call that no longer exists; it must not run.
        pump.run_until_idle();
        // The count is still the 1 from the first block; a message that outlived its call would
        // make it 2.
        EXPECT_EQ(notices.states, 1);
    }
}

TEST_F(SipCallWaiting, AResultIsRecordedOncePerChangeOfState) {
    WaitingCall call(State::IncomingRinging, true);
    pump.run_until_idle();
    EXPECT_TRUE(call.results.empty()) << "the first state is no change";
    ASSERT_TRUE(call.rejectIncoming(Call::RejectReason(krel::string(), Call::RejectReason::Type::User())));
    // The state has not changed since the rejection, so two more announcements must add no result.
    // The list stays at the single 4.
    call.fireStateChanged();
    call.fireStateChanged();
    pump.run_until_idle();
    EXPECT_EQ(call.results, (std::vector<std::int32_t>{4}));
    EXPECT_EQ(str(call.event()->attribute(CallEvent::callResultKey).value), "4");
    // Set here because the reason was of the User type.
    EXPECT_EQ(str(call.event()->attribute(CallEvent::rejectedByUserKey).value), "1");
    // Hung up while still waiting: the rejected call is over already, nothing more is recorded.
    EXPECT_TRUE(call.hangupCall("gone"));
    EXPECT_EQ(call.results, (std::vector<std::int32_t>{4}));
}

TEST_F(SipCallWaiting, VideoNeedsTheAccountsPermissionAndCodecsForTheNetwork) {
    using Network = Rurezizer::Network::Type;
    // allowed is the expected answer; the fields before it are its inputs. known = false makes the
    // account lookup return null.
    struct Row {
        const char* what;
        bool known;
        bool allowVideo;
        const char* wifiCodecs;
        const char* cellularCodecs;
        Network network;
        bool allowed;
    };
    // Each false row breaks one condition: a network, a known account, video allowed, and a codec
    // list for the network in use. With codecs for Wi-Fi alone, Wifi gives true and Cellular
    // false: the other network's list does not stand in.
    const Row rows[] = {
        {"no network", true, true, "99", "99", Network::None, false},
        {"unknown account", false, true, "99", "99", Network::Wifi, false},
        {"video off", true, false, "99", "99", Network::Wifi, false},
        {"wifi codecs", true, true, "99", "", Network::Wifi, true},
        {"no cellular codecs", true, true, "99", "", Network::Cellular, false},
        {"cellular codecs", true, true, "", "99", Network::Cellular, true},
        {"no wifi codecs", true, true, "", "99", Network::Wifi, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Registrator::Account account(krel::string(krel::string_ref("account-1")));
        account.allowVideo = row.allowVideo;
        account.mediaWifi.videoCodecOrder = krel::string(krel::string_ref(row.wifiCodecs));
        account.media3G.videoCodecOrder = krel::string(krel::string_ref(row.cellularCodecs));
        WaitingCall call(State::IncomingRinging, true, row.known ? &account : nullptr);
        // Asks about the account's side alone. The offer is checked separately below and is false
        // even in the rows where the account allows video.
        EXPECT_EQ(call.accountMediaSetting(row.network), row.allowed);
        // The account is the one the call's registration agent files it under.
        for (const std::string& id : call.asked)
            EXPECT_TRUE(id == "agent-1" || id == "account-1") << id;
        // Without an INVITE nothing offers video.
        EXPECT_FALSE(call.isVideoOffered(row.network));
    }
    pump.run_until_idle();
}

} // namespace
