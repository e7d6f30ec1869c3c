#pragma once

// The agents collection over a real settings file in a temporary folder (accounts stored and
// changed as the settings screens do), in-memory shared keys, a fake clock and the pump; agents
// made by a scripted maker that writes down what the collection does to them.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "keychain_test_support.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "krel_xml_tree.h"
#include "registrator_agents_test_access.h"
#include "settings_file_test_support.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared_keys_test_support.h"
#include "storage_test_support.h"

namespace agents_test {

inline std::string str(krel::string_ref t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }
inline std::string str(const krel::string& t) { return str(t.view()); }

inline krel::xml::tree xml(const std::string& document) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(krel::string_ref(document))) << document;
    return t;
}

using SettingsService = settings_test::FileSettingsService;

// What the collection did to one agent, kept after the agent is gone.
struct Trace {
    int refreshes = 0;
    int updates = 0;
    int retired = 0;
    int calls = 0;
    int fetches = 0;
    bool destroyed = false;
};

class TestAgent : public Registrator::AgentBase {
public:
    TestAgent(std::string_view kind, krel::string_ref id, Registrator::AgentController* owner,
              const Registrator::Account& account, std::shared_ptr<Trace> trace)
        : AgentBase(kind, id, nullptr, owner, account), trace(std::move(trace)) {
        addAccountListener(this, [this](const Registrator::Account*, const Registrator::Account&, bool) {
            ++this->trace->updates;
        });
    }
    ~TestAgent() override {
        removeAccountListener(this);
        trace->destroyed = true;
    }
    void refresh() override { ++trace->refreshes; }
    void retire() override { ++trace->retired; }
    std::unique_ptr<Call::Base> call(CallEventPointer, Registrator::CallOptions) override {
        ++trace->calls;
        return nullptr;
    }
    std::unique_ptr<Call::Base> readIncomingCall() override { return nullptr; }
    krel::handle2 fetchNewMessages(Rurezizer::Messaging::IncomingTransport::Base::FetchCompletion) override {
        ++trace->fetches;
        return {};
    }
    Registrator::State::Type getCurrentState() const override { return state; }
    bool readyForIncoming() const override { return false; }
    bool readyForOutgoing() const override { return false; }

    std::shared_ptr<Trace> trace;
    Registrator::State::Type state = Registrator::State::Type::NotRegistered;
    bool readyToDie = false;
};

// A collection whose registration decision the test sets. With `refuseIncomingOff`, it also
// refuses, like the real decision, an account whose incoming calls are off: the mode a retired
// agent's account is given.
class ScriptedAgents final : public Registrator::Agents {
public:
    using Agents::Agents;
    bool shouldRegister(const Registrator::Account& account) override {
        return registerNow && !(refuseIncomingOff && account.icm.value == 3);
    }
    bool refuseIncomingOff = false;
    bool registerNow = true;
};

struct Fixture {
    // Peer tests run on real time: their servers answer on their own clock.
    explicit Fixture(bool fakeClock = true) {
        if (fakeClock)
            clock.emplace();
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        settingsService->file = krel::make_shared<::PreferenceKeys::Settings>(
            krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain), krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
            krel::filesystem2::path(storage_test::kstring(folder.text())));
        EXPECT_TRUE(file().load());
        EXPECT_TRUE(file().replaceDocument(xml("<settings><accounts/></settings>"), false));
        agents = std::make_unique<ScriptedAgents>(nullptr);
        agents->setSettingsServices(krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService>(settingsService),
                                    krel::weak_ptr<Rurezizer::PreferenceKeys::PreferenceKeysService<
                                        Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>(keyService));
        const auto maker = [this](std::string_view kind) {
            return [this, kind](Registrator::Agents& owner, const Registrator::Account& account) {
                auto trace = std::make_shared<Trace>();
                traces[str(account.id())].push_back(trace);
                return std::unique_ptr<Registrator::AgentBase>(
                    std::make_unique<TestAgent>(kind, account.id().view(), &owner, account, trace));
            };
        };
        agents->setSipAgentMaker(maker(Registrator::AgentKind::regular));
        agents->setXmppAgentMaker(maker(Registrator::AgentKind::xmpp));
    }
    ~Fixture() {
        agents.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    ::PreferenceKeys::Settings& file() { return *settingsService->file; }
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys() { return keyService->keys(); }

    void store(const std::string& account) {
        auto tree = Rurezizer::Mergeable::mergedTreeFromXml(xml(account));
        ASSERT_TRUE(file().saveAccount(*tree)) << account;
    }
    void remove(const std::string& id) { ASSERT_TRUE(file().removeAccount(krel::string_ref(id), true).get()); }

    // The ids of the filed agents with their kinds, "id:kind" in map order.
    std::string filed() const {
        std::string out;
        for (const auto& [id, agent] : agents->agents())
            out += (out.empty() ? "" : ",") + str(id) + ":" + std::string(agent->getKind());
        return out;
    }
    TestAgent* agent(const std::string& id) const {
        return dynamic_cast<TestAgent*>(agents->agentById(krel::string_ref(id)));
    }

    std::optional<krel::time::fake_clock> clock; // before the pump: the loop reads it from the start
    std::unique_ptr<krel::message_pump> pump;
    storage_test::TempFolder folder;
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("agents test secret"), 18));
    krel::shared_ptr<SettingsService> settingsService = krel::make_shared<SettingsService>();
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> keyService =
        krel::make_shared<shared_keys_test::MemoryKeySetService>();
    std::map<std::string, std::vector<std::shared_ptr<Trace>>> traces;
    std::unique_ptr<ScriptedAgents> agents;
};

} // namespace agents_test
