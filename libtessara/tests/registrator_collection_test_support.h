#pragma once

// The agents collection among scripted services, reached as the collection reaches them (through
// the SDK service holder): a lifecycle the test drives, the context's callbacks, a shared key set
// over memory, a settings store whose account list the test fills, a call repository, a network
// status and a permission manager that record what they are asked. Small test agents are filed
// through fileAgent. Each test builds the world in a fresh process (sdk_test::inFreshProcess): the
// service holder is process-wide.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krel_message_pump.h"
#include "krel_time.h"
#include "shared/Call/CallRepository.h"
#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/NetworkStatusService.h"
#include "shared/Permissions/PermissionManager.h"
#include "shared/PreferenceKeys/AccountStateOwner.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"

#include "data_sync_test_support.h"
#include "lifecycle_test_support.h"
#include "preference_keys_test_support.h"
#include "registrator_agents_test_access.h"
#include "sdk_test_support.h"

namespace collection_test {

using Registrator::AgentBase;
using Registrator::State::Type;

// An agent whose state the test sets; counts its refreshes and tells when it is deleted.
class TestAgent final : public AgentBase {
public:
    TestAgent(std::string_view kind, const char* agentId, Registrator::AgentController* owner,
              const Registrator::Account& account, int* deleted = nullptr)
        : AgentBase(kind, krel::string_ref(agentId), nullptr, owner, account), deleted(deleted) {}
    ~TestAgent() override {
        if (deleted)
            ++*deleted;
    }

    void refresh() override { ++refreshes; }
    void tick() override { ++ticks; }
    bool wantsTick() const override { return ticking; }
    std::unique_ptr<Call::Base> call(CallEventPointer, Registrator::CallOptions) override { return nullptr; }
    std::unique_ptr<Call::Base> readIncomingCall() override { return nullptr; }
    Type getCurrentState() const override { return state; }
    bool readyForIncoming() const override { return state == Type::Registered; }
    bool readyForOutgoing() const override { return state == Type::Registered; }

    Type state = Type::NotRegistered;
    int refreshes = 0;
    int ticks = 0;
    bool ticking = false;
    int* deleted;
};

// The account list of the settings file, over documents the test adds.
class TestAccountList final : public ::PreferenceKeys::AccountStateOwner {
public:
    void add(const char* id, bool disabled) {
        krel::xml::tree account(krel::stable_array<char>("account"), krel::stable_array<char>());
        account.attributes.append(krel::xml::attribute{"id", krel::stable_array<char>(id)});
        account.attributes.append(krel::xml::attribute{"disabled", krel::stable_array<char>(disabled ? "1" : "0")});
        trees.push_back(Rurezizer::Mergeable::MergedTree::fromXml(account));
        ids.emplace_back(id);
    }
    int accountCount() const override { return static_cast<int>(trees.size()); }
    const ::PreferenceKeys::AccountTree& accountAt(int index) const override { return *trees[index]; }
    ::PreferenceKeys::AccountTree& accountAt(int index) override { return *trees[index]; }
    const ::PreferenceKeys::AccountTree* accountById(krel::array_const_ref<char> id) const override {
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == std::string(id.data(), static_cast<std::size_t>(id.size())))
                return trees[i].get();
        return nullptr;
    }
    ::PreferenceKeys::AccountTree* accountById(krel::array_const_ref<char> id) override {
        return const_cast<::PreferenceKeys::AccountTree*>(std::as_const(*this).accountById(id));
    }
    krel::handle2 addActiveAccountObserver(ActiveAccountCallback&&) override { return {}; }
    krel::handle2 addAccountsAddedObserver(AccountsAddedCallback&&) override { return {}; }
    krel::handle2 addAccountRemovedObserver(AccountRemovedCallback&&) override { return {}; }
    krel::handle2 addAccountChangedObserver(AccountChangedCallback&&) override { return {}; }

    std::vector<std::string> ids;
    std::vector<krel::auto_ptr<Rurezizer::Mergeable::MergedTree>> trees;
};

class TestSettings final : public Rurezizer::PreferenceKeys::PrefKeySettingsService {
public:
    ::PreferenceKeys::Settings* settings() override { return nullptr; }
    ::PreferenceKeys::AccountStateOwner* accountStateOwner() override { return &accounts; }
    bool settingsCreated() override { return false; }
    bool loadSettings() override { return true; }
    bool settingsLoaded() override { return true; }
    bool restoreSettings(const krel::xml::tree&, bool) override { return false; }
    TestAccountList accounts;
};

class TestCalls final : public Call::Repository {
public:
    krel::array<Listed> listCalls() override { return calls; }
    Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::CallEvent>
    takeIncomingCall(krel::string_ref agentId) override {
        askedFor.emplace_back(agentId.data(), static_cast<std::size_t>(agentId.size()));
        return std::exchange(incoming, {});
    }
    krel::array<Listed> calls;
    Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::CallEvent> incoming;
    std::vector<std::string> askedFor;
};

class TestNetworkStatus final : public Rurezizer::NetworkStatusService {
public:
    void setInterfaceSnapshotFilter(SnapshotFilter) override {}
    SnapshotFilter getInterfaceSnapshotFilter() const override { return {}; }
    Rurezizer::Network::Type getNetworkType() const override { return type; }
    krel::belts::belt<Rurezizer::Network::Type> getNetworkTypeOnBelt() const override { return {}; }
    krel::belts::belt<krel::network::interface_snapshot> getInterfaceSnapshotOnBelt() const override { return {}; }
    krel::network::interface_snapshot getInterfaceSnapshot() const override {
        ++snapshotsTaken;
        return snapshot;
    }
    krel::belts::belt<krel::array<krel::network::address>> getLocalIpAddressesOnBelt() const override { return {}; }
    krel::optional<krel::string> getBSSID() override { return {}; }
    krel::handle2 addNetworkTypeListener(krel::callback<void(Rurezizer::Network::Type)>) override { return {}; }
    krel::handle2 addNetworkAvailableListener(krel::callback<void()>) override { return {}; }
    void dispatchNetworkParametersChanged() override {}

