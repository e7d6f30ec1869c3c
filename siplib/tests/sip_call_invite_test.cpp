// The outgoing INVITE and every kind of response to it: early answers, the 2xx with and without a
// usable answer, redirections, Retry-After retries (bounded), the outcomes that end the call, the
// early-session variant with its early dialog, how the INVITE and the BYE are built, and the two SDP
// rules (SDES keys off an unencrypted channel, NAT64 rewriting undone).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel_message_pump.h"
#include "sip/sip_error.h"
#include "sip_call_test_support.h"
#include "sip_log_capture.h"

namespace Sip {
namespace {

using namespace Sip::test;
using State = Call::State;
using InviteState = Call::InviteState;

class SipCallInvite : public call_fixture {
protected:
    static std::string error_text(Call& call) {
        krel::string t;
        call.error().to_string(t);
        return str(t.view());
    }
    static std::string first_note(Call& call) {
        return call.error().empty() ? "" : str(call.error()[0].note.view());
    }
    static std::string uri_of(const tree& request) { return str(attribute(request, "uri")); }
};

// ---- provisional responses

TEST_F(SipCallInvite, provisional_responses_ring_and_carry_early_answers) {
    const struct {
        const char* code;
        bool sdp;
        State state;
        bool answer;
    } rows[] = {
        {"100", false, State::Trying, false},   {"180", false, State::Ringing, false},
        {"180", true, State::Ringing, true},    {"183", true, State::Ringing, true},
        {"181", false, State::Trying, false},   {"182", false, State::Trying, false},
        {"181", true, State::Trying, false},    {"183", false, State::Ringing, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.code) + (r.sdp ? " with SDP" : ""));
        start();
        Call& call = make_call();
        notice_watch states(call, &Call::notifyStateChanged);
        respond(r.code, {}, r.sdp ? sdp_early_answer : "");
        EXPECT_EQ(call.state(), r.state);
        EXPECT_EQ(states.count, r.state == State::Trying ? 0 : 1);
        EXPECT_EQ(call.theirAnswer() != nullptr, r.answer);
        EXPECT_EQ(call.inviteState(), InviteState::Offering);
        EXPECT_EQ(str(call.inviteResponseStatusLine().code.view()), r.code);
        EXPECT_EQ(str(call.inviteResponseStatusLine().phrase.view()), "Answer");
        EXPECT_EQ(call.dialog(), nullptr) << "without early-session updates no early dialog is taken";
    }
}

TEST_F(SipCallInvite, a_repeated_ringing_response_posts_the_state_again) {
    start();
    Call& call = make_call();
    notice_watch states(call, &Call::notifyStateChanged);
    respond("180");
    respond("180");
    respond("183", {}, sdp_early_answer);
    respond("182");
    EXPECT_EQ(states.states, (std::vector<State>{State::Ringing, State::Ringing, State::Ringing}));
    ASSERT_NE(call.theirAnswer(), nullptr);
    EXPECT_EQ(*call.theirAnswer(), sdp_of(sdp_early_answer));
    respond("183", {}, sdp_broken);
    ASSERT_NE(call.theirAnswer(), nullptr) << "an early answer that does not read leaves the one held";
    EXPECT_EQ(*call.theirAnswer(), sdp_of(sdp_early_answer));
    EXPECT_EQ(call.state(), State::Ringing);
}

// ---- the 2xx

TEST_F(SipCallInvite, a_2xx_without_sdp_is_answered_by_the_early_answer) {
    start();
    Call& call = make_call();
    respond("183", {}, sdp_early_answer);
    respond("200");
    EXPECT_EQ(call.state(), State::Established);
    EXPECT_EQ(call.inviteState(), InviteState::Idle);
    ASSERT_NE(call.theirAnswer(), nullptr);
    EXPECT_EQ(*call.theirAnswer(), sdp_of(sdp_early_answer));
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "ACK"}));
}

TEST_F(SipCallInvite, a_2xx_with_sdp_replaces_the_early_answer) {
    start();
    Call& call = make_call();
    respond("183", {}, sdp_early_answer);
    respond("200", {}, sdp_answer);
    ASSERT_NE(call.theirAnswer(), nullptr);
    EXPECT_EQ(*call.theirAnswer(), sdp_of(sdp_answer));
}

