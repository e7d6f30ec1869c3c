// What the SDK calls on a Diriziv SIP call once there is a dialog: DTMF over INFO, transfers both
// ways, offers of the far end inside the dialog, the take-over by a replacing INVITE and header access.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diriziv_call_test_support.h"

namespace {

using namespace Diriziv::test;

class DirizivSipCallOperations : public call_fixture {};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

::Sip::Uri uri(const char* user) {
    ::Sip::Uri u;
    u.scheme = krel::stable_array<char>(krel::string_ref("sip"));
    u.user = krel::stable_array<char>(krel::string_ref(user));
    u.host = krel::stable_array<char>(krel::string_ref("example.com"));
    return u;
}

TEST_F(DirizivSipCallOperations, DtmfGoesAsDtmfRelayInfoOnceThereIsADialog) {
    auto early = invitingCall();
    respond("180");
    EXPECT_FALSE(early->canSendDtmfInfo()) << "no INFO before the dialog is established";
    respond("200", ::Sip::test::sdp_answer);
    ASSERT_TRUE(early->canSendDtmfInfo()) << "plain media: nothing secret goes in clear text";

    early->sendDtmfInfo('5', 160);
    settle();
    const ::Sip::tree& info = lastRequest("INFO");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(str(::Sip::attribute(::Sip::child(::Sip::child(info, "Headers"), "Content-Type"), "type")),
              "application/dtmf-relay");
    const std::string body = str(::Sip::child(info, "Body").data.view());
    EXPECT_EQ(body, "Signal=5\r\nDuration=160\r\n");
    EXPECT_EQ(body.size(), 24u);

    auto none = outgoingCall();
    EXPECT_FALSE(none->canSendDtmfInfo()) << "no dialog yet";
}

// Digits in an INFO body are clear text on an unencrypted SIP channel: beside media that may be
// encrypted (a key exchange required, or tried at best effort) they are refused unless
// the account allows it; plain media has nothing to keep secret.
TEST_F(DirizivSipCallOperations, DtmfInfoInClearTextIsRefusedBesideEncryptedMedia) {
    using Mode = Rtp::Settings::SecurityMode;
    const struct {
        const char* name;
        Mode sdes, dtls, zrtp;
        bool allowUnencryptedChannel;
        bool canSend;
    } cases[] = {
        {"plain media", Mode::Disabled, Mode::Disabled, Mode::Disabled, false, true},
        {"SDES required", Mode::Required, Mode::Disabled, Mode::Disabled, false, false},
        {"SDES required, clear text allowed", Mode::Required, Mode::Disabled, Mode::Disabled, true, true},
        {"DTLS best effort", Mode::Disabled, Mode::BestEffort, Mode::Disabled, false, false},
        {"ZRTP required", Mode::Disabled, Mode::Disabled, Mode::Required, false, false},
    };
    bool& allow = engine().settings().Optional_.EnableDtmfOverUnencryptedChannel;
    const bool allowBefore = allow;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& srtp = agent->core().changeRtpSettings().Srtp_.Outgoing;
        srtp.Sdes_.Mode = c.sdes;
        srtp.Dtls_.Mode = c.dtls;
        srtp.Zrtp_.Mode = c.zrtp;
        allow = c.allowUnencryptedChannel;
        auto call = invitingCall();
        respond("180");
        respond("200", ::Sip::test::sdp_answer);
        ASSERT_NE(call->rtpSession(), nullptr);
        EXPECT_EQ(call->canSendDtmfInfo(), c.canSend);
    }
    allow = allowBefore;
}

TEST_F(DirizivSipCallOperations, BlindTransferSendsReferWithTheTarget) {
    auto call = establishedOutgoingCall();
    std::vector<bool> outcomes;
    call->transferTo(uri("carol"), SipCall::TransferCompletion([&](bool ok) { outcomes.push_back(ok); }));
    settle();
    const std::string refer = last_sent("REFER ");
    ASSERT_FALSE(refer.empty());
    EXPECT_TRUE(contains(refer, "\r\nRefer-To: ")) << refer;
    EXPECT_TRUE(contains(refer, "sip:carol@example.com")) << refer;
    EXPECT_FALSE(contains(refer, "Replaces")) << refer;

    // Before there is a dialog nothing can carry the REFER; the call used to reach for the SIP call it
    // did not have yet. The SDK hears of the failure later, as from a refused transfer.
    auto early = outgoingCall();
    std::vector<bool> earlyOutcomes;
    early->transferTo(uri("carol"),
                      SipCall::TransferCompletion([&](bool ok) { earlyOutcomes.push_back(ok); }));
    EXPECT_TRUE(earlyOutcomes.empty());
    settle();
    EXPECT_EQ(earlyOutcomes, std::vector<bool>{false});
}

