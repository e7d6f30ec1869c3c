// SIP calls between the account's user agent and baresip on 127.0.0.1, signalling only: baresip runs
// headless (baresip_peer_support.h) with silence as its audio source, and calls are set up and torn down
// both ways, directly and through kamailio as registrar and proxy (record-routing, so that the
// in-dialog requests go through it too). The SDP baresip wrote (from its SIP trace) must read with our
// SDP reader and write back to the same model; with SIP_CALL_SDP_CAPTURE_DIR set, the texts are also
// stored there (the SDP corpus of krel_tests, krel/tests/sdp_test_corpus.h, holds what was captured).
// Calls from our account on TLS to baresip on UDP through kamailio must have their ACK and BYE reach
// baresip, which answers with a sip: Contact.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Sip_Call.h"
#include "Sip_UserAgent.h"
#include "baresip_peer_support.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"
#include "sip_loopback_user_agent.h"
#include "sip_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"
#include "sip_transport_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

const char* const ourOffer = "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                             "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

krel::sdp::session_description sdp(const std::string& text) {
    krel::sdp::session_description d;
    EXPECT_TRUE(krel::sdp::parse(d, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()))))
        << text;
    return d;
}

class SipCallBaresipPeer : public ::testing::Test {
protected:
    SipCallBaresipPeer() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~SipCallBaresipPeer() override {
        call.reset();
        incoming.clear();
        if (ua)
            pump->run_until([&] { return false; }, 100);
        ua.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // Our user agent: its proxy is `port` (baresip itself, or kamailio), it listens on `localPort`.
    void make_user_agent(std::uint16_t port, std::uint16_t localPort) {
        Settings s = account_settings();
        s.Optional_.TransportLayer_.LocalAddress.port = localPort;
        ua = make_loopback_user_agent(global, port, "udp", std::move(s));
        take_incoming_calls();
    }
    // Our user agent on TLS to `tlsPort` (kamailio), trusting the test CA for the proxy's name.
    void make_tls_user_agent(std::uint16_t tlsPort, const test_certificates& pki) {
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", std::to_string(tlsPort), "tls");
        s.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        transport_settings ts;
        ts.user_agent = krel::string("call-test");
        ts.local_address.ipv4 = 0x7F000001;
        ts.tls_certificate_store = pki.store();
        ts.tls_domain = krel::string("pbx.test");
        transport_network network;
        network.sockets = krel::network::low_latency::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        auto t = krel::make_shared<transport2>(std::move(network), global, std::move(ts));
        ua = std::make_unique<UserAgent>(nullptr, global, t, krel::auto_ptr<Settings>(new Settings(std::move(s))),
                                         "Test");
        take_incoming_calls();
    }
    void take_incoming_calls() {
        ua->setIncomingCallNotification(krel::make_message([this] {
            while (ua->queuedIncomingCallCount() > 0)
                incoming.push_back(ua->takeIncomingCall());
            take_incoming_calls();
        }));
    }
    bool run_until(const std::function<bool()>& done, int ms = 10000) { return pump->run_until(done, ms); }

    Call& call_to(const std::string& target) {
        auto p = krel::auto_ptr<Call::Parameters>(new Call::Parameters);
        EXPECT_TRUE(ua->parseDestination(p->target, krel::string(target)));
        p->offer = sdp(ourOffer);
        call = krel::auto_ptr<Call>(new Call(ua->engine(), std::move(p), "Test"));
        return *call;
    }

    // Our call to baresip, which answers; then one side hangs up.
    void we_call(baresip_process& b, const std::string& target, bool weHangUp) {
        b.control().forget();
        Call& c = call_to(target);
        ASSERT_TRUE(run_until([&] { return b.control().saw("CALL_INCOMING"); })) << b.control().messages() << b.log();
        b.control().command("accept");
        ASSERT_TRUE(run_until([&] { return c.state() != Call::State::Trying && c.state() != Call::State::Ringing; }))
            << b.log();
        ASSERT_EQ(c.state(), Call::State::Established) << b.log();
        ASSERT_TRUE(run_until([&] { return b.control().saw("CALL_ESTABLISHED"); })) << b.control().messages();
        ASSERT_NE(c.theirAnswer(), nullptr);
        if (weHangUp) {
            call.reset();
        } else {
            b.control().command("hangup");
            EXPECT_TRUE(run_until([&] { return c.state() == Call::State::Terminated; })) << b.log();
            call.reset();
        }
        EXPECT_TRUE(run_until([&] { return b.control().saw("CALL_CLOSED"); })) << b.control().messages();
    }

    // baresip calls us; we ring and accept with our answer; then one side hangs up.
    void they_call(baresip_process& b, const std::string& target, bool weHangUp) {
        b.control().forget();
        incoming.clear();
        b.control().command("dial", target);
        ASSERT_TRUE(run_until([&] { return !incoming.empty(); })) << b.log();
        IncomingCall& ic = *incoming.back();
        ASSERT_NE(ic.theirOffer(), nullptr);
        ic.sendRinging();
        ASSERT_TRUE(run_until([&] { return b.control().saw("CALL_RINGING"); })) << b.control().messages();
        call = ic.accept(sdp(ourOffer), "Test");
        ASSERT_TRUE(call);
        ASSERT_TRUE(run_until([&] { return b.control().saw("CALL_ESTABLISHED"); })) << b.control().messages() << b.log();
        ASSERT_TRUE(run_until([&] { return call->state() == Call::State::Established; }));
        if (weHangUp) {
            call.reset();
        } else {
            b.control().command("hangup");
            EXPECT_TRUE(run_until([&] { return call->state() == Call::State::Terminated; })) << b.log();
            call.reset();
        }
        EXPECT_TRUE(run_until([&] { return b.control().saw("CALL_CLOSED"); })) << b.control().messages();
    }

    // How many requests of `method` baresip received, from its SIP trace.
    static std::size_t received(const baresip_process& b, const std::string& method) {
        const std::string text = b.log();
        const std::string heading = "-> 127.0.0.1:" + std::to_string(b.sipPort()) + "\n" + method + " ";
        std::size_t n = 0;
        for (std::size_t at = text.find(heading); at != std::string::npos; at = text.find(heading, at + 1))
            ++n;
        return n;
    }

    // Every SDP text baresip sent reads and writes back to the same model; stored when asked.
    static void check_sdp(const baresip_process& b, const std::string& tag) {
        const std::vector<std::string> texts = b.sentSdp();
        EXPECT_FALSE(texts.empty());
        const char* capture = std::getenv("SIP_CALL_SDP_CAPTURE_DIR");
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(texts[i]);
            const krel::sdp::session_description d = sdp(texts[i]);
            const krel::string written = krel::sdp::to_string(d);
            krel::sdp::session_description again;
            ASSERT_TRUE(krel::sdp::parse(again, written.view()));
            EXPECT_EQ(str(krel::sdp::to_string(again).view()), str(written.view()));
            if (capture)
                std::ofstream(std::filesystem::path(capture) / ("baresip_" + tag + "_" + std::to_string(i) + ".sdp"),
                              std::ios::binary)
                    << texts[i];
        }
    }

