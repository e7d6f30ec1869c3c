// The headless SDK keeps its accounts registered without anyone driving the agents: a settings file
// whose account points at kamailio on 127.0.0.1 (started and stopped by the test) is started as the
// application starts it; the account registers on the SIP engine's user agent, the registration
// agent service's states belt follows it, disabling the account in the settings unregisters it before
// its agent is swept, and enabling it again registers it again.

#include "context_start_test_support.h"
#include "registrator_agents_test_access.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

// By its path from here, so that the scan that labels the peer tests follows it to kamailio.
#include "../../siplib/tests/sip_peer_support.h"

#include "Diriziv_UserAgent.h"
#include "Sip_SharedObserver.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Registrator/DirizivRepoService.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgentService.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/Registrator/SavedRegistrationState.h"
#include "shared/SdkServiceHolder.h"
#include "krel_time.h"
#include "sip/sip_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Registrator::State::Type;
using Rurezizer::Context;
using Rurezizer::SdkServiceHolder;

constexpr int peerWaitMs = 15000;

using context_test::NoAgentsContext;

std::string accountDocument(std::uint16_t port, bool disabled, int expires = 300) {
    return std::string("<account id=\"acc1\"") + (disabled ? " disabled=\"1\"" : "") +
           "><username>alice</username><password>secret</password>"
           "<host>127.0.0.1:" + std::to_string(port) + "</host><transport>udp</transport>"
           "<listeningPort>0</listeningPort><expires>" + std::to_string(expires) +
           "</expires><icm>keepAwake</icm></account>";
}

::PreferenceKeys::Settings& settingsFile() {
    return *SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock()->settings();
}

// What the states belt said of the account, consecutive repeats folded.
struct StatesSeen {
    explicit StatesSeen(Registrator::RegistratorAgentService& service)
        : subscription(service.getAccountRegistrationStatesOnBelt().subscribe(
              [this](const krel::array<Registrator::AccountRegistrationState>& states) {
                  // A disabled account has no entry at all.
                  std::string name = "absent";
                  for (const auto& entry : states)
                      if (entry.accountId.view() == krel::string_ref("acc1"))
                          name = entry.state ? Registrator::State::name(*entry.state) : "-";
                  if (seen.empty() || seen.back() != name)
                      seen.push_back(name);
              })) {}
    std::vector<std::string> seen;
    krel::handle2 subscription;
};

// Every REGISTER the account's user agent sends from now on, as written on the wire.
struct RegistersSeen {
    explicit RegistersSeen(Registrator::SipUserAgent& userAgent) : observer(userAgent.core().engine()) {
        observer.registerPreSend = [this](Sip::tree& m) {
            krel::string text;
            Sip::write_message(text, m, false);
            sent.push_back(std::string(text.data(), static_cast<std::size_t>(text.size())));
        };
    }
    Sip::SharedObserver observer;
    std::vector<std::string> sent;
};

Registrator::Agent* sipAgent() {
    Registrator::Agents* agents = Context::currentRegistratorAgents();
    return agents ? dynamic_cast<Registrator::Agent*>(agents->agentById(krel::string_ref("acc1"))) : nullptr;
}

std::unique_ptr<Sip::test::kamailio_process> startKamailio(std::uint16_t& port) {
    std::unique_ptr<Sip::test::kamailio_process> kamailio;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = Sip::test::free_udp_port();
        kamailio = std::make_unique<Sip::test::kamailio_process>("sdkagents" + std::to_string(port));
        kamailio->start(Sip::test::kamailio_registrar_config("listen=udp:127.0.0.1:" + std::to_string(port) + "\n"));
        if (kamailio->wait_for({{SOCK_DGRAM, port}}))
            return kamailio;
        kamailio.reset();
    }
    return kamailio;
}

// A first start writes the settings file the next one starts from; its agents are kept out.
void storeForTheNextStart(const storage_test::TempFolder& home, const std::string& account) {
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context& context = Context::create<NoAgentsContext>(context_test::xml("<config/>"));
        context.saveAccount(*Rurezizer::Mergeable::mergedTreeFromXml(context_test::xml(account)));
        EXPECT_TRUE(Context::currentRegistratorAgents()->agents().empty());
        sdk.pump.run_until_idle();
    });
}

