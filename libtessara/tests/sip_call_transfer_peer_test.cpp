// The SIP call object on its real engine (our account's user agent on UDP 127.0.0.1, real RTP
// sessions) against sipp, in the dialog of an established call: the INFO of a DTMF digit, the hold
// and resume re-INVITEs, REFER blind and with Replaces, and the far end's REFER refused. sipp
// checks what our operations put on the wire; the test checks what the call object made of it.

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

// sipp plays one fixed script here, so the order of operations in the test is the order of its
// recv steps: digit, digit, location update, BYE. A refused character that still went out as an
// INFO would meet the wrong step and fail the script.
TEST_F(SipCallPeer, DtmfByInfoSendsOnlyTheSixteenEventsThenTheLocationUpdate) {
    // Both body patterns are anchored at each end, so an extra or missing line fails. The class
    // [^[:print:]] stands for the carriage return before each line feed: digit 5 for 160 has to
    // give Signal=5 and Duration=160 on two lines. The Reference element at the end is there
    // because sipp rejects a scenario that assigns a variable and does not use it elsewhere.
    auto sipp = startCalledSipp("dtmf", answerOurInvite() +
                                      recvRequest("INFO", expect("Content-Type: application/dtmf-relay", "type") +
                                                              expect("^Signal=5[^[:print:]]\nDuration=160[^[:print:]]\n$", "body", "body")) +
                                      send(reply("200 OK")) +
                                      recvRequest("INFO", expect("^Signal=#[^[:print:]]\nDuration=250[^[:print:]]\n$", "hash", "body")) +
                                      send(reply("200 OK")) +
                                      recvRequest("INFO", expect("Content-Type: application/x-location-update",
                                                                 "location")) +
                                      send(reply("200 OK")) + takeOurBye() + partiesUsed +
                                      "<Reference variables=\"type,body,hash,location\"/>\n");
    makeAccount(sipp->port());
    TestSipCall& call = outgoing(sipp->port());
    EXPECT_EQ(attr(*call.event(), "callResult"), "16");
    EXPECT_NE(call.capabilityFlags() & 4u, 0u);
    ASSERT_TRUE(call.sendDtmf('5', 160));
    // Lets the INFO and its 200 pass before the next request, so that the script meets them one at
    // a time.
    runFor(300);
    // A character outside the events would break the body's lines: nothing goes out for it.
    for (char refused : {'\n', 'E', 'a', ' ', '\r', '%'})
        EXPECT_FALSE(call.sendDtmf(refused, 160)) << int(refused);
    ASSERT_TRUE(call.sendDtmf('#', 250));
    runFor(300);
    call.sendLocationUpdate();
    runFor(300);
    // Statistics asked for twice within a second are refreshed once.
    const Call::QualityStatistics first = call.logQualityStatistics();
    // A non-zero time shows that the first request did refresh. The next line compares times, so a
    // second refresh within the second would show as a different value.
    EXPECT_NE(first.refreshedAtMs, 0);
    EXPECT_EQ(call.logQualityStatistics().refreshedAtMs, first.refreshedAtMs);
    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
    // The end of an established call adds nothing to its answered result.
    EXPECT_EQ(attr(*call.event(), "callResult"), "16");
}

