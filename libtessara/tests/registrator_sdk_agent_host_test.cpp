// The agents inside a started SDK, without a registrar: network changes the network status service
// sees reach the context's agents, and the Diriziv repository's entry of an account always names the
// user agent of its current agent, also when a retired agent of the same account goes later.

#include "context_start_test_support.h"
#include "registrator_agents_test_support.h"
#include "registrator_sip_agent_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "shared/NetworkStatusService.h"
#include "shared/Registrator/DirizivRepoService.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::Context;
using Rurezizer::SdkServiceHolder;

// Every account gets a scripted agent that touches no network.
class ScriptedAgentsContext final : public Context {
public:
    void createRegistratorAgents() override {
        Context::createRegistratorAgents();
        registratorAgents()->setSipAgentMaker([](Registrator::Agents& owner, const Registrator::Account& account) {
            return std::unique_ptr<Registrator::AgentBase>(std::make_unique<agents_test::TestAgent>(
                Registrator::AgentKind::regular, account.id().view(), &owner, account,
                std::make_shared<agents_test::Trace>()));
        });
    }
};

TEST(RegistratorSdkAgentHost, NetworkChangesReachTheContextsAgents) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context& context = Context::create<ScriptedAgentsContext>(context_test::xml("<config/>"));
        context.saveAccount(*Rurezizer::Mergeable::mergedTreeFromXml(
            context_test::xml("<account id='a'><username>alice</username><host>127.0.0.1</host></account>")));
        Registrator::AgentBase* agent = Context::registratorAgents()->agentById(krel::string_ref("a"));
        ASSERT_NE(agent, nullptr);
        // The number of interfaces each notice carried.
        std::vector<std::int32_t> heard;
        agent->addNetworkListener(&heard, [&](Rurezizer::Network::Type, const krel::network::interface_snapshot& s) {
            heard.push_back(s.size());
        });

        // The machine loses every interface, then gets them back.
        const auto status = SdkServiceHolder::get<Rurezizer::NetworkStatusService>().lock();
        ASSERT_TRUE(status);
        status->dispatchNetworkParametersChanged();
        sdk.pump.run_until_idle();
        const std::int32_t interfaces = status->getInterfaceSnapshot().size();
        ASSERT_GT(interfaces, 0); // loopback at least
        heard.clear();
        status->setInterfaceSnapshotFilter([](krel::network::interface_snapshot& s) { s = {}; });
        status->dispatchNetworkParametersChanged();
        sdk.pump.run_until_idle();
        EXPECT_EQ(heard, (std::vector<std::int32_t>{0}));
        // Nothing changed: nothing is passed on.
        status->dispatchNetworkParametersChanged();
        sdk.pump.run_until_idle();
        EXPECT_EQ(heard, (std::vector<std::int32_t>{0}));
        status->setInterfaceSnapshotFilter({});
        status->dispatchNetworkParametersChanged();
        sdk.pump.run_until_idle();
        EXPECT_EQ(heard, (std::vector<std::int32_t>{0, interfaces}));
        agent->removeNetworkListener(&heard);
    });
}

// Two agents of one account, as when an account's agent is replaced while the old one still
// unregisters from the dying list: the old one going must not take the new one's entry.
TEST(RegistratorSdkAgentHost, ARetiredAgentGoingLeavesItsSuccessorsUserAgentPublished) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context::create<ScriptedAgentsContext>(context_test::xml("<config/>"));
        const auto repository = SdkServiceHolder::get<Rurezizer::Diriziv::DirizivRepoService>().lock();
        ASSERT_TRUE(repository);
        Sip::global_info global;
        agents_test::SipHost host(global);
        host.record = false;
        // Never refreshed, so neither registers; the closed port is never reached.
        const Registrator::Account account(
            agents_test::xml("<account id='acc'><username>alice</username><host>127.0.0.1:9</host>"
                             "<transport>udp</transport><listeningPort>0</listeningPort></account>"),
            context_test::Sdk::keys());
        auto retired = std::make_unique<Registrator::Agent>(host, nullptr, nullptr, account, nullptr, nullptr);
        ASSERT_TRUE(retired->hasUserAgent());
        EXPECT_EQ(repository->dirizivForAccount("acc").diriziv, retired->userAgent());

        auto successor = std::make_unique<Registrator::Agent>(host, nullptr, nullptr, account, nullptr, nullptr);
        EXPECT_EQ(repository->dirizivForAccount("acc").diriziv, successor->userAgent());
        retired.reset();
        EXPECT_EQ(repository->dirizivForAccount("acc").diriziv, successor->userAgent());
        successor.reset();
        EXPECT_EQ(repository->dirizivForAccount("acc").diriziv, nullptr);
        sdk.pump.run_until_idle();
    });
}

} // namespace