TEST_F(SipCallInvite, a_2xx_without_a_usable_answer_fails_and_ends_the_dialog) {
    const struct {
        const char* body;
        const char* note; // the start of the error's note
    } rows[] = {
        {"", "Their answer is missing SDP body."},
        {"v=0\r\ns=-\r\nm=audio 1 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:c2VjcmV0a2V5c2VjcmV0a2V5c2VjcmV0a2V5|2^20\r\n",
         "Their answer contains ill-formed SDP body:\nv=0\ns=-\nm=audio 1 RTP/SAVP 0\n"
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***|2^20\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.note);
        start();
        Call& call = make_call();
        notice_watch states(call, &Call::notifyStateChanged);
        respond("200", {}, r.body);
        EXPECT_EQ(call.state(), State::Error);
        ASSERT_EQ(call.error().size(), 1);
        EXPECT_EQ(call.error()[0].error, sip_error::make(sip_error::protocol_violation));
        EXPECT_EQ(first_note(call), r.note);
        EXPECT_EQ(error_text(call).find("c2VjcmV0"), std::string::npos) << "no key material in the error";
        EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "ACK", "BYE"}));
        EXPECT_EQ(call.dialog(), nullptr);
        EXPECT_FALSE(CallTestPeer::hasDialogCreation(call));
        EXPECT_EQ(states.states, std::vector<State>{State::Error});
    }
}

TEST_F(SipCallInvite, a_2xx_of_an_offerless_invite_needs_their_offer) {
    start();
    Call& call = make_call(call_parameters(false));
    respond("183", {}, sdp_early_answer);
    EXPECT_EQ(call.theirAnswer(), nullptr) << "nothing to answer: the INVITE had no offer";
    respond("200");
    EXPECT_EQ(call.state(), State::Error);
    EXPECT_EQ(first_note(call), "Their answer is missing SDP body.");
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "ACK", "BYE"}));
}

// ---- redirection

TEST_F(SipCallInvite, three_redirections_are_followed_and_a_fourth_fails) {
    start();
    Call& call = make_call();
    notice_watch states(call, &Call::notifyStateChanged);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const std::string target = "<sip:bob" + std::to_string(i) + "@127.0.0.1:" + std::to_string(5080 + i) + ">";
        respond("302", {}, "", "", "uas", target);
        EXPECT_EQ(count_of("INVITE"), i + 1);
        EXPECT_EQ(uri_of(last_invite()), "sip:bob" + std::to_string(i) + "@127.0.0.1:" + std::to_string(5080 + i));
        EXPECT_EQ(call.state(), State::Trying);
        // The new INVITE carries what the first one did, but not the first one's Allow and Supported
        // additions.
        EXPECT_EQ(body_of(last_invite()), sdp_offer);
        EXPECT_LT(child(child(last_invite(), "Headers"), "Supported-List").find_node_index("from-change"), 0);
    }
    respond("302", {}, "", "", "uas", "<sip:bob4@127.0.0.1:5084>");
    EXPECT_EQ(count_of("INVITE"), 4);
    EXPECT_EQ(call.state(), State::Error);
    EXPECT_EQ(call.error()[0].error, sip_error::make(sip_error::redirection_failure));
    EXPECT_EQ(first_note(call), "Too many redirections.");
    EXPECT_EQ(states.states, std::vector<State>{State::Error});
}

TEST_F(SipCallInvite, a_redirection_without_contact_fails_and_380_names_an_alternative_service) {
    start();
    Call& call = make_call();
    respond("301", {}, "", "", "uas", "");
    EXPECT_EQ(call.state(), State::Error);
    EXPECT_EQ(call.error()[0].error, sip_error::make(sip_error::redirection_failure));
    EXPECT_EQ(first_note(call), "Missing Contact header.");
    EXPECT_EQ(count_of("INVITE"), 1);

    Call& alternative = make_call();
    respond("380", {}, "", "", "uas", "<sip:voicemail@example.com>");
    EXPECT_EQ(alternative.state(), State::RedirectedToAlternativeService);
    EXPECT_TRUE(alternative.error().empty());
    EXPECT_EQ(count_of("INVITE"), 2);
}

// ---- Retry-After