TEST_F(SipCallPeer, HoldAndResumeRenegotiate) {
    // A sendonly offer is answered with recvonly. The attribute is appended as a line of its own,
    // so peerSdp has to end with a line break.
    const std::string heldAnswer = std::string(peerSdp) + "a=recvonly\n";
    // Each change of hold is a full INVITE, 200 and ACK exchange in the same dialog. The first has
    // to offer sendonly, the second sendrecv, and peerSdp answers the second without the recvonly
    // line.
    auto sipp = startCalledSipp("hold", answerOurInvite() +
                                      recvRequest("INVITE", expect("a=sendonly", "held", "body")) +
                                      send(reply("200 OK", heldAnswer)) + recvRequest("ACK") +
                                      recvRequest("INVITE", expect("a=sendrecv", "resumed", "body")) +
                                      send(reply("200 OK", peerSdp)) + recvRequest("ACK") + takeOurBye() +
                                      partiesUsed + "<Reference variables=\"held,resumed\"/>\n");
    makeAccount(sipp->port());
    TestSipCall& call = outgoing(sipp->port());
    EXPECT_EQ(call.holdState().local, Call::HoldState::active);
    EXPECT_EQ(call.holdState().remote, Call::HoldState::active);
    // The call gives out the media object of the shared engine state as an untyped pointer, so
    // identity is all that can be compared. The video view of the call has to return the same
    // pointer.
    EXPECT_EQ(call.mediaSessionContext(), static_cast<void*>(ours->shared->media().get()));
    EXPECT_EQ(call.asCallWithVideo()->mediaSessionContext(), call.mediaSessionContext());
    call.hold(nullptr);
    // On an established call the hold is negotiated with the far end, so the test waits for the
    // local state instead of reading it straight after hold().
    EXPECT_TRUE(runUntil([&] { return call.holdState().local == Call::HoldState::held; }, 8000));
    // Leaves time for the ACK. SIP allows no new INVITE in a dialog while another is in progress,
    // so unhold() has to come after the first exchange is finished.
    runFor(500);
    // The repository hears of the hold change.
    EXPECT_TRUE(notices.back()->saw("status"));
    call.unhold();
    EXPECT_TRUE(runUntil([&] { return call.holdState().local == Call::HoldState::active; }, 8000));
    runFor(500);
    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
    // The call still reports that it was established after it has ended.
    EXPECT_TRUE(call.wasEstablished());
}

TEST_F(SipCallPeer, HoldAskedBeforeTheInviteGoesOutWithIt) {
    // The sendonly check is handed to answerOurInvite, so it applies to the first INVITE. The
    // script has no second INVITE step: a call that started active and was then put on hold by a
    // re-INVITE would fail.
    auto sipp = startCalledSipp("held_invite", answerOurInvite(expect("a=sendonly", "held", "body")) + takeOurBye() +
                                                   partiesUsed + "<Reference variables=\"held\"/>\n");
    makeAccount(sipp->port());
    // The call is made by hand, without an engine call, so that hold() can be asked before there
    // is anything to negotiate. The fixture keeps it through adopt.
    TestSipCall& call = adopt(std::make_unique<TestSipCall>(newEvent("bob@127.0.0.1"), &account));
    call.hold(nullptr);
    EXPECT_EQ(call.holdState().local, Call::HoldState::held);
    std::unique_ptr<::Sip::Uri> uri =
        ours->agent->parseUri(krel::string(("sip:bob@127.0.0.1:" + std::to_string(sipp->port())).c_str()));
    // The engine call is created as Active on purpose. The INVITE can carry sendonly only if
    // setCall passes on the hold remembered above.
    ASSERT_TRUE(call.setCall(ours->agent->createCall(*uri, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {})));
    // Attached once: a second engine call is refused.
    EXPECT_FALSE(call.setCall(ours->agent->createCall(*uri, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {})));
    ASSERT_TRUE(runUntil([&] { return call.state() == State::Established; }, 8000)) << stateName(call.state());
    // Being answered does not clear the hold that was asked for earlier.
    EXPECT_EQ(call.holdState().local, Call::HoldState::held);
    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
}

// sipp takes our REFER, reports the new call's success in a NOTIFY and waits for our BYE.
std::string afterRefer() {
    // The 202 merely accepts the REFER; the outcome comes in the NOTIFY, whose body is the status
    // line of the new call. Its state "terminated" also closes the subscription, so no further
    // NOTIFY is due. The script waits for our 200 to the NOTIFY before it expects the BYE.
    return send(reply("202 Accepted")) +
           send(inOurDialog("NOTIFY", 2,
                            "Event: refer\nSubscription-State: terminated;reason=noresource\n"
                            "Content-Type: message/sipfrag;version=2.0\n",
                            "SIP/2.0 200 OK\n"),
                true) +
           recvResponse("200") + takeOurBye();
}
// For scripts where the REFER is sure to come. The attended transfer, where it is optional, uses
// afterRefer directly.
std::string referAccepted(const std::string& referChecks) { return recvRequest("REFER", referChecks) + afterRefer(); }

