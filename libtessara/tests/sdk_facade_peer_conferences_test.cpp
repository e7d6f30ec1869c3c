// Two calls as an application handles them through the facade's conference interface alone: bob
// and carol (two baresip phones at kamailio, users in db_text) each take a posted call; moving one
// call into the other's group joins them in one active conference with nobody held, splitting takes
// it out again (held, or active), and a transfer sends bob a REFER that hands him on to carol and
// ends our call to him. kamailio and both phones are started on 127.0.0.1 and stopped by their PIDs.

#include "sdk_facade_peer_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace facade_peer;

// The phone holds two calls at once (one by default), as a provisioned configuration allows.
const std::string twoCalls = "<config><prefKeys><prop name='maxNumberOfConcurrentCalls' default='2'/></prefKeys></config>";

bool heldHere(const CallEventPointer& call) {
    return facade().calls->getHoldStates(call).local == Call::HoldState::held;
}

struct TwoCalls {
    std::unique_ptr<Sip::test::baresip_process> bob, carol;
    CallEventPointer toBob, toCarol;
};

// bob and carol registered, each in a call with us; false (the failure reported) when that fails.
bool twoCallsUp(App& app, std::uint16_t proxyPort, TwoCalls& out) {
    out.bob = registeredPhone(app, proxyPort, "bob");
    out.carol = registeredPhone(app, proxyPort, "carol");
    if (!out.bob || !out.carol)
        return false;
    out.toBob = postCall(app, proxyPort, *out.bob, "bob");
    out.toCarol = out.toBob ? postCall(app, proxyPort, *out.carol, "carol") : CallEventPointer();
    return out.toBob && out.toCarol;
}

TEST(SdkFacadePeerConferences, MovingJoinsTwoCallsInOneActiveGroupAndSplittingTakesOneOut) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        App app(home.text(), twoCalls, aliceAccount(proxy.port()));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        TwoCalls two;
        ASSERT_TRUE(twoCallsUp(app, proxy.port(), two));
        Rurezizer::Instance::Calls& calls = *facade().calls;
        Rurezizer::Instance::Calls::Conferences& conferences = *calls.conferences();
        const CallEventPointer& toBob = two.toBob;
        const CallEventPointer& toCarol = two.toCarol;

        // Each call in a group of its own; the newer one is the active group.
        const krel::string bobGroup = conferences.getCallGroupId(toBob);
        const krel::string carolGroup = conferences.getCallGroupId(toCarol);
        ASSERT_FALSE(bobGroup.empty());
        ASSERT_FALSE(carolGroup.empty());
        EXPECT_NE(str(bobGroup.view()), str(carolGroup.view()));
        EXPECT_EQ(conferences.getGroupCount(), 2u);
        EXPECT_EQ(conferences.getGroups(), (Rurezizer::Instance::Calls::Conferences::GroupIdSet{bobGroup, carolGroup}));
        ASSERT_TRUE(conferences.getActiveGroupId());
        EXPECT_EQ(str(conferences.getActiveGroupId()->view()), str(carolGroup.view()));
        EXPECT_TRUE(runUntil(app.sdk, [&] { return heldHere(toBob); })) << "the first call waits on hold";
        EXPECT_TRUE(runUntil(app.sdk, [&] { return invitesWith(*two.bob, "a=sendonly") == 1; })) << two.bob->log();

        // Moved to bob: one conference group of both (a new one the call handler makes), active,
        // nobody held.
        ASSERT_TRUE(conferences.move(toCarol, bobGroup));
        krel::string conference;
        ASSERT_TRUE(runUntil(app.sdk, [&] {
            conference = conferences.getCallGroupId(toBob);
            return !conference.empty() && str(conferences.getCallGroupId(toCarol).view()) == str(conference.view());
        })) << str(conferences.getCallGroupId(toCarol).view()) << " " << str(conferences.getCallGroupId(toBob).view());
        EXPECT_EQ(conferences.getGroupCallCount(conference), 2u);
        EXPECT_EQ(conferences.getGroupCalls(conference), (Rurezizer::Instance::Calls::CallEventSet{toBob, toCarol}));
        EXPECT_EQ(conferences.getGroupCallCount(carolGroup), 0u) << "carol's own group is gone";
        ASSERT_TRUE(runUntil(app.sdk, [&] {
            const auto active = conferences.getActiveGroupId();
            return active && str(active->view()) == str(conference.view());
        }));
        EXPECT_EQ(calls.getActiveGroupCalls().size(), 2u);
        EXPECT_TRUE(runUntil(app.sdk, [&] { return !heldHere(toBob) && !heldHere(toCarol); }))
            << "bob held " << heldHere(toBob) << ", carol held " << heldHere(toCarol);
        // Bob is taken off hold with a sendrecv offer.
        EXPECT_TRUE(runUntil(app.sdk, [&] { return invitesWith(*two.bob, "a=sendrecv") == 2; })) << two.bob->log();

        // Split without activation: carol waits in a group of her own, on hold; the conference stays
        // active with bob.
        conferences.split(toCarol, false);
        ASSERT_TRUE(runUntil(app.sdk, [&] {
            const krel::string group = conferences.getCallGroupId(toCarol);
            return !group.empty() && str(group.view()) != str(conferences.getCallGroupId(toBob).view());
        }));
        EXPECT_TRUE(runUntil(app.sdk, [&] { return heldHere(toCarol); }));
        EXPECT_FALSE(heldHere(toBob));
        const krel::string bobNow = conferences.getCallGroupId(toBob);
        ASSERT_TRUE(conferences.getActiveGroupId());
        EXPECT_EQ(str(conferences.getActiveGroupId()->view()), str(bobNow.view()));
        EXPECT_EQ(conferences.getGroupCallCount(bobNow), 1u);

        // Joined again, then split with activation: carol's own group becomes the active one.
        ASSERT_TRUE(conferences.move(toCarol, bobNow));
        ASSERT_TRUE(runUntil(app.sdk, [&] {
            const krel::string group = conferences.getCallGroupId(toBob);
            return conferences.getGroupCallCount(group) == 2u && !heldHere(toCarol);
        }));
        conferences.split(toCarol, true);
        ASSERT_TRUE(runUntil(app.sdk, [&] {
            const krel::string group = conferences.getCallGroupId(toCarol);
            const auto active = conferences.getActiveGroupId();
            return !group.empty() && str(group.view()) != str(conferences.getCallGroupId(toBob).view()) && active &&
                   str(active->view()) == str(group.view());
        })) << str(conferences.getCallGroupId(toCarol).view());
        EXPECT_EQ(calls.getActiveGroupCalls(), (Rurezizer::Instance::Calls::CallEventSet{toCarol}));

        EXPECT_EQ(calls.getState(toBob), Call::State::Established);
        EXPECT_EQ(calls.getState(toCarol), Call::State::Established);
        closeAll(app, {toBob, toCarol});
        EXPECT_TRUE(runUntil(app.sdk, [&] { return two.bob->control().saw("CALL_CLOSED") && two.carol->control().saw("CALL_CLOSED"); }));
    });
}