TEST(RegistratorSdkAgentsKamailio, SettingsAccountRegistersUnregistersWhenDisabledAndRegistersAgain) {
    std::uint16_t port = 0;
    std::unique_ptr<Sip::test::kamailio_process> kamailio = startKamailio(port);
    ASSERT_TRUE(kamailio && kamailio->running());

    storage_test::TempFolder home;
    storeForTheNextStart(home, accountDocument(port, false));

    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        auto service = SdkServiceHolder::get<Registrator::RegistratorAgentService>().lock();
        ASSERT_TRUE(service);
        StatesSeen states(*service);
        auto repository = SdkServiceHolder::get<Rurezizer::Diriziv::DirizivRepoService>().lock();
        ASSERT_TRUE(repository);

        // Registered at start, from the stored account alone, on the user agent the agent published.
        Registrator::Agent* agent = sipAgent();
        ASSERT_NE(agent, nullptr);
        ASSERT_TRUE(agent->hasUserAgent());
        EXPECT_EQ(repository->dirizivForAccount("acc1").diriziv, agent->userAgent());
        ASSERT_TRUE(sdk.pump.run_until([&] { return agent->getCurrentState() == Type::Registered; }, peerWaitMs))
            << Registrator::State::name(agent->getCurrentState());
        EXPECT_EQ(states.seen, (std::vector<std::string>{"Registering", "Registered"}));

        // Disabled in the settings: the agent leaves the map at once and unregisters from the dying
        // list; the sweep takes it only once the un-REGISTER has been answered.
        auto registers = std::make_unique<RegistersSeen>(*agent->userAgent());
        ASSERT_TRUE(settingsFile().saveAccount(
            *Rurezizer::Mergeable::mergedTreeFromXml(context_test::xml(accountDocument(port, true)))));
        Context::current().reloadAccounts();
        Registrator::Agents& agents = *Context::currentRegistratorAgents();
        EXPECT_EQ(sipAgent(), nullptr);
        ASSERT_EQ(Registrator::AgentsTestAccess::sweep(agents).dyingAgents().size(), 1u);
        EXPECT_FALSE(Registrator::AgentsTestAccess::sweep(agents).readyToTerminate());
        sdk.clock.advance_ms(5000);
        sdk.pump.run_until_idle();
        ASSERT_EQ(Registrator::AgentsTestAccess::sweep(agents).dyingAgents().size(), 1u)
            << "swept before its un-REGISTER was answered";
        ASSERT_TRUE(sdk.pump.run_until([&] { return agent->getCurrentState() == Type::NotRegistered; }, peerWaitMs))
            << Registrator::State::name(agent->getCurrentState());
        ASSERT_FALSE(registers->sent.empty());
        EXPECT_NE(registers->sent.front().find("Expires: 0\r\n"), std::string::npos) << registers->sent.front();
        registers.reset();
        sdk.clock.advance_ms(5000);
        sdk.pump.run_until_idle();
        EXPECT_TRUE(Registrator::AgentsTestAccess::sweep(agents).dyingAgents().empty());
        EXPECT_TRUE(Registrator::AgentsTestAccess::sweep(agents).readyToTerminate());
        EXPECT_EQ(repository->dirizivForAccount("acc1").diriziv, nullptr);
        EXPECT_EQ(states.seen.back(), "absent");

        // Enabled again: a new agent, a new user agent, registered again.
        ASSERT_TRUE(settingsFile().saveAccount(
            *Rurezizer::Mergeable::mergedTreeFromXml(context_test::xml(accountDocument(port, false)))));
        Context::current().reloadAccounts();
        Registrator::Agent* again = sipAgent();
        ASSERT_NE(again, nullptr);
        ASSERT_TRUE(sdk.pump.run_until([&] { return again->getCurrentState() == Type::Registered; }, peerWaitMs))
            << Registrator::State::name(again->getCurrentState());
        EXPECT_EQ(repository->dirizivForAccount("acc1").diriziv, again->userAgent());
        // The enabled account is listed (without a state) as soon as it is stored, before its agent.
        EXPECT_EQ(states.seen, (std::vector<std::string>{"Registering", "Registered", "absent", "-", "Registering",
                                                         "Registered"}));
        sdk.pump.run_until_idle();
    });
}

