// In-dialog offers of an established call on the recording transport and the virtual clock: our
// re-INVITE and what its responses and failures do (500 with Retry-After and its bound, 491, 481, 2xx
// with and without a readable answer, the transport-failure retry window), the peer's re-INVITE and
// UPDATE in every offer state (491, 500 with Retry-After, the UDP exception, 415), offerless
// re-INVITEs answered with our offer, deferred re-INVITEs, rejection and the request dispatcher.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "sip_call_offer_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

constexpr std::int32_t noLimit = 2147483647;

class CallOffers : public offer_fixture {};

TEST_F(CallOffers, a_500_with_retry_after_resends_the_re_invite_only_for_a_usable_delay) {
    const struct {
        const char* retryAfter; // "" for no header
        std::int64_t resendAfterMs; // -1: no resend, the offer completes at once without answer
    } rows[] = {
        {"30", 30000}, {"0", 0}, {"1", 1000}, {"31", -1}, {"", -1}, {"x", -1}, {"-1", -1}, {"2 (busy)", 2000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.retryAfter);
        establish();
        offer(sdp_sendonly);
        ASSERT_EQ(count_of("INVITE"), 2);
        std::vector<std::pair<std::string, std::string>> headers;
        if (*r.retryAfter)
            headers.emplace_back("Retry-After", r.retryAfter);
        respond("500", headers, "");
        if (r.resendAfterMs < 0) {
            EXPECT_EQ(completions, 1);
            EXPECT_EQ(call->theirAnswer(), nullptr);
            EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
            EXPECT_EQ(call->state(), Call::State::Established);
            advance(40000);
            EXPECT_EQ(count_of("INVITE"), 2);
        } else {
            EXPECT_EQ(completions, 0);
            EXPECT_EQ(call->inviteState(), Call::InviteState::Offering);
            if (r.resendAfterMs > 0) {
                advance(r.resendAfterMs - 1);
                EXPECT_EQ(count_of("INVITE"), 2);
            }
            advance(1);
            ASSERT_EQ(count_of("INVITE"), 3);
            EXPECT_NE(last_text("INVITE").find("a=sendonly"), std::string::npos);
            respond("200", {}, sdp_answer);
            EXPECT_EQ(completions, 1);
            EXPECT_NE(call->theirAnswer(), nullptr);
            EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
        }
        EXPECT_EQ(call->inviteResponseStatusLine().code.view(), text_ref(r.resendAfterMs < 0 ? "500" : "200"));
    }
}

TEST_F(CallOffers, a_peer_answering_retry_after_0_forever_gets_three_resends_then_the_offer_ends) {
    establish();
    offer();
    for (int resend = 1; resend <= 3; ++resend) {
        respond("500", {{"Retry-After", "0"}}, "");
        settle();
        ASSERT_EQ(count_of("INVITE"), 2 + resend);
        EXPECT_EQ(completions, 0);
    }
    respond("500", {{"Retry-After", "0"}}, "");
    advance(60000);
    EXPECT_EQ(count_of("INVITE"), 5) << "the initial INVITE, the offer and three resends";
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(call->theirAnswer(), nullptr);
    EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
    EXPECT_EQ(call->state(), Call::State::Established);

    // The bound is per offer: the next offer may be resent again.
    offer();
    respond("500", {{"Retry-After", "0"}}, "");
    settle();
    EXPECT_EQ(count_of("INVITE"), 7);
}

TEST_F(CallOffers, a_491_asks_for_a_retry_once) {
    establish();
    offer();
    respond("491", {}, "");
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(call->theirAnswer(), nullptr);
    EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
    EXPECT_EQ(call->consumeReinviteRetryRequest(), std::make_pair(1, noLimit));
    EXPECT_EQ(call->consumeReinviteRetryRequest(), std::make_pair(0, noLimit));
    EXPECT_EQ(call->state(), Call::State::Established);
}

