// SIP calls of the account's user agent on a real transport (UDP or TCP on 127.0.0.1) against sipp, one
// scenario per behaviour (siplib/tests/data/sipp/call_*.xml): sipp as the called party answers our
// INVITE (early answers, redirections, 380, busy, Retry-After, digest challenges, offerless INVITE,
// CANCEL), renegotiates (re-INVITE and UPDATE with and without SDP, glare, overlapping offers), sends
// and takes INFO, and transfers or is transferred (REFER, NOTIFY with sipfrag, Replaces, Referred-By);
// sipp as the caller is answered, rejected, cancelled and holds its ACK back so that our 200 is sent
// again. sipp's exit status tells whether its side of the exchange went as the scenario says; the
// test checks what the call saw. The media side is a test session that answers and offers fixed SDP.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Sip_Call.h"
#include "Sip_UserAgent.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"
#include "sip_loopback_user_agent.h"
#include "sip_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

// The SDP of the test session; sipp's scenarios look for these ports.
const char* const ourOffer = "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                             "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
const char* const ourReoffer = "v=0\r\no=alice 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                               "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
// Our answer to any offer of sipp's (PCMU on the same port as our offer).
const char* const ourAnswer = ourOffer;

krel::sdp::session_description sdp(const char* text) {
    krel::sdp::session_description d;
    EXPECT_TRUE(krel::sdp::parse(d, krel::array_const_ref<char>(text, static_cast<std::int32_t>(std::strlen(text)))));
    return d;
}

