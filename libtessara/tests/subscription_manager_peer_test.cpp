// The subscription manager against kamailio's presence modules (presence, presence_mwi; state in
// db_text files of the test's folder) on 127.0.0.1 over UDP: a message-summary subscription of an
// account's SIP user agent on its own sockets starts when the account reports Registered, gets the
// published mailbox state in its NOTIFY, stops when the account loses its registration and is
// subscribed anew in a fresh dialog when it registers again.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../siplib/tests/sip_peer_support.h"
#include "../../siplib/tests/sip_presence_peer_support.h"
#include "../../siplib/tests/sip_shared_test_support.h"
#include "Sip_UserAgent.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_dns_client.h"
#include "krel_net_low_latency_socket.h"
#include "shared/Diriziv/SubscribableAccounts.h"
#include "shared/Subscription/SubscriptionManager.h"

namespace {

using Rurezizer::Diriziv::SubscribableAccount;
using Rurezizer::Subscription::Manager;
using AgentState = Registrator::State::Type;
using SipState = Sip::Subscription::State;
using Sip::test::kamailio_process;

// Copies the viewed characters into a string of its own, so the result can be kept after the
// viewed text is gone. The tests collect and compare everything in this form.
std::string str(krel::array_const_ref<char> t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }
krel::string kstr(const std::string& s) { return krel::string(krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()))); }

// An account store that knows one account at a time. The manager is given a weak pointer to it,
// follows its belt of changes and can look the current account up; the test plays the registrar by
// calling set().
class Repository final : public Rurezizer::Diriziv::SubscribableAccounts {
public:
    krel::belts::belt<SubscribableAccount> accountStates() const override { return producer.as_belt(); }
    SubscribableAccount lookup(const krel::string& accountId) const override {
        // An id other than the current one gets an answer too: no diriziv and the state None.
        // Until the first set() this is what a lookup of "a1" returns.
        return accountId.view() == current.accountId.view() ? current : SubscribableAccount{accountId, {}, AgentState::None};
    }
    // Stores the account before it announces it, so a lookup made in reaction to the announcement
    // agrees with it.
    void set(krel::shared_ptr<Rurezizer::Diriziv::Diriziv> diriziv, AgentState state) {
        current = SubscribableAccount{kstr("a1"), std::move(diriziv), state};
        producer.next(current);
    }
    SubscribableAccount current;
    krel::belts::producer<SubscribableAccount> producer;
};