TEST_F(CallOffers, every_200_is_acknowledged_and_only_readable_sdp_is_their_answer) {
    const struct {
        const char* name;
        std::string body;
        const char* type;
        bool answered;
    } rows[] = {
        {"sdp", sdp_answer, "application/sdp", true},
        {"no body", "", "application/sdp", false},
        {"not sdp", "hello", "application/sdp", false},
        {"text", "hello", "text/plain", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        establish();
        offer();
        const int acks = count_of("ACK");
        respond("200", {}, r.body, r.type);
        EXPECT_EQ(count_of("ACK"), acks + 1);
        EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(call->theirAnswer() != nullptr, r.answered);
        EXPECT_EQ(call->state(), Call::State::Established);
        EXPECT_EQ(call->consumeReinviteRetryRequest(), std::make_pair(0, noLimit));
    }
}

TEST_F(CallOffers, other_refusals_end_the_offer_but_481_ends_the_call) {
    for (const char* code : {"488", "403", "503", "603"}) {
        SCOPED_TRACE(code);
        establish();
        offer();
        respond(code, {}, "");
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(call->state(), Call::State::Established);
        EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
    }
    establish();
    offer();
    respond("481", {}, "");
    EXPECT_EQ(call->state(), Call::State::Error);
    EXPECT_EQ(completions, 0);
    ASSERT_EQ(call->error().entries().size(), 1);
    const auto& entry = call->error().entries()[0];
    EXPECT_TRUE(entry.error == Call::Error::make(Call::Error::ourOfferRejected));
    const std::string note = str(entry.note.view());
    EXPECT_EQ(note.rfind("SIP/2.0 481 Answer\n", 0), 0u) << note;
    EXPECT_EQ(note.find('\r'), std::string::npos);
}

TEST_F(CallOffers, transport_failures_are_retryable_until_the_window_closes) {
    Settings s = call_account_settings();
    s.Optional_.ReinviteRetryMaxTimeToWaitForWorkingNetwork = 60000;
    establish(std::move(s));
    // Timer B: an INVITE client transaction gives up after 64 T1.
    offer();
    advance(32000);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
    EXPECT_EQ(call->theirAnswer(), nullptr);
    EXPECT_EQ(call->consumeReinviteRetryRequest(), std::make_pair(2, 60000));
    EXPECT_EQ(call->consumeReinviteRetryRequest(), std::make_pair(0, noLimit));

    advance(1000);
    offer();
    advance(32000);
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(call->consumeReinviteRetryRequest(), std::make_pair(2, 60000 - 33000));

    // A final response closes the window: the next failure opens a new one.
    offer();
    respond("488", {}, "");
    EXPECT_EQ(completions, 3);
    offer();
    advance(32000);
    EXPECT_EQ(completions, 4);
    EXPECT_EQ(call->consumeReinviteRetryRequest(), std::make_pair(2, 60000));
    offer();
    advance(32000);
    EXPECT_EQ(call->consumeReinviteRetryRequest(), std::make_pair(2, 28000));
    offer();
    advance(32000);
    EXPECT_EQ(completions, 5) << "64 s since the first failure: past the window";
    EXPECT_EQ(call->state(), Call::State::Error);
    ASSERT_FALSE(call->error().empty());
    EXPECT_TRUE(call->error().contains(sip_error::make(sip_error::transaction_timed_out)));
}

TEST_F(CallOffers, without_a_retry_window_the_first_transport_failure_ends_the_call) {
    Settings s = call_account_settings();
    s.Optional_.ReinviteRetryMaxTimeToWaitForWorkingNetwork = 0;
    establish(std::move(s));
    offer();
    advance(32000);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(call->state(), Call::State::Error);
    EXPECT_TRUE(call->error().contains(sip_error::make(sip_error::transaction_timed_out)));
}

TEST_F(CallOffers, their_offers_while_an_exchange_runs_are_refused) {
    // Ours is out: glare (RFC 3261 section 14.2).
    establish();
    offer();
    for (const char* method : {"INVITE", "UPDATE"}) {
        SCOPED_TRACE(method);
        const int cseq = peer(method, sdp_answer);
        const auto responses = responses_to(cseq);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(status_of(responses[0]), "491 Request Pending");
    }
    EXPECT_EQ(call->inviteState(), Call::InviteState::Offering);
    EXPECT_EQ(theirOfferChanges, 0);
}

TEST_F(CallOffers, their_reinvite_is_answered_and_a_second_offer_waits_for_the_ack) {
    const struct {
        const char* method;
        const char* transport;
        bool copy;     // the second request has the CSeq of the first INVITE
        bool answered; // false: dropped without a response
    } rows[] = {
        {"UPDATE", "udp", false, true}, {"INVITE", "udp", false, true}, {"INVITE", "tcp", false, true},
        {"INVITE", "tls", false, true}, {"INVITE", "udp", true, false}, {"INVITE", "tcp", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " over " + r.transport + (r.copy ? ", a copy" : ""));
        establish();
        const int invite = peer("INVITE", sdp_sendonly);
        EXPECT_EQ(call->inviteState(), Call::InviteState::BeingOffered);
        EXPECT_EQ(theirOfferChanges, 1);
        ASSERT_NE(call->theirOffer(), nullptr);
        EXPECT_EQ(call->theirOffer()->media[0].attributes.direction, krel::sdp::direction::sendonly);
        EXPECT_TRUE(responses_to(invite).empty());

        accept_offer(sdp_sendrecv);
        settle();
        auto ours = responses_to(invite);
        ASSERT_EQ(ours.size(), 1u);
        EXPECT_EQ(status_of(ours[0]), "200 OK");
        EXPECT_NE(ours[0].find("a=sendrecv"), std::string::npos);
        EXPECT_EQ(call->inviteState(), Call::InviteState::BeingOffered);

        int second = 0;
        if (r.copy) {
            // The first INVITE again as a transaction the transaction layer no longer knows.
            std::string text = in_dialog_text(*call, r.method, {}, sdp_sendonly);
            const std::size_t at = text.find("CSeq: ");
            text.replace(at, text.find("\r\n", at) - at, "CSeq: " + std::to_string(invite) + " INVITE");
            receive(text, r.transport);
            second = invite;
        } else {
            second = peer(r.method, sdp_sendonly, {}, "application/sdp", r.transport);
        }
        auto responses = responses_to(second);
        if (r.copy)
            responses.erase(responses.begin()); // our 200 to the first
        if (r.answered) {
            ASSERT_EQ(responses.size(), 1u);
            EXPECT_EQ(status_of(responses[0]), "500 Server Internal Error");
            const std::size_t at = responses[0].find("Retry-After: ");
            ASSERT_NE(at, std::string::npos);
            const int seconds = std::stoi(responses[0].substr(at + 13));
            EXPECT_GE(seconds, 1);
            EXPECT_LE(seconds, 9);
        } else {
            EXPECT_TRUE(responses.empty());
        }
        EXPECT_EQ(call->inviteState(), Call::InviteState::BeingOffered);

        peer_ack(invite);
        EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
            }
}

TEST_F(CallOffers, the_random_retry_after_covers_one_to_nine_seconds) {
    establish();
    const int invite = peer("INVITE", sdp_sendonly);
    accept_offer(sdp_sendrecv);
    settle();
    std::set<int> seen;
    for (int i = 0; i < 400; ++i) {
        const auto responses = responses_to(peer("UPDATE", sdp_sendonly));
        ASSERT_EQ(responses.size(), 1u);
        const std::size_t at = responses[0].find("Retry-After: ");
        ASSERT_NE(at, std::string::npos);
        seen.insert(std::stoi(responses[0].substr(at + 13)));
    }
    EXPECT_EQ(seen, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    peer_ack(invite);
}

TEST_F(CallOffers, an_unreadable_offer_gets_415_with_accept) {
    const struct {
        const char* method;
        const char* type;
        std::string body;
    } rows[] = {
        {"INVITE", "text/plain", "hello"},
        {"INVITE", "application/sdp", "not sdp"},
        {"INVITE", "application/sdp", sdp_broken},
        {"UPDATE", "text/plain", "hello"},
        {"UPDATE", "application/sdp", sdp_broken},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.type);
        establish();
        const int cseq = peer(r.method, r.body, {}, r.type);
        const auto responses = responses_to(cseq);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(status_of(responses[0]), "415 Unsupported Media Type");
        EXPECT_NE(responses[0].find("\r\nAccept: application/sdp\r\n"), std::string::npos) << responses[0];
        EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
        EXPECT_EQ(call->state(), Call::State::Established);
        EXPECT_EQ(theirOfferChanges, 0);
    }
}

TEST_F(CallOffers, an_update_without_body_is_answered_200_in_every_offer_state) {
    establish();
    const auto updateGets200 = [this](Call::InviteState expected) {
        const auto responses = responses_to(peer("UPDATE"));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(status_of(responses[0]), "200 OK");
        EXPECT_EQ(call->inviteState(), expected);
    };
    updateGets200(Call::InviteState::Idle);
    offer();
    updateGets200(Call::InviteState::Offering);
    respond("200", {}, sdp_answer);
    const int invite = peer("INVITE", sdp_sendonly);
    updateGets200(Call::InviteState::BeingOffered);
    accept_offer(sdp_sendrecv);
    updateGets200(Call::InviteState::BeingOffered);
    peer_ack(invite);
    const int offerless = peer("INVITE");
    updateGets200(Call::InviteState::BeingForcedToOffer);
    reject_offer();
    settle();
    EXPECT_EQ(status_of(responses_to(offerless).at(0)), "488 Not Acceptable Here");
    EXPECT_EQ(call->state(), Call::State::Established) << "an established call keeps its session";
}

TEST_F(CallOffers, their_update_offer_is_answered_in_its_200) {
    establish();
    const int update = peer("UPDATE", sdp_sendonly);
    EXPECT_EQ(call->inviteState(), Call::InviteState::BeingOffered);
    EXPECT_EQ(theirOfferChanges, 1);
    accept_offer(sdp_sendrecv);
    settle();
    const auto responses = responses_to(update);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(status_of(responses[0]), "200 OK");
    EXPECT_NE(responses[0].find("a=sendrecv"), std::string::npos);
    EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
    EXPECT_TRUE(call->canMakeOffer());
}

TEST_F(CallOffers, our_offer_made_while_their_2xx_waits_for_the_ack_goes_out_after_it) {
    establish();
    const int invite = peer("INVITE", sdp_sendonly);
    accept_offer(sdp_sendrecv);
    settle();
    ASSERT_TRUE(call->canMakeOffer());
    const int invites = count_of("INVITE");
    offer(sdp_sendonly);
    advance(1000);
    EXPECT_EQ(count_of("INVITE"), invites);
    EXPECT_FALSE(call->canMakeOffer());
    peer_ack(invite);
    ASSERT_EQ(count_of("INVITE"), invites + 1);
    EXPECT_NE(last_text("INVITE").find("a=sendonly"), std::string::npos);
    EXPECT_EQ(call->inviteState(), Call::InviteState::Offering);
    respond("200", {}, sdp_answer);
    EXPECT_EQ(completions, 1);
    EXPECT_NE(call->theirAnswer(), nullptr);
}

TEST_F(CallOffers, an_offerless_reinvite_gets_our_offer_and_the_ack_brings_the_answer) {
    establish();
    const int invite = peer("INVITE");
    EXPECT_EQ(call->inviteState(), Call::InviteState::BeingForcedToOffer);
    EXPECT_EQ(theirOfferChanges, 1);
    EXPECT_EQ(call->theirOffer(), nullptr);
    EXPECT_TRUE(responses_to(invite).empty());

    offer(sdp_sendonly);
    const auto responses = responses_to(invite);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(status_of(responses[0]), "200 OK");
    EXPECT_NE(responses[0].find("a=sendonly"), std::string::npos);
    EXPECT_EQ(call->inviteState(), Call::InviteState::Offering);
    EXPECT_EQ(completions, 0);

    // The 200 is repeated until the ACK comes (RFC 3261 section 13.3.1.4).
    advance(2000);
    EXPECT_EQ(responses_to(invite).size(), 2u);

    peer_ack(invite, sdp_answer);
    EXPECT_EQ(completions, 1);
    ASSERT_NE(call->theirAnswer(), nullptr);
    EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
    advance(10000);
    EXPECT_EQ(responses_to(invite).size(), 2u);
}

TEST_F(CallOffers, an_offerless_reinvite_answered_by_acceptTheirOffer_ends_with_the_ack) {
    // The layer above may answer every offer change with acceptTheirOffer; for an offerless re-INVITE
    // that description is our offer.
    establish();
    const int invite = peer("INVITE");
    ASSERT_EQ(call->inviteState(), Call::InviteState::BeingForcedToOffer);
    accept_offer(sdp_sendonly);
    settle();
    const auto responses = responses_to(invite);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(status_of(responses[0]), "200 OK");
    EXPECT_NE(responses[0].find("a=sendonly"), std::string::npos);
    EXPECT_EQ(call->inviteState(), Call::InviteState::Offering);

    peer_ack(invite, sdp_answer);
    ASSERT_NE(call->theirAnswer(), nullptr);
    EXPECT_EQ(call->theirAnswer()->media[0].port.view(), text_ref("5000"));
    EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
    EXPECT_TRUE(call->canMakeOffer());
    advance(10000);
    EXPECT_EQ(responses_to(invite).size(), 1u) << "the ACK ended the retransmissions";
    EXPECT_EQ(call->state(), Call::State::Established);
}

TEST_F(CallOffers, only_the_ack_of_the_invite_whose_2xx_waits_confirms_it) {
    establish();
    const int invite = peer("INVITE", sdp_sendonly);
    accept_offer(sdp_sendrecv);
    settle();
    ASSERT_EQ(responses_to(invite).size(), 1u);
    for (const int other : {invite - 1, invite + 1}) {
        SCOPED_TRACE(other);
        peer_ack(other);
        EXPECT_EQ(call->inviteState(), Call::InviteState::BeingOffered);
    }
    advance(2000);
    EXPECT_EQ(responses_to(invite).size(), 2u) << "our 200 still waits for its ACK";
    peer_ack(invite);
    EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
    advance(10000);
    EXPECT_EQ(responses_to(invite).size(), 2u);
    EXPECT_EQ(call->state(), Call::State::Established);
}

TEST_F(CallOffers, a_held_request_is_answered_487_when_the_dialog_ends) {
    enum class ending { their_bye, failure, hang_up };
    const header_lines refer = {{"Refer-To", "<sip:carol@example.com>"}, {"Referred-By", "<sip:bob@example.com>"}};
    const struct {
        const char* method;
        std::string body;
    } held[] = {{"INVITE", sdp_sendonly}, {"INVITE", ""}, {"UPDATE", sdp_sendonly}, {"REFER", ""}};
    for (const auto& h : held) {
        for (const ending end : {ending::their_bye, ending::failure, ending::hang_up}) {
            SCOPED_TRACE(std::string(h.method) + (h.body.empty() ? " without body" : "") + ", ending " +
                         std::to_string(static_cast<int>(end)));
            establish();
            std::optional<notice_watch> offered;
            const bool isRefer = std::string(h.method) == "REFER";
            if (isRefer)
                offered.emplace(*call, &Call::notifyTransferOffered);
            const int cseq = isRefer ? peer(h.method, "", refer) : peer(h.method, h.body);
            ASSERT_TRUE(responses_to(cseq).empty()) << "held for the layer above";
            switch (end) {
            case ending::their_bye: {
                const int bye = peer("BYE");
                ASSERT_EQ(responses_to(bye).size(), 1u);
                EXPECT_EQ(status_of(responses_to(bye)[0]), "200 OK");
                EXPECT_EQ(call->state(), Call::State::Terminated);
                break;
            }
            case ending::failure:
                CallTestPeer::fail(*call, sip_error::make(sip_error::general), "gone");
                settle();
                break;
            case ending::hang_up:
                offered.reset();
                call = nullptr;
                drop_last_call();
                break;
            }
            ASSERT_EQ(responses_to(cseq).size(), 1u);
            EXPECT_EQ(status_of(responses_to(cseq)[0]), "487 Request Terminated");
            // Over UDP the transaction repeats its 487 until the peer's ACK; nothing else is said.
            advance(40000);
            std::set<std::string> statuses;
            for (const std::string& response : responses_to(cseq))
                statuses.insert(status_of(response));
            EXPECT_EQ(statuses, std::set<std::string>{"487 Request Terminated"});
        }
    }
}

TEST_F(CallOffers, their_offer_in_the_2xx_of_our_offerless_invite_is_answered_in_the_ack_or_rejected) {
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "rejected");
        start();
        theirOfferChanges = 0;
        call = &make_call(call_parameters(false));
        watchTheirOffer();
        EXPECT_EQ(call->inviteState(), Call::InviteState::ForcingTheirOffer);
        respond("200", {}, sdp_sendrecv);
        ASSERT_NE(call->theirOffer(), nullptr);
        EXPECT_EQ(count_of("ACK"), 0) << "the ACK waits for our answer";
        EXPECT_EQ(theirOfferChanges, 1);
        if (accept) {
            accept_offer(sdp_answer);
            settle();
            ASSERT_EQ(count_of("ACK"), 1);
            EXPECT_NE(last_text("ACK").find("m=audio 5000"), std::string::npos);
            EXPECT_EQ(call->state(), Call::State::Established);
            EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
        } else {
            reject_offer();
            settle();
            ASSERT_EQ(count_of("ACK"), 1);
            EXPECT_EQ(last_text("ACK").find("m=audio"), std::string::npos);
            EXPECT_EQ(call->state(), Call::State::Error);
            ASSERT_EQ(call->error().entries().size(), 1);
            EXPECT_EQ(str(call->error().entries()[0].note.view()), "The remote party's offer was rejected.");
        }
            }
}

