// A push-mode SIP agent between kamailio and a python3 fake relay on 127.0.0.1 (both started and
// stopped by the test): the agent waits in PushHandshake until the relay gives its registration up,
// registers with kamailio, reports the lease to the relay, and once unregistered hands the
// registration back until the relay confirms.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../siplib/tests/sip_peer_support.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "no_interfaces_test_support.h"
#include "pelso_fake_relay_test_support.h"
#include "preference_keys_test_support.h"
#include "python_test_support.h"
#include "registrator_feature_test_support.h"
#include "registrator_sip_agent_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgent.h"

namespace {

using Registrator::State::Type;
using Sip::test::free_udp_port;
using Sip::test::kamailio_process;

// "ABOUT-TO-REGISTER-OK" and "REGISTERED-ACK" for every request, after the relay's first word.
const char* const relayScript = R"PY(
while True:
    peer, name, headers = receive()
    rid = headers.get("RequestId", "")
    answer = {"ABOUT-TO-REGISTER": "ABOUT-TO-REGISTER-OK", "REGISTERED": "REGISTERED-ACK"}.get(name, name + "-WHAT")
    s.sendto((answer + "\r\nRequestId: " + rid + "\r\n\r\n").encode(), peer)
)PY";

// User agents from the shared SIP host; relay clients over a link to the fake relay.
class RelayHost final : public Registrator::AgentHost {
public:
    RelayHost(agents_test::SipHost& sip, krel::network::communicator2& communicator, std::uint16_t relayPort)
        : _sip(sip), _communicator(communicator) {
        _relay.ipv4 = 0x7F000001;
        _relay.port = relayPort;
    }
    std::unique_ptr<Registrator::SipUserAgent> createUserAgent(Registrator::SipUserAgent::Settings settings,
                                                               const Registrator::Account& account) override {
        return _sip.createUserAgent(std::move(settings), account);
    }
    std::unique_ptr<Rurezizer::Pelso::Agent> createRelayClient(const Registrator::Account& account,
                                                                Rurezizer::Network::Type type) override {
        ++relays;
        auto link = krel::make_shared<Rurezizer::Pelso::RelayLink>(_communicator, type, _relay);
        return std::make_unique<Rurezizer::Pelso::Agent>(link, account);
    }
    int relays = 0;

private:
    agents_test::SipHost& _sip;
    krel::network::communicator2& _communicator;
    krel::network::address _relay;
};


std::string firstLine(const std::string& datagram) { return datagram.substr(0, datagram.find("\r\n")); }
std::string header(const std::string& datagram, const std::string& name) {
    const std::size_t at = datagram.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "<none>";
    const std::size_t start = at + name.size() + 4;
    return datagram.substr(start, datagram.find("\r\n", start) - start);
}

class AgentWithPelsoPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!krel::test::have_python3())
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(folder.valid());
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        relay = std::make_unique<pelso_test::FakeRelay>(folder, relayScript);
        ASSERT_NE(relay->port(), 0);
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
        communicator = std::make_unique<krel::network::communicator2>(std::move(env));
        host = std::make_unique<RelayHost>(sip, *communicator, relay->port());
    }
    void TearDown() override {
        agent.reset();
        sip.observers.clear();
        if (pump)
            pump->run_until_idle();
        host.reset();
        communicator.reset();
        relay.reset();
        if (pump) {
            pump.reset();
            krel::message_loop::release();
        }
    }

    Registrator::Account account(std::uint16_t port) {
        const std::string text = "<account id=\"acc1\"><username>alice</username><password>secret</password>"
                                 "<host>127.0.0.1:" + std::to_string(port) +
                                 "</host><transport>udp</transport><listeningPort>0</listeningPort>"
                                 "<selector>sel-1</selector><icm>push</icm><pelsoExpires>60</pelsoExpires></account>";
        krel::xml::tree doc;
        EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text)));
        return Registrator::Account(doc, keys);
    }

    // The relay's datagrams, one per request (the first copy of each request id).
    std::vector<std::string> relayRequests() const {
        std::vector<std::string> out, ids;
        for (const std::string& d : relay->datagrams()) {
            const std::string id = header(d, "RequestId");
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                ids.push_back(id);
                out.push_back(d);
            }
        }
        return out;
    }
    bool relayHeard(std::size_t count) {
        return pump->run_until([&] { return relayRequests().size() >= count; }, 10000);
    }

    krel_test::temp_folder folder;
    std::unique_ptr<krel::message_pump> pump;
    std::unique_ptr<pelso_test::FakeRelay> relay;
    std::unique_ptr<krel::network::communicator2> communicator;
    Sip::global_info global;
    agents_test::SipHost sip{global};
    std::unique_ptr<RelayHost> host;
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    feature_test::WantingController controller;
    std::unique_ptr<Registrator::Agent> agent;
};

TEST_F(AgentWithPelsoPeer, PushModeGoesThroughTheHandshakeToRegisteredAndHandsTheRegistrationBack) {
    std::unique_ptr<kamailio_process> kamailio;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = free_udp_port();
        kamailio = std::make_unique<kamailio_process>("pelso" + std::to_string(port));
        kamailio->start(Sip::test::kamailio_registrar_config("listen=udp:127.0.0.1:" + std::to_string(port) + "\n"));
        if (kamailio->wait_for({{SOCK_DGRAM, port}}))
            break;
        kamailio.reset();
    }
    ASSERT_TRUE(kamailio && kamailio->running());

    agent = std::make_unique<Registrator::Agent>(*host, nullptr, &controller, account(port), nullptr, &keys);
    std::vector<Type> states;
    agent->addStateListener(this, [&](Type state) { states.push_back(state); });
    controller.wanted = true;
    agent->refresh();
    EXPECT_EQ(agent->getCurrentState(), Type::PushHandshake) << "the relay may hold the registration";
    EXPECT_TRUE(sip.registers.empty()) << "nothing goes to the registrar before the relay lets go";

    ASSERT_TRUE(pump->run_until([&] { return agent->getCurrentRealState() == Type::Registered; }, 15000));
    ASSERT_TRUE(relayHeard(2));
    std::vector<std::string> heard = relayRequests();
    EXPECT_EQ(firstLine(heard[0]), "ABOUT-TO-REGISTER");
    EXPECT_EQ(header(heard[0], "Selector"), "sel-1");
    EXPECT_EQ(header(heard[0], "Method"), "tunnel");
    EXPECT_EQ(firstLine(heard[1]), "REGISTERED");
    EXPECT_EQ(header(heard[1], "Expires"), "60");
    EXPECT_EQ(agent->getCurrentState(), Type::Registered);
    EXPECT_TRUE(agent->locallyRegistered());
    EXPECT_EQ(host->relays, 1);

    // Unregistering: once kamailio has removed the binding, the relay is told "not registered" and
    // the delivery stays in progress until the relay confirms.
    controller.wanted = false;
    agent->refresh();
    ASSERT_TRUE(pump->run_until([&] { return agent->getCurrentRealState() == Type::NotRegistered; }, 15000));
    ASSERT_TRUE(relayHeard(3));
    heard = relayRequests();
    EXPECT_EQ(firstLine(heard[2]), "REGISTERED");
    EXPECT_EQ(header(heard[2], "Expires"), "0");
    EXPECT_TRUE(pump->run_until([&] { return !agent->isDeliveryInProgress(); }, 10000));
    EXPECT_FALSE(agent->locallyRegistered());
    pump->run_until_idle();
    EXPECT_EQ(relayRequests().size(), 3u) << "confirmed: not retried";
    agent.reset();
    kamailio.reset();
}

} // namespace