TEST_F(SipCallInvite, a_500_with_a_retry_after_of_up_to_30_seconds_sends_the_invite_again) {
    for (const int seconds : {0, 1, 30}) {
        SCOPED_TRACE(seconds);
        start();
        Call& call = make_call();
        respond("500", {{"Retry-After", std::to_string(seconds)}});
        EXPECT_EQ(call.state(), State::Trying);
        EXPECT_TRUE(call.error().empty());
        if (seconds > 0) {
            advance(seconds * 1000 - 1);
            EXPECT_EQ(count_of("INVITE"), 1) << "not before the time";
        }
        advance(1);
        EXPECT_EQ(count_of("INVITE"), 2);
        // The retry is a new dialog creation with everything the first one had.
        EXPECT_GE(child(child(last_invite(), "Headers"), "Supported-List").find_node_index("from-change"), 0);
        respond("200", {}, sdp_answer);
        EXPECT_EQ(call.state(), State::Established);
    }
}

TEST_F(SipCallInvite, a_500_whose_retry_after_is_out_of_range_fails_the_call) {
    for (const char* value : {"31", "x", "-1", "1.5", ""}) {
        SCOPED_TRACE(value);
        start();
        Call& call = make_call();
        respond("500", *value ? header_lines{{"Retry-After", value}} : header_lines{});
        EXPECT_EQ(call.state(), State::Error);
        EXPECT_EQ(call.error()[0].error, Call::Error::make(Call::Error::ourOfferRejected));
        EXPECT_EQ(first_note(call).rfind("SIP/2.0 500 Answer\n", 0), 0u) << first_note(call);
        advance(60000);
        EXPECT_EQ(count_of("INVITE"), 1);
    }
}

// A server that answers every INVITE "500" with "Retry-After: 0" gets three retries, not an endless
// loop of INVITEs.
TEST_F(SipCallInvite, retry_after_retries_are_bounded_per_dialog_creation) {
    start();
    Call& call = make_call();
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        respond("500", {{"Retry-After", "0"}});
        settle();
        EXPECT_EQ(count_of("INVITE"), i + 1);
        EXPECT_EQ(call.state(), State::Trying);
    }
    respond("500", {{"Retry-After", "0"}});
    advance(60000);
    EXPECT_EQ(count_of("INVITE"), 4);
    EXPECT_EQ(call.state(), State::Error);
    EXPECT_EQ(call.error()[0].error, Call::Error::make(Call::Error::ourOfferRejected));

    // A redirection is a new creation and gets its own retries.
    Call& redirected = make_call();
    respond("500", {{"Retry-After", "0"}});
    settle();
    EXPECT_EQ(CallTestPeer::retryAfterRetries(redirected), 1);
    respond("302", {}, "", "", "uas", "<sip:bob2@127.0.0.1:5082>");
    EXPECT_EQ(CallTestPeer::retryAfterRetries(redirected), 0);
}

TEST_F(SipCallInvite, a_pending_retry_goes_with_the_call) {
    start();
    make_call();
    respond("500", {{"Retry-After", "5"}});
    drop_last_call();
    advance(10000);
    EXPECT_EQ(count_of("INVITE"), 1);
}

// ---- final outcomes

TEST_F(SipCallInvite, final_failures_end_the_call_in_their_state) {
    const struct {
        const char* code;
        State state;
    } rows[] = {
        {"401", State::Unauthorized},    {"403", State::Unauthorized}, {"407", State::Unauthorized},
        {"486", State::CalledPartyBusy}, {"600", State::CalledPartyBusy}, {"603", State::CalledPartyBusy},
        {"499", State::Unauthorized},    {"480", State::CalledPartyBusy}, {"404", State::Error},
        {"488", State::Error},           {"503", State::Error},
    };
    Settings s = call_account_settings();
    s.Optional_.AdditionalResponseCodes_.Unauthorized.push_back(SettingsText("499"));
    s.Optional_.AdditionalResponseCodes_.CalledPartyBusy.push_back(SettingsText("480"));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        start(s);
        Call& call = make_call();
        notice_watch states(call, &Call::notifyStateChanged);
        respond("180");
        respond(r.code);
        EXPECT_EQ(call.state(), r.state);
        EXPECT_EQ(states.states, (std::vector<State>{State::Ringing, r.state}));
        EXPECT_EQ(str(call.inviteResponseStatusLine().code.view()), r.code);
        EXPECT_EQ(call.error().empty(), r.state != State::Error);
        if (r.state == State::Error) {
            EXPECT_EQ(call.error()[0].error, Call::Error::make(Call::Error::ourOfferRejected));
            EXPECT_EQ(first_note(call).find("\r\n"), std::string::npos);
            EXPECT_NE(first_note(call).find(std::string("SIP/2.0 ") + r.code + " Answer\n"), std::string::npos);
        }
        EXPECT_FALSE(CallTestPeer::hasDialogCreation(call));
        EXPECT_EQ(count_of("CANCEL"), 0);
    }
}

