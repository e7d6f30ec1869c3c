// The participant widget over the real SDK and real calls with bob, a baresip phone registered like
// alice's SDK with kamailio on 127.0.0.1. Alice, playing through a private PulseAudio, calls bob,
// who sends a tone: the widget's own timer reads the call's energies, the incoming meter rises with
// bob's tone while the outgoing one stays empty (nothing plays into alice's microphone), and once
// bob hangs up the next refresh stops the meters. Bob calls alice: the widget's ignore silences the
// ringing call and its answer establishes it at bob.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/pulse_test_support.h"
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"
#include "call_service_test_support.h"

#include "Gui/Call/CallParticipant/CallParticipantWidget.h"
#include "Gui/Common/ActionButton/ActionButton.h"
#include "Gui/Common/CallActionButton/CallActionButton.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <functional>

namespace {

using namespace facade_peer;

// The call of alice's SDK that rings in; null while there is none.
CallEventPointer ringingCall() {
    Rurezizer::Instance::Calls& calls = *facade().calls;
    for (const krel::string& group : calls.conferences()->getGroups())
        for (const CallEventPointer& call : calls.conferences()->getGroupCalls(group))
            if (calls.getState(call) == Call::State::IncomingRinging)
                return call;
    return {};
}

bool shown(const CallParticipantWidget& widget, const char* button) {
    const QWidget* found = widget.findChild<QWidget*>(QLatin1String(button));
    return found != nullptr && !found->isHidden();
}

int barsOf(const CallParticipantWidget& widget, const char* meter) {
    const QLabel* label = widget.findChild<QLabel*>(QLatin1String(meter));
    return label != nullptr && !label->isHidden() ? label->property("bars").toInt() : -1;
}

// Alice's SDK registered at the proxy, with a Qt application, in a process of its own.
void asAlice(UsersProxy& proxy, const std::function<void(App&)>& body) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        char name[] = "participant";
        char* argv[] = {name};
        QApplication application(argc, argv);
        call_service_test::registerCallService();
        App app(home.text(), "<config/>", aliceAccount(proxy.port()));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        body(app);
    });
}

TEST(CallParticipantPeer, TheIncomingMeterFollowsThePeersTone) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio") || !pulse_test::havePulse() ||
        !Sip::test::have_program("sox"))
        GTEST_SKIP() << "baresip, kamailio, PulseAudio or sox is missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    asAlice(proxy, [&](App& app) {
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

TEST(CallParticipantPeer, IgnoreAndAnswerFromTheWidgetReachThePeer) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    asAlice(proxy, [&](App& app) {
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        ASSERT_TRUE(bob);

        bob->control().forget();
        bob->control().command("dial", "sip:alice@127.0.0.1:" + std::to_string(proxy.port()));
        CallEventPointer call;
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(call = ringingCall()); }))
            << bob->control().messages();

        CallParticipantWidget widget(call);
        widget.updateCallParticipant();
        ASSERT_TRUE(shown(widget, "answerCallActionButton"));
        ASSERT_TRUE(shown(widget, "ignoreCallActionButton")) << "no headset here";
        EXPECT_FALSE(shown(widget, "holdCallActionButton"));

        widget.findChild<CallActionButton*>("ignoreCallActionButton")->actionButton()->click();
        EXPECT_TRUE(runUntil(app.sdk,
                             [&] { return facade().calls->getState(call) == Call::State::IncomingIgnored; }));
        widget.updateCallParticipant();
        EXPECT_FALSE(shown(widget, "ignoreCallActionButton")) << "an ignored call is not ignored twice";
        ASSERT_TRUE(shown(widget, "answerCallActionButton")) << "but may still be answered";
        EXPECT_FALSE(bob->control().saw("CALL_CLOSED")) << "ignoring leaves the caller ringing";

        widget.findChild<CallActionButton*>("answerCallActionButton")->actionButton()->click();
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            return facade().calls->getState(call) == Call::State::Established &&
                   bob->control().saw("CALL_ESTABLISHED");
        })) << bob->control().messages();
        widget.updateCallParticipant();
        EXPECT_FALSE(shown(widget, "answerCallActionButton"));
        EXPECT_TRUE(shown(widget, "holdCallActionButton"));

        bob->control().command("hangup");
        EXPECT_TRUE(runUntil(app.sdk, [&] { return Call::isTerminalState(facade().calls->getState(call)); }));
        closeAll(app, {call});
    });
}

} // namespace
