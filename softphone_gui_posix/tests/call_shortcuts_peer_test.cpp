// The call shortcuts over the real SDK and a real call: alice's SDK registered with kamailio on
// 127.0.0.1 calls bob, a baresip phone there; the keys pressed on alice's window hold the call (bob
// receives a sendonly re-INVITE), resume it (sendrecv) and end it (bob receives the BYE).
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"
#include "call_service_test_support.h"
#include "preference_keys_test_support.h"

#include "Gui/MainApplicationScreenWidgets/CallShortcutsManager.h"
#include "PreferenceKeys/GuiKeys_Desktop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

namespace {

using namespace facade_peer;

TEST(CallShortcutsPeer, HoldResumeAndEndReachThePeer) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        char name[] = "shortcuts";
        char* argv[] = {name};
        QApplication application(argc, argv);
        call_service_test::registerCallService();
        App app(home.text(), "<config/>", aliceAccount(proxy.port()));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        ASSERT_TRUE(bob);
        const CallEventPointer call = postCall(app, proxy.port(), *bob, "bob");
        ASSERT_TRUE(call);

        prefs_test::RecordingContainer ring;
        Rurezizer::PreferenceKeys::GuiKeys_Desktop keys(ring, "oneTime");
        ring.writeDefaults();
        QWidget window;
        Rurezizer::Call::CallShortcutsManager shortcuts(&window, keys, Rurezizer::Call::CallShortcutsManager::sdkCalls());
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

        const std::size_t sendrecv = invitesWith(*bob, "a=sendrecv");
        QTest::keyClick(&window, Qt::Key_H, Qt::AltModifier);
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            return invitesWith(*bob, "a=sendonly") == 1 &&
                   facade().calls->getHoldStates(call).local == Call::HoldState::held;
        })) << bob->log();
        QTest::keyClick(&window, Qt::Key_H, Qt::AltModifier);
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            return invitesWith(*bob, "a=sendrecv") == sendrecv + 1 &&
                   facade().calls->getHoldStates(call).local == Call::HoldState::active;
        })) << bob->log();
        EXPECT_EQ(invitesWith(*bob, "a=sendonly"), 1u);

        EXPECT_TRUE(requestsTo(*bob, "BYE").empty());
        QTest::keyClick(&window, Qt::Key_E, Qt::AltModifier);
        EXPECT_TRUE(runUntil(app.sdk, [&] { return bob->control().saw("CALL_CLOSED"); })) << bob->control().messages();
        EXPECT_EQ(requestsTo(*bob, "BYE").size(), 1u) << bob->log();
        EXPECT_TRUE(Call::isTerminalState(facade().calls->getState(call)));
        closeAll(app, {call});
    });
}

} // namespace