TEST_F(SipCallInvite, the_failure_text_masks_keys_and_credentials) {
    const std::string masked = str(CallTestPeer::maskedText(
                                       bytes_of("SIP/2.0 488 No\r\nAuthorization: Digest response=\"abc\"\r\n\r\n"
                                                "m=audio 1 RTP/SAVP 0\r\n"
                                                "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:S2V5IQ==|2^20|1:4 "
                                                "inline:T3RoZXI=\r\na=crypto:2 F8_128 inline:QUJD\r\n"
                                                "a=rtpmap:0 inline:notakey\r\n"))
                                       .view());
    EXPECT_EQ(masked, "SIP/2.0 488 No\nAuthorization: Digest ***\n\nm=audio 1 RTP/SAVP 0\n"
                      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***|2^20|1:4 inline:***\n"
                      "a=crypto:2 F8_128 inline:***\na=rtpmap:0 inline:notakey\n");
}

TEST_F(SipCallInvite, every_sdes_and_key_management_key_is_masked) {
    const struct {
        const char* line;
        const char* masked;
    } rows[] = {
        {"k=clear:s3cret", "k=clear:***"},
        {"k=base64:czNjcmV0", "k=base64:***"},
        {"k=uri:https://keys.example.com/k", "k=uri:***"},
        {"K=Clear:s3cret", "K=Clear:***"},
        {"k=prompt", "k=prompt"},
        {"a=key-mgmt:mikey AQAFgM0XflABAAAAAAAAAAAAAAAAsAyONQ6gAAAAAAAAAAAAAAAAAA", "a=key-mgmt:mikey ***"},
        {"a=key-mgmt:mikey", "a=key-mgmt:mikey"},
        {"  a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:S2V5IQ==", "  a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***"},
        {"\tk=clear:s3cret", "\tk=clear:***"},
        {"a=keywds:k=clear:x", "a=keywds:k=clear:x"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(str(CallTestPeer::maskedText(bytes_of(std::string(r.line) + "\r\n")).view()),
                  std::string(r.masked) + "\n");
    }

    // The failure a refusal leaves carries the whole response, keys masked.
    start();
    Call& call = make_call();
    respond("488", {}, "v=0\r\nk=clear:s3cret\r\nm=audio 1 RTP/SAVP 0\r\na=key-mgmt:mikey AQAFgM0X\r\n"
                       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:S2V5IQ==\r\n");
    ASSERT_EQ(call.state(), Call::State::Error);
    const std::string note = first_note(call);
    EXPECT_NE(note.find("k=clear:***"), std::string::npos) << note;
    for (const char* secret : {"s3cret", "AQAFgM0X", "S2V5IQ=="})
        EXPECT_EQ(note.find(secret), std::string::npos) << note;
}

TEST_F(SipCallInvite, a_transaction_error_fails_the_call) {
    start();
    Call& call = make_call();
    advance(64 * 500 + 1000);
    EXPECT_EQ(call.state(), State::Error);
    EXPECT_NE(error_text(call).find("Transaction Timed Out"), std::string::npos) << error_text(call);
    EXPECT_FALSE(CallTestPeer::hasDialogCreation(call));
}

// ---- early-session updates

class SipCallEarlySession : public SipCallInvite {
protected:
    static Settings early() {
        Settings s = call_account_settings();
        s.Optional_.EnableEarlySessionUpdates = true;
        return s;
    }
};

TEST_F(SipCallEarlySession, the_invite_offers_update_and_100rel) {
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        Settings s = call_account_settings();
        s.Optional_.EnableEarlySessionUpdates = on;
        start(s);
        make_call();
        const tree& headers = child(last_invite(), "Headers");
        EXPECT_EQ(child(headers, "Allow-List").find_node_index("UPDATE") >= 0, on);
        EXPECT_EQ(child(headers, "Supported-List").find_node_index("100rel") >= 0, on);
        EXPECT_GE(child(headers, "Supported-List").find_node_index("from-change"), 0);
        EXPECT_EQ(child(headers, "Supported-List").find_node_index("from-change", child(headers, "Supported-List").find_node_index("from-change")), -1)
            << "once";
    }
}

TEST_F(SipCallEarlySession, an_early_dialog_is_taken_and_its_answer_ends_our_offer) {
    start(early());
    Call& call = make_call();
    notice_watch states(call, &Call::notifyStateChanged);
    respond_reliably("183", "1", sdp_early_answer);
    EXPECT_EQ(call.state(), State::Ringing);
    ASSERT_NE(call.dialog(), nullptr) << "requests in the early dialog must reach the call";
    EXPECT_EQ(str(call.dialogId().remoteTag.view()), "uas");
    EXPECT_EQ(call.inviteState(), InviteState::Idle);
    ASSERT_NE(call.theirAnswer(), nullptr);
    EXPECT_EQ(*call.theirAnswer(), sdp_of(sdp_early_answer));
    EXPECT_EQ(count_of("PRACK"), 1);
    Dialog* early = call.dialog();
    respond("200");
    EXPECT_EQ(call.state(), State::Established);
    EXPECT_EQ(call.dialog(), early) << "the confirmed dialog is the early one";
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "PRACK", "ACK"}));
    EXPECT_EQ(states.states, (std::vector<State>{State::Ringing, State::Established}));
    drop_last_call();
    EXPECT_EQ(count_of("BYE"), 1);
}