TEST(SdkFacadePeerConferences, ATransferSendsBobAReferThatHandsHimOnToCarol) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        App app(home.text(), twoCalls, aliceAccount(proxy.port()));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        TwoCalls two;
        ASSERT_TRUE(twoCallsUp(app, proxy.port(), two));
        Rurezizer::Instance::Calls& calls = *facade().calls;
        Sip::test::baresip_process& bob = *two.bob;
        Sip::test::baresip_process& carol = *two.carol;

        // A transfer of a call to itself, or to a call the facade does not hold, sends nothing.
        calls.conferences()->transfer(two.toBob, two.toBob);
        auto stranger = newEvent(Rurezizer::EventHistory::EventType::Call, "sip:carol@127.0.0.1:" + std::to_string(proxy.port()));
        calls.conferences()->transfer(two.toBob, CallEventPointer(static_cast<Rurezizer::EventHistory::CallEvent*>(stranger.get())));
        runUntil(app.sdk, [] { return false; }, 300);
        EXPECT_TRUE(requestsTo(bob, "REFER").empty()) << bob.log();

        carol.control().forget();
        calls.conferences()->transfer(two.toBob, two.toCarol);
        ASSERT_TRUE(runUntil(app.sdk, [&] { return !requestsTo(bob, "REFER").empty(); })) << bob.log();
        const std::string refer = requestsTo(bob, "REFER").front();
        EXPECT_NE(refer.find("Refer-To: <sip:carol@"), std::string::npos) << refer;

        // Bob calls carol himself (baresip does not act on Replaces: carol's phone takes it as a new call).
        ASSERT_TRUE(runUntil(app.sdk, [&] { return requestsTo(carol, "INVITE").size() >= 2; })) << carol.log();
        EXPECT_NE(requestsTo(carol, "INVITE").back().find("From: <sip:bob@"), std::string::npos)
            << requestsTo(carol, "INVITE").back();
        ASSERT_TRUE(runUntil(app.sdk, [&] { return eventsOf(carol, "CALL_ESTABLISHED") >= 1; }))
            << carol.control().messages();

        // Our call to bob ends as transferred, and the observer hears it succeeded.
        ASSERT_TRUE(runUntil(app.sdk, [&] { return Call::isTerminalState(calls.getState(two.toBob)); }))
            << static_cast<int>(calls.getState(two.toBob)) << "\n" << bob.log();
        EXPECT_TRUE(runUntil(app.sdk, [&] { return !app.heard.transferResults.empty(); }));
        EXPECT_EQ(app.heard.transferResults,
                  (std::vector<std::pair<const void*, bool>>{{static_cast<const void*>(two.toBob.get()), true}}));
        EXPECT_NE(str(two.toBob->attribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::xfrKey)).value.view())
                      .find("carol@"),
                  std::string::npos);

        closeAll(app, {two.toBob, two.toCarol});
        carol.control().command("hangup");
        runUntil(app.sdk, [&] { return eventsOf(bob, "CALL_CLOSED") >= 2; });
    });
}

} // namespace