// The registration record goes into the stored account in memory, with a save asked for within a
// minute instead of a whole encrypted settings file written at every state change; the periodic
// check writes it, and the next start goes on with the same Call-ID, numbered on by 100.
TEST(RegistratorSdkAgentsKamailio, TheRegistrationRecordIsSavedWithinAMinuteAndTheNextStartContinuesIt) {
    std::uint16_t port = 0;
    std::unique_ptr<Sip::test::kamailio_process> kamailio = startKamailio(port);
    ASSERT_TRUE(kamailio && kamailio->running());
    storage_test::TempFolder home;
    storeForTheNextStart(home, accountDocument(port, false, 3600));
    const auto stored = [] {
        const Rurezizer::Account::Xml* account = settingsFile().accountById(krel::string_ref("acc1"));
        return Registrator::readSavedRegistrationState(account ? account->root() : krel::xml::tree());
    };

    // Each start runs in a process of its own: the record seen by the second goes to the third in a file.
    const std::string seen = home.text() + "/record-seen";
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        const std::string settingsPath = context_test::Sdk::dataPath() + "/settings.sxml";
        const auto written = std::filesystem::last_write_time(settingsPath);
        Registrator::Agent* agent = sipAgent();
        ASSERT_NE(agent, nullptr);
        ASSERT_TRUE(sdk.pump.run_until([&] { return agent->getCurrentState() == Type::Registered; }, peerWaitMs))
            << Registrator::State::name(agent->getCurrentState());
        sdk.pump.run_until_idle();

        const Sip::Settings::RegistrationState record = stored();
        ASSERT_FALSE(record.CallId.empty());
        std::ofstream(seen) << std::string(record.CallId.view()) << "\n" << std::string(record.SeqNo.view()) << "\n";
        EXPECT_GE(agent->getAccount().document().find_node_index(krel::string_ref("sipRegistrationState")), 0)
            << "the agent's own account holds the record too";
        ::PreferenceKeys::Settings& file = settingsFile();
        ASSERT_NE(file.saveDueTime(), 0) << "a save is asked for";
        EXPECT_LE(file.saveDueTime(), krel::time::now_seconds64().value + 60);
        EXPECT_EQ(std::filesystem::last_write_time(settingsPath), written) << "nothing written at the state changes";

        for (int second = 0; second < 180 && file.saveDueTime() != 0; ++second) {
            sdk.clock.advance_ms(1000);
            sdk.pump.run_for(5);
        }
        EXPECT_EQ(file.saveDueTime(), 0) << "the periodic check saved the settings";
        EXPECT_NE(std::filesystem::last_write_time(settingsPath), written);
        sdk.pump.run_until_idle();
    });
    std::string callId, seqNo;
    std::ifstream(seen) >> callId >> seqNo;
    ASSERT_FALSE(callId.empty());

    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        Registrator::Agent* agent = sipAgent();
        ASSERT_NE(agent, nullptr);
        ASSERT_TRUE(sdk.pump.run_until([&] { return agent->getCurrentState() == Type::Registered; }, peerWaitMs))
            << Registrator::State::name(agent->getCurrentState());
        const Sip::Settings::RegistrationState record = stored();
        EXPECT_EQ(std::string(record.CallId.view()), callId);
        EXPECT_GE(std::stoll(std::string(record.SeqNo.view())), std::stoll(seqNo) + 100);
        sdk.pump.run_until_idle();
    });
}