TEST_F(SipCallEarlySession, any_early_answer_rings_even_in_a_181) {
    start(early());
    Call& call = make_call();
    respond("181");
    EXPECT_EQ(call.state(), State::Trying);
    respond("181", {}, sdp_early_answer);
    EXPECT_EQ(call.state(), State::Ringing) << "an answer without an early dialog still rings";
    EXPECT_EQ(call.inviteState(), InviteState::Offering) << "without a dialog the offer stays open";
    EXPECT_NE(call.theirAnswer(), nullptr);
}

TEST_F(SipCallEarlySession, an_unreadable_answer_in_an_early_dialog_cancels_the_call) {
    start(early());
    Call& call = make_call();
    respond_reliably("183", "1", sdp_broken);
    EXPECT_EQ(call.state(), State::Error);
    EXPECT_EQ(call.error()[0].error, sip_error::make(sip_error::protocol_violation));
    EXPECT_EQ(first_note(call), "Their answer contains ill-formed SDP body:\nv=0\ns=-\nt=0 0\n");
    EXPECT_EQ(call.dialog(), nullptr);
    EXPECT_FALSE(CallTestPeer::hasDialogCreation(call));
    EXPECT_EQ(count_of("CANCEL"), 1);
}

TEST_F(SipCallEarlySession, a_failure_response_releases_the_early_dialog) {
    start(early());
    Call& call = make_call();
    respond_reliably("180", "1");
    ASSERT_NE(call.dialog(), nullptr);
    respond("486");
    EXPECT_EQ(call.state(), State::CalledPartyBusy);
    EXPECT_EQ(call.dialog(), nullptr);
}

TEST_F(SipCallEarlySession, a_2xx_forms_the_dialog_when_no_early_one_came) {
    for (const bool withOffer : {true, false}) {
        SCOPED_TRACE(withOffer);
        start(early());
        Call& call = make_call(call_parameters(withOffer));
        respond("180");
        EXPECT_EQ(call.dialog(), nullptr) << "an unreliable 180 forms no early dialog";
        respond("200", {}, withOffer ? sdp_answer : sdp_peer_offer);
        ASSERT_NE(call.dialog(), nullptr);
        if (withOffer) {
            EXPECT_EQ(call.state(), State::Established);
            EXPECT_EQ(count_of("ACK"), 1);
            ASSERT_NE(call.theirAnswer(), nullptr);
        } else {
            // Their offer came in the 2xx: the ACK waits for our answer.
            EXPECT_EQ(call.state(), State::Ringing);
            EXPECT_EQ(count_of("ACK"), 0);
            ASSERT_NE(call.theirOffer(), nullptr);
            EXPECT_EQ(*call.theirOffer(), sdp_of(sdp_peer_offer));
            EXPECT_EQ(call.inviteState(), InviteState::ForcingTheirOffer);
        }
    }
}

// ---- building the INVITE and the BYE

