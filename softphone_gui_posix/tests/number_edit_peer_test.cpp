// The number field over the real SDK in a real call: alice's SDK registered with kamailio on
// 127.0.0.1 calls bob, a baresip phone there, with RFC 4733 events as its DTMF method. The keys
// 5, -, # and * typed into a sending number field reach bob as the events 5, # and * in that order;
// the hyphen never goes out and never joins the group's digits.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"
#include "call_service_test_support.h"

#include "Gui/Common/NumberEdit/NumberEdit.h"
#include "shared/Interface/Calls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

namespace {

using namespace facade_peer;

TEST(NumberEditPeer, TypedDialKeysReachThePeerAsEventsAndTheHyphenNever) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        char name[] = "numberedit";
        char* argv[] = {name};
        QApplication application(argc, argv);
        call_service_test::registerCallService();
        App app(home.text(), "<config/>", aliceAccount(proxy.port(), "<dtmfOrder>rfc2833</dtmfOrder>"));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        ASSERT_TRUE(bob);
        const CallEventPointer call = postCall(app, proxy.port(), *bob, "bob");
        ASSERT_TRUE(call);
        {
            NumberEdit edit;
            edit.show();
            edit.setFocus();
            QTest::keyClick(&edit, Qt::Key_5);
            EXPECT_TRUE(runUntil(app.sdk, [&] { return Sip::test::dtmf_keys_heard(*bob) == "5"; }))
                << bob->control().messages();
            QTest::keyClick(&edit, Qt::Key_Minus);
            QTest::keyClick(&edit, Qt::Key_NumberSign);
            QTest::keyClick(&edit, Qt::Key_Asterisk);
            // Anything sent for the hyphen would have come before the #.
            EXPECT_TRUE(runUntil(app.sdk, [&] { return Sip::test::dtmf_keys_heard(*bob) == "5#*"; }))
                << bob->control().messages();
            EXPECT_EQ(edit.text(), QStringLiteral("5#*"));
            EXPECT_EQ(str(facade().calls->getGroupDtmfDigits(call).view()), "5#*");
        }
        closeAll(app, {call});
    });
}

} // namespace