    std::unique_ptr<krel::message_pump> pump;
    global_info global;
    std::unique_ptr<UserAgent> ua;
    krel::auto_ptr<Call> call;
    std::vector<krel::auto_ptr<IncomingCall>> incoming;
};

TEST_F(SipCallBaresipPeer, direct_calls_both_ways_are_set_up_and_torn_down) {
    baresip_process b("<sip:bob@127.0.0.1>;regint=0");
    ASSERT_TRUE(b.running()) << b.log();
    const std::uint16_t ours = free_udp_port();
    make_user_agent(b.sipPort(), ours);
    const std::string bob = "sip:bob@127.0.0.1:" + std::to_string(b.sipPort());
    const std::string alice = "sip:alice@127.0.0.1:" + std::to_string(ours);
    for (const bool weHangUp : {true, false}) {
        SCOPED_TRACE(weHangUp ? "we hang up" : "baresip hangs up");
        {
            SCOPED_TRACE("we call");
            we_call(b, bob, weHangUp);
        }
        {
            SCOPED_TRACE("baresip calls");
            they_call(b, alice, weHangUp);
        }
    }
    check_sdp(b, "direct");
}

TEST_F(SipCallBaresipPeer, calls_through_kamailio_both_ways_are_set_up_and_torn_down) {
    kamailio_proxy proxy;
    ASSERT_TRUE(proxy.running());
    const std::string outbound = "sip:127.0.0.1:" + std::to_string(proxy.port());
    baresip_process b("<sip:bob@example.com>;auth_pass=secret;outbound=\"" + outbound + "\";regint=600");
    ASSERT_TRUE(b.running()) << b.log();
    make_user_agent(proxy.port(), free_udp_port());
    ua->registration().registerWithServer();
    ASSERT_TRUE(run_until([&] { return ua->registration().realState() == IRegistration::State::Registered; }))
        << static_cast<int>(ua->registration().realState()) << " "
        << str(ua->registration().lastResponseCodeAndPhrase());
    ASSERT_TRUE(run_until([&] { return b.registered(); })) << b.log();
    for (const bool weHangUp : {true, false}) {
        SCOPED_TRACE(weHangUp ? "we hang up" : "baresip hangs up");
        {
            SCOPED_TRACE("we call");
            we_call(b, "sip:bob@example.com", weHangUp);
        }
        {
            SCOPED_TRACE("baresip calls");
            they_call(b, "sip:alice@example.com", weHangUp);
        }
    }
    check_sdp(b, "proxied");
}

