#pragma once

// The fixture of the Diriziv SIP call tests: one SIP account's user agent of the glue layer over its
// real engine, on the recording transport and the fake clock. The far end is scripted: its responses to
// our INVITE are built from the INVITE that went out, its requests are wire text. The RTP session is
// real, but its networks are not built here, so the tests play the session's side of the negotiation
// by setting our offer or our answer and entering the state that announces it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Diriziv_Call.h"
#include "Diriziv_UserAgent.h"
#include "rtp_session_test_support.h"
#include "sip_call_test_support.h"
#include "sip_incoming_call_test_support.h"

namespace Diriziv::test {

using SipAgent = Diriziv::UserAgent<Diriziv::Sip>;
using SipCall = Diriziv::Call<Diriziv::Sip>;
using State = Diriziv::Private::BasicCall::State;
using RtpState = Rtp::Session::State;

inline std::string str(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// The response builder of the SIP call tests, reached from here.
struct Responses : ::Sip::test::call_fixture {
    using call_fixture::response_for;
};

class call_fixture : public ::Sip::test::incoming_call_fixture {
protected:
    call_fixture() {
        clock = krel::make_shared<::Sip::test::virtual_clock_dispatcher>();
        transport = krel::make_shared<::Sip::test::recording_transport>(clock);
        shared = krel::make_shared<Diriziv::Private::Shared>(nullptr, global,
                                                             krel::make_shared<Rtp::SharedContext>(clock));
        SipAgent::Settings settings;
        settings.Sip_ = krel::auto_ptr<::Sip::Settings>(new ::Sip::Settings(routed()));
        settings.Rtp_ = Rtp::test::plainSettings();
        agent = std::make_unique<SipAgent>(shared, transport, std::move(settings), "Test");
        // The channel as the transport reports it: the calls' address queries answer at once.
        krel::auto_ptr<::Sip::abstract_transport::channel_addresses_info> info(
            new ::Sip::abstract_transport::channel_addresses_info);
        info->addresses.local = ip("127.0.0.1", 5060);
        info->addresses.remote = ip("127.0.0.1", 5070);
        engine().transportChannelAddressesChanged(std::move(info));
        agent->notifyIncomingCall(krel::make_message([this] { takeIncoming(); }));
    }
    ~call_fixture() override {
        sdkCalls.clear();
        agent.reset();
    }

    static krel::network::address ip(const char* text, std::uint16_t port) {
        krel::network::address a = krel::network::address::parse(krel::string_ref(text), 0, true);
        a.port = port;
        return a;
    }

    ::Sip::Shared& engine() { return agent->core().engine(); }
    void settle() { clock->run_pending(); }

    void takeIncoming() {
        while (agent->queuedIncomingCallCount() > 0)
            sdkCalls.push_back(agent->popIncomingCall());
        agent->notifyIncomingCall(krel::make_message([this] { takeIncoming(); }));
    }

    // ---- the session's side of the negotiation

    // Our offer is complete: the session announces it.
    static void offerReady(SipCall& call, const std::string& sdp = ::Sip::test::sdp_offer) {
        Rtp::Session* session = call.rtpSession();
        ASSERT_NE(session, nullptr);
        session->ourDescription() = ::Sip::test::sdp_of(sdp);
        Rtp::test::inside(*session).setState(RtpState::OurOfferChanged);
    }
    // Our answer is complete.
    static void answerReady(SipCall& call) {
        Rtp::Session* session = call.rtpSession();
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(session->state(), RtpState::PreparingOurAnswer);
        Rtp::test::inside(*session).setOurAnswer(
            std::make_unique<krel::sdp::session_description>(::Sip::test::ourDescription()));
        Rtp::test::inside(*session).setState(RtpState::OurAnswerReady);
    }

    // ---- outgoing calls

    std::unique_ptr<SipCall> outgoingCall(::Sip::Call::Parameters parameters = {}) {
        ::Sip::Uri remote;
        remote.scheme = krel::stable_array<char>(krel::string_ref("sip"));
        remote.user = krel::stable_array<char>(krel::string_ref("bob"));
        remote.host = krel::stable_array<char>(krel::string_ref("example.com"));
        auto call = agent->createCall(remote, Rtp::HoldState::Active, Rtp::Session::DesiredAudio,
                                      std::move(parameters));
        settle();
        return call;
    }
    // An outgoing call whose INVITE went out with our offer.
    std::unique_ptr<SipCall> invitingCall() {
        auto call = outgoingCall();
        offerReady(*call);
        settle();
        return call;
    }

    const ::Sip::tree& lastRequest(const std::string& method) const {
        for (auto it = transport->sent.rbegin(); it != transport->sent.rend(); ++it)
            if (::Sip::attribute(**it, "method") ==
                ::Sip::text_ref(method.data(), static_cast<std::int32_t>(method.size())))
                return **it;
        return ::Sip::tree::null_tree();
    }
    // A response of the far end to our last INVITE.
    void respond(const std::string& code, const std::string& body = "",
                 const ::Sip::test::header_lines& headers = {}) {
        const ::Sip::tree& invite = lastRequest("INVITE");
        ASSERT_FALSE(invite.empty()) << "no INVITE went out";
        engine().transactionLayer().receive_response(Responses::response_for(invite, code, headers, body));
        settle();
    }
    // An outgoing call answered 180 and 200 with an answer: Established, ACKed.
    std::unique_ptr<SipCall> establishedOutgoingCall() {
        auto call = invitingCall();
        respond("180");
        respond("200", ::Sip::test::sdp_answer);
        EXPECT_EQ(call->state(), State::Established);
        return call;
    }

    // ---- the far end's requests

    // A request of the far end in the call's dialog (From the far end with its tag, To us with ours).
    ::Sip::test::caller_request inDialog(SipCall& call, const std::string& method, int cseq) {
        const ::Sip::DialogId id = call.dialogId();
        ::Sip::test::caller_request r{method};
        r.callId = str(id.callId.view());
        r.fromTag = str(id.remoteTag.view());
        r.toTag = str(id.localTag.view());
        r.cseq = std::to_string(cseq);
        r.branch = "z9hG4bKdlg" + std::to_string(++_branches);
        return r;
    }
    void deliver(const ::Sip::test::caller_request& r) { receive(r); }
    void receive(const ::Sip::test::caller_request& r) {
        auto parsed = ::Sip::test::parse_datagram(text_of(r));
        ASSERT_EQ(parsed.size(), 1u) << text_of(r);
        krel::auto_ptr<::Sip::tree> m = std::move(parsed[0].message);
        ::Sip::set_attribute(*m, "transport", "udp");
        ::Sip::set_attribute(*m, "host", "127.0.0.1");
        ::Sip::set_attribute(*m, "port", "5070");
        engine().transactionLayer().receive_request(std::move(m));
        settle();
    }

    // An incoming call taken by the SDK, from an INVITE with the far end's offer unless told otherwise.
    SipCall&
    incomingCall(::Sip::test::caller_request invite = ::Sip::test::invite_with(::Sip::test::peerSdp)) {
        const std::size_t before = sdkCalls.size();
        receive(invite);
        EXPECT_EQ(sdkCalls.size(), before + 1);
        if (sdkCalls.size() != before + 1)
            throw std::runtime_error("no incoming call");
        return *sdkCalls.back();
    }
    // An incoming call accepted, answered 200 with our answer and ACKed.
    SipCall& establishedIncomingCall() {
        SipCall& call = incomingCall();
        call.accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
        settle();
        answerReady(call);
        settle();
        ::Sip::test::caller_request ack{"ACK"};
        ack.toTag = str(call.dialogId().localTag.view());
        ack.branch = "z9hG4bKack1";
        ack.body.clear();
        receive(ack);
        EXPECT_EQ(call.state(), State::Established);
        return call;
    }

    int countOf(const std::string& status) const {
        int n = 0;
        for (const std::string& s : statuses())
            n += s == status ? 1 : 0;
        return n;
    }

    krel::shared_ptr<Diriziv::Private::Shared> shared;
    std::unique_ptr<SipAgent> agent;
    // The calls the SDK holds; destroyed before the user agent.
    std::vector<std::unique_ptr<SipCall>> sdkCalls;

private:
    int _branches = 0;
};

} // namespace Diriziv::test