TEST_F(DirizivSipCallOperations, AttendedTransferWithoutDialogFailsLaterNeverInside) {
    auto call = establishedOutgoingCall();
    auto other = outgoingCall(); // no SIP call yet
    std::vector<bool> outcomes;
    call->transferTo(*other, SipCall::TransferCompletion([&](bool ok) { outcomes.push_back(ok); }));
    EXPECT_TRUE(outcomes.empty()) << "never inside the operation";
    settle();
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    EXPECT_TRUE(last_sent("REFER ").empty());

    // A call that goes first takes its queued failure with it.
    outcomes.clear();
    call->transferTo(*other, SipCall::TransferCompletion([&](bool ok) { outcomes.push_back(ok); }));
    call.reset();
    settle();
    EXPECT_TRUE(outcomes.empty());
}

TEST_F(DirizivSipCallOperations, OfferedTransfersAreRefusedWithoutSubscriberAndBecomeACallWithOne) {
    auto call = establishedOutgoingCall();
    EXPECT_EQ(call->acceptTransferOffer(Rtp::HoldState::Active, Rtp::Session::DesiredAudio), nullptr)
        << "nothing was offered: no call to an empty target";
    ::Sip::test::caller_request refer = inDialog(*call, "REFER", 10);
    refer.extra = "Refer-To: <sip:carol@example.com>\r\nReferred-By: <sip:bob@example.com>\r\n";
    receive(refer);
    EXPECT_EQ(countOf("488 Not Acceptable Here REFER"), 1);

    int offered = 0;
    call->notifyTransferOffered(krel::make_message([&] { ++offered; }));
    refer = inDialog(*call, "REFER", 11);
    refer.extra = "Refer-To: <sip:carol@example.com>\r\nReferred-By: <sip:bob@example.com>\r\n";
    receive(refer);
    EXPECT_EQ(offered, 1);
    std::optional<::Sip::Uri> target = call->transferOffer();
    ASSERT_TRUE(target);
    EXPECT_EQ(str(target->user.view()), "carol");

    std::unique_ptr<SipCall> transferred =
        call->acceptTransferOffer(Rtp::HoldState::Active, Rtp::Session::DesiredAudio);
    ASSERT_NE(transferred, nullptr);
    settle();
    EXPECT_EQ(countOf("202 Accepted REFER"), 1);
    EXPECT_EQ(transferred->state(), State::Trying);
    EXPECT_EQ(str(transferred->remoteUri().user.view()), "carol");
    offerReady(*transferred);
    settle();
    const std::string invite = last_sent("INVITE sip:carol@example.com");
    ASSERT_FALSE(invite.empty());
    EXPECT_TRUE(contains(invite, "\r\nReferred-By: ")) << invite;
}

TEST_F(DirizivSipCallOperations, TheirOfferInTheDialogIsAnsweredOrRefusedWhileOursRuns) {
    auto call = establishedOutgoingCall();
    Rtp::Session* session = call->rtpSession();
    ASSERT_EQ(session->state(), RtpState::NotInTransaction);

    // Our own exchange runs: theirs is refused.
    Rtp::test::inside(*session).setState(RtpState::PreparingOurOffer);
    ::Sip::test::caller_request reinvite = inDialog(*call, "INVITE", 20);
    reinvite.body = ::Sip::test::sdp_peer_offer;
    receive(reinvite);
    EXPECT_EQ(countOf("488 Not Acceptable Here INVITE"), 1);
    ::Sip::test::caller_request ack = inDialog(*call, "ACK", 20);
    ack.branch = reinvite.branch;
    receive(ack);

    // Listening again: the next one reaches the session and goes out with our answer.
    Rtp::test::inside(*session).setState(RtpState::NotInTransaction);
    reinvite = inDialog(*call, "INVITE", 21);
    reinvite.body = ::Sip::test::sdp_peer_offer;
    receive(reinvite);
    EXPECT_EQ(session->state(), RtpState::PreparingOurAnswer);
    EXPECT_EQ(Rtp::test::inside(*session).theirDescription(),
              ::Sip::test::sdp_of(::Sip::test::sdp_peer_offer));
    answerReady(*call);
    settle();
    EXPECT_EQ(countOf("200 OK INVITE"), 1);
    EXPECT_TRUE(contains(last_sent("SIP/2.0 200 "), "m=audio 5000")) << last_sent("SIP/2.0 200 ");
    EXPECT_EQ(call->state(), State::Established);
}