TEST_F(SipCallPeer, BlindTransferRefersToTheTargetAndEndsTheCallUnlessTheAccountKeepsIt) {
    // One script serves both rounds, since sipp sees one BYE either way: sent by the call itself
    // in the first round, by hangupCall in the second.
    for (const bool autoHangUp : {true, false}) {
        SCOPED_TRACE(autoHangUp ? "hung up" : "kept");
        account.autoHangupOnSuccessfulTransfer = autoHangUp;
        auto sipp = startCalledSipp("blind", answerOurInvite() +
                                                 referAccepted(expect("Refer-To:.*sip:dave@127.0.0.1", "referto") +
                                                               "<ereg regexp=\"Replaces\" search_in=\"msg\" "
                                                               "assign_to=\"replaces\"/>") +
                                                 partiesUsed + "<Reference variables=\"referto,replaces\"/>\n");
        makeAccount(sipp->port());
        TestSipCall& call = outgoing(sipp->port());
        call.transferToAddress(newEvent("dave@127.0.0.1"));
        // The target can be read as soon as the transfer is asked for, before the far end has
        // answered.
        EXPECT_EQ(str(call.transferTarget().user), "dave");
        ASSERT_TRUE(runUntil([&] { return notices.back()->saw("transfer succeeded"); }, 8000));
        // Success replaces the answered result 16 with 2048 and notes the target in xfr. In the
        // kept round this happens while the call is still up.
        EXPECT_EQ(attr(*call.event(), "callResult"), "2048");
        EXPECT_EQ(attr(*call.event(), "xfr"), "dave@127.0.0.1");
        if (autoHangUp) {
            EXPECT_EQ(call.state(), State::Terminated);
        } else {
            EXPECT_EQ(call.state(), State::Established);
            ASSERT_TRUE(call.hangupCall("Done"));
        }
        finish(*sipp);
        // The next round starts its own sipp and account. The calls go before the user agent they
        // run on, and the notices are cleared so that back() belongs to the new call.
        calls.clear();
        notices.clear();
        ours.reset();
    }
}

// A 603 to the REFER itself ends the attempt at once, so the script has no NOTIFY. The call keeps
// its state and its result 16, xfr stays empty, and the BYE comes from the test.
TEST_F(SipCallPeer, RefusedTransferLeavesTheCallUp) {
    auto sipp = startCalledSipp("refused", answerOurInvite() + recvRequest("REFER") + send(reply("603 Declined")) +
                                               takeOurBye() + partiesUsed);
    makeAccount(sipp->port());
    TestSipCall& call = outgoing(sipp->port());
    call.transferToAddress(newEvent("dave@127.0.0.1"));
    ASSERT_TRUE(runUntil([&] { return notices.back()->saw("transfer failed"); }, 8000));
    EXPECT_FALSE(notices.back()->saw("transfer succeeded"));
    EXPECT_EQ(call.state(), State::Established);
    EXPECT_EQ(attr(*call.event(), "callResult"), "16");
    EXPECT_EQ(attr(*call.event(), "xfr"), "");
    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
}