    Rurezizer::Network::Type type = Rurezizer::Network::Type::Wifi;
    krel::network::interface_snapshot snapshot;
    mutable int snapshotsTaken = 0;
};

class TestPermissions final : public Rurezizer::PermissionManager {
public:
    bool isGranted(Rurezizer::Permissions::PermissionKind kind) override {
        asked.push_back(static_cast<int>(kind));
        return granted;
    }
    krel::handle2 request(Rurezizer::Permissions::PermissionKind kind, krel::callback<void(bool)>) override {
        requested.push_back(static_cast<int>(kind));
        return {};
    }
    bool granted = false;
    std::vector<int> asked;
    std::vector<int> requested;
};

// A collection whose Wi-Fi name the test sets (the desktop's is always empty).
class TestAgents final : public Registrator::Agents {
public:
    using Agents::Agents;
    krel::string ssid;

protected:
    krel::string currentWifiSsid() const override { return ssid; }
};

inline krel::network::network_interface link(const char* name, std::uint32_t ipv4, krel::network::interface_kind kind,
                                             bool up = true) {
    krel::network::network_interface e;
    e.name = krel::stable_array<char>(krel::string_ref(name));
    e.address.ipv4 = ipv4;
    e.prefix_length = 24;
    e.kind = kind;
    e.flags = up ? krel::network::interface_flags::up : krel::network::interface_flags::none;
    return e;
}

// The services, held by the test; the scripted module hands them to the holder's ContextFree stage.
struct World {
    static inline World* current = nullptr;

    // Without `start`, the test sets its services up first and then calls start().
    explicit World(bool start = true) {
        current = this;
        callbacks->setResolverSource([]() -> const krel::service_resolver* { return nullptr; });
        sdk_test::ScriptedModule<71>::slots = sdk_test::ScriptedSlots{.contextFree = [](krel::service_collection& b) {
            World& w = *current;
            give<lifecycle_test::TestLifecycle, Application::Lifecycle>(b, w.lifecycle);
            give<Rurezizer::ContextCallbacksServiceImpl, Rurezizer::ContextCallbacksService>(b, w.callbacks);
            give<data_sync_test::MemoryKeySetService,
                 Rurezizer::PreferenceKeys::PreferenceKeysService<data_sync_test::SharedKeys>>(b, w.keys);
            give<TestSettings, Rurezizer::PreferenceKeys::PrefKeySettingsService>(b, w.settings);
            give<TestCalls, Call::Repository>(b, w.calls);
            if (w.network)
                give<TestNetworkStatus, Rurezizer::NetworkStatusService>(b, w.network);
            if (w.extra)
                w.extra(b);
            give<TestPermissions, Rurezizer::PermissionManager>(b, w.permissions);
        }};
        Rurezizer::Modules::HierarchicalModuleRegistry::instance().registerModule<sdk_test::ScriptedModule<71>>();
        if (start)
            this->start();
    }
    // Starts the stage; the lifecycle then reads the platform's state as a context start makes it.
    void start() {
        (void)Rurezizer::SdkServiceHolder::get<Application::Lifecycle>();
        callbacks->onInitialContextCreated();
    }
    ~World() { current = nullptr; }

    template <class Impl, class Interface> static void give(krel::service_collection& b, krel::shared_ptr<Impl> made) {
        b.register_service(krel::service_definition::make<Impl, Interface>(
            [made] { return krel::shared_ptr<krel::service_base>(made); }));
    }

    data_sync_test::SharedKeys& sharedKeys() { return *keys->keySet; }

    // An account the agents see; `stored` puts its document in the settings' account list.
    Registrator::Account account(const char* id, std::int32_t icm = 1, bool stored = true, bool disabled = false) {
        Registrator::Account a{krel::string(id)};
        a.icm.value = icm;
        if (stored)
            settings->accounts.add(id, disabled);
        return a;
    }

    krel::time::fake_clock clock; // before the pump: the loop reads it from the start
    krel::message_pump pump;
    prefs_test::KeptEntries log;
    krel::shared_ptr<lifecycle_test::TestLifecycle> lifecycle = krel::make_shared<lifecycle_test::TestLifecycle>();
    krel::shared_ptr<Rurezizer::ContextCallbacksServiceImpl> callbacks =
        krel::make_shared<Rurezizer::ContextCallbacksServiceImpl>();
    krel::shared_ptr<data_sync_test::MemoryKeySetService> keys = krel::make_shared<data_sync_test::MemoryKeySetService>();
    krel::shared_ptr<TestSettings> settings = krel::make_shared<TestSettings>();
    krel::shared_ptr<TestCalls> calls = krel::make_shared<TestCalls>();
    // Null: the test registers a network status service of its own through `extra`.
    krel::shared_ptr<TestNetworkStatus> network = krel::make_shared<TestNetworkStatus>();
    krel::shared_ptr<TestPermissions> permissions = krel::make_shared<TestPermissions>();
    std::function<void(krel::service_collection&)> extra;
};

// The messages of the Info entries, in order, that begin with `prefix`.
inline std::vector<std::string> linesStartingWith(prefs_test::KeptEntries& log, const std::string& prefix) {
    log.flush();
    std::vector<std::string> out;
    for (const auto& e : log.got) {
        const std::string m = prefs_test::str(e->message.view());
        if (m.rfind(prefix, 0) == 0)
            out.push_back(m);
    }
    return out;
}

} // namespace collection_test
