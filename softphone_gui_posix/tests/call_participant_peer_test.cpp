// The participant widget over the real SDK and a real call: alice's SDK, registered with kamailio on
// 127.0.0.1 and playing through a private PulseAudio, calls bob, a baresip phone there that sends a
// tone. The widget's own timer reads the call's energies: the incoming meter rises with bob's tone
// while the outgoing one stays empty (nothing plays into alice's microphone); once bob hangs up, the
// next refresh stops the meters.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/pulse_test_support.h"
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"

#include "Gui/Call/CallParticipant/CallParticipantWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>

namespace {

using namespace facade_peer;

int barsOf(const CallParticipantWidget& widget, const char* meter) {
    const QLabel* label = widget.findChild<QLabel*>(QLatin1String(meter));
    return label != nullptr && !label->isHidden() ? label->property("bars").toInt() : -1;
}

TEST(CallParticipantPeer, TheIncomingMeterFollowsThePeersTone) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio") || !pulse_test::havePulse() ||
        !Sip::test::have_program("sox"))
        GTEST_SKIP() << "baresip, kamailio, PulseAudio or sox is missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        char name[] = "participant";
        char* argv[] = {name};
        QApplication application(argc, argv);
        App app(home.text(), "<config/>", aliceAccount(proxy.port()));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        const auto bob = registeredPhone(app, proxy.port(), "bob", [](Sip::test::baresip_options& options) {
            options.toneFrequency = 440;
            options.toneAmplitude = 0.5;
        });
        ASSERT_TRUE(bob);
        const CallEventPointer call = postCall(app, proxy.port(), *bob, "bob");
        ASSERT_TRUE(call);

        CallParticipantWidget widget(call);
        widget.updateCallParticipant();
        ASSERT_TRUE(widget.energyBarTimer()->isActive()) << "an established call starts the meters";

        // Only the widget's timer reads the energies from here on; the Qt loop runs between the SDK's.
        EXPECT_TRUE(runUntil(app.sdk,
                             [&] {
                                 QCoreApplication::processEvents();
                                 return barsOf(widget, "incomingAudioEnergyBar") >= 2;
                             }))
            << "incoming " << facade().calls->getIncomingEnergy(call);
        EXPECT_EQ(barsOf(widget, "outgoingAudioEnergyBar"), 0)
            << "outgoing " << facade().calls->getOutgoingEnergy(call);

        bob->control().command("hangup");
        EXPECT_TRUE(runUntil(app.sdk, [&] { return Call::isTerminalState(facade().calls->getState(call)); }));
        widget.updateCallParticipant();
        EXPECT_FALSE(widget.energyBarTimer()->isActive()) << "an ended call stops them";
        closeAll(app, {call});
    });
}

} // namespace