TEST_F(SipCallPeer, AttendedTransferNamesTheOtherDialogInReplaces) {
    // One sipp takes both calls (our requests all go to it): the first is referred, the second only
    // ends with our BYE.
    const std::string either = "<recv request=\"REFER\" optional=\"true\" next=\"refer\"><action>" +
                               expect("Refer-To:.*Replaces=", "replaces") + "</action></recv>\n" +
                               recvRequest("BYE") + send(reply("200 OK"), false, "done") + "<label id=\"refer\"/>\n" +
                               afterRefer() + "<label id=\"done\"/>\n";
    // Both calls run the same script and part at the optional REFER. The referred call jumps to
    // the label "refer" and goes through afterRefer; the other falls through to the BYE, answers
    // it and jumps to "done", past the REFER steps.
    auto sipp = startCalledSipp("attended", answerOurInvite() + either + partiesUsed +
                                                "<Reference variables=\"replaces\"/>\n",
                                2);
    makeAccount(sipp->port());
    TestSipCall& a = outgoing(sipp->port());
    TestSipCall& b = outgoing(sipp->port());
    ASSERT_TRUE(a.canTransferTo(b));
    // A call cannot be the target of its own transfer.
    EXPECT_FALSE(a.canTransferTo(a));
    ASSERT_TRUE(a.transferTo(b));
    // notices[0] belongs to a, the call placed first; back() would be watching b.
    EXPECT_TRUE(runUntil([&] { return notices[0]->saw("transfer succeeded"); }, 20000)) << stateName(a.state());
    EXPECT_EQ(a.state(), State::Terminated);
    EXPECT_EQ(attr(*a.event(), "callResult"), "2048");
    // sipp does not carry out the replacement, so b is still up and the test has to end it for the
    // script to finish.
    ASSERT_TRUE(b.hangupCall("Done"));
    finish(*sipp);
}

TEST_F(SipCallPeer, TransferRequestOfTheFarEndIsOfferedAndRefusedWith488) {
    // The REFER has to fit the dialog that callUs opened: same Call-ID, the From tag sipp used
    // there, our tag in To, and a CSeq above that of the INVITE. Otherwise it would not be taken
    // as a request within the call.
    const std::string refer = "<pause milliseconds=\"300\"/>\n" +
                              send("REFER sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\n"
                                   "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                                   "From: <sip:bob@example.com>;tag=[pid]a[call_number]\n"
                                   "To: <sip:alice@example.com>[peer_tag_param]\nCall-ID: [call_id]\nCSeq: 2 REFER\n"
                                   "Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\n"
                                   "Refer-To: <sip:dave@example.net>\nMax-Forwards: 70\nContent-Length: 0\n",
                                   true) +
                              recvResponse("488", expect("^SIP/2.0 488 Not Acceptable Here", "refused")) +
                              "<Reference variables=\"refused\"/>\n";
    // The REFER steps sit between the ACK and sipp's own hang-up. That is why this test does not
    // call hangupCall and still finds the call terminated at the end.
    auto sipp = startSipp("offered", callUs() + ackOurAnswerThenHangUp(refer));
    makeAccount(sipp->port());
    TestSipCall& call = incoming();
    ASSERT_TRUE(call.acceptIncoming(Call::DesiredMedia{}, nullptr));
    ASSERT_TRUE(runUntil([&] { return call.isTransferOffered(); }, 8000)) << stateName(call.state());
    EXPECT_TRUE(notices.back()->saw("transferOffered"));
    // The offer gets an event of its own, next to that of the running call. It is outgoing
    // although this call came in, since accepting would mean calling dave.
    ASSERT_TRUE(call.secondaryEvent());
    EXPECT_EQ(str(Rurezizer::EventHistory::getRemoteUser(*call.secondaryEvent()).transportUri),
              "sip:dave@example.net");
    EXPECT_EQ(call.secondaryEvent()->direction, Rurezizer::EventHistory::DirectionOutgoing);
    // This sends the 488 the script is waiting for; until then sipp does not go on to its hang-up.
    // Refusing drops the offer and leaves the call itself running.
    ASSERT_TRUE(call.rejectTransferOffer());
    EXPECT_FALSE(call.isTransferOffered());
    finish(*sipp);
    EXPECT_EQ(call.state(), State::Terminated);
}

} // namespace
