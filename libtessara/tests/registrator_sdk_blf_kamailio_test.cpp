// The headless SDK's busy lamps, with nothing wired by the test: a settings file whose account points
// at kamailio's presence modules on 127.0.0.1 (blf_kamailio_test_support.h) and watches bob is started
// as the application starts it. The agent the context made registers, its busy-lamp field subscribes
// to bob once registered, and when carol (sipp) calls bob (sipp) through kamailio the collection's
// dialog-info notice and its lamp query follow the call: idle, ringing, established, idle.

#include "blf_kamailio_test_support.h"
#include "context_start_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "shared/Mergeable/MergedTree.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgentWithDialogInfo.h"
#include "shared/Registrator/RegistratorAgents.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Registrator::State::Type;
using Rurezizer::Context;
using Sip::test::sipp_process;

constexpr int peerWaitMs = 15000;

std::string accountDocument(std::uint16_t port) {
    return "<account id=\"acc1\"><username>alice</username><password>secret</password>"
           "<host>127.0.0.1:" +
           std::to_string(port) +
           "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires>"
           "<icm>keepAwake</icm><blf><item><uri>bob</uri></item></blf></account>";
}

// A first start writes the settings file the next one starts from; its agents are kept out.
void storeForTheNextStart(const storage_test::TempFolder& home, const std::string& account) {
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context& context = Context::create<context_test::NoAgentsContext>(context_test::xml("<config/>"));
        context.saveAccount(*Rurezizer::Mergeable::mergedTreeFromXml(context_test::xml(account)));
        sdk.pump.run_until_idle();
    });
}

std::string lampOf(const Registrator::Agents& agents, const char* entity) {
    const auto name = agents.dialogInfoFor(krel::string_ref("acc1"), krel::string_ref(entity)).state.to_string();
    return std::string(name.data(), static_cast<std::size_t>(name.size()));
}

TEST(RegistratorSdkBlfKamailio, TheContextsAgentLightsTheLampOfAWatchedUsersCall) {
    if (!blf_test::haveBlfPeers())
        GTEST_SKIP() << "kamailio's presence modules or sipp are not installed";
    sipp_process bob({"-sf", Sip::test::write_scenario("sdk_blf_bob.xml", blf_test::bobScenario), "-i", "127.0.0.1",
                      "-m", "1", "-nostdin", "-timeout", "40s", "-timeout_error"});
    std::uint16_t port = 0;
    std::unique_ptr<Sip::test::kamailio_process> kamailio = blf_test::startNotifier("sdkblf", port, bob.port());
    ASSERT_TRUE(kamailio) << "kamailio did not start";

    storage_test::TempFolder home;
    storeForTheNextStart(home, accountDocument(port));

    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        Registrator::Agents* agents = Context::currentRegistratorAgents();
        ASSERT_NE(agents, nullptr);
        std::vector<std::string> seen;
        std::vector<std::string> noticed;
        agents->setDialogInfoCallback([&](const krel::array<char>& accountId) {
            noticed.emplace_back(accountId.data(), static_cast<std::size_t>(accountId.size()));
            const std::string now = lampOf(*agents, "bob");
            if (seen.empty() || seen.back() != now)
                seen.push_back(now);
        });
        Registrator::AgentBase* agent = agents->agentById(krel::string_ref("acc1"));
        ASSERT_NE(agent, nullptr);
        ASSERT_NE(agent->dialogInfoFeature(), nullptr);
        ASSERT_TRUE(sdk.pump.run_until([&] { return agent->getCurrentState() == Type::Registered; }, peerWaitMs))
            << Registrator::State::name(agent->getCurrentState());
        // The first NOTIFY, before any call, makes bob's record.
        ASSERT_TRUE(sdk.pump.run_until([&] { return !agent->dialogInfoFeature()->records().empty(); }, peerWaitMs));
        EXPECT_EQ(lampOf(*agents, "bob"), "Idle");
        EXPECT_EQ(lampOf(*agents, "dave"), "Unknown") << "not watched";

        sipp_process carol({"-sf", Sip::test::write_scenario("sdk_blf_carol.xml", blf_test::carolScenario), "-i",
                            "127.0.0.1", "-m", "1", "-nostdin", "-timeout", "30s", "-timeout_error",
                            "127.0.0.1:" + std::to_string(port)});
        ASSERT_TRUE(sdk.pump.run_until(
            [&] { return carol.exited() && seen.size() >= 4 && seen.back() == "Idle"; }, 30000))
            << ::testing::PrintToString(seen) << "\ncarol: " << carol.output() << "\nbob: " << bob.output();
        EXPECT_EQ(carol.status(), 0) << carol.output();
        EXPECT_EQ(seen, (std::vector<std::string>{"Idle", "Ringing", "Established", "Idle"}));
        for (const std::string& id : noticed)
            EXPECT_EQ(id, "acc1");
        agents->setDialogInfoCallback({});
        sdk.pump.run_until_idle();
    });
}

} // namespace