// RFC 3261 section 14.1: after a 491 the owner of the Call-ID retries after 2.1 to 4 s.
TEST_F(DirizivSipCallOperations, GlareOnOurReinviteIsRetriedAfterTheWaitingWindow) {
    auto call = establishedOutgoingCall();
    Rtp::Session* session = call->rtpSession();
    const std::size_t invites = [&] {
        std::size_t n = 0;
        for (const std::string& t : transport->texts)
            n += t.rfind("INVITE ", 0) == 0 ? 1 : 0;
        return n;
    }();
    offerReady(*call, ::Sip::test::sdp_offer);
    settle();
    std::size_t now = 0;
    for (const std::string& t : transport->texts)
        now += t.rfind("INVITE ", 0) == 0 ? 1 : 0;
    ASSERT_EQ(now, invites + 1) << "our re-INVITE";
    // The session has no networks here: since its first offer it retries the network start every
    // 500 ms, and a retry that finds it idle starts an offer of its own. Let the retry come while
    // our offer is out, where it only waits for the exchange's end, so that what follows the 491 is
    // the call's own doing.
    clock->advance_to(clock->now + 500);
    ASSERT_EQ(session->state(), RtpState::OurOfferChanged);

    respond("491");
    EXPECT_EQ(session->state(), RtpState::NotInTransaction) << "our offer failed for now";
    clock->advance_to(clock->now + 2099);
    EXPECT_EQ(session->state(), RtpState::NotInTransaction) << "not before the window opens";
    clock->advance_to(clock->now + 4000 - 2099);
    EXPECT_EQ(session->state(), RtpState::PreparingOurOffer) << "a new offer is on its way";
    EXPECT_EQ(call->state(), State::Established);
}