std::string text_of(const krel::sdp::session_description* d) {
    if (!d)
        return {};
    const krel::string t = krel::sdp::to_string(*d);
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

std::string scenario(const std::string& name) { return std::string(SIPLIB_TEST_DATA_DIR) + "/sipp/" + name + ".xml"; }

// The media side of one call: answers every offer of the peer with `ourAnswer` (unless told to hold
// the answer back), offers `ourOffer` when the peer's INVITE carried none, and keeps what it saw.
struct test_session {
    Call* call = nullptr;
    std::vector<Call::State> states;
    std::vector<std::string> offers;  // their offers, as SDP text
    bool holdAnswers = false;
    int ourOffersCompleted = 0;
    std::vector<std::pair<std::string, std::string>> infos; // content type, body

    void attach(Call& c) {
        call = &c;
        armState();
        armOffer();
        c.notifyINFO([this](krel::auto_ptr<tree> request) {
            infos.emplace_back(contentType(*request), body(*request));
        });
    }
    void armState() {
        call->notifyStateChanged(krel::make_message([this] {
            states.push_back(call->state());
            armState();
        }));
    }
    void armOffer() {
        // As the media layer does: answer what is pending, then install the notice again (it is posted
        // at once while an offer still waits). A session holding its answers listens again only once
        // it answers (`release`).
        call->notifyTheirOfferChanged(krel::make_message([this] {
            if (holdAnswers)
                return;
            answer();
            armOffer();
        }));
    }
    void release() {
        holdAnswers = false;
        answer();
        armOffer();
    }
    // Answers (or offers for) what is pending now.
    void answer() {
        if (const krel::sdp::session_description* offer = call->theirOffer();
            offer && (call->inviteState() == Call::InviteState::BeingOffered ||
                      call->inviteState() == Call::InviteState::ForcingTheirOffer)) {
            offers.push_back(text_of(offer));
            call->acceptTheirOffer(sdp(ourAnswer));
        } else if (call->inviteState() == Call::InviteState::BeingForcedToOffer) {
            offers.emplace_back();
            call->makeOffer(sdp(ourOffer), krel::make_message([this] { ++ourOffersCompleted; }));
        }
    }
    bool saw(Call::State s) const { return std::find(states.begin(), states.end(), s) != states.end(); }

    static std::string contentType(const tree& request) {
        return str(attribute(child(child(request, "Headers"), "Content-Type"), "type"));
    }
    static std::string body(const tree& request) { return str(child(request, "Body").data.view()); }
};

class SipCallPeer : public ::testing::Test {
protected:
    SipCallPeer() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~SipCallPeer() override {
        calls.clear();
        incoming.clear();
        probe.reset();
        ua.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // sipp on the scenario over the transport ("udp" or "tcp"), with extra arguments ("-key" ...).
    static std::unique_ptr<sipp_process> start_sipp(const std::string& name, const std::string& transport,
                                                    const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"-sf", scenario(name), "-i", "127.0.0.1", "-m", "1", "-t",
                                      transport == "tcp" ? "t1" : "u1", "-nostdin", "-timeout", "15s",
                                      "-timeout_error"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<sipp_process>(args);
    }

    // The user agent, its proxy (the route set) being sipp at `port`.
    UserAgent& make_user_agent(std::uint16_t port, const std::string& transport, Settings s = account_settings()) {
        ua = make_loopback_user_agent(global, port, transport, std::move(s));
        return *ua;
    }

    // An outgoing call to bob at sipp's address, with our offer unless `offerless`.
    Call& call_bob(std::uint16_t port, const std::string& transport, bool offerless = false,
                   const std::string& callId = "", const std::string& user = "bob") {
        auto p = krel::auto_ptr<Call::Parameters>(new Call::Parameters);
        EXPECT_TRUE(ua->parseDestination(p->target, krel::string(user + "@127.0.0.1:" + std::to_string(port) +
                                                                  ";transport=" + transport)));
        if (!offerless)
            p->offer = sdp(ourOffer);
        if (!callId.empty())
            p->callId = krel::string(callId);
        sessions.push_back(std::make_unique<test_session>());
        calls.push_back(krel::auto_ptr<Call>(new Call(ua->engine(), std::move(p), "Test")));
        sessions.back()->attach(*calls.back());
        return *calls.back();
    }

    test_session& session(std::size_t i = 0) { return *sessions.at(i); }

    // Pumps until sipp has ended (or the wait ran out) and checks that its scenario ran to the end.
    void finish(sipp_process& sipp, int ms = 15000) {
        EXPECT_TRUE(pump->run_until([&] { return sipp.exited(); }, ms)) << sipp.output();
        EXPECT_EQ(sipp.status(), 0) << sipp.output();
    }
    bool run_until(const std::function<bool()>& done, int ms = 10000) { return pump->run_until(done, ms); }

    // The user agent's incoming calls, taken as they arrive and handed to `onIncoming`.
    void take_incoming_calls() {
        ua->setIncomingCallNotification(krel::make_message([this] {
            while (ua->queuedIncomingCallCount() > 0) {
                incoming.push_back(ua->takeIncomingCall());
                if (onIncoming)
                    onIncoming(*incoming.back());
            }
            take_incoming_calls();
        }));
    }
    // Our OPTIONS to sipp, which shows a calling sipp the way to us.
    void open_channel() { probe = send_to_bob(ua->engine(), "OPTIONS"); }

    std::unique_ptr<krel::message_pump> pump;
    global_info global;
    std::unique_ptr<UserAgent> ua;
    krel::auto_ptr<Shared::ClientRequestId> probe;
    std::vector<std::unique_ptr<test_session>> sessions;
    std::vector<krel::auto_ptr<Call>> calls;
    std::vector<krel::auto_ptr<IncomingCall>> incoming;
    std::function<void(IncomingCall&)> onIncoming;
};

std::string error_text(Call& c) {
    krel::string t;
    c.error().to_string(t);
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// ---- sipp as the called party

// 180 without SDP, 183 with the early answer, 200 with the final one; then we hang up (BYE).
TEST_F(SipCallPeer, early_answers_then_our_bye_udp) {
    auto sipp = start_sipp("call_uas_early_answers", "udp");
    make_user_agent(sipp->port(), "udp");
    Call& c = call_bob(sipp->port(), "udp");
    ASSERT_TRUE(run_until([&] { return c.state() == Call::State::Established || sipp->exited(); })) << sipp->output();
    EXPECT_TRUE(session().saw(Call::State::Ringing));
    ASSERT_NE(c.theirAnswer(), nullptr);
    EXPECT_NE(text_of(c.theirAnswer()).find("m=audio 6002 "), std::string::npos) << "the 200's answer replaces the early one";
    calls.clear();
    finish(*sipp);
}

TEST_F(SipCallPeer, early_answers_then_our_bye_tcp) {
    auto sipp = start_sipp("call_uas_early_answers", "tcp");
    make_user_agent(sipp->port(), "tcp");
    Call& c = call_bob(sipp->port(), "tcp");
    ASSERT_TRUE(run_until([&] { return c.state() == Call::State::Established || sipp->exited(); })) << sipp->output();
    EXPECT_TRUE(session().saw(Call::State::Ringing));
    calls.clear();
    finish(*sipp);
}

TEST_F(SipCallPeer, a_2xx_without_sdp_after_an_early_answer_establishes_the_call) {
    auto sipp = start_sipp("call_uas_answer_in_183", "udp");
    make_user_agent(sipp->port(), "udp");
    Call& c = call_bob(sipp->port(), "udp");
    ASSERT_TRUE(run_until([&] { return c.state() != Call::State::Trying && c.state() != Call::State::Ringing; }))
        << sipp->output();
    EXPECT_EQ(c.state(), Call::State::Established) << error_text(c);
    ASSERT_NE(c.theirAnswer(), nullptr);
    EXPECT_NE(text_of(c.theirAnswer()).find("m=audio 6000 "), std::string::npos);
    calls.clear();
    finish(*sipp);
}

// Final failures of our INVITE and where each leaves the call; sipp checks that no further INVITE follows.
TEST_F(SipCallPeer, final_failures_end_the_call_in_their_state) {
    const struct {
        const char* scenario;
        Call::State state;
        const char* error; // a text the error carries, or empty
    } cases[] = {
        {"call_uas_redirect_limit", Call::State::Error, "Too many redirections."},
        {"call_uas_alternative_service", Call::State::RedirectedToAlternativeService, ""},
        {"call_uas_busy_486", Call::State::CalledPartyBusy, ""},
        {"call_uas_busy_603", Call::State::CalledPartyBusy, ""},
        // Retry-After 0 is retried at most three times, then fails as any other 500.
        {"call_uas_retry_after_cap", Call::State::Error, "500"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scenario);
        auto sipp = start_sipp(k.scenario, "udp");
        make_user_agent(sipp->port(), "udp");
        // One Call-ID for every INVITE of the call, so that sipp sees one call (RFC 3261 section 8.1.3.4).
        Call& c = call_bob(sipp->port(), "udp", false, std::string("peer-") + k.scenario + "@127.0.0.1");
        EXPECT_TRUE(run_until([&] { return c.state() != Call::State::Trying && c.state() != Call::State::Ringing; }))
            << sipp->output();
        EXPECT_EQ(c.state(), k.state) << error_text(c);
        if (*k.error) {
            EXPECT_NE(error_text(c).find(k.error), std::string::npos) << error_text(c);
        }
        finish(*sipp);
        calls.clear();
        sessions.clear();
        ua.reset();
    }
}

TEST_F(SipCallPeer, a_500_with_retry_after_1_is_sent_again_and_accepted) {
    auto sipp = start_sipp("call_uas_retry_after_then_answer", "udp");
    make_user_agent(sipp->port(), "udp");
    Call& c = call_bob(sipp->port(), "udp", false, "peer-retry-after@127.0.0.1");
    ASSERT_TRUE(run_until([&] { return c.state() == Call::State::Established || sipp->exited(); })) << sipp->output();
    calls.clear();
    finish(*sipp);
}

// 401 answered with Authorization, 407 with Proxy-Authorization (the account's alice/secret).
TEST_F(SipCallPeer, a_digest_challenge_is_answered_and_the_call_established) {
    for (const char* code : {"401", "407"}) {
        SCOPED_TRACE(code);
        auto sipp = start_sipp(std::string("call_uas_digest_") + code, "udp");
        make_user_agent(sipp->port(), "udp");
        Call& c = call_bob(sipp->port(), "udp");
        EXPECT_TRUE(run_until([&] { return c.state() == Call::State::Established || sipp->exited(); }))
            << sipp->output();
        EXPECT_EQ(c.state(), Call::State::Established) << error_text(c);
        calls.clear();
        finish(*sipp);
        sessions.clear();
        ua.reset();
    }
}

// Our INVITE without SDP: the 200 carries their offer, our answer goes in the ACK.
TEST_F(SipCallPeer, an_offerless_invite_gets_its_answer_into_the_ack) {
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        auto sipp = start_sipp("call_uas_offerless", transport);
        make_user_agent(sipp->port(), transport);
        Call& c = call_bob(sipp->port(), transport, true);
        EXPECT_TRUE(run_until([&] { return c.state() == Call::State::Established || sipp->exited(); }))
            << sipp->output();
        EXPECT_EQ(session().offers.size(), 1u);
        calls.clear();
        finish(*sipp);
        sessions.clear();
        ua.reset();
    }
}

// The CANCEL of a call hung up before the 180 waits for it (RFC 3261 section 9.1); after the 180 it
// goes at once. Either way sipp answers 200 and 487 and gets its ACK.
TEST_F(SipCallPeer, a_call_hung_up_while_ringing_is_cancelled) {
    for (const bool beforeProvisional : {true, false}) {
        SCOPED_TRACE(beforeProvisional ? "before the 180" : "after the 180");
        auto sipp = start_sipp("call_uas_cancel", "udp");
        make_user_agent(sipp->port(), "udp");
        Call& c = call_bob(sipp->port(), "udp");
        if (!beforeProvisional) {
            EXPECT_TRUE(run_until([&] { return c.state() == Call::State::Ringing || sipp->exited(); }));
        }
        calls.clear();
        finish(*sipp);
        sessions.clear();
        ua.reset();
    }
}

// ---- in-dialog offers

TEST_F(SipCallPeer, their_reinvites_and_updates_with_and_without_sdp_are_served) {
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        auto sipp = start_sipp("call_uas_peer_offers", transport);
        make_user_agent(sipp->port(), transport);
        Call& c = call_bob(sipp->port(), transport);
        finish(*sipp);
        // Their offers: the re-INVITE's, none (we offered), the UPDATE's.
        ASSERT_EQ(session().offers.size(), 3u) << testing::PrintToString(session().offers);
        EXPECT_NE(session().offers[0].find("m=audio 6004 "), std::string::npos);
        EXPECT_EQ(session().offers[1], "");
        EXPECT_NE(session().offers[2].find("m=audio 6008 "), std::string::npos);
        ASSERT_NE(c.theirAnswer(), nullptr) << "the ACK's answer to our offer";
        EXPECT_NE(text_of(c.theirAnswer()).find("m=audio 6006 "), std::string::npos);
        EXPECT_EQ(c.state(), Call::State::Terminated);
        calls.clear();
        sessions.clear();
        ua.reset();
    }
}

TEST_F(SipCallPeer, our_reinvite_is_answered) {
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        auto sipp = start_sipp("call_uas_our_offer", transport);
        make_user_agent(sipp->port(), transport);
        Call& c = call_bob(sipp->port(), transport);
        ASSERT_TRUE(run_until([&] { return c.state() == Call::State::Established || sipp->exited(); }))
            << sipp->output();
        ASSERT_TRUE(run_until([&] { return c.canMakeOffer() || sipp->exited(); }));
        c.makeOffer(sdp(ourReoffer), krel::make_message([&] { ++session().ourOffersCompleted; }));
        ASSERT_TRUE(run_until([&] { return session().ourOffersCompleted > 0 || sipp->exited(); })) << sipp->output();
        ASSERT_NE(c.theirAnswer(), nullptr);
        EXPECT_NE(text_of(c.theirAnswer()).find("m=audio 6004 "), std::string::npos);
        calls.clear();
        finish(*sipp);
        sessions.clear();
        ua.reset();
    }
}