TEST_F(SipCallInvite, the_destination_follows_the_target_outside_the_account_domain) {
    const struct {
        const char* host;
        bool naptr;
        const char* destination;
        const char* transport;
    } rows[] = {
        {"example.com", false, "127.0.0.1", "udp"},
        {"EXAMPLE.COM", true, "127.0.0.1", "udp"},
        {"other.example", false, "other.example", "udp"},
        {"other.example", true, "other.example", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.host) + (r.naptr ? " naptr" : ""));
        Settings s = call_account_settings();
        s.Optional_.EnableDnsNaptrForInterdomainCalls = r.naptr;
        start(s);
        auto p = call_parameters();
        p->target.host = r.host;
        tree target(shared_name("Uri"));
        p->target.toTree(target, "sip");
        Call& call = make_call(std::move(p));
        const tree& invite = last_invite();
        EXPECT_EQ(str(attribute(invite, "host")), r.destination);
        // An empty transport leaves the choice to the transaction layer's NAPTR lookup.
        const krel::auto_ptr<tree> built = CallTestPeer::createINVITE(call, target);
        EXPECT_EQ(str(attribute(*built, "transport")), r.transport);
        EXPECT_EQ(has_attribute(*built, "transport"), *r.transport != 0);
        EXPECT_EQ(uri_of(invite), std::string("sip:bob@") + r.host);
        const tree& to = child(child(invite, "Headers"), "To");
        EXPECT_EQ(str(attribute(child(to, "Uri"), "host")), r.host);
    }
}

TEST_F(SipCallInvite, preset_identifiers_and_extra_headers) {
    start();
    auto p = call_parameters();
    p->callId = "preset-call-id";
    p->fromTag = "preset-from-tag";
    p->relayTag = "relay-7";
    p->extraHeaders.emplace_back(shared_name("Call-ID"), krel::stable_array<char>("intruder"));
    p->extraHeaders.emplace_back(shared_name("X-Account"), krel::stable_array<char>("42"));
    p->extraHeaders.emplace_back(shared_name("Max-Forwards"), krel::stable_array<char>("1"));
    Call& call = make_call(std::move(p));
    const std::string invite = last_text("INVITE");
    EXPECT_NE(invite.find("Call-ID: preset-call-id\r\n"), std::string::npos) << invite;
    EXPECT_EQ(invite.find("intruder"), std::string::npos);
    EXPECT_NE(invite.find(";tag=preset-from-tag"), std::string::npos);
    EXPECT_NE(invite.find("To: <sip:bob@example.com>;pelso-tag=relay-7"), std::string::npos) << invite;
    EXPECT_NE(invite.find("X-Account: 42\r\n"), std::string::npos);
    EXPECT_NE(invite.find("Max-Forwards: 70\r\n"), std::string::npos) << "the request's own header wins";
    EXPECT_EQ(invite.find("Max-Forwards: 1\r\n"), std::string::npos);
    EXPECT_NE(invite.find("Content-Type: application/sdp\r\n"), std::string::npos);
    respond("200", {}, sdp_answer);
    EXPECT_EQ(str(call.dialogId().callId.view()), "preset-call-id");
    EXPECT_EQ(str(call.dialogId().localTag.view()), "preset-from-tag");

    // Without a preset the engine's Call-ID is in place before the extra headers, which cannot replace it.
    auto q = call_parameters();
    q->extraHeaders.emplace_back(shared_name("Call-ID"), krel::stable_array<char>("intruder"));
    make_call(std::move(q));
    const std::string second = str(child(child(last_invite(), "Headers"), "Call-ID").data.view());
    EXPECT_EQ(second.size(), 40u) << second;
}

TEST_F(SipCallInvite, requests_carry_the_identity_set_and_the_bye_the_reason_and_warning) {
    Settings s = call_account_settings();
    s.Optional_.AssertedIdentity = "<sip:alice-asserted@example.com>";
    start(s);
    auto p = call_parameters();
    CallerIds ids;
    ids.fromTo.scheme = "sip";
    ids.fromTo.user = "alias";
    ids.fromTo.host = "example.com";
    ids.assertedIdentity.user = "pai";
    ids.assertedIdentity.host = "example.com";
    p->identities = ids;
    Call& call = make_call(std::move(p));
    const std::string invite = last_text("INVITE");
    EXPECT_NE(invite.find("From: <sip:alias@example.com>"), std::string::npos) << invite;
    EXPECT_NE(invite.find("P-Asserted-Identity: <sip:pai@example.com>"), std::string::npos) << invite;
    Reason reason;
    reason.protocol = "Q.850";
    reason.cause = "16";
    reason.text = "Normal";
    call.setReason(reason);
    call.setWarning(Warning(399));
    std::string bye = write(*CallTestPeer::createBYE(call));
    EXPECT_NE(bye.find("BYE "), std::string::npos);
    EXPECT_NE(bye.find("From: <sip:alias@example.com>"), std::string::npos) << bye;
    EXPECT_NE(bye.find("Reason: Q.850;cause=16;text=\"Normal\""), std::string::npos) << bye;
    EXPECT_NE(bye.find("Warning: 399"), std::string::npos) << bye;
    call.setReason(Reason());
    call.setWarning(Warning());
    bye = write(*CallTestPeer::createBYE(call));
    EXPECT_EQ(bye.find("Reason:"), std::string::npos) << bye;
    EXPECT_EQ(bye.find("Warning:"), std::string::npos) << bye;
}

