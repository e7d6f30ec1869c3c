// The subscription on the engine's own UDP transport against sipp as the notifier on 127.0.0.1. One
// scenario, branching on sipp's call number (each new dialog is a new sipp call): the first SUBSCRIBE
// gets 423 with a larger Min-Expires; the retry's NOTIFY arrives before its 2xx; a refresh gets 481
// and a fresh subscription follows, which the notifier ends with a terminating NOTIFY.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Sip_Subscription.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "sip_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
namespace ll = krel::network::low_latency;
using State = Subscription::State;

const char* const summary = "Messages-Waiting: yes\nVoice-Message: 2/8 (0/2)\n";

// A NOTIFY of the notifier in the dialog sipp answered with the To tag [pid]n[call_number].
// Loopback UDP loses nothing: no retransmission, so that the 2xx may follow it at once.
std::string notify(const std::string& state, bool body) {
    return "<send><![CDATA[\n\nNOTIFY sip:alice@127.0.0.1:[$cport] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:alice@example.com>;tag=[pid]n[call_number]\nTo: <sip:alice@example.com>;tag=[$ftag]\n"
           "Call-ID: [call_id]\nCSeq: 1 NOTIFY\nContact: <sip:notifier@[local_ip]:[local_port]>\n"
           "Event: message-summary\nSubscription-State: " + state + "\n" +
           (body ? std::string("Content-Type: application/simple-message-summary\n") : std::string()) +
           "Content-Length: [len]\n\n" + (body ? summary : "") + "]]></send>\n";
}

// The answer to the SUBSCRIBE last received.
std::string answer(const std::string& status, const std::string& extra = "") {
    return "<send><![CDATA[\n\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]n[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n" + extra +
           "Content-Length: 0\n\n]]></send>\n";
}

const char* const contact = "Contact: <sip:notifier@[local_ip]:[local_port]>\nExpires: 120\n";

std::string scenario() {
    return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"notifier\">\n"
                       "<recv request=\"SUBSCRIBE\">\n<action>\n"
                       "<assignstr assign_to=\"cn\" value=\"[call_number]\"/>\n"
                       "<todouble assign_to=\"n\" variable=\"cn\"/>\n"
                       "<test assign_to=\"first\" variable=\"n\" compare=\"equal\" value=\"1\"/>\n"
                       "<test assign_to=\"third\" variable=\"n\" compare=\"equal\" value=\"3\"/>\n"
                       "<ereg regexp=\"tag=([^;> ]+)\" search_in=\"hdr\" header=\"From:\" assign_to=\"junk,ftag\"/>\n"
                       "<ereg regexp=\"@127.0.0.1:([0-9]+)\" search_in=\"hdr\" header=\"Contact:\" "
                       "assign_to=\"junk2,cport\"/>\n"
                       "</action>\n</recv>\n"
                       "<nop next=\"brief\" test=\"first\"/>\n<nop next=\"fresh\" test=\"third\"/>\n") +
           // The retry: its NOTIFY overtakes the 2xx; then the refresh is refused.
           notify("active;expires=120", true) + answer("200 OK", contact) + "<recv response=\"200\"/>\n" +
           "<recv request=\"SUBSCRIBE\"/>\n" + answer("481 Subscription Does Not Exist") + "<nop next=\"end\"/>\n" +
           "<label id=\"brief\"/>\n" + answer("423 Interval Too Brief", "Min-Expires: 120\n") +
           "<nop next=\"end\"/>\n" + "<label id=\"fresh\"/>\n" + answer("200 OK", contact) +
           notify("terminated;reason=noresource", false) + "<recv response=\"200\"/>\n" +
           "<label id=\"end\"/>\n<nop/>\n<Reference variables=\"junk,junk2,cn,n\"/>\n</scenario>\n";
}

