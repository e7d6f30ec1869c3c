// Fakes of the SDK services that the screen helpers read: accounts with their "title" and "username"
// (as belts that a test pushes into), the enabled-account list and the network type. Registered in
// the context-free stage of the test's own module; the process listener takes the registry down
// after the test.
#pragma once

#include "sdk_test_support.h"

#include "krel_belts.h"
#include "shared/Account/AccountService.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/NetworkStatusService.h"
#include "shared/NetworkType.h"

#include <map>
#include <string>

namespace screen_helpers_test {

namespace Account = Rurezizer::Account;

// Accounts live in one map, and both ways of reading a property, the direct getter and the belt,
// go to the same producer of the entry. A value pushed through set therefore reaches both, and a
// test need not keep two sources in step.
class FakeAccounts final : public Account::AccountService {
public:
    struct Entry {
        krel::belts::stateful_producer<Account::TypeErasedProp> title;
        krel::belts::stateful_producer<Account::TypeErasedProp> username;
        bool enabled = true;
    };

    // ---- the test's side
    Entry& add(const std::string& id, bool enabled = true) {
        // Adding an id a second time keeps its producers and changes only the enabled flag. The
        // returned reference stays valid while more accounts are added, because std::map does not
        // move its nodes.
        Entry& e = _accounts[id];
        e.enabled = enabled;
        publishIds();
        return e;
    }
    void setEnabled(const std::string& id, bool enabled) {
        // An id that was never added gets an entry here through operator[], with nothing pushed
        // for its title or username.
        _accounts[id].enabled = enabled;
        publishIds();
    }
    static void set(krel::belts::stateful_producer<Account::TypeErasedProp>& prop, const char* value) {
        // Null pushes an empty property. For the direct getter that looks the same as an account
        // whose property was never pushed.
        prop.next(value == nullptr ? Account::TypeErasedProp() : Account::TypeErasedProp(krel::string(value)));
    }
    // Assigning this publishes nothing. It is read at each lookup, so a belt handed out earlier
    // stays with the account that was the default at that time.
    std::string defaultId; // empty: no default account

    // ---- AccountService
    krel::array<krel::stable_array<char>> getAccountIds(Account::AccountFilter filter) override {
        // The ids come out in the map's sorted order, not in the order of adding: after add("b")
        // and add("a") the list is a, b. A filter that is neither allAccounts nor enabledAccounts
        // selects the disabled ones, since the comparison then yields false and must equal
        // e.enabled.
        krel::array<krel::stable_array<char>> ids;
        for (const auto& [id, e] : _accounts)
            if (filter == Account::allAccounts || (filter == Account::enabledAccounts) == e.enabled)
                ids.push_back(krel::stable_array<char>(krel::string_ref(id.data(), static_cast<std::int32_t>(id.size()))));
        return ids;
    }
    krel::shared_ptr<const Account::Xml> getAccountSettings(const Account::AccountSelector&) override { return {}; }
    void updateAccountSettings(const Account::Xml&) override {}
    Account::TypeErasedProp getTypeErasedProp(krel::string_ref name, Account::PropType,
                                              const Account::AccountSelector& account) override {
        Entry* e = find(account);
        if (e == nullptr)
            return {};
        // Any name other than "title" reads the username, so a misspelt name does not show up as a
        // missing property.
        auto& prop = std::string(name.data(), static_cast<std::size_t>(name.size())) == "title" ? e->title : e->username;
        return prop.last() ? *prop.last() : Account::TypeErasedProp();
    }
    krel::optional<krel::stable_array<char>> getAccountId(const Account::AccountSelector& account) override {
        if (std::holds_alternative<Account::DefaultAccountMarker>(account)) {
            // The default id is returned without a look into the map. If it names an account that
            // was not added, the id is given but its properties are empty.
            if (defaultId.empty())
                return {};
            return krel::stable_array<char>(krel::string_ref(defaultId.data(), static_cast<std::int32_t>(defaultId.size())));
        }
        return krel::stable_array<char>(idOf(account));
    }
    krel::belts::belt<krel::array<krel::stable_array<char>>> getAccountIdsOnBelt(Account::AccountFilter filter) override {
        // Only the enabled list is live. For the other filters the belt carries the list as it is
        // now and does not follow a later add or setEnabled.
        if (filter != Account::enabledAccounts)
            return krel::belts::just(getAccountIds(filter));
        return _enabledIds.as_belt();
    }
    krel::belts::belt<Account::TypeErasedProp> getTypeErasedPropOnBelt(krel::string_ref name, Account::PropType,
                                                                        const Account::AccountSelector& account) override {
        Entry* e = find(account);
        // An unknown account gets a constant belt with an empty property. Adding the account
        // afterwards does not wake that belt, so add it before the code under test asks.
        if (e == nullptr)
            return krel::belts::just(Account::TypeErasedProp());
        return std::string(name.data(), static_cast<std::size_t>(name.size())) == "title" ? e->title.as_belt()
                                                                                          : e->username.as_belt();
    }

private:
    static std::string idOf(const Account::AccountSelector& account) {
        if (const auto* owned = std::get_if<krel::string>(&account))
            return std::string(owned->data(), static_cast<std::size_t>(owned->size()));
        if (const auto* shared = std::get_if<krel::stable_array<char>>(&account))
            return std::string(shared->data(), static_cast<std::size_t>(shared->size()));
        // A selector that holds neither string type gives an empty id, which find answers with
        // null unless an account was added under the empty id.
        return {};
    }
    Entry* find(const Account::AccountSelector& account) {
        const std::string id = std::holds_alternative<Account::DefaultAccountMarker>(account) ? defaultId : idOf(account);
        const auto it = _accounts.find(id);
        // The pointer stays good for the life of the fake, as entries are never erased.
        return it == _accounts.end() ? nullptr : &it->second;
    }
    void publishIds() { _enabledIds.next(getAccountIds(Account::enabledAccounts)); }

