// Network changes and remote call control of a call on the recording transport and the virtual clock:
// what a network change abandons (our re-INVITE, its pending resend, the retry window) and what it
// leaves alone (our 2xx waiting for its ACK), the restart or failure of an initial INVITE, the Call-Info
// headers of hold, resume and session persistence in our offers, and the remote hold and unhold
// requests that NOTIFY carries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip_call_offer_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

constexpr std::int32_t noLimit = 2147483647;

class CallNetwork : public offer_fixture {
protected:
    void networkChange() {
        engine().networkParametersChanged();
        settle();
    }
    // The Call-Info lines of the last INVITE or 200 the call sent.
    static std::vector<std::string> callInfoLines(const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = text.find("\r\nCall-Info: "); at != std::string::npos;
             at = text.find("\r\nCall-Info: ", at + 2))
            out.push_back(text.substr(at + 13, text.find("\r\n", at + 2) - at - 13));
        return out;
    }
    std::string offerAnswered(const std::string& sdp) {
        offer(sdp);
        const std::string sent = last_text("INVITE");
        respond("200", {}, sdp_answer);
        return sent;
    }
};

TEST_F(CallNetwork, a_change_abandons_our_reinvite_and_reports_an_offer_without_answer) {
    establish();
    offer();
    const int invites = count_of("INVITE");
    networkChange();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(call->theirAnswer(), nullptr);
    EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
    EXPECT_EQ(call->consumeReinviteRetryRequest(), std::make_pair(0, noLimit));
    EXPECT_EQ(call->state(), Call::State::Established);

    // The abandoned transaction's late answer reaches nobody.
    ASSERT_EQ(count_of("INVITE"), invites);
    respond("200", {}, sdp_answer);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(call->theirAnswer(), nullptr);
    EXPECT_TRUE(call->canMakeOffer());
}

TEST_F(CallNetwork, a_change_cancels_a_pending_resend_and_closes_the_retry_window) {
    establish();
    offer();
    respond("500", {{"Retry-After", "5"}}, "");
    EXPECT_EQ(completions, 0);
    networkChange();
    EXPECT_EQ(completions, 1);
    const int invites = count_of("INVITE");
    advance(10000);
    EXPECT_EQ(count_of("INVITE"), invites);

    // A transport failure opens the window; the change closes it again.
    offer();
    advance(32000);
    EXPECT_EQ(completions, 2);
    networkChange();
    EXPECT_EQ(call->consumeReinviteRetryRequest(), std::make_pair(0, noLimit));
    EXPECT_EQ(completions, 2) << "nothing was out";
}

TEST_F(CallNetwork, a_change_leaves_our_200_waiting_for_its_ack_and_marks_the_next_offer) {
    Settings s = call_account_settings();
    s.Optional_.Cisco_.EnableSessionPersistency = true;
    establish(std::move(s));
    const int invite = peer("INVITE");
    offer();
    ASSERT_EQ(call->inviteState(), Call::InviteState::Offering);
    const auto ours = responses_to(invite);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_TRUE(callInfoLines(ours[0]).empty());
    networkChange();
    EXPECT_EQ(call->inviteState(), Call::InviteState::Offering);
    EXPECT_EQ(completions, 0);
    peer_ack(invite, sdp_answer);
    EXPECT_EQ(completions, 1);
    EXPECT_NE(call->theirAnswer(), nullptr);

    EXPECT_EQ(callInfoLines(offerAnswered(sdp_sendrecv)),
              std::vector<std::string>{"<urn:X-cisco-remotecc:callinfo>;sessionpersist"});
    EXPECT_TRUE(callInfoLines(offerAnswered(sdp_sendrecv)).empty()) << "once per change";
}

TEST_F(CallNetwork, session_persistence_waits_for_the_setting) {
    establish();
    networkChange();
    EXPECT_TRUE(callInfoLines(offerAnswered(sdp_sendrecv)).empty());
    // The mark stays while the setting is off and is used once it is on.
    engine().settings().Optional_.Cisco_.EnableSessionPersistency = true;
    EXPECT_EQ(callInfoLines(offerAnswered(sdp_sendrecv)),
              std::vector<std::string>{"<urn:X-cisco-remotecc:callinfo>;sessionpersist"});
    EXPECT_TRUE(callInfoLines(offerAnswered(sdp_sendrecv)).empty());
}

TEST_F(CallNetwork, a_change_during_the_initial_invite_restarts_it_or_fails_the_call) {
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry ? "retry" : "no retry");
        Settings s = call_account_settings();
        s.Optional_.EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall = retry;
        start(std::move(s));
        call = &make_call();
        respond("180", {}, "");
        ASSERT_EQ(call->state(), Call::State::Ringing);
        networkChange();
        if (retry) {
            EXPECT_EQ(call->state(), Call::State::Ringing);
            ASSERT_EQ(count_of("CANCEL"), 1);
            EXPECT_NE(last_text("CANCEL").find(
                          "Reason: SIP;cause=200;text=\"Network parameters changed here. Will try again.\""),
                      std::string::npos)
                << last_text("CANCEL");
            EXPECT_EQ(last_text("CANCEL").find("Warning:"), std::string::npos);
            EXPECT_EQ(count_of("INVITE"), 2);
            EXPECT_EQ(call->inviteState(), Call::InviteState::Offering);
            respond("200", {}, sdp_answer);
            EXPECT_EQ(call->state(), Call::State::Established);
        } else {
            EXPECT_EQ(call->state(), Call::State::Error);
            ASSERT_EQ(call->error().entries().size(), 1);
            EXPECT_TRUE(call->error().entries()[0].error == sip_error::make(sip_error::general));
            EXPECT_EQ(str(call->error().entries()[0].note.view()),
                      "Network parameters changed in the middle of INVITE transaction.");
            EXPECT_EQ(count_of("INVITE"), 1);
        }
    }
}

