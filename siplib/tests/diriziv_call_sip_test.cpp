// The Diriziv SIP call over the account's real SIP engine: an outgoing call against a scripted far end,
// incoming INVITEs queued by the user agent and decided by the SDK, and how the states of the SIP call
// and of the RTP session make the Diriziv state and its termination reason.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diriziv_call_test_support.h"
#include "rtp_network_test_support.h"

namespace {

using namespace Diriziv::test;
using Reason = Diriziv::Private::BasicCall::TerminationReason;
using SipState = ::Sip::Call::State;

// Runs the SDK's SIP call over a real engine while each test plays the far end and the media
// session's negotiation. Requests and responses enter through the transaction layer, the call
// reacts through work queued on the fake clock, and the checks then read the call's state, its
// session and the messages recorded by the transport. Steps depend on order: settle() has to run
// before queued work shows, and the session must have reached its preparing state before the test
// declares an offer or answer ready. Table-driven tests build a new call for each row, so one
// row's ended call cannot affect the next.
class DirizivSipCall : public call_fixture {
public:
    using call_fixture::receive;

    // The n-th caller's INVITE: its own Call-ID, branch and tag.
    static ::Sip::test::caller_request invite(int n, const std::string& body = ::Sip::test::peerSdp) {
        ::Sip::test::caller_request r = ::Sip::test::invite_with(body);
        // Several INVITEs can arrive in one test, and equal identifiers would make a later one
        // look like a repeat of the first. The values depend only on n, so calling this again with
        // the same n rebuilds the same INVITE, which is how a matching CANCEL is made.
        r.callId = "call-" + std::to_string(n);
        r.branch = "z9hG4bKinv" + std::to_string(n);
        r.fromTag = "tag" + std::to_string(n);
        return r;
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(DirizivSipCall, OutgoingCallRunsFromOurOfferToTheFarEndsBye) {
    auto call = outgoingCall();
    ASSERT_NE(call->rtpSession(), nullptr);
    EXPECT_EQ(call->state(), State::Trying);
    // The addresses came first and reached the session before its offer was started.
    EXPECT_EQ(call->rtpSession()->interfaceHints().SignallingChannel_.Local.ipv4, 0x7f000001u);
    EXPECT_EQ(call->rtpSession()->interfaceHints().SignallingChannel_.Remote.port, 5070);
    // The session stays here until the test calls offerReady, so the checks below see the call
    // before anything could be sent.
    EXPECT_EQ(call->rtpSession()->state(), RtpState::PreparingOurOffer);
    EXPECT_EQ(call->sipCall(), nullptr) << "no INVITE before our offer is complete";
    EXPECT_TRUE(lastRequest("INVITE").empty());
    // The notice of the INVITE's leaving finds it written when it runs, and comes once.
    std::vector<bool> inviteWrittenAtNotice;
    // A vector records more than a flag would: its size tells how often the notice ran, and each
    // element tells whether the INVITE was already recorded at that moment.
    call->notifyFirstRequestSent(
        krel::make_message([&] { inviteWrittenAtNotice.push_back(!lastRequest("INVITE").empty()); }));
    // Running the queued work without an offer shows that registering the notice does not trigger
    // it.
    settle();
    EXPECT_TRUE(inviteWrittenAtNotice.empty());

    // offerReady stores our description before it enters the state that announces it, because the
    // call reads the description in response to that state.
    offerReady(*call);
    settle();
    ASSERT_NE(call->sipCall(), nullptr);
    EXPECT_EQ(inviteWrittenAtNotice, std::vector<bool>{true});
    const std::string invite = last_sent("INVITE ");
    // A search with rfind from position 0 can match only at the very start, so this is a prefix
    // test: it gives 0 on a match and npos otherwise.
    EXPECT_EQ(invite.rfind("INVITE sip:bob@example.com SIP/2.0", 0), 0u) << invite;
    EXPECT_TRUE(contains(invite, "m=audio 4000 RTP/AVP 0 8")) << invite;

    // respond() builds the response from the newest INVITE sent and settles by itself, so the
    // state can be checked at once.
    respond("180");
    EXPECT_EQ(call->state(), State::Ringing);
    EXPECT_EQ(str(call->lastInviteResponse().code.view()), "180");
    respond("200", ::Sip::test::sdp_answer);
    EXPECT_EQ(call->state(), State::Established);
    EXPECT_EQ(inviteWrittenAtNotice.size(), 1u) << "the answer is no second notice";
    EXPECT_EQ(call->rtpSession()->state(), RtpState::NotInTransaction) << "their answer went to the session";
    EXPECT_EQ(Rtp::test::inside(*call->rtpSession()).theirDescription(),
              ::Sip::test::sdp_of(::Sip::test::sdp_answer));
    // lastRequest returns an empty tree when no such request was sent, so a non-empty one proves
    // that the 200 was acknowledged.
    EXPECT_FALSE(lastRequest("ACK").empty());
    EXPECT_EQ(str(call->remoteUri().user.view()), "bob");

    // The request takes its tags from the call's dialog, with the far end's tag in From. The far
    // end has sent no earlier request in this dialog, so its CSeq may start at 5.
    receive(inDialog(*call, "BYE", 5));
    EXPECT_EQ(call->state(), State::Terminated);
    // Termination releases the session and the SIP call, but the outer call object belongs to the
    // test and can still be queried.
    EXPECT_EQ(call->rtpSession(), nullptr);
    EXPECT_EQ(call->sipCall(), nullptr);
    EXPECT_EQ(countOf("200 OK BYE"), 1);
    // The headers stay readable after the SIP call went.
    ASSERT_NE(call->findSipHeader("Call-ID"), nullptr);
}

TEST_F(DirizivSipCall, HangingUpAnEstablishedCallSendsByeWithTheWarning) {
    auto call = establishedOutgoingCall();
    // hangup takes ownership of the call, so afterwards only the sent messages and the shared list
    // of SIP calls can be checked.
    SipCall::hangup(std::move(call), ::Sip::Warning(krel::string_ref("Going away")));
    settle();
    const std::string bye = last_sent("BYE ");
    ASSERT_FALSE(bye.empty());
    // 399 is SIP's code for a miscellaneous warning, whose text is free; here it carries the words
    // given to hangup.
    EXPECT_TRUE(contains(bye, "Warning: 399 ")) << bye;
    EXPECT_TRUE(contains(bye, "Going away")) << bye;
    EXPECT_TRUE(shared->sipCalls().empty());
}

TEST_F(DirizivSipCall, EarlyAnswerStartsMediaThenTheFinalAnswerEstablishes) {
    auto call = invitingCall();
    // A 183 leaves the call Ringing just as a 180 does, but its body already gives the session
    // their description before anyone has answered.
    respond("183", ::Sip::test::sdp_early_answer);
    EXPECT_EQ(call->state(), State::Ringing);
    EXPECT_EQ(Rtp::test::inside(*call->rtpSession()).theirDescription(),
              ::Sip::test::sdp_of(::Sip::test::sdp_early_answer));
    // The final answer repeats the SDP the session already has. The call must still become
    // Established and keep that session.
    respond("200", ::Sip::test::sdp_early_answer);
    EXPECT_EQ(call->state(), State::Established);
    EXPECT_NE(call->rtpSession(), nullptr);
}

TEST_F(DirizivSipCall, FinalFailuresOfTheInviteEndTheCallWithTheirReason) {
    const struct {
        const char* code;
        State state;
    } rows[] = {
        {"486", State::CalledPartyBusy},
        {"380", State::RedirectedToAlternativeService},
        // Any other failure is the SIP call's error.
        {"404", State::Error},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        auto call = invitingCall();
        // Earlier rows leave their INVITEs in the transport's record. respond() searches from the
        // newest backwards, so it answers this row's call without clearing anything.
        respond(row.code);
        EXPECT_EQ(call->state(), row.state);
        EXPECT_EQ(call->rtpSession(), nullptr);
        // The failure response remains readable after the session is gone, so the SDK can still
        // find out why the call ended.
        EXPECT_EQ(str(call->lastInviteResponse().code.view()), row.code);
    }
}

// ---- incoming calls

TEST_F(DirizivSipCall, IncomingCallIsQueuedRungAcceptedAndAcked) {
    // The reference stays valid while sdkCalls holds the call, because the vector stores owning
    // pointers and not the calls themselves.
    SipCall& call = incomingCall();
    EXPECT_EQ(call.state(), State::IncomingActive);
    EXPECT_EQ(str(call.remoteUri().user.view()), "bob");
    // Nothing is sent on arrival: even the 180 waits until ring() is called below.
    EXPECT_TRUE(statuses().empty());
    // Our answer is no INVITE of ours.
    bool noticed = false;
    call.notifyFirstRequestSent(krel::make_message([&] { noticed = true; }));

    call.ring();
    settle();
    EXPECT_EQ(statuses(), std::vector<std::string>{"180 Ringing INVITE"});

    // Accepting does not send the 200 yet. The call stays in Trying until the session has their
    // offer and has produced our answer.
    call.accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    EXPECT_EQ(call.state(), State::Trying);
    settle();
    // Their offer went to the session once the addresses were in.
    EXPECT_EQ(call.rtpSession()->state(), RtpState::PreparingOurAnswer);
    EXPECT_EQ(call.rtpSession()->interfaceHints().SignallingChannel_.Local.ipv4, 0x7f000001u);
    EXPECT_EQ(Rtp::test::inside(*call.rtpSession()).theirDescription(),
              ::Sip::test::sdp_of(::Sip::test::peerSdp));

    // answerReady requires the session to be in PreparingOurAnswer, which it reached only through
    // the settle() after accept.
    answerReady(call);
    settle();
    EXPECT_EQ(call.state(), State::Established);
    // Once answered, the call holds an ordinary SIP call, and the incoming call that stood for the
    // undecided INVITE is gone.
    ASSERT_NE(call.sipCall(), nullptr);
    EXPECT_EQ(call.incomingCall(), nullptr);
    EXPECT_FALSE(noticed);
    const std::string ok = last_sent("SIP/2.0 200 ");
    EXPECT_TRUE(contains(ok, "m=audio 5000 RTP/AVP 0")) << ok;

    ::Sip::test::caller_request ack{"ACK"};
    // Our side chose this tag, so the ACK must return it in To to match the dialog. The ACK of a
    // 200 is a transaction of its own, hence the new branch.
    ack.toTag = str(call.dialogId().localTag.view());
    ack.branch = "z9hG4bKack1";
    receive(ack);
    EXPECT_EQ(call.state(), State::Established);

    // The caller hangs up.
    receive(inDialog(call, "BYE", 2));
    EXPECT_EQ(call.state(), State::Terminated);
    EXPECT_EQ(countOf("200 OK BYE"), 1);
}

TEST_F(DirizivSipCall, IncomingCallEndsByTheDecisionOrTheCaller) {
    const struct {
        const char* name;
        // The fixture is passed along because the CANCEL row has to deliver a request from the far
        // end; the other rows act on the call alone.
        std::function<void(DirizivSipCall&, SipCall&)> act;
        const char* status; // the final answer the INVITE got
        State state;
    } rows[] = {
        {"reject 603", [](DirizivSipCall&, SipCall& c) { c.reject("603", "Decline", {}, {}); },
         "603 Decline INVITE", State::IncomingRejected},
        {"reject busy", [](DirizivSipCall&, SipCall& c) { c.rejectBusy({}, {}); }, "486 Busy Here INVITE",
         State::IncomingRejected},
        {"forward",
         [](DirizivSipCall&, SipCall& c) {
             ::Sip::Uri target;
             target.scheme = krel::stable_array<char>(krel::string_ref("sip"));
             target.user = krel::stable_array<char>(krel::string_ref("carol"));
             target.host = krel::stable_array<char>(krel::string_ref("example.com"));
             c.forward(target);
         },
         "302 Moved Temporarily INVITE", State::IncomingForwarded},
        {"the caller cancels",
         [](DirizivSipCall& f, SipCall&) {
             ::Sip::test::caller_request cancel = ::Sip::test::cancel_of(invite(4));
             // The CANCEL is built from invite(4) because this is the fourth row and n counts rows
             // from 1; moving the row means changing that number. The extra header supplies its
             // own line end, and its text is what missedCallReason must return.
             cancel.extra = "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n";
             f.receive(cancel);
         },
         "487 Request Terminated INVITE", State::IncomingMissed},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // countOf scans everything recorded, so answers from the previous row would otherwise be
        // counted again.
        transport->texts.clear();
        transport->sent.clear();
        SipCall& call = incomingCall(invite(++n));
        row.act(*this, call);
        settle();
        EXPECT_EQ(call.state(), row.state);
        EXPECT_EQ(countOf(row.status), 1) << (statuses().empty() ? "" : statuses().back());
        EXPECT_EQ(call.incomingCall(), nullptr);
        EXPECT_EQ(call.rtpSession(), nullptr);
        if (row.state == State::IncomingMissed) {
            EXPECT_EQ(str(call.missedCallReason().text.view()), "Call completed elsewhere");
        }
        // The INVITE's headers outlive the incoming call.
        ASSERT_NE(call.findSipHeader("Call-ID"), nullptr);
        // This destroys the call, so the reference must not be used from here on. Only the
        // transport's record is checked below.
        sdkCalls.clear();
        settle();
        // The suffix test leaves out answers to other methods, such as the one to the CANCEL. A
        // second answer to the INVITE, sent on destruction, would raise the count to 2.
        int inviteAnswers = 0;
        for (const std::string& status : statuses())
            inviteAnswers += status.ends_with(" INVITE") ? 1 : 0;
        EXPECT_EQ(inviteAnswers, 1) << "nothing more is sent when the ended call goes";
    }
}

// Accepted, but the caller gives up (or no answer can be made) before our answer is ready.
TEST_F(DirizivSipCall, AcceptedCallThatCannotBeAnsweredEndsWithTheRightReason) {
    {
        SipCall& call = incomingCall(invite(1));
        call.accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
        // There is no settle() between accept and the CANCEL, so the CANCEL reaches the engine
        // before any work queued by accept has run.
        receive(::Sip::test::cancel_of(invite(1)));
        settle();
        EXPECT_EQ(call.state(), State::IncomingMissed);
        EXPECT_EQ(countOf("487 Request Terminated INVITE"), 1);
        EXPECT_EQ(countOf("200 OK INVITE"), 0);
    }
    {
        // The session ends its exchange without an answer: the INVITE gets 488 with the reason.
        SipCall& call = incomingCall(invite(2));
        call.accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
        settle();
        // The state announces an answer, but setOurAnswer was not called, so the call finds
        // nothing to put in a 200.
        Rtp::test::inside(*call.rtpSession()).setState(RtpState::OurAnswerReady);
        settle();
        EXPECT_EQ(call.state(), State::Error);
        const std::string refused = last_sent("SIP/2.0 488 ");
        ASSERT_FALSE(refused.empty());
        EXPECT_TRUE(contains(refused, "Warning: 399 ")) << refused;
        EXPECT_TRUE(contains(refused, "RTP start failed.")) << refused;
        // The record was not cleared between the two blocks, so this covers both calls.
        EXPECT_EQ(countOf("200 OK INVITE"), 0);
    }
}

TEST_F(DirizivSipCall, DroppingAWaitingCallAnswersBusyWithTheHangupWarning) {
    const struct {
        const char* name;
        ::Sip::Warning warning;
        const char* line;
    } rows[] = {
        {"no warning from the SDK", {}, "Warning: 399 "},
        {"the SDK's warning", ::Sip::Warning(krel::string_ref("User went away")), "User went away"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        transport->texts.clear();
        incomingCall(invite(++n));
        // Moving the pointer out leaves a null entry in the vector, which pop_back removes; hangup
        // then becomes the only owner.
        std::unique_ptr<SipCall> call = std::move(sdkCalls.back());
        sdkCalls.pop_back();
        SipCall::hangup(std::move(call), row.warning);
        settle();
        const std::string busy = last_sent("SIP/2.0 486 ");
        ASSERT_FALSE(busy.empty());
        EXPECT_TRUE(contains(busy, row.line)) << busy;
        // With an empty warning the call supplies its own text. The row's line checks only that
        // the header is there, so the default words are checked here.
        if (row.warning.isEmpty()) {
            EXPECT_TRUE(contains(busy, "Call object destroyed.")) << busy;
        }
    }
}

TEST_F(DirizivSipCall, IncomingInviteWithoutOfferIsAnsweredWithOursAndTheAckAnswers) {
    // An empty body means the INVITE carries no offer, which turns the negotiation round: we offer
    // in the 200 and the caller answers in the ACK.
    SipCall& call = incomingCall(::Sip::test::invite_with(""));
    call.accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    settle();
    EXPECT_EQ(call.rtpSession()->state(), RtpState::PreparingOurOffer);
    offerReady(call);
    settle();
    EXPECT_EQ(call.state(), State::Trying) << "the ACK carries their answer";
    const std::string ok = last_sent("SIP/2.0 200 ");
    // Port 4000 belongs to the offer set by offerReady; the answers used in these tests have 5000,
    // so the two cannot be confused.
    EXPECT_TRUE(contains(ok, "m=audio 4000 RTP/AVP 0 8")) << ok;

    ::Sip::test::caller_request ack{"ACK"};
    ack.toTag = str(call.dialogId().localTag.view());
    ack.branch = "z9hG4bKack1";
    // Without this body the offer in our 200 would have no answer, and the exchange could not
    // complete.
    ack.body = ::Sip::test::sdp_answer;
    receive(ack);
    EXPECT_EQ(call.state(), State::Established);
    EXPECT_EQ(call.rtpSession()->state(), RtpState::NotInTransaction);
}

TEST_F(DirizivSipCall, EarlySessionSendsOurAnswerIn183ThenAcceptSendsIt200) {
    // The setting has to be on before canStartEarlySession is asked, since the result depends on
    // it.
    engine().settings().Optional_.EnableEarlySessionForIncomingCalls = true;
    SipCall& call = incomingCall();
    ASSERT_TRUE(call.canStartEarlySession());
    call.startEarlySession(Rtp::HoldState::Active, Rtp::Session::DesiredAudio);
    EXPECT_EQ(call.state(), State::IncomingActiveStartingEarlySession);
    settle();
    EXPECT_EQ(call.state(), State::IncomingActiveWithEarlySession);
    // The answer completed now goes out in a provisional response, so the INVITE is still
    // undecided and the state does not change.
    answerReady(call);
    settle();
    const std::string progress = last_sent("SIP/2.0 183 ");
    EXPECT_TRUE(contains(progress, "m=audio 5000")) << progress;
    EXPECT_EQ(call.state(), State::IncomingActiveWithEarlySession);

    // No second answerReady is needed: the answer already sent in the 183 is used again for the
    // 200, and one settle() is enough to establish the call.
    call.accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    settle();
    EXPECT_EQ(call.state(), State::Established);
    EXPECT_TRUE(contains(last_sent("SIP/2.0 200 "), "m=audio 5000"));

    // Without the setting, or for an INVITE with Replaces, there is no early session.
    engine().settings().Optional_.EnableEarlySessionForIncomingCalls = false;
    ::Sip::test::caller_request second = ::Sip::test::invite_with(::Sip::test::peerSdp);
    // The first call still exists, so this INVITE needs its own Call-ID and branch to count as a
    // new call.
    second.callId = "call-2";
    second.branch = "z9hG4bKinv2";
    EXPECT_FALSE(incomingCall(second).canStartEarlySession());
}

// ---- the state table

// What the SIP call and the RTP session report, and the Diriziv state and error it makes.
TEST_F(DirizivSipCall, SipAndRtpStatesMakeTheStateAndTheReason) {
    const struct {
        const char* name;
        bool established; // else Ringing
        bool rtp;         // the session fails instead of the SIP call changing
        SipState sip;
        State expected;
        const krel::error_domain* domain; // of the first error entry; null for none
    } rows[] = {
        {"terminated", true, false, SipState::Terminated, State::Terminated, nullptr},
        {"unauthorized", false, false, SipState::Unauthorized, State::Unauthorized, nullptr},
        {"busy", false, false, SipState::CalledPartyBusy, State::CalledPartyBusy, nullptr},
        {"redirected", false, false, SipState::RedirectedToAlternativeService,
         State::RedirectedToAlternativeService, nullptr},
        {"the SIP call failed: its errors", true, false, SipState::Error, State::Error,
         &::Sip::Call::Error::domain()},
        {"Trying again while Ringing: logic error", false, false, SipState::Trying, State::Error,
         &krel::generic_error::get_domain()},
        {"the session failed: its errors", true, true, SipState::Established, State::Error,
         &Rtp::Session::Error::domain()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto call = invitingCall();
        respond("180");
        if (row.established)
            respond("200", ::Sip::test::sdp_answer);
        // The change under test must start from a known state, because the same SIP state can be a
        // normal step from one state and an error from another.
        ASSERT_EQ(call->state(), row.established ? State::Established : State::Ringing);
        // When the session is the one that fails, the row's SIP state is not applied; Established
        // there only describes the SIP call as it already is.
        if (row.rtp) {
            Rtp::test::inside(*call->rtpSession())
                .setStateError(Rtp::Session::Error::make(Rtp::Session::Error::NoNetwork), KREL_LOCATION,
                               krel::string_ref());
        } else if (row.sip == SipState::Error) {
            ::Sip::CallTestPeer::fail(*call->sipCall(),
                                      ::Sip::Call::Error::make(::Sip::Call::Error::ourOfferRejected), "test");
        } else {
            ::Sip::CallTestPeer::setState(*call->sipCall(), row.sip);
        }
        settle();
        EXPECT_EQ(call->state(), row.expected);
        EXPECT_EQ(call->rtpSession(), nullptr);
        if (row.domain) {
            ASSERT_FALSE(call->errors().empty());
            // Domains are compared by address, so the entry must come from that very domain
            // object. Only the first entry is checked, as it is the one that names the cause.
            EXPECT_EQ(&call->errors().begin()->error.domain(), row.domain);
        } else {
            EXPECT_TRUE(call->errors().empty());
        }
    }
}

// The account's media network reaches every session its calls make: an outgoing call's session builds
// its audio network over it while it prepares our offer, an accepted incoming call's session while it
// prepares our answer; a call made before the network was set gets none.
TEST_F(DirizivSipCall, CallSessionsBuildTheirNetworksOverTheAccountsMediaNetwork) {
    // This call is kept until the end to show that setting the network later does not change a
    // session that already exists.
    auto before = outgoingCall();
    ASSERT_NE(before->rtpSession(), nullptr);
    EXPECT_EQ(Rtp::test::inside(*before->rtpSession()).audioStream().network(), nullptr);

    Rtp::test::MemorySocketFactory sockets(0x7F000001u);
    Diriziv::UserAgentCore<Diriziv::Sip>::MediaNetwork network;
    network.Environment.Sockets = &sockets;
    agent->core().setMediaNetwork(network);

    auto outgoing = outgoingCall();
    ASSERT_NE(outgoing->rtpSession(), nullptr);
    EXPECT_NE(Rtp::test::inside(*outgoing->rtpSession()).audioStream().network(), nullptr);
    EXPECT_NE(outgoing->rtpSession()->state(), RtpState::NotInitialized);
    // The number of ports so far is the baseline for the incoming call below.
    const std::size_t made = sockets.ports.size();
    EXPECT_GE(made, 2u); // RTP and RTCP

    SipCall& incoming = incomingCall(invite(7));
    incoming.accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    settle();
    ASSERT_NE(incoming.rtpSession(), nullptr);
    EXPECT_NE(Rtp::test::inside(*incoming.rtpSession()).audioStream().network(), nullptr);
    // A strictly larger count shows that the incoming call opened ports of its own and did not
    // share those of the outgoing call.
    EXPECT_GT(sockets.ports.size(), made);
    EXPECT_EQ(Rtp::test::inside(*before->rtpSession()).audioStream().network(), nullptr);
}

} // namespace