// Our re-INVITE and theirs cross: we answer theirs 491, and their 491 to ours asks the session to retry.
TEST_F(SipCallPeer, glare_is_answered_491_and_reported_for_a_retry) {
    auto sipp = start_sipp("call_uas_glare", "udp");
    make_user_agent(sipp->port(), "udp");
    Call& c = call_bob(sipp->port(), "udp");
    ASSERT_TRUE(run_until([&] { return c.state() == Call::State::Established || sipp->exited(); })) << sipp->output();
    ASSERT_TRUE(run_until([&] { return c.canMakeOffer() || sipp->exited(); }));
    c.makeOffer(sdp(ourReoffer), krel::make_message([&] { ++session().ourOffersCompleted; }));
    ASSERT_TRUE(run_until([&] { return session().ourOffersCompleted > 0 || sipp->exited(); })) << sipp->output();
    EXPECT_EQ(text_of(c.theirAnswer()).find("m=audio 6004 "), std::string::npos) << "491 carries no answer";
    EXPECT_EQ(c.consumeReinviteRetryRequest().first, 1) << "491: retry";
    EXPECT_TRUE(session().offers.empty()) << "their crossing offer never reaches the session";
    calls.clear();
    finish(*sipp);
}

// A second re-INVITE of theirs while we still owe the answer to the first gets 500 with Retry-After
// 1 to 9 (checked by sipp); the first is then answered. sipp's INFO says when.
TEST_F(SipCallPeer, an_overlapping_offer_gets_500_with_retry_after) {
    auto sipp = start_sipp("call_uas_overlapping_offers", "udp");
    make_user_agent(sipp->port(), "udp");
    Call& c = call_bob(sipp->port(), "udp");
    // Held from the start: sipp's re-INVITEs follow its ACK at once. Our first offer needs no answer.
    session().holdAnswers = true;
    ASSERT_TRUE(run_until([&] { return c.state() == Call::State::Established || sipp->exited(); })) << sipp->output();
    run_until([&] { return !session().infos.empty() || sipp->exited(); });
    ASSERT_FALSE(session().infos.empty()) << sipp->output();
    EXPECT_EQ(session().infos[0].first, "application/x-test-signal");
    session().release();
    finish(*sipp);
    ASSERT_EQ(session().offers.size(), 1u);
    EXPECT_NE(session().offers[0].find("m=audio 6004 "), std::string::npos) << "the first offer is the one answered";
}

