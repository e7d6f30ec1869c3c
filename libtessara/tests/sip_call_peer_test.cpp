// The SIP call object on its real engine (our account's user agent on UDP 127.0.0.1, real RTP
// sessions) against sipp. sipp checks what our operations put on the wire (its exit status says
// whether its side went as the scenario says): the 486 and 603 of a rejected call, the 302 of a
// forward, CANCEL, answers and rejections asked before the INVITE, and the headers of an INVITE. The
// test checks what the call object made of it: its states and the history event.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sip_call_peer_test_support.h"

namespace {

using namespace sip_call_peer_test;

// Each row runs a whole call of its own against a new sipp. sipp checks the status line and the
// rules' header on the wire, and the test then checks what the event recorded.
TEST_F(SipCallPeer, RejectHereSaysBusyAndEverywhereDeclines) {
    struct Row {
        bool everywhere;
        Call::RejectReason::Type reason;
        const char* status;
        const char* reasonName;
        const char* byUser;
    };
    // The third row shows that the reason can outweigh the method: it goes through declineIncoming
    // like the second, yet sipp must see 486 and not 603.
    const Row rows[] = {
        {false, Call::RejectReason::Type::User(), "486 Busy Here", "user", "1"},
        {true, Call::RejectReason::Type::Blocked(), "603 Decline", "blocked", "0"},
        // Do-not-disturb answers with the account's response, its phrase filled in when the account
        // leaves it empty.
        {true, Call::RejectReason::Type::Dnd(), "486 Busy Here", "dnd", "0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        // sipp first waits for the bare code ("486" cut from "486 Busy Here") and then matches the
        // whole status line. The Reference element is there because sipp rejects a scenario that
        // sets a variable and never uses it.
        auto sipp = startSipp(std::string("reject_") + row.reasonName,
                              callUs() + recvResponse(std::string(row.status).substr(0, 3),
                                                      expect(std::string("^SIP/2.0 ") + row.status, "line") +
                                                          expect("X-Rule: [^\r\n]*night", "rule")) +
                                  ackRefusal() + "<Reference variables=\"line,rule\"/>\n");
        makeAccount(sipp->port());
        TestSipCall& call = incoming();
        // The rules' headers go with the refusal.
        krel::json::object headers;
        headers.as_dict()[krel::string(krel::string_ref("X-Rule"))] = krel::json::object("night");
        // This has to be in place before the refusal is asked for: sipp looks for X-Rule in that
        // one response.
        call.event()->transientData[krel::string(krel::string_ref("customHeaders"))] = std::move(headers);
        const Call::RejectReason reason(krel::string(krel::string_ref("not now")), row.reason);
        ASSERT_TRUE(row.everywhere ? call.declineIncoming(reason) : call.rejectIncoming(reason));
        // The state is checked before the loop runs again, so it has to change within the call
        // itself and not when sipp's ACK comes.
        EXPECT_EQ(call.state(), State::IncomingRejected);
        // Refused once, the call cannot be refused or answered again.
        EXPECT_FALSE(call.rejectIncoming(reason));
        EXPECT_FALSE(call.acceptIncoming(Call::DesiredMedia{}, nullptr));
        finish(*sipp);
        // The result is "4" in all three rows; only the reason and rejectedByUser tell a user's
        // refusal from an automatic one.
        EXPECT_EQ(attr(*call.event(), "callResult"), "4");
        EXPECT_EQ(attr(*call.event(), "rejectReason"), row.reasonName);
        EXPECT_EQ(attr(*call.event(), "rejectReasonDescription"), "not now");
        EXPECT_EQ(attr(*call.event(), "rejectedByUser"), row.byUser);
        // The calls go first, while the user agent they came from still exists, and then the
        // notices, which hold raw pointers to them. `call` dangles from here on, and the next
        // row's makeAccount starts with empty lists.
        calls.clear();
        notices.clear();
        ours.reset();
    }
}

TEST_F(SipCallPeer, ForwardAnswersMovedTemporarilyWithTheTarget) {
    auto sipp = startSipp("forward", callUs() +
                                         recvResponse("302", expect("^SIP/2.0 302 Moved Temporarily", "line") +
                                                                 expect("Contact:.*sip:carol@example.org", "contact")) +
                                         ackRefusal() + "<Reference variables=\"line,contact\"/>\n");
    makeAccount(sipp->port());
    TestSipCall& call = incoming();
    Call::ForwardAddress carol;
    carol.scheme = krel::string(krel::string_ref("sip"));
    carol.user = krel::string(krel::string_ref("carol"));
    carol.host = krel::string(krel::string_ref("example.org"));
    EXPECT_EQ(str(call.remoteContact().fromTo.user), "bob");
    EXPECT_EQ(str(call.remoteNumber()), "bob");
    ASSERT_TRUE(call.forwardIncoming(carol));
    EXPECT_EQ(attr(*call.event(), "forwardedTo"), "carol@example.org");
    finish(*sipp);
    EXPECT_EQ(call.state(), State::IncomingForwarded);
    EXPECT_EQ(attr(*call.event(), "callResult"), "256");
    // Forwarded once, the INVITE is no longer offered.
    EXPECT_FALSE(call.forwardIncoming(carol));
}

// Only the CANCEL's Reason header differs between the rows: cause=200 means another device took
// the call, while cause=487 or no header at all leaves it missed.
TEST_F(SipCallPeer, CallerCancelsMissedOrAnsweredElsewhere) {
    struct Row {
        const char* reasonHeader;
        State::Type state;
        const char* result;
    };
    const Row rows[] = {
        {"Reason: SIP;cause=200;text=\"Call completed elsewhere\"\n", State::IncomingAnsweredElsewhere, "1024"},
        {"Reason: SIP;cause=487\n", State::IncomingMissed, "2"},
        {"", State::IncomingMissed, "2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        // A CANCEL is matched to its INVITE by the Via branch, so the branch, the From tag, the
        // Call-ID and the CSeq number here must stay the same as those callUs sends. To has no tag
        // because the INVITE had none.
        const std::string cancel =
            send("CANCEL sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\n"
                 "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]\n"
                 "From: <sip:bob@example.com>;tag=[pid]a[call_number]\nTo: <sip:alice@example.com>\n"
                 "Call-ID: [call_id]\nCSeq: 1 CANCEL\nMax-Forwards: 70\n" +
                     std::string(row.reasonHeader) + "Content-Length: 0\n",
                 true);
        // sipp takes the messages strictly in this order: our 180, then after its CANCEL the 487
        // that ends the INVITE, and only then the 200 that answers the CANCEL.
        auto sipp = startSipp("cancelled", callUs(true) + "<pause milliseconds=\"200\"/>\n" + cancel +
                                               recvResponse("487") + recvResponse("200") + ackRefusal() +
                                               "<Reference variables=\"ringing\"/>\n");
        makeAccount(sipp->port());
        TestSipCall& call = incoming();
        // This sends the 180 that sipp waits for; without it the scenario would never reach its
        // CANCEL.
        ASSERT_TRUE(call.sendRinging());
        finish(*sipp);
        EXPECT_EQ(stateName(call.state()), stateName(row.state));
        EXPECT_EQ(attr(*call.event(), "callResult"), row.result);
        calls.clear();
        notices.clear();
        ours.reset();
    }
}

TEST_F(SipCallPeer, OurHangUpOfARingingCallSendsCancel) {
    // The INVITE's CSeq number is kept because the last request sipp has seen when it sends the
    // 487 is the CANCEL. With an INVITE of "CSeq: 1 INVITE" the variable holds "1", and the 487
    // says "1 INVITE" again.
    const std::string invite =
        recvRequest("INVITE", "<ereg regexp=\"[0-9]+\" search_in=\"hdr\" header=\"CSeq:\" assign_to=\"cseq\"/>");
    // The Via can be copied from the CANCEL, since it repeats the INVITE's. The CANCEL's To has no
    // tag, so sipp's own "u" tag is added by hand.
    const std::string terminated = "SIP/2.0 487 Request Terminated\n[last_Via:]\n[last_From:]\n"
                                   "[last_To:];tag=[pid]u[call_number]\n[last_Call-ID:]\nCSeq: [$cseq] INVITE\n"
                                   "Content-Length: 0\n";
    auto sipp = startCalledSipp("cancel", invite + send(reply("180 Ringing", "", true)) +
                                        recvRequest("CANCEL", expect("^CANCEL sip:bob@127.0.0.1", "line")) +
                                        send(reply("200 OK")) + send(terminated) + recvRequest("ACK") +
                                        "<Reference variables=\"line\"/>\n");
    makeAccount(sipp->port());
    // Not waiting for an answer matters here: sipp never sends a 200 to this INVITE, so the
    // default would run into its 8 s limit and fail.
    TestSipCall& call = outgoing(sipp->port(), false);
    ASSERT_TRUE(runUntil([&] { return call.state() == State::Ringing; }, 8000)) << stateName(call.state());
    ASSERT_TRUE(call.hangupCall("Done"));
    // The object is done at once and lets go of its engine call, although sipp's 487 is still to
    // come. The engine completes the CANCEL exchange while finish runs the loop.
    EXPECT_EQ(call.state(), State::Terminated);
    EXPECT_EQ(call.engineCall(), nullptr);
    // Over: a second hang-up does nothing.
    EXPECT_FALSE(call.hangupCall("again"));
    finish(*sipp);
    EXPECT_EQ(attr(*call.event(), "callResult"), "64");
}

TEST_F(SipCallPeer, AnswerAskedBeforeTheInviteIsGivenWhenItArrives) {
    auto sipp = startSipp("delayed_answer", callUs() + ackOurAnswerThenHangUp("<pause milliseconds=\"300\"/>\n"));
    makeAccount(sipp->port());
    // This call object starts out ringing with no engine call behind it, as when a call is
    // announced ahead of its INVITE.
    TestSipCall& call = adopt(std::make_unique<TestSipCall>(newEvent(), &account, State::IncomingRinging, true));
    EXPECT_EQ(call.holdState().local, Call::HoldState::active);
    ASSERT_TRUE(call.acceptIncoming(Call::DesiredMedia{}, nullptr));
    EXPECT_EQ(call.state(), State::IncomingAnswered);
    EXPECT_FALSE(call.acceptIncoming(Call::DesiredMedia{}, nullptr)) << "answered once already";
    EXPECT_EQ(call.engineCall(), nullptr);
    // Must be set before the loop runs: takeIncoming then hands the next engine call to this
    // object through setIncomingCall and clears the pointer, instead of making a second call
    // object.
    waiting = &call;
    // The probe is sent directly because incoming() would wait for IncomingRinging, a state this
    // call has already left.
    probe = ::Sip::test::send_to_bob(ours->agent->core().engine(), "OPTIONS");
    EXPECT_TRUE(runUntil([&] { return call.state() == State::Established; }, 8000)) << stateName(call.state());
    // sipp hangs up 300 ms after its ACK, so the call ends from the far side, without a hangupCall
    // of ours.
    finish(*sipp);
    EXPECT_EQ(call.state(), State::Terminated);
    EXPECT_EQ(attr(*call.event(), "callResult"), "1");
    EXPECT_EQ(attr(*call.event(), "incomingVideo"), "0");
}

TEST_F(SipCallPeer, RejectAskedBeforeTheInviteIsReplayedWithItsReason) {
    auto sipp = startSipp("delayed_reject", callUs() + recvResponse("486", expect("^SIP/2.0 486 Busy Here", "line")) +
                                                ackRefusal() + "<Reference variables=\"line\"/>\n");
    makeAccount(sipp->port());
    TestSipCall& call = adopt(std::make_unique<TestSipCall>(newEvent(), &account, State::IncomingRinging, true));
    ASSERT_TRUE(call.rejectIncoming(Call::RejectReason(krel::string(krel::string_ref("busy")),
                                                       Call::RejectReason::Type::Blocked())));
    // Nothing has been sent yet: the refusal is only remembered, and the 486 goes out once the
    // INVITE is attached.
    EXPECT_EQ(call.state(), State::IncomingRejected);
    EXPECT_EQ(attr(*call.event(), "rejectReason"), "blocked");
    waiting = &call;
    probe = ::Sip::test::send_to_bob(ours->agent->core().engine(), "OPTIONS");
    finish(*sipp);
    EXPECT_EQ(call.state(), State::IncomingRejected);
    // The replay refuses with the reason asked for: a blocked caller is not recorded as the user's
    // refusal.
    EXPECT_EQ(attr(*call.event(), "rejectReason"), "blocked");
    EXPECT_EQ(attr(*call.event(), "rejectReasonDescription"), "busy");
    EXPECT_EQ(attr(*call.event(), "rejectedByUser"), "0");
    EXPECT_EQ(attr(*call.event(), "callResult"), "4");
}

TEST_F(SipCallPeer, InviteHeadersGivePushIdentifiersDialActionAndAutoAnswer) {
    struct Row {
        const char* headers;
        // Decides whether the push identifier stays whole or is cut at its first "|": "abc|l|r"
        // against "abc".
        bool useDialogId;
        // Handed to autoAnswerDelay as an argument, unlike the two switches around it, which are
        // set on the account.
        bool headerAllowed;
        bool appAnswers;
        const char* push; // "dialog": the dialog id, "call": the Call-ID
        int delay;        // -1: no automatic answer
    };
    // In the first row "5x" is not a number and is passed over, so the second entry's 5 counts. In
    // the fourth the account's 12 s is expected although the header offers 5, and in the last a
    // negative value alone gives no automatic answer.
    const Row rows[] = {
        {"X-Push-ID: abc|l|r\nCall-Info: <sip:x>;answer-after=5x, <sip:y>;answer-after=5\n", true, true, false,
         "abc|l|r", 5},
        {"X-Push-ID: abc|l|r\nCall-Info: <sip:x>;answer-after=0\n", false, true, false, "abc", 0},
        {"X-Push-ID: abc|l|r\nCall-Info: <sip:x>;answer-after=0\n", false, false, false, "abc", -1},
        // Without the header the dialog id stands in: whole with "useDialogId", else its Call-ID.
        {"Call-Info: <sip:x>;answer-after=-1, <sip:y>;answer-after=5\n", true, true, true, "dialog", 12},
        {"Call-Info: <sip:x>;answer-after=-1\n", false, true, false, "call", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.headers);
        const std::string headers = std::string(row.headers) + "X-Tarv-DialAction: voiceCall\n";
        auto sipp = startSipp("headers", callUs(false, headers) + recvResponse("486") + ackRefusal());
        // Set before the INVITE arrives, as the event's pushCallId is checked as soon as
        // incoming() returns. Every row sets these values anew, so none carries over.
        account.useDialogId = row.useDialogId;
        account.appInitiatedAutoAnswerEnabled = row.appAnswers;
        account.autoAnswerTimeoutInSeconds = 12;
        makeAccount(sipp->port());
        TestSipCall& call = incoming();
        EXPECT_EQ(attr(*call.event(), "callId"), str(call.callId()));
        EXPECT_FALSE(call.callId().empty());
        // The ids exist only once the call does, so the row names which one is meant and any other
        // word is taken literally.
        const std::string push = std::string(row.push) == "dialog" ? str(call.dialogId())
                                 : std::string(row.push) == "call" ? str(call.callId())
                                                                   : row.push;
        EXPECT_EQ(attr(*call.event(), "pushCallId"), push);
        EXPECT_EQ(str(call.dialActionHeader()), "voiceCall");
        std::int32_t seconds = -1;
        // A delay of 0 still means an automatic answer, so the second row expects true with 0
        // seconds; only -1 stands for none.
        EXPECT_EQ(call.autoAnswerDelay(row.headerAllowed, &account, seconds), row.delay >= 0);
        if (row.delay >= 0) {
            EXPECT_EQ(seconds, row.delay);
        }
        // The delay is only asked for, not acted on, so the call still rings and this refusal
        // gives sipp the 486 it waits for.
        ASSERT_TRUE(call.rejectIncoming(Call::RejectReason(krel::string(), Call::RejectReason::Type::User())));
        finish(*sipp);
        calls.clear();
        notices.clear();
        ours.reset();
    }
}

} // namespace