TEST_F(SipCallInvite, a_transferred_call_names_the_referrer_and_ends_the_origin_when_established) {
    start();
    Call& origin = established_call();
    Call::TransferContext context;
    context.call = origin.link();
    context.referrer.scheme = "sip";
    context.referrer.user = "carol";
    context.referrer.host = "example.com";
    context.replaces = tree(shared_name("Replaces"));
    set_attribute(context.replaces, "call-id", "replaced-call");
    set_attribute(child_add(context.replaces, "Params"), "to-tag", "tt");
    set_attribute(child_add(context.replaces, "Params"), "from-tag", "ft");
    auto p = call_parameters();
    p->target.user = "dave";
    Call& transferred = make_call(std::move(p), context);
    const std::string invite = last_text("INVITE");
    EXPECT_NE(invite.find("Referred-By: <sip:carol@example.com>"), std::string::npos) << invite;
    EXPECT_NE(invite.find("Replaces: replaced-call;to-tag=tt;from-tag=ft"), std::string::npos) << invite;
    respond("180");
    EXPECT_EQ(origin.state(), State::Established);
    respond("200", {}, sdp_answer);
    EXPECT_EQ(transferred.state(), State::Established);
    EXPECT_EQ(origin.state(), State::Terminated) << "the transfer is complete";

    // An origin that is gone is simply not told; a header tree of another name is no Replaces.
    Call::TransferContext stale;
    stale.call = krel::make_shared<Call::Link>();
    stale.replaces = tree(shared_name("Other"));
    make_call(call_parameters(), stale);
    EXPECT_EQ(last_text("INVITE").find("Replaces:"), std::string::npos);
    EXPECT_EQ(last_text("INVITE").find("Referred-By:"), std::string::npos);
    respond("200", {}, sdp_answer);
}

// ---- SDES over an unencrypted channel

TEST(SipCallSdes, keys_leave_an_unencrypted_channel_only_with_another_key_exchange) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n";
    const std::string crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
    const std::string fingerprint = "a=fingerprint:sha-256 AB:CD\r\n";
    const struct {
        const char* name;
        std::string session; // session-level attributes
        std::string media;   // the m= line and its attributes
        const char* transport;
        bool setting;
        const char* port; // expected port
        bool crypto;      // crypto lines left
    } rows[] = {
        {"SAVP with fingerprint and actpass", "", "m=audio 4000 RTP/SAVP 0\r\n" + fingerprint + "a=setup:actpass\r\n" + crypto,
         "udp", false, "4000", false},
        {"SAVPF with session fingerprint and setup", fingerprint + "a=setup:passive\r\n",
         "m=audio 4000 RTP/SAVPF 0\r\n" + crypto, "udp", false, "4000", false},
        {"savp in lower case, zrtp-hash", "", "m=audio 4000 rtp/savp 0\r\na=zrtp-hash:1.10 abcd\r\n" + crypto, "udp",
         false, "4000", false},
        {"SAVP with fingerprint but holdconn", "", "m=audio 4000 RTP/SAVP 0\r\n" + fingerprint + "a=setup:holdconn\r\n" + crypto,
         "udp", false, "0", false},
        {"SAVP alone", "", "m=audio 4000 RTP/SAVP 0\r\n" + crypto, "udp", false, "0", false},
        {"AVP with crypto", "", "m=audio 4000 RTP/AVP 0\r\n" + crypto, "udp", false, "4000", false},
        {"over TLS", "", "m=audio 4000 RTP/SAVP 0\r\n" + crypto, "tls", false, "4000", true},
        {"allowed by the account", "", "m=audio 4000 RTP/SAVP 0\r\n" + crypto, "udp", true, "4000", true},
        {"no crypto", "", "m=audio 4000 RTP/SAVP 0\r\n", "udp", false, "4000", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        engine_harness h;
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", "5061", r.transport);
        s.Optional_.EnableSdesOverUnencryptedChannel = r.setting;
        engine_ref e(h.make(std::move(s)));
        krel::sdp::session_description d = sdp_of(head + r.session + r.media + "m=video 0 RTP/AVP 96\r\n");
        krel::sdp::session_description before = d;
        Call::disableSdesIfNecessary(*e, d);
        ASSERT_EQ(d.media.size(), 2);
        EXPECT_EQ(str(d.media[0].port.view()), r.port);
        EXPECT_EQ(d.media[0].attributes.crypto.empty(), !r.crypto);
        EXPECT_EQ(d.media[1], before.media[1]) << "other streams stay as they were";
        EXPECT_EQ(d.attributes, before.attributes);
    }
}