// ---- INFO and transfer

TEST_F(SipCallPeer, info_requests_go_both_ways) {
    auto sipp = start_sipp("call_uas_info", "udp");
    make_user_agent(sipp->port(), "udp");
    Call& c = call_bob(sipp->port(), "udp");
    run_until([&] { return session().infos.size() >= 2 || sipp->exited(); });
    ASSERT_EQ(session().infos.size(), 2u) << sipp->output();
    EXPECT_EQ(session().infos[0].first, "application/media_control+xml");
    EXPECT_NE(session().infos[0].second.find("<picture_fast_update/>"), std::string::npos);
    EXPECT_EQ(session().infos[1].first, "application/dtmf-relay");
    EXPECT_NE(session().infos[1].second.find("Signal=5"), std::string::npos);
    ASSERT_TRUE(c.canWriteINFO());
    c.writeINFO("application/dtmf-relay", "Signal=1\r\nDuration=160\r\n");
    // sipp checks our INFO and answers it as it arrives, before our BYE that follows.
    calls.clear();
    finish(*sipp);
}

// We transfer the called party blind: its 202 and its NOTIFYs (sipfrag 100, then 200) complete the
// transfer with success.
TEST_F(SipCallPeer, our_blind_transfer_completes_from_the_sipfrag_notifys) {
    auto sipp = start_sipp("call_uas_transferee", "udp");
    make_user_agent(sipp->port(), "udp");
    Call& c = call_bob(sipp->port(), "udp");
    ASSERT_TRUE(run_until([&] { return c.state() == Call::State::Established || sipp->exited(); })) << sipp->output();
    Uri carol;
    ASSERT_TRUE(ua->parseDestination(carol, krel::string("sip:carol@example.com")));
    std::vector<bool> outcome;
    c.transferTo(carol, "", [&](bool ok) { outcome.push_back(ok); });
    ASSERT_TRUE(run_until([&] { return !outcome.empty() || sipp->exited(); })) << sipp->output();
    EXPECT_EQ(outcome, std::vector<bool>{true});
    calls.clear();
    finish(*sipp);
}

