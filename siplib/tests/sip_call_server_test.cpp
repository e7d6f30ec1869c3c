// The accepted incoming call: the 200 OK that `accept` sends and the call it makes, the 200's
// retransmission on the fake clock until the ACK or the 32-second limit, the ACK that brings the
// answer to an offer we made in the 200, and the caller's BYE.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sip_Call.h"
#include "Sip_IncomingCall.h"
#include "sip/sip_error.h"
#include "sip_incoming_call_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

class call_server_fixture : public incoming_call_fixture {
protected:
    // The incoming call of the INVITE, accepted with our SDP.
    Call& accepted(const caller_request& invite, const IncomingCall::HeaderList& extra = {}) {
        IncomingCall& incoming = offered(invite);
        calls.push_back(incoming.accept(ourDescription(), "Test", extra));
        if (!calls.back())
            throw std::runtime_error("not accepted");
        return *calls.back();
    }

    void ack(const std::string& body = "", const std::string& type = "application/sdp") {
        caller_request a = in_dialog("ACK", 1);
        a.contact.clear();
        a.body = body;
        a.contentType = type;
        receive(a);
    }
};

TEST_F(call_server_fixture, accept_answers_their_offer_and_the_ack_ends_the_retransmissions) {
    start();
    std::vector<tree> extra;
    extra.emplace_back(shared_name("X-Answered-By")).data = krel::stable_array<char>(text_ref("desk"));
    Call& call = accepted(invite_with(peerSdp), extra);
    IncomingCall& incoming = *taken.back();
    EXPECT_EQ(incoming.state(), IncomingCall::State::Accepted);
    EXPECT_EQ(incoming.dialog(), nullptr);
    EXPECT_EQ(incoming.theirOffer(), nullptr) << "handed to the call";
    EXPECT_EQ(engine().activeCallCount(), 1u) << "counted once, by the call";

    ASSERT_EQ(statuses(), std::vector<std::string>{"200 OK INVITE"});
    const std::string ok = last_sent("SIP/2.0 200");
    EXPECT_TRUE(has_line(ok, "Content-Type: application/sdp")) << ok;
    EXPECT_TRUE(has_line(ok, "X-Answered-By: desk")) << ok;
    EXPECT_NE(ok.find("m=audio 5000 RTP/AVP 0\r\n"), std::string::npos) << ok;
    EXPECT_NE(ok.find(";tag=" + str(incoming.dialogId().localTag.view())), std::string::npos) << ok;

    EXPECT_EQ(call.state(), Call::State::Established);
    EXPECT_EQ(call.inviteState(), Call::InviteState::BeingOffered);
    EXPECT_TRUE(call.dialogId() == incoming.dialogId());
    EXPECT_EQ(str(call.remoteIdentities().fromTo.user.view()), "bob");

    clock->advance_to(2000);
    EXPECT_EQ(count_sent("SIP/2.0 200"), 2u);
    EXPECT_EQ(last_sent("SIP/2.0 200"), ok) << "the same 200, our tag included";
    ack();
    EXPECT_EQ(call.inviteState(), Call::InviteState::Idle);
    clock->advance_to(40000);
    EXPECT_EQ(count_sent("SIP/2.0 200"), 2u);
    EXPECT_EQ(count_sent("BYE "), 0u);
    EXPECT_EQ(call.state(), Call::State::Established);
    // A retransmitted ACK finds nothing to confirm.
    ack();
    EXPECT_EQ(call.state(), Call::State::Established);
}

TEST_F(call_server_fixture, without_an_ack_the_200_is_repeated_until_the_call_gives_up_at_32_seconds) {
    start();
    Call& call = accepted(invite_with(peerSdp));
    int changes = 0;
    call.notifyStateChanged(krel::make_message([&changes] { ++changes; }));
    std::vector<std::int64_t> times;
    std::size_t seen = count_sent("SIP/2.0 200");
    for (std::int64_t t = 0; t <= 40000; t += 250) {
        clock->advance_to(t);
        for (const std::size_t n = count_sent("SIP/2.0 200"); seen < n; ++seen)
            times.push_back(t);
    }
    EXPECT_EQ(times, (std::vector<std::int64_t>{2000, 6000, 10000, 14000, 18000, 22000, 26000, 30000}));
    EXPECT_EQ(call.state(), Call::State::Terminated);
    EXPECT_EQ(changes, 1);
    const std::string bye = last_sent("BYE ");
    ASSERT_FALSE(bye.empty()) << "the dialog's BYE template goes out";
    EXPECT_NE(bye.find("Call-ID: call-1"), std::string::npos) << bye;
    EXPECT_EQ(call.dialog(), nullptr);

    // The ACK that comes too late is ignored.
    const std::size_t sent = transport->texts.size();
    ack();
    EXPECT_EQ(call.state(), Call::State::Terminated);
    EXPECT_EQ(transport->texts.size(), sent);
}