TEST_F(CallNetwork, hold_and_resume_call_info_follow_our_offers) {
    const std::string sessionInactive = "v=0\r\no=- 1 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                        "a=inactive\r\nm=audio 4000 RTP/AVP 0\r\n";
    const std::string disabledAudioHeld = "v=0\r\no=- 1 4 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                          "m=audio 0 RTP/AVP 0\r\na=sendonly\r\n";
    const std::string videoHeldOnly = "v=0\r\no=- 1 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                      "m=video 4002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\n"
                                      "m=AUDIO 4000 RTP/AVP 0\r\na=sendrecv\r\n";
    const struct {
        const char* step;
        std::string sdp;
        const char* callInfo; // "" for none
    } steps[] = {
        {"first sendrecv", sdp_sendrecv, ""},
        {"sendonly", sdp_sendonly, "<urn:X-cisco-remotecc:hold>"},
        {"sendonly again", sdp_sendonly, ""},
        {"sendrecv", sdp_sendrecv, "<urn:X-cisco-remotecc:resume>"},
        {"sendrecv again", sdp_sendrecv, ""},
        {"inactive at session level", sessionInactive, "<urn:X-cisco-remotecc:hold>"},
        {"only audio disabled", disabledAudioHeld, "<urn:X-cisco-remotecc:resume>"},
        {"sendonly", sdp_sendonly, "<urn:X-cisco-remotecc:hold>"},
        {"held video, active audio", videoHeldOnly, "<urn:X-cisco-remotecc:resume>"},
    };
    Settings s = call_account_settings();
    s.Optional_.Cisco_.EnableFeatureHold = true;
    establish(std::move(s));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        const auto lines = callInfoLines(offerAnswered(step.sdp));
        if (*step.callInfo)
            EXPECT_EQ(lines, std::vector<std::string>{step.callInfo});
        else
            EXPECT_TRUE(lines.empty());
    }
}

TEST_F(CallNetwork, the_hold_flag_follows_our_offers_with_the_feature_off) {
    establish();
    EXPECT_TRUE(callInfoLines(offerAnswered(sdp_sendonly)).empty());
    engine().settings().Optional_.Cisco_.EnableFeatureHold = true;
    EXPECT_TRUE(callInfoLines(offerAnswered(sdp_sendonly)).empty()) << "the call is already held";
    EXPECT_EQ(callInfoLines(offerAnswered(sdp_sendrecv)), std::vector<std::string>{"<urn:X-cisco-remotecc:resume>"});
}

TEST_F(CallNetwork, our_offer_in_a_200_carries_hold_then_persistence) {
    Settings s = call_account_settings();
    s.Optional_.Cisco_.EnableFeatureHold = true;
    s.Optional_.Cisco_.EnableSessionPersistency = true;
    establish(std::move(s));
    networkChange();
    const int invite = peer("INVITE");
    offer(sdp_sendonly);
    const auto ours = responses_to(invite);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(callInfoLines(ours[0]),
              (std::vector<std::string>{"<urn:X-cisco-remotecc:hold>", "<urn:X-cisco-remotecc:callinfo>;sessionpersist"}));
    peer_ack(invite, sdp_answer);
}

TEST_F(CallNetwork, remote_hold_and_unhold_requests_arrive_by_notify) {
    const struct {
        bool enabled;
        const char* event;
        const char* status;
        int holds;
        int unholds;
    } rows[] = {
        {true, "hold", "200 OK", 1, 0},   {true, "HOLD", "200 OK", 1, 0},
        {true, "talk", "200 OK", 0, 1},   {false, "hold", "489 Bad Event", 0, 0},
        {false, "talk", "489 Bad Event", 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.event) + (r.enabled ? " on" : " off"));
        Settings s = call_account_settings();
        s.Optional_.EnableRemoteControlViaNotify = r.enabled;
        establish(std::move(s));
        int holds = 0, unholds = 0;
        call->notifyRemoteControlHoldRequest(krel::make_message([&] { ++holds; }));
        call->notifyRemoteControlUnholdRequest(krel::make_message([&] { ++unholds; }));
        const auto responses = responses_to(peer("NOTIFY", "", {{"Event", r.event}}));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(status_of(responses[0]), r.status);
        EXPECT_EQ(holds, r.holds);
        EXPECT_EQ(unholds, r.unholds);
    }
}

TEST_F(CallNetwork, a_cancelled_remote_control_request_is_not_delivered) {
    Settings s = call_account_settings();
    s.Optional_.EnableRemoteControlViaNotify = true;
    establish(std::move(s));
    int holds = 0;
    call->notifyRemoteControlHoldRequest(krel::make_message([&] { ++holds; }));
    call->cancelRemoteControlHoldRequest();
    EXPECT_EQ(status_of(responses_to(peer("NOTIFY", "", {{"Event", "hold"}})).at(0)), "200 OK");
    EXPECT_EQ(holds, 0);
    // Installed again, it hears the next request.
    call->notifyRemoteControlHoldRequest(krel::make_message([&] { ++holds; }));
    peer("NOTIFY", "", {{"Event", "hold"}});
    EXPECT_EQ(holds, 1);
}

} // namespace
} // namespace Sip