// Our side on TLS, baresip on UDP, kamailio record-routing between them: baresip's Contact is sip:,
// and the ACK and BYE of the dialog must stay sip: for kamailio to send them on over UDP (made sips:,
// kamailio would try TLS to a contact that has none).
TEST_F(SipCallBaresipPeer, calls_between_tls_and_udp_through_kamailio_get_their_ack_and_bye) {
    const test_certificates pki;
    ASSERT_TRUE(pki.ok);
    kamailio_proxy proxy("", pki.folder + "/pbx.test");
    ASSERT_TRUE(proxy.running());
    const std::string outbound = "sip:127.0.0.1:" + std::to_string(proxy.port());
    baresip_process b("<sip:bob@example.com>;auth_pass=secret;outbound=\"" + outbound + "\";regint=600");
    ASSERT_TRUE(b.running()) << b.log();
    make_tls_user_agent(proxy.tlsPort(), pki);
    ua->registration().registerWithServer();
    ASSERT_TRUE(run_until([&] { return ua->registration().realState() == IRegistration::State::Registered; }))
        << static_cast<int>(ua->registration().realState()) << " "
        << str(ua->registration().lastResponseCodeAndPhrase());
    ASSERT_TRUE(run_until([&] { return b.registered(); })) << b.log();
    for (const bool weHangUp : {true, false}) {
        SCOPED_TRACE(weHangUp ? "we hang up" : "baresip hangs up");
        {
            SCOPED_TRACE("we call");
            const std::size_t acks = received(b, "ACK"), byes = received(b, "BYE");
            we_call(b, "sip:bob@example.com", weHangUp);
            EXPECT_TRUE(run_until([&] { return received(b, "ACK") > acks; })) << b.log();
            if (weHangUp) {
                EXPECT_TRUE(run_until([&] { return received(b, "BYE") > byes; })) << b.log();
            }
        }
        {
            SCOPED_TRACE("baresip calls");
            const std::size_t byes = received(b, "BYE");
            they_call(b, "sip:alice@example.com", weHangUp);
            if (weHangUp) {
                EXPECT_TRUE(run_until([&] { return received(b, "BYE") > byes; })) << b.log();
            }
        }
    }
}

} // namespace
} // namespace Sip