class subscription_peer_fixture : public ::testing::Test {
protected:
    subscription_peer_fixture() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~subscription_peer_fixture() override {
        sub.reset();
        engine.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    Shared& make(std::uint16_t sippPort, Settings s) {
        add_route(s.RouteSet, "127.0.0.1", std::to_string(sippPort), "udp");
        s.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        transport_network network;
        network.sockets = ll::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        engine = std::make_unique<engine_ref>(
            new Shared(nullptr, global, std::move(network), krel::auto_ptr<Settings>(new Settings(std::move(s))), "Test"));
        return **engine;
    }

    void arm() {
        sub->notifyStateChanged(krel::make_message([this] {
            told.push_back(Subscription::stateName(sub->state()));
            arm();
        }));
    }

    std::unique_ptr<krel::message_pump> pump;
    global_info global;
    std::unique_ptr<engine_ref> engine;
    std::unique_ptr<Subscription> sub;
    std::vector<std::string> told;
    std::vector<std::string> bodies;
};

TEST_F(subscription_peer_fixture, min_expires_an_early_notify_and_a_refused_refresh) {
    if (!have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    const std::string path = write_scenario("subscription_notifier", scenario());
    sipp_process sipp({"-sf", path, "-i", "127.0.0.1", "-m", "3", "-t", "u1", "-nostdin", "-timeout", "20s",
                       "-timeout_error"});
    Settings s = account_settings();
    s.Optional_.PreferredSubscriptionExpires = "60";
    Shared& e = make(sipp.port(), std::move(s));

    krel::auto_ptr<Subscription::Parameters> p(new Subscription::Parameters);
    p->uri.user = "alice";
    p->uri.host = "example.com";
    p->to = p->uri;
    p->package = "message-summary";
    p->accept.push_back(krel::string("application/simple-message-summary"));
    sub = std::make_unique<Subscription>(e, std::move(p), [this](krel::string type, krel::string body) {
        bodies.push_back(str(type.view()) + "|" + str(body.view()));
    });
    arm();

    // 423, then the retry with 120 s whose NOTIFY came before the 2xx and still reaches the owner.
    ASSERT_TRUE(pump->run_until([&] { return !bodies.empty() || sipp.exited(); }, 20000)) << sipp.output();
    ASSERT_EQ(bodies.size(), 1u) << sipp.output();
    std::string expected = summary;
    for (std::size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2)
        expected.replace(at, 1, "\r\n");
    EXPECT_EQ(bodies[0], "application/simple-message-summary|" + expected);
    EXPECT_EQ(sub->state(), State::Subscribed);
    EXPECT_EQ(sub->expires(), 120);
    ASSERT_NE(sub->dialog(), nullptr);
    const std::string firstCallId = str(sub->dialog()->id().callId.view());

    // The refresh is refused with 481: a fresh subscription in a new dialog, then ended by the notifier.
    sub->subscribe();
    EXPECT_EQ(sub->state(), State::Refreshing);
    ASSERT_TRUE(pump->run_until([&] { return sub->state() == State::Terminated || sipp.exited(); }, 20000))
        << sipp.output();
    EXPECT_EQ(sub->state(), State::Terminated) << sipp.output();
    EXPECT_EQ(str(sub->lastResponseCode().view()), "200");
    // The observers hear of the state on a later turn of the loop than the one that set it.
    pump->run_until([&] { return !told.empty() && told.back() == "Terminated"; }, 2000);
    EXPECT_NE(std::find(told.begin(), told.end(), "Subscribed"), told.end());
    EXPECT_EQ(told.back(), "Terminated");
    EXPECT_TRUE(pump->run_until([&] { return sipp.exited(); }, 20000));
    EXPECT_EQ(sipp.status(), 0) << sipp.output();
    EXPECT_EQ(bodies.size(), 1u) << "the terminating NOTIFY had no body";
    EXPECT_FALSE(firstCallId.empty());
    std::filesystem::remove(path);
}

} // namespace
} // namespace Sip
