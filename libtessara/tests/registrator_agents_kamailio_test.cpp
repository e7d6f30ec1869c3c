// The agents collection against kamailio on 127.0.0.1: an account enabled in the settings file gets
// an agent that registers; disabling the account retires the agent, which unregisters while it
// waits in the dying list. The SIP agent is reached through the collection's agent maker, over a
// user agent on the SIP layer's own sockets.

#include "registrator_agents_test_support.h"

#include "../../siplib/tests/sip_peer_support.h"
#include "registrator_sip_agent_support.h"

namespace {

using Registrator::State::Type;

TEST(RegistratorAgentsKamailio, EnablingRegistersAndDisablingRetiresAfterTheUnregistration) {
    std::unique_ptr<Sip::test::kamailio_process> kamailio;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = Sip::test::free_udp_port();
        kamailio = std::make_unique<Sip::test::kamailio_process>("agents" + std::to_string(port));
        kamailio->start(Sip::test::kamailio_registrar_config("listen=udp:127.0.0.1:" + std::to_string(port) + "\n"));
        if (kamailio->wait_for({{SOCK_DGRAM, port}}))
            break;
        kamailio.reset();
    }
    ASSERT_TRUE(kamailio && kamailio->running());

    agents_test::Fixture f(false);
    f.agents->refuseIncomingOff = true;
    Sip::global_info global;
    agents_test::SipHost host(global);
    f.agents->setSipAgentMaker([&host](Registrator::Agents& owner, const Registrator::Account& account) {
        return agents_test::makeSipAgent(host, owner, account);
    });
    const auto document = [port](const std::string& attributes) {
        return "<account id=\"acc1\"" + attributes + "><username>alice</username><password>secret</password>"
               "<host>127.0.0.1:" + std::to_string(port) + "</host><transport>udp</transport>"
               "<listeningPort>0</listeningPort><expires>300</expires><icm>keepAwake</icm></account>";
    };

    f.store(document(" disabled=\"1\""));
    f.agents->updateAllAccounts();
    EXPECT_EQ(f.filed(), "");
    EXPECT_TRUE(host.registers.empty());

    f.store(document(""));
    f.agents->updateAllAccounts();
    ASSERT_EQ(f.filed(), "acc1:regular");
    auto* agent = static_cast<Registrator::Agent*>(f.agents->agentById(krel::string_ref("acc1")));
    ASSERT_TRUE(f.pump->run_until([&] { return agent->getCurrentState() == Type::Registered; }, 15000))
        << Registrator::State::name(agent->getCurrentState());
    ASSERT_GE(host.registers.size(), 2u); // challenged, then with the digest
    EXPECT_NE(host.registers.back().find("Authorization: Digest"), std::string::npos) << host.registers.back();

    // Disabled: out of the map at once, unregistering from the dying list.
    const std::size_t sent = host.registers.size();
    f.store(document(" disabled=\"1\""));
    f.agents->updateAllAccounts();
    EXPECT_EQ(f.filed(), "");
    ASSERT_EQ(Registrator::AgentsTestAccess::sweep(*f.agents).dyingAgents().size(), 1u);
    EXPECT_EQ(Registrator::AgentsTestAccess::sweep(*f.agents).dyingAgents()[0].get(), agent);
    ASSERT_TRUE(f.pump->run_until([&] { return agent->getCurrentState() == Type::NotRegistered; }, 15000))
        << Registrator::State::name(agent->getCurrentState());
    ASSERT_GT(host.registers.size(), sent);
    EXPECT_NE(host.registers[sent].find("Expires: 0\r\n"), std::string::npos) << host.registers[sent];

    // The user agents go before the observers watching their engines.
    f.agents.reset();
    host.observers.clear();
    f.pump->run_until_idle();
}

} // namespace
