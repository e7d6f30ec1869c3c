// What the messaging and presence code hands the SIP agent for its user agent: a text message, sent
// through kamailio (registrar and proxy of alice and bob) to baresip registered as bob, or refused by
// kamailio for a user it does not know; without a user agent nothing leaves and the request goes. The
// collection's presence holder reaches the user agent the same way, and a null holder unlinks it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"
#include "Diriziv_UserAgent.h"
#include "Sip_OutgoingTextMessage.h"
#include "Sip_Presence.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_dns_client.h"
#include "krel_net_low_latency_socket.h"
#include "preference_keys_test_support.h"
#include "registrator_feature_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorPresenceHolder.h"

namespace {

using Registrator::Agent;
using Registrator::SipUserAgent;
using AgentState = Registrator::State::Type;
using MessageState = Sip::OutgoingTextMessage::State;
using Sip::test::have_program;

// The size is passed along because the view is a pointer and a length; nothing here relies on a
// terminating zero.
std::string text(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// User agents bound to 127.0.0.1 on one communicator; none at all while `refuse`.
class Host final : public Registrator::AgentHost {
public:
    explicit Host(Sip::global_info& global)
        : shared(krel::make_shared<Diriziv::Private::Shared>(nullptr, global, krel::make_shared<Rtp::SharedContext>())) {}

    // Settings are adjusted before they are moved into the user agent. A null return leaves the
    // agent without a user agent, which hasUserAgent() then reports as false.
    std::unique_ptr<SipUserAgent> createUserAgent(SipUserAgent::Settings settings, const Registrator::Account&) override {
        if (refuse)
            return nullptr;
        // One octet per byte, highest first: 0x7F 00 00 01 is 127.0.0.1.
        settings.Sip_->Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        Sip::transport_network network;
        network.sockets = sockets;
        network.dns = dns;
        return std::make_unique<SipUserAgent>(shared, std::move(network), std::move(settings), "Agent");
    }

    krel::shared_ptr<Diriziv::Private::Shared> shared;
    krel::shared_ptr<krel::network::low_latency::communicator> sockets = krel::network::low_latency::make_communicator();
    krel::shared_ptr<krel::network::dns::client> dns = krel::make_shared<krel::network::dns::client>();
    // Read on every createUserAgent call, so a test can flip it between two makeAgent calls and
    // get one agent without and one with a user agent.
    bool refuse = false;
};

// The contact names only user and host; the proxy's port comes in through the account document
// instead.
std::unique_ptr<Sip::TextMessage> textTo(const std::string& user, const std::string& body) {
    auto m = std::make_unique<Sip::TextMessage>();
    m->contact.user = krel::stable_array<char>(std::string_view(user));
    m->contact.host = "127.0.0.1";
    m->contentType.type = "text/plain";
    m->body = krel::string(krel::string_ref(body.data(), static_cast<std::int32_t>(body.size())));
    return m;
}

// Owns the message loop, the agent and every message sent, so the pointers that send() returns
// stay valid until teardown.
class AgentTextMessages : public ::testing::Test {
protected:
    AgentTextMessages() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    // Teardown runs against the direction of use: messages go before the agent that sent them, and
    // the agent before the pump. The idle run lets work left over from both finish while the pump
    // still exists, and the loop is released only after the pump is gone.
    ~AgentTextMessages() override {
        sent.clear();
        agent.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // Two documents for the same port differ only in the expiry, which is how a test gives
    // updateAccount a changed setting, for example 300 and then 600.
    static std::string accountDocument(std::uint16_t port, int expires = 300) {
        return "<account id=\"acc1\"><username>alice</username><password>secret</password><host>127.0.0.1:" +
               std::to_string(port) + "</host><listeningPort>0</listeningPort><expires>" + std::to_string(expires) +
               "</expires></account>";
    }

    // The new agent is built before the assignment destroys the previous one, so a reference from
    // an earlier call dangles once this returns.
    Agent& makeAgent(std::uint16_t port) {
        agent = std::make_unique<Agent>(host, nullptr, &controller, feature_test::accountFrom(accountDocument(port), keys),
                                        nullptr, &keys);
        return *agent;
    }

    // Sent through the agent; waits for the outcome.
    Sip::OutgoingTextMessage* send(std::unique_ptr<Sip::TextMessage> m) {
        std::unique_ptr<Sip::OutgoingTextMessage> out = agent->sendTextMessage(std::move(m));
        if (!out)
            return nullptr;
        // The vector holds owning pointers, so when it grows the pointers move but the messages
        // stay put, and references to them remain good.
        sent.push_back(std::move(out));
        Sip::OutgoingTextMessage& message = *sent.back();
        // The result of the wait is not checked here: after a timeout the state is still Trying,
        // and the caller's check on the state fails.
        pump->run_until([&] { return message.state() != MessageState::Trying; }, 15000);
        return &message;
    }

    std::unique_ptr<krel::message_pump> pump;
    Sip::global_info global;
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    // Built from the global info declared above it. The agent is declared further down because it
    // is given the host, the controller and the keys.
    Host host{global};
    feature_test::WantingController controller;
    std::unique_ptr<Agent> agent;
    std::vector<std::unique_ptr<Sip::OutgoingTextMessage>> sent;
};

TEST_F(AgentTextMessages, AMessageReachesBaresipAndOneToAnUnknownUserFailsWith404) {
    if (!have_program("kamailio") || !have_program("baresip"))
        GTEST_SKIP() << "kamailio or baresip is not installed";
    Sip::test::kamailio_proxy proxy;
    ASSERT_TRUE(proxy.running());
    Sip::test::baresip_process bob("<sip:bob@example.com>;auth_pass=secret;outbound=\"sip:127.0.0.1:" +
                                   std::to_string(proxy.port()) + "\";regint=600");
    ASSERT_TRUE(bob.running()) << bob.log();
    // Bob has to be registered before anything is sent to him, since the proxy refuses users it
    // does not know, as carol shows below.
    ASSERT_TRUE(pump->run_until([&] { return bob.registered(); }, 15000)) << bob.log();

    controller.wanted = true;
    Agent& alice = makeAgent(proxy.port());
    alice.refresh();
    ASSERT_TRUE(pump->run_until([&] { return alice.getCurrentRealState() == AgentState::Registered; }, 15000));

    Sip::OutgoingTextMessage* m = send(textTo("bob", "Through the agent"));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->state(), MessageState::Delivered) << text(m->lastResponse().code.view()) << "\n" << bob.log();
    const std::string log = bob.log();
    // The leading newline ties the match to the start of a line, so the text found is a request
    // line and not a mention inside another one.
    const std::size_t at = log.find("\nMESSAGE sip:bob");
    ASSERT_NE(at, std::string::npos) << log;
    // Cuts from the request line up to the body, so the header checks cannot match other traffic
    // in the log. With the request at 100 and the body at 400, it takes 300 characters.
    const std::string received = log.substr(at, log.find("Through the agent", at) - at);
    EXPECT_NE(received.find("Content-Type: text/plain\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find("From: <sip:alice@127.0.0.1"), std::string::npos) << received;

    Sip::OutgoingTextMessage* lost = send(textTo("carol", "Nobody home"));
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->state(), MessageState::Error);
    EXPECT_EQ(text(lost->lastResponse().code.view()), "404");
}

TEST_F(AgentTextMessages, WithoutAUserAgentNothingIsSent) {
    host.refuse = true;
    Agent& a = makeAgent(Sip::test::free_udp_port());
    ASSERT_FALSE(a.hasUserAgent());
    EXPECT_EQ(a.sendTextMessage(textTo("bob", "lost")), nullptr);
    // The holder has nowhere to go either.
    Registrator::PresenceHolder holder;
    a.attachPresenceHolder(&holder);

    // With a user agent, a missing request sends nothing.
    host.refuse = false;
    // This replaces the first agent, so `a` must not be used from here on.
    Agent& b = makeAgent(Sip::test::free_udp_port());
    ASSERT_TRUE(b.hasUserAgent());
    EXPECT_EQ(b.sendTextMessage(nullptr), nullptr);
    // A null result alone would not prove silence; the engine's count shows that no client request
    // was started.
    EXPECT_EQ(b.userAgent()->core().engine().clientRequestCount(), 0);
}

TEST_F(AgentTextMessages, ThePresenceHolderReachesTheUserAgentAndANullOneUnlinksIt) {
    const std::uint16_t port = Sip::test::free_udp_port();
    Agent& a = makeAgent(port);
    ASSERT_TRUE(a.hasUserAgent());
    EXPECT_EQ(a.userAgent()->presence(), nullptr);
    Registrator::PresenceHolder holder;
    a.attachPresenceHolder(&holder);
    ASSERT_EQ(a.userAgent()->presence(), holder.presence());
    EXPECT_EQ(text(a.userAgent()->presence()->name().view()), "tarvento");

    // A user agent rebuilt for new settings is linked too.
    const SipUserAgent* before = a.userAgent();
    ASSERT_TRUE(a.updateAccount(feature_test::accountFrom(accountDocument(port, 600), keys)));
    ASSERT_NE(a.userAgent(), nullptr);
    ASSERT_NE(a.userAgent(), before) << "the expiry is a setting of the user agent";
    EXPECT_EQ(a.userAgent()->presence(), holder.presence());

    // The holder is a local and dies before the fixture destroys the agent, so the link is removed
    // while both still exist.
    a.attachPresenceHolder(nullptr);
    EXPECT_EQ(a.userAgent()->presence(), nullptr);
    // The expiry changes once more, from 600 to 900, so that the null link is checked after
    // another settings change.
    ASSERT_TRUE(a.updateAccount(feature_test::accountFrom(accountDocument(port, 900), keys)));
    ASSERT_NE(a.userAgent(), nullptr);
    EXPECT_EQ(a.userAgent()->presence(), nullptr) << "unlinked stays unlinked";
}

} // namespace
