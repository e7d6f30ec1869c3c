// The account's user agent on its own UDP transport against sipp on 127.0.0.1: sipp's OPTIONS with
// feature tags in its Contact is answered 200 with "Accept: application/sdp" and the tags are learnt;
// its INVITE waits in the queue until sipp cancels it (200 for the CANCEL, 487 for the INVITE), and a
// CANCEL that matches no call gets 481.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Sip_UserAgent.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "sip_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
namespace ll = krel::network::low_latency;

// A request of sipp's with a branch of its own choosing, so that a CANCEL can name its INVITE's.
std::string sipp_request(const std::string& method, const std::string& branch, const std::string& extra = "") {
    return "<send retrans=\"500\"><![CDATA[\n\n" + method +
           " sip:alice@127.0.0.1:[remote_port] SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=" + branch +
           "\nFrom: <sip:bob@example.com>;tag=[call_number]\nTo: <sip:alice@example.com>\nCall-ID: [call_id]\n"
           "CSeq: 1 " + method + "\nMax-Forwards: 70\n" + extra + "Content-Length: 0\n\n]]></send>\n";
}

class user_agent_peer_fixture : public ::testing::Test {
protected:
    user_agent_peer_fixture() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~user_agent_peer_fixture() override {
        taken.clear();
        probe.reset();
        ua.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    void arm() {
        ua->setIncomingCallNotification(krel::make_message([this] {
            while (ua->queuedIncomingCallCount() > 0)
                taken.push_back(ua->takeIncomingCall());
            arm();
        }));
    }

    std::unique_ptr<krel::message_pump> pump;
    global_info global;
    std::unique_ptr<UserAgent> ua;
    krel::auto_ptr<Shared::ClientRequestId> probe;
    std::vector<krel::auto_ptr<IncomingCall>> taken;
};

TEST_F(user_agent_peer_fixture, options_are_answered_and_learnt_and_a_cancelled_invite_ends_487) {
    const std::string scenario =
        std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"user agent\">\n") +
        // The engine's own OPTIONS opens its channel to sipp.
        "<recv request=\"OPTIONS\" />\n<send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n"
        "[last_To:];tag=[pid]o\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n" +
        sipp_request("OPTIONS", "z9hG4bKopt[call_number]",
                     "Contact: <sip:bob@[local_ip]:[local_port]>;video;+sip.instance=\"<urn:uuid:1>\"\n") +
        "<recv response=\"200\">\n<action>\n<ereg regexp=\"Accept: application/sdp\" search_in=\"msg\" "
        "check_it=\"true\" assign_to=\"a\"/>\n</action>\n</recv>\n" +
        sipp_request("INVITE", "z9hG4bKinv[call_number]", "Contact: <sip:bob@[local_ip]:[local_port]>\n") +
        "<recv response=\"100\" />\n" +
        sipp_request("CANCEL", "z9hG4bKinv[call_number]") +
        // The ACK of the 487 takes that response's To, with our tag.
        "<recv response=\"487\" />\n"
        "<send><![CDATA[\n\nACK sip:alice@127.0.0.1:[remote_port] SIP/2.0\nVia: SIP/2.0/UDP "
        "[local_ip]:[local_port];branch=z9hG4bKinv[call_number]\nFrom: <sip:bob@example.com>;tag=[call_number]\n"
        "[last_To:]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
        "<recv response=\"200\" />\n" +
        sipp_request("CANCEL", "z9hG4bKnosuch[call_number]") + "<recv response=\"481\" />\n"
        "<Reference variables=\"a\"/>\n</scenario>\n";
    const std::uint16_t port = free_udp_port();
    const std::string path = write_scenario("user_agent", scenario);
    peer_process sipp({"sipp", "-sf", path, "-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1", "-t", "u1",
                       "-nostdin", "-timeout", "15s", "-timeout_error"});
    wait_for_port(SOCK_DGRAM, port);

    Settings s = account_settings();
    add_route(s.RouteSet, "127.0.0.1", std::to_string(port), "udp");
    s.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
    transport_network network;
    network.sockets = ll::make_communicator();
    network.dns = krel::make_shared<krel::network::dns::client>();
    ua = std::make_unique<UserAgent>(nullptr, global, std::move(network),
                                     krel::auto_ptr<Settings>(new Settings(std::move(s))), "Test");
    arm();
    Shared& e = ua->engine();
    probe = send_to_bob(e, "OPTIONS");

    EXPECT_TRUE(pump->run_until([&] { return sipp.exited(); }, 20000));
    EXPECT_EQ(sipp.status(), 0);
    std::filesystem::remove(path);

    const feature_set* tags = ua->peerCapabilities().find("sip:bob@example.com");
    ASSERT_NE(tags, nullptr);
    EXPECT_NE(tags->find("sip.video"), nullptr);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]->state(), IncomingCall::State::Cancelled);
    EXPECT_EQ(e.activeCallCount(), 1u) << "until the call layer lets the call go";
    taken.clear();
    EXPECT_EQ(e.activeCallCount(), 0u);
}

} // namespace
} // namespace Sip
