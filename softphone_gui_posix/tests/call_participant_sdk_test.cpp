// The participant widget's SDK environment over the running desktop SDK, with calls of the test's
// own making in the real call repository (alice's account "acc1", no title): what it reads of the
// calls, the accounts and the preferences, and that answering and ignoring refuse a call that is
// not ringing in, leaving the call untouched.
#include "call_repository_test_support.h"

#include "Gui/Call/CallParticipant/CallParticipantWidget.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using call_repository_test::CallUtilsSdk;
using call_repository_test::withSdk;
namespace State = Call::State;

TEST(CallParticipantSdk, TheEnvironmentReadsTheRunningSdk) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("g-ada", State::Established, "ada");
        sdk.settle();
        const CallParticipantWidget::CallEventPointer call = sdk.event("ada");
        const CallParticipantWidget::CallEventPointer stranger(new Rurezizer::EventHistory::CallEvent());
        const CallParticipantWidget::Environment e = CallParticipantWidget::sdkEnvironment();

        EXPECT_TRUE(e.isCallAlive(call));
        EXPECT_FALSE(e.isCallAlive(stranger));
        EXPECT_EQ(e.callState(call), State::Established);
        EXPECT_EQ(e.callState(stranger), State::Terminated);
        EXPECT_EQ(e.incomingEnergy(call), 0) << "a call without media has no energy";
        EXPECT_FALSE(e.isTransferOffered(call));
        EXPECT_FALSE(e.transferDestination(call));
        EXPECT_EQ(e.enabledAccountCount(), 1);
        EXPECT_EQ(e.accountName(krel::string("acc1")).toStdString(), "alice")
            << "the user name stands for a title";
        EXPECT_EQ(e.accountName(krel::string("nowhere")).toStdString(), "nowhere");
        EXPECT_EQ(e.holdButtonTimeout(), 1);
        EXPECT_FALSE(e.showIgnoreButtonWithHeadset());
        EXPECT_FALSE(e.forwardingAllowed());

        EXPECT_FALSE(e.acceptCall(call)) << "only a call ringing in is answered";
        EXPECT_FALSE(e.ignoreCall(call));
        EXPECT_FALSE(e.forwardCall(call)) << "an established call is no forward source";
        sdk.settle();
        EXPECT_TRUE(sdk.trace.empty()) << ::testing::PrintToString(sdk.trace);
        EXPECT_EQ(e.callState(call), State::Established);

        // The widget over it: one account, so the bare address; an established call offers hold.
        CallParticipantWidget widget(call);
        widget.updateCallParticipant();
        EXPECT_EQ(widget.findChild<QLabel*>("contactNumberLabel")->text().toStdString(), "sip:ada@127.0.0.1");
        EXPECT_EQ(widget.findChild<QLabel*>("contactTitleLabel")->text().toStdString(), "ada");
        EXPECT_FALSE(widget.findChild<QWidget*>("holdCallActionButton")->isHidden());
        EXPECT_TRUE(widget.energyBarTimer()->isActive());
    });
}

} // namespace
