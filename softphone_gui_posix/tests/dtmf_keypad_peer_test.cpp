// The call screen's DTMF keypad over the real SDK and a real call: alice's SDK registered with
// kamailio on 127.0.0.1 calls bob, a baresip phone there, with RFC 4733 events or SIP INFO as its
// DTMF method. A clicked 5 and the keyboard's # and A reach bob in that order, by that method; the
// "-" and "+" typed between them are written on the keypad but never reach bob nor the group's
// digits.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"
#include "call_service_test_support.h"

#include "Gui/Call/CallProgress/DtmfKeypad/DtmfKeypad.h"
#include "shared/Interface/Calls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

using namespace facade_peer;

void forward(DtmfKeypad& keypad, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    keypad.handleKeyPress(&press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    keypad.handleKeyRelease(&release);
}

TEST(DtmfKeypadPeer, KeypadDigitsReachThePeerByTheAccountsMethodAndTheRestStaysOnScreen) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    const struct {
        const char* method;
        std::size_t infos;
    } cases[] = {{"rfc2833", 0}, {"info", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        UsersProxy proxy;
        ASSERT_TRUE(proxy.running());
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            int argc = 1;
            char name[] = "dtmf";
            char* argv[] = {name};
            QApplication application(argc, argv);
            call_service_test::registerCallService();
            App app(home.text(), "<config/>",
                    aliceAccount(proxy.port(), std::string("<dtmfOrder>") + c.method + "</dtmfOrder>"));
            ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
            const auto bob = registeredPhone(app, proxy.port(), "bob");
            ASSERT_TRUE(bob);
            const CallEventPointer call = postCall(app, proxy.port(), *bob, "bob");
            ASSERT_TRUE(call);

            {
                // Made as the call screen makes it: its child, with the SDK's environment.
                QWidget screen;
                DtmfKeypad& keypad = *new DtmfKeypad(&screen);
                keypad.hide();
                screen.show();
                keypad.configureForCallGroup(facade().calls->conferences()->getCallGroupId(call));
                keypad.show();
                EXPECT_EQ(keypad.digitsField()->text(), QString());

                QTest::mouseClick(keypad.keyButton(QLatin1Char('5')), Qt::LeftButton);
                EXPECT_TRUE(runUntil(app.sdk, [&] { return Sip::test::dtmf_keys_heard(*bob) == "5"; }))
                    << bob->control().messages();
                forward(keypad, Qt::Key_NumberSign);
                EXPECT_TRUE(runUntil(app.sdk, [&] { return Sip::test::dtmf_keys_heard(*bob) == "5#"; }))
                    << bob->control().messages();
                forward(keypad, Qt::Key_Minus);
                forward(keypad, Qt::Key_Plus);
                forward(keypad, Qt::Key_A);
                // Anything sent for "-" or "+" would have come before the A.
                EXPECT_TRUE(runUntil(app.sdk, [&] { return Sip::test::dtmf_keys_heard(*bob) == "5#A"; }))
                    << bob->control().messages();

                // The number field drops the hyphen, a separator, as it goes in.
                EXPECT_EQ(keypad.digitsField()->text(), QStringLiteral("5#+A"));
                EXPECT_EQ(str(facade().calls->getGroupDtmfDigits(call).view()), "5#A");
                EXPECT_EQ(requestsTo(*bob, "INFO").size(), c.infos) << bob->log();

                // Reopened for the group, the keypad shows what was sent, not what was typed.
                keypad.configureForCallGroup(facade().calls->conferences()->getCallGroupId(call));
                EXPECT_EQ(keypad.digitsField()->text(), QStringLiteral("5#A"));
            }
            closeAll(app, {call});
        });
    }
}

} // namespace
