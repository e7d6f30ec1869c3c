// The agents collection inside a started SDK (its own settings file, shared keys and context
// callbacks, in a fresh process over a temporary home): accounts saved, changed and deleted
// through the context reach the collection without anyone calling it.

#include "context_start_test_support.h"
#include "registrator_agents_test_access.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Registrator/RegistratorAgents.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Rurezizer::Context;
using sdk_test::text;

krel::auto_ptr<Rurezizer::Mergeable::MergedTree> account(const std::string& document) {
    return Rurezizer::Mergeable::mergedTreeFromXml(context_test::xml(document));
}

std::string filed(const Registrator::Agents& agents) {
    std::string out;
    for (const auto& [id, agent] : agents.agents())
        out += (out.empty() ? "" : ",") + text(id.view()) + ":" + std::string(agent->getKind());
    return out;
}

TEST(RegistratorAgentsContext, AccountsSavedChangedAndDeletedThroughTheContextReconcileTheAgents) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context& context = sdk.start(context_test::xml("<config/>"));
        context.saveAccount(*account("<account id='g1' type='gsm'><title>one</title></account>"));

        Registrator::Agents agents(&context);
        agents.contextInitialized();
        EXPECT_EQ(filed(agents), "g1:GSM");

        context.saveAccount(*account("<account id='g2' type='gsm'/>"));
        EXPECT_EQ(filed(agents), "g1:GSM,g2:GSM");
        Registrator::AgentBase* first = agents.agentById(krel::string_ref("g1"));
        context.saveAccount(*account("<account id='g1' type='gsm'><title>renamed</title></account>"));
        EXPECT_EQ(agents.agentById(krel::string_ref("g1")), first);
        EXPECT_EQ(text(first->getAccount().title.view()), "renamed");

        context.saveAccount(*account("<account id='g2' type='gsm' disabled='1'/>"));
        EXPECT_EQ(filed(agents), "g1:GSM");
        context.deleteAccount(krel::string_ref("g1"), true);
        EXPECT_EQ(filed(agents), "");
        EXPECT_EQ(Registrator::AgentsTestAccess::sweep(agents).dyingAgents().size(), 2u);

        // A licence to agree to: the settings pass takes every agent away until it is agreed.
        context.saveAccount(*account("<account id='g3' type='gsm'/>"));
        EXPECT_EQ(filed(agents), "g3:GSM");
        context_test::Sdk::keys().eulaUrl.overrideDefault(krel::string_ref("https://eula.example/"));
        agents.updateAllAccounts();
        EXPECT_EQ(filed(agents), "");
        context_test::Sdk::keys().eulaAgreed.setValue(true);
        sdk.callbacks->onSettingsChanged();
        EXPECT_EQ(filed(agents), "g3:GSM");
        sdk.pump.run_until_idle();
    });
}

} // namespace
