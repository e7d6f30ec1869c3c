// A call as an application makes it through the facade alone: the account it saves registers at
// kamailio (users in db_text), the call event it posts reaches baresip through kamailio and is
// answered there, a key press reaches baresip as an RFC 4733 event, holding and resuming show as
// sendonly and sendrecv re-INVITEs, and closing sends BYE and lets the call go. kamailio and baresip
// are started on 127.0.0.1 and stopped by their PIDs.

#include "sdk_facade_peer_test_support.h"

#include "shared/Interface/Audio.h"

#include <gtest/gtest.h>

namespace {

using namespace facade_peer;

TEST(SdkFacadePeerCalls, APostedCallReachesBaresipAndIsKeyedHeldResumedAndClosed) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        App app(home.text(), "<config/>", aliceAccount(proxy.port(), "<dtmfOrder>rfc2833</dtmfOrder>"));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        EXPECT_NE(std::find(app.heard.registrations.begin(), app.heard.registrations.end(), "acc1 Registering"),
                  app.heard.registrations.end());
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        ASSERT_TRUE(bob);
        Rurezizer::Instance::Calls& calls = *facade().calls;

        const CallEventPointer call = postCall(app, proxy.port(), *bob, "bob");
        ASSERT_TRUE(call);
        // The INVITE came through kamailio, which record-routes it.
        const std::vector<std::string> invites = requestsTo(*bob, "INVITE");
        ASSERT_EQ(invites.size(), 1u) << bob->log();
        EXPECT_NE(invites[0].find("Record-Route: <sip:127.0.0.1:" + std::to_string(proxy.port())), std::string::npos)
            << invites[0];
        EXPECT_NE(invites[0].find("From: "), std::string::npos);
        EXPECT_NE(invites[0].find("alice@"), std::string::npos) << invites[0];
        EXPECT_NE(invites[0].find("telephone-event/8000"), std::string::npos) << "the offer names the key events' payload";
        // The posted event is the call's: outgoing, on the default account, in bob's conversation.
        EXPECT_EQ(call->direction, Rurezizer::EventHistory::DirectionOutgoing);
        EXPECT_EQ(str(call->accountId.view()), "acc1");
        EXPECT_FALSE(call->streamKey.empty());
        EXPECT_TRUE(app.heard.sawState(call.get(), Call::State::Established));
        EXPECT_EQ(calls.getActiveCallCount(), 1u);
        EXPECT_EQ(calls.getActiveGroupCalls().count(call), 1u);

        // A key press goes beside the audio as a telephone event, not as SIP INFO.
        EXPECT_TRUE(facade().audio->dtmfOn('7', true));
        facade().audio->dtmfOff();
        EXPECT_TRUE(runUntil(app.sdk, [&] { return Sip::test::dtmf_keys_heard(*bob) == "7"; }, 5000)) << bob->control().messages();
        EXPECT_TRUE(requestsTo(*bob, "INFO").empty());
        EXPECT_EQ(str(calls.getGroupDtmfDigits(call).view()), "7");

        const std::size_t sendonlyBefore = invitesWith(*bob, "a=sendonly");
        ASSERT_TRUE(calls.setHold(call, true));
        EXPECT_TRUE(runUntil(app.sdk, [&] { return invitesWith(*bob, "a=sendonly") > sendonlyBefore; })) << bob->log();
        EXPECT_TRUE(runUntil(app.sdk, [&] { return calls.getHoldStates(call).local == Call::HoldState::held; }));
        const std::size_t sendrecvBefore = invitesWith(*bob, "a=sendrecv");
        ASSERT_TRUE(calls.setHold(call, false));
        EXPECT_TRUE(runUntil(app.sdk, [&] { return invitesWith(*bob, "a=sendrecv") > sendrecvBefore; })) << bob->log();
        EXPECT_TRUE(runUntil(app.sdk, [&] { return calls.getHoldStates(call).local == Call::HoldState::active; }));
        EXPECT_GT(app.heard.holdChanges, 0);
        EXPECT_EQ(calls.getState(call), Call::State::Established);

        // Closing hangs the call up; once it is over, it is let go (by the same close or a later one).
        bob->control().forget();
        const bool closedAtOnce = calls.close(call);
        EXPECT_TRUE(runUntil(app.sdk, [&] { return bob->control().saw("CALL_CLOSED"); })) << bob->control().messages();
        EXPECT_EQ(requestsTo(*bob, "BYE").size(), 1u) << bob->log();
        EXPECT_TRUE(closedAtOnce || runUntil(app.sdk, [&] { return calls.close(call); }));
        // The repository lets it go on a later turn.
        EXPECT_TRUE(runUntil(app.sdk, [&] { return !calls.hasCall(call); }));
        EXPECT_EQ(calls.getState(call), Call::State::Terminated);
        EXPECT_EQ(calls.getActiveCallCount(), 0u);
        EXPECT_TRUE(runUntil(app.sdk, [&] { return app.heard.sawState(call.get(), Call::State::Terminated); }))
            << ::testing::PrintToString(app.heard.callStates[call.get()]);
    });
}

} // namespace