    std::map<std::string, Entry> _accounts;
    krel::belts::stateful_producer<krel::array<krel::stable_array<char>>> _enabledIds;
};

class FakeNetwork final : public Rurezizer::NetworkStatusService {
public:
    void setType(Rurezizer::Network::Type type) {
        // The plain value is set before the push, so a subscriber that calls getNetworkType from
        // within the push already sees the new type.
        _current = type;
        _type.next(type);
    }

    void setInterfaceSnapshotFilter(SnapshotFilter) override {}
    SnapshotFilter getInterfaceSnapshotFilter() const override { return {}; }
    Rurezizer::Network::Type getNetworkType() const override { return _current; }
    krel::belts::belt<Rurezizer::Network::Type> getNetworkTypeOnBelt() const override { return _type.as_belt(); }
    krel::belts::belt<krel::network::interface_snapshot> getInterfaceSnapshotOnBelt() const override {
        return krel::belts::just(krel::network::interface_snapshot());
    }
    krel::network::interface_snapshot getInterfaceSnapshot() const override { return {}; }
    krel::belts::belt<krel::array<krel::network::address>> getLocalIpAddressesOnBelt() const override {
        return krel::belts::just(krel::array<krel::network::address>());
    }
    krel::optional<krel::string> getBSSID() override { return {}; }
    // The callback is dropped. Code that waits on a listener hears nothing from setType, which
    // reports through the belt alone.
    krel::handle2 addNetworkTypeListener(krel::callback<void(Rurezizer::Network::Type)>) override { return {}; }
    krel::handle2 addNetworkAvailableListener(krel::callback<void()>) override { return {}; }
    void dispatchNetworkParametersChanged() override {}

private:
    // The getter says None before the first setType, while nothing has been pushed into the
    // producer yet.
    Rurezizer::Network::Type _current = Rurezizer::Network::Type::None;
    krel::belts::stateful_producer<Rurezizer::Network::Type> _type;
};

// The fakes as the SDK's services for this test; the test keeps them for its length.
struct Services {
    krel::shared_ptr<FakeAccounts> accounts = krel::make_shared<FakeAccounts>();
    krel::shared_ptr<FakeNetwork> network = krel::make_shared<FakeNetwork>();

    Services() {
        static Services* current = nullptr;
        // The stage lambda captures nothing and finds the fakes through this static pointer. The
        // object must therefore stay at its address until the stage has run, and a second Services
        // takes the place of the first.
        current = this;
        sdk_test::ScriptedModule<801>::slots = sdk_test::ScriptedSlots{.contextFree = [](krel::service_collection& b) {
            // The factories hold their own shared pointers and return the same objects that the
            // test drives, so what the test pushes is what the SDK reads, and the fakes live as
            // long as either side needs them.
            const krel::shared_ptr<FakeAccounts> accounts = current->accounts;
            const krel::shared_ptr<FakeNetwork> network = current->network;
            b.register_service(krel::service_definition::make<FakeAccounts, Account::AccountService>(
                [accounts] { return krel::shared_ptr<krel::service_base>(accounts); }));
            b.register_service(krel::service_definition::make<FakeNetwork, Rurezizer::NetworkStatusService>(
                [network] { return krel::shared_ptr<krel::service_base>(network); }));
        }};
        // The slots are filled before the module is registered, so the registry cannot meet the
        // module without them.
        Rurezizer::Modules::HierarchicalModuleRegistry::instance().registerModule<sdk_test::ScriptedModule<801>>();
    }
};

} // namespace screen_helpers_test
