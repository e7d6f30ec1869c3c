// A push-mode SIP agent between kamailio and a python3 fake relay on 127.0.0.1 (both started and
// stopped by the test): the agent waits in PushHandshake until the relay gives its registration up or
// says it holds none (after a race it asks again), registers with kamailio, reports the lease to the
// relay, and once unregistered hands the registration back until the relay confirms.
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

// "REGISTERED-ACK" to every report; the about-to-register answer by the account's selector: "ok" and
// "unknown" say so, "race" reports a race to the first request of an id it has not seen and yields to
// the next one.
const char* const relayScript = R"PY(
raced = set()
while True:
    peer, name, headers = receive()
    rid = headers.get("RequestId", "")
    selector = headers.get("Selector", "")
    if name == "ABOUT-TO-REGISTER":
        answer = {"ok": "ABOUT-TO-REGISTER-OK", "unknown": "ABOUT-TO-REGISTER-UNKNOWN"}.get(selector, "")
        if selector == "race":
            answer = "ABOUT-TO-REGISTER-OK" if "race" in raced else "ABOUT-TO-REGISTER-RACE"
            raced.add("race")
    else:
        answer = "REGISTERED-ACK" if name == "REGISTERED" else name + "-WHAT"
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


using pelso_test::firstLine;
const auto& header = pelso_test::headerOf;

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

    Registrator::Account account(std::uint16_t port, const std::string& selector) {
        const std::string text = "<account id=\"acc1\"><username>alice</username><password>secret</password>"
                                 "<host>127.0.0.1:" + std::to_string(port) +
                                 "</host><transport>udp</transport><listeningPort>0</listeningPort>"
                                 "<selector>" + selector + "</selector><icm>push</icm><pelsoExpires>60</pelsoExpires></account>";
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

    // Each account's selector tells the relay how to answer; the second about-to-register request
    // after a race comes from the agent's hand-off retry.
    const struct {
        const char* selector;
        std::vector<std::string> relayHears;
    } rows[] = {
        {"ok", {"ABOUT-TO-REGISTER", "REGISTERED"}},
        {"unknown", {"ABOUT-TO-REGISTER", "REGISTERED"}},
        {"race", {"ABOUT-TO-REGISTER", "ABOUT-TO-REGISTER", "REGISTERED"}},
    };
    std::size_t heardBefore = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.selector);
        sip.registers.clear();
        agent = std::make_unique<Registrator::Agent>(*host, nullptr, &controller, account(port, row.selector), nullptr, &keys);
        controller.wanted = true;
        agent->refresh();
        EXPECT_EQ(agent->getCurrentState(), Type::PushHandshake) << "the relay may hold the registration";
        EXPECT_TRUE(sip.registers.empty()) << "nothing goes to the registrar before the relay lets go";

        ASSERT_TRUE(pump->run_until([&] { return agent->getCurrentRealState() == Type::Registered; }, 15000));
        const std::size_t registeredReport = heardBefore + row.relayHears.size();
        ASSERT_TRUE(relayHeard(registeredReport));
        std::vector<std::string> heard = relayRequests();
        for (std::size_t i = 0; i < row.relayHears.size(); ++i)
            EXPECT_EQ(firstLine(heard[heardBefore + i]), row.relayHears[i]) << i;
        EXPECT_EQ(header(heard[heardBefore], "Selector"), row.selector);
        EXPECT_EQ(header(heard[heardBefore], "Method"), "tunnel");
        EXPECT_EQ(header(heard[registeredReport - 1], "Expires"), "60");
        EXPECT_EQ(agent->getCurrentState(), Type::Registered);
        EXPECT_TRUE(agent->locallyRegistered());

        // Unregistering: once kamailio has removed the binding, the relay is told "not registered"
        // and the delivery stays in progress until the relay confirms.
        controller.wanted = false;
        agent->refresh();
        ASSERT_TRUE(pump->run_until([&] { return agent->getCurrentRealState() == Type::NotRegistered; }, 15000));
        ASSERT_TRUE(relayHeard(registeredReport + 1));
        heard = relayRequests();
        EXPECT_EQ(firstLine(heard[registeredReport]), "REGISTERED");
        EXPECT_EQ(header(heard[registeredReport], "Expires"), "0");
        EXPECT_TRUE(pump->run_until([&] { return !agent->isDeliveryInProgress(); }, 10000));
        EXPECT_FALSE(agent->locallyRegistered());
        pump->run_until_idle();
        EXPECT_EQ(relayRequests().size(), registeredReport + 1) << "confirmed: not retried";
        heardBefore = registeredReport + 1;
        agent.reset();
        pump->run_until_idle();
    }
    EXPECT_EQ(host->relays, 3);
    agent.reset();
    kamailio.reset();
}

} // namespace