// An orderly exit unregisters the contact and leaves a record without it in the file, so that the
// next start registers at once instead of first removing a binding the registrar no longer has.
TEST(RegistratorSdkAgentsKamailio, AnOrderlyExitSavesTheRecordOfItsUnregistration) {
    std::uint16_t port = 0;
    std::unique_ptr<Sip::test::kamailio_process> kamailio = startKamailio(port);
    ASSERT_TRUE(kamailio && kamailio->running());
    storage_test::TempFolder home;
    storeForTheNextStart(home, accountDocument(port, false));
    const auto stored = [] {
        const Rurezizer::Account::Xml* account = settingsFile().accountById(krel::string_ref("acc1"));
        return Registrator::readSavedRegistrationState(account ? account->root() : krel::xml::tree());
    };
    const auto contacts = [](const Sip::Settings::RegistrationState& record) {
        int n = 0;
        for (const krel::xml::tree& node : record.RegisteredContacts.nodes)
            n += node.name.view() == krel::string_ref("Contact") ? 1 : 0;
        return n;
    };

    const std::string seen = home.text() + "/call-id-seen";
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        Registrator::Agent* agent = sipAgent();
        ASSERT_NE(agent, nullptr);
        ASSERT_TRUE(sdk.pump.run_until([&] { return agent->getCurrentState() == Type::Registered; }, peerWaitMs))
            << Registrator::State::name(agent->getCurrentState());
        sdk.pump.run_until_idle();
        EXPECT_EQ(contacts(stored()), 1) << "the registered contact is in the record";
        std::ofstream(seen) << std::string(stored().CallId.view()) << "\n";

        const auto lifecycle = SdkServiceHolder::get<Application::Lifecycle>().lock();
        ASSERT_TRUE(lifecycle);
        ASSERT_TRUE(lifecycle->enqueueTerminate(peerWaitMs));
        ASSERT_TRUE(sdk.pump.run_until([&] { return lifecycle->applicationDidTerminate(); }, peerWaitMs));
        EXPECT_EQ(contacts(stored()), 0);
        EXPECT_EQ(settingsFile().saveDueTime(), 0) << "nothing is left for a save that never comes";
    });
    std::string callId;
    std::ifstream(seen) >> callId;
    ASSERT_FALSE(callId.empty());

    // What the file holds, read by a start that makes no agent and so changes no record.
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context::create<NoAgentsContext>(context_test::xml("<config/>"));
        const Sip::Settings::RegistrationState record = stored();
        EXPECT_EQ(contacts(record), 0);
        EXPECT_EQ(std::string(record.CallId.view()), callId) << "the next start continues the registration";
        sdk.pump.run_until_idle();
    });
}

// The termination hears of the un-registration when it happens: the agents' progress notice comes
// with the registrar's answer, and at that notice every terminator is done, so whoever waits (the
// grave digger) ends without a poll. No clock moves meanwhile.
TEST(RegistratorSdkAgentsKamailio, TheTerminationHearsOfTheUnregistrationAsItHappens) {
    std::uint16_t port = 0;
    std::unique_ptr<Sip::test::kamailio_process> kamailio = startKamailio(port);
    ASSERT_TRUE(kamailio && kamailio->running());
    storage_test::TempFolder home;
    storeForTheNextStart(home, accountDocument(port, false));

    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        Registrator::Agent* agent = sipAgent();
        ASSERT_NE(agent, nullptr);
        ASSERT_TRUE(sdk.pump.run_until([&] { return agent->getCurrentState() == Type::Registered; }, peerWaitMs))
            << Registrator::State::name(agent->getCurrentState());
        sdk.pump.run_until_idle();

        const auto lifecycle = SdkServiceHolder::get<Application::Lifecycle>().lock();
        ASSERT_TRUE(lifecycle);
        Registrator::Agents& agents = *Context::currentRegistratorAgents();
        int notices = 0;
        bool doneAtANotice = false;
        krel::handle2 observer = lifecycle->addTerminationProgressObserver([&] {
            ++notices;
            doneAtANotice = doneAtANotice || Registrator::AgentsTestAccess::sweep(agents).readyToTerminate();
        });
        lifecycle->terminatorProgressed();
        EXPECT_EQ(notices, 0) << "no notice while nothing terminates";

        ASSERT_TRUE(lifecycle->enqueueTerminate(peerWaitMs));
        EXPECT_FALSE(Registrator::AgentsTestAccess::sweep(agents).readyToTerminate());
        ASSERT_TRUE(sdk.pump.run_until([&] { return doneAtANotice; }, peerWaitMs))
            << "notices: " << notices << ", state " << Registrator::State::name(agent->getCurrentState());
        EXPECT_EQ(agent->getCurrentState(), Type::NotRegistered);
        EXPECT_TRUE(lifecycle->applicationDidTerminate());
        observer.reset();
        sdk.pump.run_until_idle();
    });
}

} // namespace
