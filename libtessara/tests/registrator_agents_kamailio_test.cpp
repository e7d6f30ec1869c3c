// The agents collection against kamailio on 127.0.0.1: an account enabled in the settings file gets
// an agent that registers; disabling the account retires the agent, which unregisters while it
// waits in the dying list. The SIP agent is reached through the collection's agent maker, over a
// user agent on the SIP layer's own sockets.

#include "registrator_agents_test_support.h"

#include "../../siplib/tests/sip_peer_support.h"
#include "Diriziv_UserAgent.h"
#include "Sip_SharedObserver.h"
#include "krel_net_dns_client.h"
#include "krel_net_low_latency_socket.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "sip/sip_writer.h"

namespace {

using agents_test::str;
using Registrator::State::Type;

// User agents bound to 127.0.0.1, every REGISTER they send written down.
class Host final : public Registrator::AgentHost {
public:
    explicit Host(Sip::global_info& global)
        : shared(krel::make_shared<Diriziv::Private::Shared>(nullptr, global, krel::make_shared<Rtp::SharedContext>())) {}
    std::unique_ptr<Registrator::SipUserAgent> createUserAgent(Registrator::SipUserAgent::Settings settings,
                                                               const Registrator::Account&) override {
        settings.Sip_->Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        Sip::transport_network network;
        network.sockets = krel::network::low_latency::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        auto ua = std::make_unique<Registrator::SipUserAgent>(shared, std::move(network), std::move(settings), "Agent");
        observers.push_back(std::make_unique<Sip::SharedObserver>(ua->core().engine()));
        observers.back()->registerPreSend = [this](Sip::tree& m) {
            krel::string text;
            Sip::write_message(text, m, false);
            registers.push_back(str(text.view()));
        };
        return ua;
    }
    krel::shared_ptr<Diriziv::Private::Shared> shared;
    std::vector<std::unique_ptr<Sip::SharedObserver>> observers;
    std::vector<std::string> registers;
};

// The SIP agent as the collection sees an agent: it registers while the collection's decision says
// so, and a retired agent unregisters.
class SipAgent final : public Registrator::AgentBase {
public:
    SipAgent(Registrator::AgentHost& host, Registrator::AgentController* owner, const Registrator::Account& account)
        : AgentBase(Registrator::AgentKind::regular, account.id().view(), nullptr, owner, account),
          sip(host, account, nullptr, nullptr) {
        sip.onStateChanged = [this](const krel::string&) { raiseRegistrationState(); };
    }
    void refresh() override {
        const bool wanted = getOwner()->shouldRegister(getAccount());
        if (wanted && !sip.registrationWanted())
            sip.start();
        else if (!wanted && sip.registrationWanted())
            sip.stop();
    }
    void retire() override { sip.stop(); }
    std::unique_ptr<Call::Base> call(CallEventPointer, Registrator::CallOptions) override { return nullptr; }
    std::unique_ptr<Call::Base> readIncomingCall() override { return nullptr; }
    Registrator::State::Type getCurrentState() const override { return sip.getCurrentRealState(); }
    bool readyForIncoming() const override { return getCurrentState() == Type::Registered; }
    bool readyForOutgoing() const override { return getCurrentState() == Type::Registered; }

    Registrator::Agent sip;
};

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
    Sip::global_info global;
    Host host(global);
    f.agents->setSipAgentMaker([&host](Registrator::Agents& owner, const Registrator::Account& account) {
        return std::unique_ptr<Registrator::AgentBase>(std::make_unique<SipAgent>(host, &owner, account));
    });
    const auto document = [port](const std::string& attributes) {
        return "<account id=\"acc1\"" + attributes + "><username>alice</username><password>secret</password>"
               "<host>127.0.0.1:" + std::to_string(port) + "</host><transport>udp</transport>"
               "<listeningPort>0</listeningPort><expires>300</expires></account>";
    };

    f.store(document(" disabled=\"1\""));
    f.agents->updateAllAccounts();
    EXPECT_EQ(f.filed(), "");
    EXPECT_TRUE(host.registers.empty());

    f.store(document(""));
    f.agents->updateAllAccounts();
    ASSERT_EQ(f.filed(), "acc1:regular");
    auto* agent = static_cast<SipAgent*>(f.agents->agentById(krel::string_ref("acc1")));
    ASSERT_TRUE(f.pump->run_until([&] { return agent->getCurrentState() == Type::Registered; }, 15000))
        << Registrator::State::name(agent->getCurrentState());
    ASSERT_GE(host.registers.size(), 2u); // challenged, then with the digest
    EXPECT_NE(host.registers.back().find("Authorization: Digest"), std::string::npos) << host.registers.back();

    // Disabled: out of the map at once, unregistering from the dying list.
    const std::size_t sent = host.registers.size();
    f.store(document(" disabled=\"1\""));
    f.agents->updateAllAccounts();
    EXPECT_EQ(f.filed(), "");
    ASSERT_EQ(f.agents->dyingAgents().size(), 1u);
    EXPECT_EQ(f.agents->dyingAgents()[0].get(), agent);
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