// The called party transfers us with Replaces and Referred-By: we accept, call the target (a second
// sipp) with both headers, tell the transferor how it went in NOTIFYs with sipfrag bodies, and end the
// transferred call once the new one is up.
TEST_F(SipCallPeer, a_refer_with_replaces_calls_the_target_and_notifies_the_transferor) {
    auto target = start_sipp("call_uas_transfer_target", "udp");
    auto sipp = start_sipp("call_uas_transferor", "udp", {"-key", "target_port", std::to_string(target->port())});
    make_user_agent(sipp->port(), "udp");
    Call& c = call_bob(sipp->port(), "udp");
    bool offered = false;
    c.notifyTransferOffered(krel::make_message([&] { offered = true; }));
    ASSERT_TRUE(run_until([&] { return offered || sipp->exited(); })) << sipp->output();
    EXPECT_EQ(str(c.transferOffer().user.view()), "carol");
    Call::TransferContext origin = c.acceptTransferOffer();
    EXPECT_EQ(str(origin.replaces.name.view()), "Replaces") << "the Replaces of the Refer-To travels with the context";
    auto p = krel::auto_ptr<Call::Parameters>(new Call::Parameters);
    p->target = c.transferOffer();
    p->offer = sdp(ourOffer);
    sessions.push_back(std::make_unique<test_session>());
    calls.push_back(krel::auto_ptr<Call>(new Call(ua->engine(), std::move(p), "Transfer", std::move(origin))));
    sessions.back()->attach(*calls.back());
    Call& transferred = *calls.back();
    finish(*sipp);
    EXPECT_EQ(transferred.state(), Call::State::Established) << error_text(transferred);
    EXPECT_EQ(c.state(), Call::State::Terminated) << "the replaced call ends with our BYE";
    calls.clear();
    finish(*target);
}

