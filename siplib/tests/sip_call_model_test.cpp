// The call object and its states: names, state changes and what entering a final state clears, the
// first failure winning, the offer/answer gate, the saved headers, the observers, and how a call ends
// (CANCEL while the INVITE is pending, BYE once established, with and without the owner's Warning).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip_call_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
using State = Call::State;
using InviteState = Call::InviteState;

TEST(SipCallNames, states_invite_states_and_error_codes) {
    const struct {
        std::int32_t value;
        const char* state;
        const char* invite;
    } rows[] = {
        {0, "Trying", "Idle"},
        {1, "Ringing", "Offering"},
        {2, "Established", "ForcingTheirOffer"},
        {3, "Terminated", "BeingOffered"},
        {4, "Unauthorized", "BeingForcedToOffer"},
        {5, "CalledPartyBusy", "!!!"},
        {6, "RedirectedToAlternativeService", "!!!"},
        {7, "Error", "!!!"},
        {8, "!!!", "!!!"},
        {-1, "!!!", "!!!"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_STREQ(Call::stateName(static_cast<State>(r.value)), r.state);
        EXPECT_STREQ(Call::inviteStateName(static_cast<InviteState>(r.value)), r.invite);
    }
    krel::string text;
    Call::Error::domain().code_text(text, 0);
    EXPECT_EQ(str(text.view()), "Our Offer Rejected");
    text.clear();
    Call::Error::domain().code_text(text, 1);
    EXPECT_EQ(str(text.view()), "!!!");
    EXPECT_EQ(str(Call::Error::domain().name()), "SIP-CALL");
}

class SipCallModel : public call_fixture {};

TEST_F(SipCallModel, an_outgoing_call_starts_trying_and_reaches_established) {
    start();
    Call& call = make_call();
    notice_watch states(call, &Call::notifyStateChanged);
    EXPECT_EQ(call.state(), State::Trying);
    EXPECT_EQ(call.inviteState(), InviteState::Offering);
    EXPECT_EQ(sent_methods(), std::vector<std::string>{"INVITE"});
    respond("180");
    EXPECT_EQ(call.state(), State::Ringing);
    respond("200", {}, sdp_answer);
    EXPECT_EQ(call.state(), State::Established);
    EXPECT_EQ(call.inviteState(), InviteState::Idle);
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "ACK"}));
    EXPECT_EQ(states.states, (std::vector<State>{State::Ringing, State::Established}));
    ASSERT_NE(call.theirAnswer(), nullptr);
    EXPECT_EQ(*call.theirAnswer(), sdp_of(sdp_answer));
    EXPECT_EQ(call.theirOffer(), nullptr);
    ASSERT_NE(call.dialog(), nullptr);
    EXPECT_EQ(str(call.dialogId().remoteTag.view()), "uas");
    EXPECT_EQ(str(call.inviteResponseStatusLine().code.view()), "200");
    EXPECT_EQ(engine().activeCallCount(), 1u);
    drop_last_call();
    EXPECT_EQ(engine().activeCallCount(), 0u);
}

} // namespace
} // namespace Sip