TEST_F(CallOffers, the_identity_of_their_request_counts_once_its_offer_is_accepted) {
    const header_lines carol = {{"P-Asserted-Identity", "<sip:carol@example.com>"}};
    const auto asserted = [this] { return str(call->remoteIdentities().assertedIdentity.user.view()); };
    establish();
    int invite = peer("INVITE", sdp_sendonly, carol);
    reject_offer();
    settle();
    EXPECT_EQ(asserted(), "") << "rejected";
    invite = peer("INVITE", "", carol);
    offer();
    peer_ack(invite, sdp_answer);
    EXPECT_EQ(asserted(), "") << "offerless: our offer went in the 200";
    const int accepted = peer("INVITE", sdp_sendonly, carol);
    accept_offer(sdp_sendrecv);
    settle();
    EXPECT_EQ(asserted(), "carol");
    peer_ack(accepted);
    peer("UPDATE", "", {{"P-Asserted-Identity", "<sip:dave@example.com>"}});
    EXPECT_EQ(asserted(), "dave") << "an UPDATE without body";
}

TEST_F(CallOffers, the_dispatcher_answers_methods_it_does_not_serve_with_501) {
    for (const char* method : {"MESSAGE", "PUBLISH", "update", "Invite"}) {
        SCOPED_TRACE(method);
        establish();
        const auto responses = responses_to(peer(method));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(status_of(responses[0]), "501 Not Implemented");
        EXPECT_EQ(call->inviteState(), Call::InviteState::Idle);
    }
}

TEST_F(CallOffers, the_dispatcher_saves_the_headers_of_every_request) {
    establish();
    peer("UPDATE", "", {{"Subject", "first"}});
    ASSERT_NE(call->findSipHeader("Subject"), nullptr);
    EXPECT_EQ(str(call->findSipHeader("Subject")->data.view()), "first");
    peer("MESSAGE", "", {{"Subject", "second"}});
    EXPECT_EQ(str(call->findSipHeader("Subject")->data.view()), "second");
}

} // namespace
} // namespace Sip