// ---- sipp as the caller

// A calling sipp and our user agent taking its calls; `decide` handles each one as it arrives.
class SipCallPeerIncoming : public SipCallPeer {
protected:
    std::unique_ptr<sipp_process> start(const std::string& name, const std::string& transport,
                                        std::function<void(IncomingCall&)> decide) {
        auto sipp = start_sipp(name, transport);
        make_user_agent(sipp->port(), transport);
        onIncoming = std::move(decide);
        take_incoming_calls();
        open_channel();
        return sipp;
    }
    // Accepts with our answer (our offer when the INVITE had none) and attaches a test session.
    void accept(IncomingCall& ic) {
        krel::auto_ptr<Call> c = ic.accept(sdp(ic.theirOffer() ? ourAnswer : ourOffer), "Test");
        ASSERT_TRUE(c);
        sessions.push_back(std::make_unique<test_session>());
        sessions.back()->attach(*c);
        calls.push_back(std::move(c));
    }
};

TEST_F(SipCallPeerIncoming, a_call_rung_and_answered_ends_with_their_bye) {
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        auto sipp = start("call_uac_answered", transport, [this](IncomingCall& ic) {
            ASSERT_NE(ic.theirOffer(), nullptr);
            EXPECT_NE(text_of(&ic.theirOffer()->description).find("m=audio 6000 "), std::string::npos);
            ic.sendRinging();
            accept(ic);
        });
        finish(*sipp);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(incoming[0]->state(), IncomingCall::State::Accepted);
        EXPECT_EQ(calls[0]->state(), Call::State::Terminated);
        calls.clear();
        sessions.clear();
        incoming.clear();
        ua.reset();
    }
}

