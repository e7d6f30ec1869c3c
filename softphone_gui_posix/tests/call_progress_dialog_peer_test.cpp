// The separate call window over the real SDK and a real call, offscreen:
// alice's SDK registered with kamailio on 127.0.0.1 calls bob, a baresip phone there; the main window
// moves the call into its window, whose buttons hold the call (bob receives a sendonly re-INVITE),
// resume it, mute alice's microphone and end the call (bob receives the BYE). A second call that bob
// ends closes its window through the SDK's notices.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"
#include "call_service_test_support.h"

#include "Gui/Call/CallProgress/CallProgressDialog.h"
#include "Gui/MainApplicationScreen.h"
#include "Rurezizer/ForwardingObserver.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "shared/Interface/Audio.h"
#include "shared/RTP/MicrophoneType.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QPushButton>

#include <cstdlib>
#include <memory>

namespace {

using namespace facade_peer;

QPushButton* button(CallProgressDialog& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
}

// The main window's window for the call's group, opened as the call screen asks for it.
QPointer<CallProgressDialog> moveIntoWindow(MainApplicationScreen& window, const CallEventPointer& call) {
    window.callProgressSwitchToDialogLayout(nullptr, CallUtils::groupOfCall(call));
    for (const QPointer<CallProgressDialog>& dialog : window.callProgressDialogs())
        if (dialog && dialog->callGroupId().view() == CallUtils::groupOfCall(call).view())
            return dialog;
    return {};
}

TEST(CallProgressDialogPeer, ALiveCallIsHeldMutedAndEndedFromItsWindowAndClosesItWhenThePeerEnds) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        // Offscreen: the buttons are clicked directly, and an X platform in a child made by fork would
        // wait for ever on the session bus's thread, which stayed in the parent.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        int argc = 1;
        char name[] = "calldialog";
        char* argv[] = {name};
        QApplication application(argc, argv);
        call_service_test::registerCallService();
        App app(home.text(), "<config/>", aliceAccount(proxy.port()));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        // The desktop's screens hear the SDK through the program's delegate, as in the program.
        facade().setObserver(new Rurezizer::ForwardingObserver(SoftphoneDelegate::instance(), [] {}));
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        ASSERT_TRUE(bob);
        const auto pump = [&] {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        };

        MainApplicationScreen window;
        const CallEventPointer call = postCall(app, proxy.port(), *bob, "bob");
        ASSERT_TRUE(call);
        QPointer<CallProgressDialog> dialog = moveIntoWindow(window, call);
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(window.callProgressDialogs().size(), 1);

        const std::size_t sendrecv = invitesWith(*bob, "a=sendrecv");
        button(*dialog, "holdCallButton")->click();
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            pump();
            return invitesWith(*bob, "a=sendonly") == 1 &&
                   facade().calls->getHoldStates(call).local == Call::HoldState::held && dialog->showsHeld();
        })) << bob->log();
        button(*dialog, "holdCallButton")->click();
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            pump();
            return invitesWith(*bob, "a=sendrecv") == sendrecv + 1 &&
                   facade().calls->getHoldStates(call).local == Call::HoldState::active &&
                   !dialog->showsHeld();
        })) << bob->log();

        button(*dialog, "muteButton")->click();
        EXPECT_TRUE(facade().audio->isMicrophoneMuted(Rurezizer::Microphone::Physical));
        button(*dialog, "muteButton")->click();
        EXPECT_FALSE(facade().audio->isMicrophoneMuted(Rurezizer::Microphone::Physical));

        EXPECT_TRUE(requestsTo(*bob, "BYE").empty());
        button(*dialog, "endCallActionButton")->click();
        EXPECT_TRUE(runUntil(app.sdk, [&] { return bob->control().saw("CALL_CLOSED"); }))
            << bob->control().messages();
        EXPECT_EQ(requestsTo(*bob, "BYE").size(), 1u) << bob->log();
        pump();
        EXPECT_FALSE(dialog);
        EXPECT_TRUE(window.callProgressDialogs().isEmpty());
        closeAll(app, {call});

        // Bob ends the next call: the window goes with it.
        const CallEventPointer second = postCall(app, proxy.port(), *bob, "bob");
        ASSERT_TRUE(second);
        dialog = moveIntoWindow(window, second);
        ASSERT_TRUE(dialog);
        bob->control().command("hangup");
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            pump();
            return !dialog;
        })) << bob->control().messages();
        EXPECT_TRUE(window.callProgressDialogs().isEmpty());
        closeAll(app, {second});
    });
}

} // namespace