// Owns both ends of the conversation, the notifier process and the user agent, and collects what
// the callbacks report. Those callbacks capture the fixture and run while the pump is driven, so a
// test has to wait through wait() or run the pump itself to see any progress.
class SubscriptionManagerPeer : public ::testing::Test {
protected:
    SubscriptionManagerPeer() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    // Tears down from the user to the used: the record before its manager, the manager and the
    // pending PUBLISH before the user agent whose engine they work on. The pump then runs what is
    // still queued, and the message loop is released last, after its pump is gone.
    ~SubscriptionManagerPeer() override {
        record.reset();
        manager.reset();
        publish.reset();
        userAgent.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // Sets port as well as server, and makeUserAgent() builds the route from that port, so this
    // has to come first.
    bool startNotifier() {
        server = Sip::test::start_presence_notifier("managed", port);
        return server != nullptr;
    }

    void makeUserAgent() {
        Sip::Settings s = Sip::test::account_settings();
        Sip::test::add_route(s.RouteSet, "127.0.0.1", std::to_string(port), "udp");
        s.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        Sip::transport_network network;
        network.sockets = krel::network::low_latency::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        userAgent = std::make_unique<Sip::UserAgent>(nullptr, global, std::move(network),
                                                     krel::auto_ptr<Sip::Settings>(new Sip::Settings(std::move(s))), "Test");
    }

    // The mailbox state as the voice-mail server would publish it for alice.
    void publishSummary(const std::string& body) {
        // Sends the PUBLISH through the user agent's own engine and route set. The outcome lands
        // in published as the response code, or as "error" when the request fails; a null response
        // adds nothing, and a test waiting for an entry then runs into its time limit.
        Sip::Shared& e = userAgent->engine();
        krel::auto_ptr<Sip::tree> request = Sip::test::message_summary_publish(e, body);
        publish = e.writeClientRequest(
            e.currentRouteSet(), std::move(request), [] { return 1u; },
            [this](krel::auto_ptr<Sip::tree>, krel::auto_ptr<Sip::tree> response) {
                if (response)
                    published.push_back(str(Sip::attribute(*response, "code")));
            },
            [this](krel::shared_ptr<const krel::error_stack>) { published.push_back("error"); });
    }

    // Runs the pump until the condition holds and tells whether it did, so a missing message fails
    // the test instead of hanging it.
    bool wait(const std::function<bool()>& done) { return pump->run_until(done, 15000); }

    std::unique_ptr<krel::message_pump> pump;
    // Destroyed after the destructor's body has run, so the notifier is still up while the user
    // agent shuts down.
    std::unique_ptr<kamailio_process> server;
    std::uint16_t port = 0;
    Sip::global_info global;
    std::unique_ptr<Sip::UserAgent> userAgent;
    krel::auto_ptr<Sip::Shared::ClientRequestId> publish;
    std::vector<std::string> published;
    // A fixed seed makes the random choices the same in each run.
    krel::random::uniform::generator random{7};
    krel::shared_ptr<Repository> repository = krel::make_shared<Repository>();
    std::unique_ptr<Manager> manager;
    krel::shared_ptr<Manager::SubscriptionInfo> record;
    std::vector<std::string> bodies;
    std::vector<std::string> told;
};

TEST_F(SubscriptionManagerPeer, KamailioNotifiesWhileTheAccountIsRegistered) {
    // Both the program and its mailbox module are needed. The module is looked for in one fixed
    // directory, so an installation laid out differently is skipped as well.
    if (!Sip::test::have_program("kamailio") ||
        !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/kamailio/modules/presence_mwi.so"))
        GTEST_SKIP() << "kamailio's presence modules are not installed";
    ASSERT_TRUE(startNotifier()) << "kamailio did not start";
    makeUserAgent();
    // Compared byte for byte with the NOTIFY bodies further down, so the line ends count too.
    const std::string summary = "Messages-Waiting: yes\r\nMessage-Account: sip:alice@example.com\r\n"
                                "Voice-Message: 2/0 (0/0)\r\n";
    publishSummary(summary);
    // The state is published before anyone subscribes, so the first NOTIFY can already carry it.
    ASSERT_TRUE(wait([&] { return !published.empty(); }));
    ASSERT_EQ(published, std::vector<std::string>{"200"});

    manager = std::make_unique<Manager>(random);
    manager->setSubscribableAccounts(krel::weak_ptr<Rurezizer::Diriziv::SubscribableAccounts>(repository));
    Rurezizer::Subscription::Request request;
    request.accountId = kstr("a1");
    request.requestUri = kstr("sip:alice@example.com");
    request.to = kstr("alice");
    request.package = kstr("message-summary");
    krel::mime::content_type type;
    ASSERT_TRUE(type.parse(krel::string_ref("application/simple-message-summary")));
    request.accept.push_back(type);
    record = manager->addSubscription(
        std::move(request),
        [this](krel::auto_ptr<Sip::tree> contentType, krel::string body) {
            bodies.push_back(str(Sip::attribute(*contentType, "type")) + "|" + str(body.view()));
        },
        [this](Rurezizer::Subscription::State s) { told.push_back(str(s.to_string())); });
    ASSERT_TRUE(record);
    // Gives the manager its chance to act first; without this the null subscription below would
    // prove nothing.
    pump->run_until_idle();
    EXPECT_EQ(record->sipSubscription(), nullptr) << "the account has no diriziv yet";

    auto diriziv = krel::make_shared<Rurezizer::Diriziv::SipUserAgentDiriziv>(*userAgent);
    repository->set(diriziv, AgentState::Registered);
    // A reported error ends the wait as well, so a refused subscription fails at the checks below
    // without using up the time limit.
    ASSERT_TRUE(wait([&] { return !bodies.empty() || (!told.empty() && told.back() == "Error"); }));
    ASSERT_NE(record->sipSubscription(), nullptr);
    EXPECT_EQ(record->sipSubscription()->state(), SipState::Subscribed);
    EXPECT_EQ(bodies, std::vector<std::string>{"application/simple-message-summary|" + summary});
    // The body and the state changes arrive through separate callbacks, so having the body does
    // not mean that the second state has been reported.
    ASSERT_TRUE(wait([&] { return told.size() >= 2; }));
    EXPECT_EQ(told, (std::vector<std::string>{"Subscribing", "Subscribed"}));
    // Copied now, because the dialog is replaced when the account registers again.
    const std::string callId = str(record->sipSubscription()->dialog()->id().callId.view());

    // The registration is lost: the subscription ends, its object is kept.
    repository->set(diriziv, AgentState::NotRegistered);
    // The third entry follows "Subscribing" and "Subscribed".
    ASSERT_TRUE(wait([&] { return told.size() >= 3; }));
    EXPECT_EQ(told.back(), "NotSubscribed");
    EXPECT_EQ(record->sipSubscription()->state(), SipState::NotSubscribed);

    // Registered again: a new dialog, and the mailbox state once more.
    repository->set(diriziv, AgentState::Registered);
    ASSERT_TRUE(wait([&] { return bodies.size() >= 2 || told.back() == "Error"; }));
    EXPECT_EQ(record->sipSubscription()->state(), SipState::Subscribed);
    EXPECT_EQ(bodies.back(), "application/simple-message-summary|" + summary);
    ASSERT_NE(record->sipSubscription()->dialog(), nullptr);
    // A refresh inside the old dialog would have kept its Call-ID; a different one shows that the
    // subscription was opened afresh.
    EXPECT_NE(str(record->sipSubscription()->dialog()->id().callId.view()), callId);
}

} // namespace