// sipp holds its ACK back: it must see our 200 twice before it acknowledges (checked by sipp).
TEST_F(SipCallPeerIncoming, our_2xx_is_sent_again_until_the_ack) {
    const std::string log =
        std::filesystem::temp_directory_path() / ("sip_call_peer_" + std::to_string(::getpid()) + "_2xx.log");
    auto sipp = start_sipp("call_uac_2xx_retransmission", "udp", {"-trace_msg", "-message_file", log});
    make_user_agent(sipp->port(), "udp");
    onIncoming = [this](IncomingCall& ic) { accept(ic); };
    take_incoming_calls();
    open_channel();
    finish(*sipp);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->state(), Call::State::Terminated);
    std::ifstream in(log);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(log);
    // Each message sipp received follows a "message received" line of its log.
    int oks = 0;
    for (std::size_t at = trace.find("message received"); at != std::string::npos;
         at = trace.find("message received", at + 1)) {
        const std::string message = trace.substr(at, trace.find("message received", at + 1) - at);
        if (message.find("SIP/2.0 200 OK") != std::string::npos && message.find("CSeq: 1 INVITE") != std::string::npos)
            ++oks;
    }
    // T1 = 500 ms: one repeat within sipp's 1.2 s, perhaps a second one on a loaded machine.
    EXPECT_GE(oks, 2) << trace;
    EXPECT_LE(oks, 3) << trace;
}

// Their INVITE without SDP: our offer goes in the 200, their answer comes in the ACK; we hang up.
TEST_F(SipCallPeerIncoming, an_offerless_invite_is_answered_with_our_offer) {
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        auto sipp = start("call_uac_offerless", transport, [this](IncomingCall& ic) {
            EXPECT_EQ(ic.theirOffer(), nullptr);
            accept(ic);
        });
        ASSERT_TRUE(run_until([&] { return (!calls.empty() && calls[0]->theirAnswer()) || sipp->exited(); }))
            << sipp->output();
        EXPECT_NE(text_of(calls[0]->theirAnswer()).find("m=audio 6002 "), std::string::npos);
        EXPECT_EQ(calls[0]->state(), Call::State::Established);
        calls.clear();
        finish(*sipp);
        sessions.clear();
        incoming.clear();
        ua.reset();
    }
}

TEST_F(SipCallPeerIncoming, a_rejected_call_gets_its_status) {
    for (const char* code : {"486", "603"}) {
        SCOPED_TRACE(code);
        auto sipp = start(std::string("call_uac_rejected_") + code, "udp", [code](IncomingCall& ic) {
            if (std::string(code) == "486")
                ic.rejectBusy();
            else
                ic.reject("603", "Decline");
        });
        finish(*sipp);
        ASSERT_EQ(incoming.size(), 1u);
        EXPECT_EQ(incoming[0]->state(), IncomingCall::State::Rejected);
        incoming.clear();
        ua.reset();
    }
}

// The caller cancels while we ring, and before we said anything but 100.
TEST_F(SipCallPeerIncoming, a_cancelled_call_is_missed) {
    for (const bool ringing : {true, false}) {
        SCOPED_TRACE(ringing ? "while ringing" : "before ringing");
        auto sipp = start(ringing ? "call_uac_cancel_ringing" : "call_uac_cancel_early", "udp",
                          [ringing](IncomingCall& ic) {
                              if (ringing)
                                  ic.sendRinging();
                          });
        finish(*sipp);
        ASSERT_EQ(incoming.size(), 1u);
        EXPECT_EQ(incoming[0]->state(), IncomingCall::State::Missed);
        incoming.clear();
        ua.reset();
    }
}

} // namespace
} // namespace Sip