TEST_F(call_server_fixture, an_invite_without_offer_takes_our_offer_and_the_ack_brings_the_answer) {
    const struct {
        const char* name;
        std::string body;
        std::string type;
        Call::State state;
        const char* note; // the start of the error's note, for a failure
    } rows[] = {
        {"an answer", peerSdp, "application/sdp", Call::State::Established, ""},
        {"no body", "", "application/sdp", Call::State::Error, "Their answer is missing SDP body."},
        {"SDP that does not parse", "v=0\r\nthis is no SDP\r\n", "application/sdp", Call::State::Error,
         "Their answer contains ill-formed SDP body:\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        start();
        Call& call = accepted(invite_with(""));
        EXPECT_EQ(taken.back()->theirOffer(), nullptr);
        EXPECT_NE(last_sent("SIP/2.0 200").find("m=audio 5000 RTP/AVP 0\r\n"), std::string::npos)
            << "our offer in the 200";
        EXPECT_EQ(call.state(), Call::State::Trying);
        EXPECT_EQ(call.inviteState(), Call::InviteState::Offering);
        EXPECT_EQ(call.theirOffer(), nullptr);
        ack(r.body, r.type);
        EXPECT_EQ(call.state(), r.state);
        EXPECT_EQ(call.inviteState(), Call::InviteState::Idle);
        if (r.state == Call::State::Established) {
            ASSERT_NE(call.theirAnswer(), nullptr);
        } else {
            ASSERT_EQ(call.error().size(), 1);
            EXPECT_TRUE(call.error()[0].error == sip_error::make(sip_error::protocol_violation));
            const std::string note = str(call.error()[0].note.view());
            EXPECT_EQ(note.rfind(r.note, 0), 0u) << note;
            if (!r.body.empty()) {
                EXPECT_NE(note.find("v=0\nthis is no SDP\n"), std::string::npos) << "CR LF turned into LF: " << note;
            }
        }
        // The ACK stopped the retransmissions either way.
        const std::size_t oks = count_sent("SIP/2.0 200");
        clock->advance_to(clock->now + 40000);
        EXPECT_EQ(count_sent("SIP/2.0 200"), oks);
    }
}

TEST_F(call_server_fixture, the_callers_bye_ends_the_call_without_a_bye_of_ours) {
    start();
    Call& call = accepted(invite_with(peerSdp));
    ack();
    caller_request bye = in_dialog("BYE", 2);
    bye.contact.clear();
    receive(bye);
    EXPECT_EQ(call.state(), Call::State::Terminated);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"200 OK INVITE", "200 OK BYE"}));
    calls.clear();
    clock->advance_to(clock->now + 40000);
    EXPECT_EQ(count_sent("BYE "), 0u);

    // A BYE before the ACK also stops the retransmissions.
    start();
    Call& early = accepted(invite_with(peerSdp));
    caller_request byeFirst = in_dialog("BYE", 2);
    byeFirst.contact.clear();
    receive(byeFirst);
    EXPECT_EQ(early.state(), Call::State::Terminated);
    clock->advance_to(clock->now + 40000);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"200 OK INVITE", "200 OK BYE"})) << "no more 200s";
    EXPECT_EQ(count_sent("BYE "), 0u);
}

// Every repeated 200 is the one that went out first: with our tag and the dialog's route set.
TEST_F(call_server_fixture, a_repeated_200_to_a_reinvite_is_the_one_the_peer_saw) {
    start();
    caller_request invite = invite_with(peerSdp);
    invite.extra = "Record-Route: <sip:proxy.example.com;lr>\r\n";
    Call& call = accepted(invite);
    EXPECT_TRUE(has_line(last_sent("SIP/2.0 200"), "Record-Route: <sip:proxy.example.com;lr>"))
        << last_sent("SIP/2.0 200");
    ack();
    caller_request reinvite = in_dialog("INVITE", 2);
    reinvite.body = peerSdp;
    receive(reinvite);
    ASSERT_NE(call.theirOffer(), nullptr);
    call.acceptTheirOffer(ourDescription());
    clock->run_pending();
    const std::string first = last_sent("SIP/2.0 200");
    ASSERT_NE(first.find("CSeq: 2 INVITE"), std::string::npos) << first;
    const std::size_t before = count_sent("SIP/2.0 200");
    clock->advance_to(clock->now + 2000);
    ASSERT_EQ(count_sent("SIP/2.0 200"), before + 1);
    EXPECT_EQ(last_sent("SIP/2.0 200"), first);
    EXPECT_TRUE(has_line(first, "Record-Route: <sip:proxy.example.com;lr>")) << first;
}

// A request already waiting for the incoming call when it is accepted is the call's to serve, even
// when the incoming call is gone before the request's notice runs.
TEST_F(call_server_fixture, a_request_queued_at_the_acceptance_is_served_by_the_call) {
    start();
    IncomingCall& incoming = offered(invite_with(peerSdp));
    caller_request bye = in_dialog("BYE", 2);
    bye.contact.clear();
    // Queued as the engine queues it (under an id no transaction has), with the incoming call's notice
    // posted and not yet run.
    ASSERT_TRUE(incoming.dialog()->writeServerRequest(999999, std::move(parse_datagram(text_of(bye))[0].message)));
    calls.push_back(incoming.accept(ourDescription(), "Test"));
    ASSERT_TRUE(calls.back());
    taken.clear();
    clock->run_pending();
    EXPECT_EQ(calls.back()->state(), Call::State::Terminated);
    EXPECT_EQ(statuses(), std::vector<std::string>{"200 OK INVITE"}) << "no 487: the incoming call served nothing";
}

} // namespace
} // namespace Sip