// The network changes while a new outgoing call still waits for its first addresses: the query starts
// again and the call's offer still follows it, without a separate report to the session.
TEST_F(DirizivSipCallOperations, NetworkChangeBeforeTheFirstAddressesKeepsTheOffersPlace) {
    int asked = 0;
    ::Sip::Uri remote = uri("bob");
    auto call = agent->createCall(remote, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    call->setNetworkChangeVeto(Diriziv::Private::NetworkChangeVeto([&](const Rtp::HintAddresses&) {
        ++asked;
        return true;
    }));
    agent->networkParametersChanged({}, SipAgent::NetworkChange::Unspecified);
    settle();
    EXPECT_EQ(call->rtpSession()->state(), RtpState::NotInitialized) << "the engine forgot the channel";
    clock->advance_to(clock->now + Diriziv::Private::signallingChannelQueryTimeoutMs + 1);
    EXPECT_EQ(call->rtpSession()->state(), RtpState::PreparingOurOffer);
    EXPECT_EQ(asked, 0);

    // Once the call has its addresses, a change is reported (the veto is asked).
    agent->networkParametersChanged({}, SipAgent::NetworkChange::Unspecified);
    clock->advance_to(clock->now + Diriziv::Private::signallingChannelQueryTimeoutMs + 1);
    EXPECT_EQ(asked, 1);
}

TEST_F(DirizivSipCallOperations, ReplacingInviteTakesOverTheCallWithANewSession) {
    SipCall& call = establishedIncomingCall();
    const std::uint32_t number = call.sessionNumber();
    // Marked, as the new session may well be made at the old one's address.
    call.rtpSession()->ourDescription().session_name = krel::string("the replaced session");
    int contactChanged = 0;
    call.notifyRemoteContactChanged(krel::make_message([&] { ++contactChanged; }));
    const std::size_t queued = sdkCalls.size();
    const std::string ourTag = str(call.dialogId().localTag.view());

    ::Sip::test::caller_request invite = ::Sip::test::invite_with(::Sip::test::peerSdp);
    invite.callId = "call-2";
    invite.branch = "z9hG4bKinv2";
    invite.fromTag = "carol-tag";
    invite.extra = "Replaces: call-1;to-tag=" + ourTag + ";from-tag=bobtag\r\n";
    receive(invite);

    EXPECT_EQ(sdkCalls.size(), queued) << "the replacing INVITE is not a new call for the SDK";
    EXPECT_EQ(call.state(), State::Trying);
    ASSERT_NE(call.rtpSession(), nullptr);
    EXPECT_NE(call.rtpSession()->ourDescription().session_name.view(), krel::string_ref("the replaced session"));
    EXPECT_EQ(call.sessionNumber(), number);
    EXPECT_EQ(call.rtpSession()->direction(), Rtp::Direction::Incoming);
    EXPECT_EQ(call.rtpSession()->state(), RtpState::PreparingOurAnswer)
        << "the new INVITE's offer is being answered";
    ASSERT_NE(call.replacedSipCall(), nullptr) << "the replaced dialog stays until the new one is up";
    EXPECT_EQ(call.sipCall(), nullptr);
    EXPECT_EQ(contactChanged, 1);

    answerReady(call);
    settle();
    EXPECT_EQ(call.state(), State::Established);
    ASSERT_NE(call.sipCall(), nullptr);
    EXPECT_EQ(str(call.dialogId().callId.view()), "call-2");
    EXPECT_EQ(call.replacedSipCall(), nullptr);
    const std::string ok = last_sent("SIP/2.0 200 ");
    EXPECT_TRUE(contains(ok, "Call-ID: call-2")) << ok;
}

TEST_F(DirizivSipCallOperations, InviteWithReplacesThatMatchesNothingIsAnOrdinaryCall) {
    const std::size_t before = sdkCalls.size();
    ::Sip::test::caller_request invite = ::Sip::test::invite_with(::Sip::test::peerSdp);
    invite.extra = "Replaces: nothing-here;to-tag=a;from-tag=b\r\n";
    SipCall& call = incomingCall(invite);
    EXPECT_EQ(sdkCalls.size(), before + 1);
    EXPECT_EQ(call.state(), State::IncomingActive);
}

// The SIP call's remote party reaches the SDK: copied into the call before the SDK's message runs,
// and heard again after each change.
TEST_F(DirizivSipCallOperations, RemotePartyChangesAreRelayedToTheSdk) {
    auto call = outgoingCall();
    std::vector<std::string> seen;
    std::function<void()> install = [&] {
        call->notifyRemoteContactChanged(krel::make_message([&] {
            seen.push_back(str(call->remoteUri().user.view()));
            install();
        }));
    };
    install();
    offerReady(*call);
    settle();
    respond("180", "", {{"P-Asserted-Identity", "<sip:dave@example.com>"}});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(call->remoteUri(), call->sipCall()->remoteContact());
    EXPECT_EQ(call->remoteIdentities(), call->sipCall()->remoteIdentities());
    const std::size_t before = seen.size();
    respond("200", ::Sip::test::sdp_answer, {{"P-Asserted-Identity", "<sip:erin@example.com>"}});
    EXPECT_GT(seen.size(), before) << "the relay listens again";
    EXPECT_EQ(call->remoteUri(), call->sipCall()->remoteContact());
    EXPECT_EQ(call->remoteIdentities(), call->sipCall()->remoteIdentities());
}

TEST_F(DirizivSipCallOperations, HeadersComeFromTheDialogTheInviteOrWhatWasSaved) {
    ::Sip::test::caller_request invite = ::Sip::test::invite_with(::Sip::test::peerSdp);
    invite.extra = "X-Campaign: spring\r\n";
    SipCall& call = incomingCall(invite);
    ASSERT_NE(call.findSipHeader("X-Campaign"), nullptr) << "from the waiting INVITE";
    EXPECT_EQ(call.findSipHeader("X-Missing"), nullptr);
    EXPECT_EQ(str(call.dialogId().callId.view()), "call-1");

    call.accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    settle();
    answerReady(call);
    settle();
    ASSERT_NE(call.sipCall(), nullptr);
    EXPECT_NE(call.findSipHeader("X-Campaign"), nullptr) << "from the dialog";
    EXPECT_EQ(str(call.dialogId().callId.view()), "call-1");

    receive(inDialog(call, "BYE", 2));
    EXPECT_EQ(call.sipCall(), nullptr);
    EXPECT_NE(call.findSipHeader("Call-ID"), nullptr) << "saved when the SIP call went";
    EXPECT_EQ(&call.sipHeaders(), &call.sipHeaders());
}

#ifndef NDEBUG
// Debug builds: a call belongs to the thread of its engine's loop; an operation of the SDK from
// another thread aborts naming it, whichever half of the call it reaches.
TEST_F(DirizivSipCallOperations, AnOperationFromAnotherThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* operation;
        std::function<void(SipCall&)> call;
    };
    const Case cases[] = {
        {"canSendDtmfInfo", [](SipCall& c) { (void)c.canSendDtmfInfo(); }},
        {"remoteUri", [](SipCall& c) { (void)c.remoteUri(); }},
        {"ring", [](SipCall& c) { c.ring(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_DEATH(
            {
                std::unique_ptr<SipCall> call = outgoingCall();
                std::thread([&] { c.call(*call); }).join();
            },
            std::string("Owner-thread object used from another thread.*") + c.operation);
    }
}
#endif

} // namespace