TEST_F(SipCallInvite, the_initial_offer_carries_no_keys_over_an_unencrypted_channel) {
    start();
    auto p = call_parameters();
    p->offer = sdp_of(sdp_sdes_offer);
    make_call(std::move(p));
    const std::string body = body_of(last_invite());
    EXPECT_NE(body.find("m=audio 0 RTP/SAVP 0\r\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("a=crypto"), std::string::npos) << body;
    EXPECT_EQ(last_text("INVITE").find("inline:"), std::string::npos);
}

// ---- NAT64 rewriting

TEST(SipCallNat64, rewritten_connection_addresses_are_undone_when_allowed) {
    krel::message_pump pump;
    kept_entries kept;
    const struct {
        const char* type;
        const char* address;
        std::uint32_t local;
        std::uint32_t remote;
        bool keep;
        const char* outType;
        const char* outAddress;
        const char* field; // the log field, "" when nothing is logged
    } rows[] = {
        {"IP6", "64:ff9b::c000:201", 0xC0000002, 0xC000020A, false, "IP4", "192.0.2.1", "Undoing"},
        {"IP6", "[64:ff9b::c000:201]", 0xC0000002, 0xC000020A, false, "IP4", "192.0.2.1", "Undoing"},
        {"IP6", "64:ff9b::c000:201", 0xC0000002, 0xC000020A, true, "IP6", "64:ff9b::c000:201", "NOT Undoing"},
        {"IP6", "64:ff9b::c000:201", 0xC0000102, 0xC000020A, false, "IP6", "64:ff9b::c000:201", ""},
        {"IP6", "64:ff9b::c000:201", 0xC0000002, 0xC6336401, false, "IP6", "64:ff9b::c000:201", ""},
        {"IP6", "2001:db8::c000:201", 0xC0000002, 0xC000020A, false, "IP6", "2001:db8::c000:201", ""},
        {"IP6", "not-an-address", 0xC0000002, 0xC000020A, false, "IP6", "not-an-address", ""},
        {"IP4", "192.0.2.1", 0xC0000002, 0xC000020A, false, "IP4", "192.0.2.1", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.address) + (r.keep ? " kept" : ""));
        engine_harness h;
        Settings s = call_account_settings();
        s.Optional_.TransportLayer_.keepRewrittenAddresses = r.keep;
        engine_ref e(h.make(std::move(s)));
        kept.got.clear();
        krel::sdp::connection c;
        c.network_type = "IN";
        c.address_type = r.type;
        c.address = r.address;
        krel::network::address local, remote;
        local.ipv4 = r.local;
        remote.ipv4 = r.remote;
        Call::undoAddressRewriting(*e, c, local, remote);
        EXPECT_EQ(str(c.address_type.view()), r.outType);
        EXPECT_EQ(str(c.address.view()), r.outAddress);
        ASSERT_TRUE(kept.flush_through(pump));
        const krel::stable_array<char>* field = nullptr;
        int logged = 0;
        for (const auto& entry : kept.got)
            if (str(entry->message.view()) == "Sip::Call::undoAddressRewriting\nAddress rewriting detected.") {
                ++logged;
                field = entry->find(r.field);
            }
        EXPECT_EQ(logged, *r.field ? 1 : 0);
        if (*r.field) {
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(str(field->view()), "64:ff9b::c000:201 -> 192.0.2.1");
        }
    }
}

} // namespace
} // namespace Sip
