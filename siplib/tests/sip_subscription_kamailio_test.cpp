// A message-summary subscription against kamailio's presence modules (presence, presence_mwi; state in
// db_text files of the test's folder) on 127.0.0.1 over UDP. The engine PUBLISHes the mailbox state
// itself; kamailio NOTIFYs the subscription, accepts its in-dialog refresh, and ends the subscription
// from its side on the second refresh (its configuration turns that refresh's expiry to 0, so the
// notifier sends the terminating NOTIFY); the owner then subscribes again and gets the state anew.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Sip_Subscription.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "sip_peer_support.h"
#include "sip_presence_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
namespace ll = krel::network::low_latency;
using State = Subscription::State;

// The second refresh of a dialog: the notifier ends the subscription.
const presence_notifier_extras ending_refresh{
    "loadmodule \"textopsx.so\"\n",
    "        if (has_totag() && $cs >= 3) {\n"
    "            remove_hf(\"Expires\");\n            append_hf(\"Expires: 0\\r\\n\");\n"
    // Applied to the message itself, so that the presence module reads the new expiry.
    "            msg_apply_changes();\n        }\n",
    "    if (is_method(\"OPTIONS\")) {\n        sl_send_reply(\"200\", \"OK\");\n        exit;\n    }\n"};

class subscription_kamailio_fixture : public ::testing::Test {
protected:
    subscription_kamailio_fixture() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~subscription_kamailio_fixture() override {
        sub.reset();
        publish.reset();
        engine.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // kamailio on a port of its own, started again on another when the port was taken meanwhile.
    bool start_notifier() {
        server = start_presence_notifier("presence", port, ending_refresh);
        return server != nullptr;
    }

    Shared& make() {
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", std::to_string(port), "udp");
        s.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        transport_network network;
        network.sockets = ll::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        engine = std::make_unique<engine_ref>(
            new Shared(nullptr, global, std::move(network), krel::auto_ptr<Settings>(new Settings(std::move(s))), "Test"));
        return **engine;
    }

    // The mailbox state as the voice-mail server would publish it for alice.
    void publish_summary(Shared& e, const std::string& body) {
        krel::auto_ptr<tree> request = message_summary_publish(e, body);
        publish = e.writeClientRequest(
            e.currentRouteSet(), std::move(request), [] { return 1u; },
            [this](krel::auto_ptr<tree>, krel::auto_ptr<tree> response) {
                if (response)
                    published.push_back(str(attribute(*response, "code")));
            },
            [this](krel::shared_ptr<const krel::error_stack>) { published.push_back("error"); });
    }

    bool wait(const std::function<bool()>& done) { return pump->run_until(done, 15000); }

    std::unique_ptr<krel::message_pump> pump;
    std::unique_ptr<kamailio_process> server;
    std::uint16_t port = 0;
    global_info global;
    std::unique_ptr<engine_ref> engine;
    krel::auto_ptr<Shared::ClientRequestId> publish;
    std::unique_ptr<Subscription> sub;
    std::vector<std::string> published;
    std::vector<std::string> bodies;
};

TEST_F(subscription_kamailio_fixture, message_summary_notified_refreshed_ended_by_the_notifier_and_renewed) {
    if (!have_program("kamailio") ||
        !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/kamailio/modules/presence_mwi.so"))
        GTEST_SKIP() << "kamailio's presence modules are not installed";
    ASSERT_TRUE(start_notifier()) << "kamailio did not start";
    Shared& e = make();

    const std::string summary = "Messages-Waiting: yes\r\nMessage-Account: sip:alice@example.com\r\n"
                                "Voice-Message: 3/1 (1/0)\r\n";
    publish_summary(e, summary);
    ASSERT_TRUE(wait([&] { return !published.empty(); }));
    ASSERT_EQ(published, std::vector<std::string>{"200"});

    krel::auto_ptr<Subscription::Parameters> p(new Subscription::Parameters);
    p->uri.user = "alice";
    p->uri.host = "example.com";
    p->to = p->uri;
    p->package = "message-summary";
    p->accept.push_back(krel::string("application/simple-message-summary"));
    sub = std::make_unique<Subscription>(e, std::move(p), [this](krel::string type, krel::string body) {
        bodies.push_back(str(type.view()) + "|" + str(body.view()));
    });
    const std::string expected = "application/simple-message-summary|" + summary;

    // The NOTIFY that follows the 2xx carries what was published.
    ASSERT_TRUE(wait([&] {
        return (!bodies.empty() && sub->state() == State::Subscribed) || sub->state() == State::Error;
    }));
    EXPECT_EQ(sub->state(), State::Subscribed);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], expected);
    EXPECT_EQ(str(sub->lastResponseCode().view()), "200");
    const std::string callId = str(sub->dialog()->id().callId.view());

    // A refresh in the dialog is accepted (and answered with the state again).
    sub->subscribe();
    EXPECT_EQ(sub->state(), State::Refreshing);
    ASSERT_TRUE(wait([&] { return sub->state() != State::Refreshing && bodies.size() >= 2; }));
    EXPECT_EQ(sub->state(), State::Subscribed);
    EXPECT_EQ(bodies.back(), expected);
    EXPECT_EQ(str(sub->dialog()->id().callId.view()), callId);

    // The second refresh: kamailio ends the subscription with a terminating NOTIFY.
    sub->subscribe();
    ASSERT_TRUE(wait([&] { return sub->state() == State::Terminated || sub->state() == State::Error; }));
    EXPECT_EQ(sub->state(), State::Terminated);
    EXPECT_EQ(sub->dialog(), nullptr);

    // Re-established by the owner in a new dialog, with the mailbox state once more.
    // kamailio's NOTIFY may overtake its 2xx: both are awaited.
    const std::size_t before = bodies.size();
    sub->subscribe();
    ASSERT_TRUE(wait([&] {
        return (bodies.size() > before && sub->state() == State::Subscribed) || sub->state() == State::Error;
    }));
    EXPECT_EQ(sub->state(), State::Subscribed);
    EXPECT_EQ(bodies.back(), expected);
    ASSERT_NE(sub->dialog(), nullptr);
    EXPECT_NE(str(sub->dialog()->id().callId.view()), callId);

    // Destroying it un-SUBSCRIBEs: kamailio answers and its NOTIFY finds the dialog gone.
    sub.reset();
    pump->run_until([] { return false; }, 300);
}

} // namespace
} // namespace Sip
