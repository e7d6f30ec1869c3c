// The registration agent service over a real agents collection (without an SDK context) holding
// small scripted agents, a scripted account service and smart-link service, and the real context
// callbacks service for the context's moments.

#include "context_start_test_support.h"
#include "sdk_test_support.h"

#include "krel_belts.h"
#include "krel_service_locator.h"
#include "shared/Account/AccountService.h"
#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"
#include "shared/Registrator/Impl/RegistratorAgentServiceImpl.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SmartLink/SmartLinkService.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Registrator {

// The service's context moments and account notices, as the context callbacks and the agents
// collection would run them.
class RegistratorAgentServiceTestPeer {
public:
    // The tests call these in place of the agents collection, so an account can be reported or
    // withdrawn without a real agent that produces the notice.
    static void accountUpdated(RegistratorAgentServiceImpl& s, const Account& a) { s.handleAccountUpdated(a); }
    static void accountRemoved(RegistratorAgentServiceImpl& s, const Account& a) { s.handleAccountRemoved(a); }
};

} // namespace Registrator

namespace {

using Registrator::AccountRegistrationState;
using Registrator::AccountSelector;
using Registrator::RegistratorAgentServiceImpl;
using Registrator::RegistratorAgentServiceTestPeer;
using Registrator::State::Type;
using sdk_test::text;

// The length is passed on explicitly, so the text is not cut at an embedded zero byte.
krel::string str(const std::string& s) {
    return krel::string(krel::string_ref(s.data(), static_cast<std::int32_t>(s.size())));
}

// The collection with its notice slots open to the test.
class TestAgents final : public Registrator::Agents {
public:
    // The null context lets the collection exist without an SDK context, so the tests file their
    // agents by hand.
    TestAgents() : Agents(nullptr) {}
    using Agents::Notices;
    using Agents::_notices;
};

// It does nothing of its own. The tests compare only its address, to see whose transport a look-up
// returned.
class OutgoingTransport final : public Rurezizer::Messaging::OutgoingTransport::Base {};

// An agent that reports the state the test gives it.
class TestAgent final : public Registrator::AgentBase {
public:
    TestAgent(const std::string& id, Type state, const Registrator::Account& account)
        : AgentBase(Registrator::AgentKind::regular, krel::string_ref(id.data(), static_cast<std::int32_t>(id.size())),
                    nullptr, nullptr, account),
          state(state) {}

    // Changing this value tells nobody. A test has to raise the registration notice itself, which
    // lets it check what the service does with a state that has changed but has not been reported
    // yet.
    Type state;
    OutgoingTransport transport;

    std::unique_ptr<Call::Base> call(CallEventPointer, Registrator::CallOptions) override { return nullptr; }
    std::unique_ptr<Call::Base> readIncomingCall() override { return nullptr; }
    Type getCurrentState() const override { return state; }
    bool readyForIncoming() const override { return false; }
    bool readyForOutgoing() const override { return false; }
    // Each agent returns its own member, so the address identifies the agent that a selector was
    // resolved to.
    Rurezizer::Messaging::OutgoingTransport::Base* getOutgoingMessagingTransport() override { return &transport; }
};

// Enabled accounts in the order the test sets; the first one is the default unless the test names
// another. Both belts are live.
class FakeAccounts final : public Rurezizer::Account::AccountService {
public:
    std::vector<std::string> ids;
    // A stateful producer keeps its last value and gives it to new subscribers, so a belt taken
    // after setIds still starts with the current list.
    krel::belts::stateful_producer<krel::array<krel::stable_array<char>>> idsProducer;
    krel::belts::stateful_producer<krel::optional<krel::stable_array<char>>> defaultProducer;

    // Leaving out the default picks the first id, an empty string means no default at all, and an
    // id that is not in the list is accepted as it is. The list goes out before the default, so
    // subscribers briefly see the new list together with the old default.
    void setIds(const std::vector<std::string>& next, std::optional<std::string> defaultId = std::nullopt) {
        ids = next;
        idsProducer.next(list());
        const std::string d = defaultId ? *defaultId : (ids.empty() ? std::string() : ids.front());
        defaultProducer.next(d.empty() ? krel::optional<krel::stable_array<char>>()
                                       : krel::optional<krel::stable_array<char>>(krel::stable_array<char>(d)));
    }
    // The array is built afresh on each call, so two calls with the same ids give equal but
    // separate arrays. The service has to compare contents if it wants to avoid repeating itself.
    krel::array<krel::stable_array<char>> list() const {
        krel::array<krel::stable_array<char>> out;
        for (const std::string& id : ids)
            out.push_back(krel::stable_array<char>(id));
        return out;
    }

    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter filter) override {
        // Any filter other than the enabled accounts gives an empty list here, while the belt
        // below ignores its filter. Tests should therefore use the enabled filter with both.
        return filter == Rurezizer::Account::enabledAccounts ? list() : krel::array<krel::stable_array<char>>();
    }
    krel::optional<krel::stable_array<char>> getAccountId(const AccountSelector& selector) override {
        // The producer has no last value until the first setIds, and that case is answered like an
        // account list without a default.
        if (std::holds_alternative<Rurezizer::Account::DefaultAccountMarker>(selector))
            return defaultProducer.last() ? *defaultProducer.last() : krel::optional<krel::stable_array<char>>();
        if (const auto* owned = std::get_if<krel::string>(&selector))
            return krel::stable_array<char>(owned->view());
        // Only the shared form of an id is left at this point. Ids are returned without checking
        // them against the list, so an unknown id gets as far as the agents look-up, which is what
        // the "missing" cases need.
        return std::get<krel::stable_array<char>>(selector);
    }
    krel::belts::belt<krel::optional<krel::stable_array<char>>> getAccountIdOnBelt(const AccountSelector& selector) override {
        // Only the default selector can change its meaning over time, so only it gets a live belt.
        // A named id resolves to itself and is delivered once.
        if (std::holds_alternative<Rurezizer::Account::DefaultAccountMarker>(selector))
            return defaultProducer.as_belt();
        return krel::belts::just(getAccountId(selector));
    }
    krel::belts::belt<krel::array<krel::stable_array<char>>> getAccountIdsOnBelt(Rurezizer::Account::AccountFilter) override {
        return idsProducer.as_belt();
    }
    krel::shared_ptr<const Rurezizer::Account::Xml> getAccountSettings(const AccountSelector&) override { return {}; }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref, Rurezizer::Account::PropType,
                                                         const AccountSelector&) override {
        return {};
    }
};

class FakeSmartLinks final : public Rurezizer::SmartLink::SmartLinkService {
public:
    // This pointer does not keep the handler alive. The returned handle is the sole owner, so the
    // handler vanishes when the service drops the handle, and the tests can observe that.
    krel::weak_ptr<BalanceUpdateActionHandler> handler;

    krel::handle2 addBalanceUpdateActionHandler(BalanceUpdateActionHandler h) override {
        auto held = krel::make_shared<BalanceUpdateActionHandler>(std::move(h));
        handler = held;
        return krel::handle2(held);
    }
    // No value means that no handler is registered, which differs from a handler that answers
    // NotHandled. The local strong pointer keeps the handler alive for the whole call, even if the
    // handle is released meanwhile.
    std::optional<Rurezizer::SmartLink::DidHandleAction> dispatch(const Rurezizer::SmartLink::BalanceUpdateAction& a) {
        auto alive = handler.lock();
        if (!alive)
            return std::nullopt;
        return (*alive)(a);
    }
};

template <class Impl, class Interface>
void registerShared(krel::service_collection& bundle, const krel::shared_ptr<Impl>& service) {
    // The factory returns the instance it was given instead of making one. The service and the
    // test therefore work on the same fake, and the test can drive it after the locator has been
    // built.
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [service] { return krel::shared_ptr<krel::service_base>(service); }));
}

// A dash stands for an entry without a state, which is different from an account whose agent
// reports NotRegistered.
std::string stateText(const krel::optional<Type>& state) {
    return state ? Registrator::State::name(*state) : "-";
}

// "a=Registered b=-" for a states array.
std::string statesText(const krel::array<AccountRegistrationState>& states) {
    // An empty array gives an empty string. In a recorder this shows as one entry of "", so a
    // delivered empty array can be told from no delivery.
    std::string out;
    for (const AccountRegistrationState& entry : states)
        out += (out.empty() ? "" : " ") + text(entry.accountId.view()) + "=" + stateText(entry.state);
    return out;
}

class RegistratorAgentServiceTest : public ::testing::Test {
protected:
    // Being declared first, the collection is destroyed last among the members, so a service still
    // alive at teardown finds it in place when it empties its slots. The pointer also allows a
    // test to destroy the collection early.
    std::unique_ptr<TestAgents> agents = std::make_unique<TestAgents>();
    // The look-up given to the service reads this flag on each call, so a test can take the
    // collection away and give it back while the service is running.
    bool withAgents = true;
    std::vector<std::string> balanceRequests;
    krel::shared_ptr<FakeAccounts> accounts = krel::make_shared<FakeAccounts>();
    krel::shared_ptr<FakeSmartLinks> smartLinks = krel::make_shared<FakeSmartLinks>();
    krel::shared_ptr<Rurezizer::ContextCallbacksServiceImpl> callbacks =
        krel::make_shared<Rurezizer::ContextCallbacksServiceImpl>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<RegistratorAgentServiceImpl> service;

    void SetUp() override {
        // The source returns no resolver, so the context callbacks have no services of a real
        // context to work with.
        callbacks->setResolverSource(Rurezizer::ContextCallbacksServiceImpl::ResolverSource(
            []() -> const krel::service_resolver* { return nullptr; }));
        // The accounts are set before the service starts, so every test begins with "a" and "b"
        // enabled and "a" as the default unless it changes them.
        accounts->setIds({"a", "b"});
    }

    // Builds and starts the service's locator.
    void start() {
        // Tests file their agents before calling this if the first states array is to contain
        // them, because the states are looked up at the start. The dependencies are acquired
        // before the service is resolved for the test.
        krel::service_collection bundle;
        bundle.register_service(
            krel::service_definition::make<RegistratorAgentServiceImpl, Registrator::RegistratorAgentService>([this] {
                // Both collaborators are callbacks into the fixture. The collection is looked up
                // on every use and not stored, and balance requests are only written down, so no
                // test needs an agent that can really ask for a balance.
                return krel::shared_ptr<krel::service_base>(krel::make_shared<RegistratorAgentServiceImpl>(
                    RegistratorAgentServiceImpl::AgentsLookup(
                        [this]() -> Registrator::Agents* { return withAgents ? agents.get() : nullptr; }),
                    RegistratorAgentServiceImpl::BalanceRequest(
                        [this](Registrator::Agents&, krel::string_ref id) { balanceRequests.push_back(text(id)); })));
            }));
        registerShared<Rurezizer::ContextCallbacksServiceImpl, Rurezizer::ContextCallbacksService>(bundle, callbacks);
        registerShared<FakeAccounts, Rurezizer::Account::AccountService>(bundle, accounts);
        registerShared<FakeSmartLinks, Rurezizer::SmartLink::SmartLinkService>(bundle, smartLinks);
        locator = krel::service_locator::create(std::move(bundle), krel::shared_ptr<krel::service_locator>());
        locator->acquire_dependencies();
        // The locator hands out the interface, while the tests also use the concrete class, for
        // instance with the test peer. The cast fails with null if another implementation were
        // registered.
        service = krel::dynamic_pointer_cast<RegistratorAgentServiceImpl>(
            locator->resolve<Registrator::RegistratorAgentService>().lock());
        // This assertion leaves only start and not the test that called it, so a failure here is
        // followed by further errors in the calling test.
        ASSERT_TRUE(service != nullptr);
    }

    // The fixture's own strong reference has to go as well as the locator, otherwise the service
    // would survive and the tests of its end would prove nothing. The collection and the fakes
    // stay alive.
    void stop() {
        service = {};
        locator = {};
    }

    TestAgent& file(const std::string& id, Type state, const std::string& extProvUrl = "") {
        Registrator::Account account{str(id)};
        account.extProv.url = str(extProvUrl);
        auto agent = std::make_unique<TestAgent>(id, state, account);
        // The reference is taken before the pointer is moved into the collection. It stays valid
        // for as long as the collection keeps the agent, since moving the pointer does not move
        // the object.
        TestAgent& filed = *agent;
        agents->fileAgent(std::move(agent));
        return filed;
    }
    TestAgent& agent(const std::string& id) {
        // The look-up result is dereferenced without a check, so the id must have been filed
        // before. The cast is valid because the fixture files nothing but test agents.
        return static_cast<TestAgent&>(*agents->agentById(krel::string_ref(id.data(), static_cast<std::int32_t>(id.size()))));
    }
};

// Records what a belt delivers while the handle is held.
template <class T, class F> struct Recorder {
    // The list is declared before the handle, so it is destroyed after it and the subscription
    // ends while the list still exists.
    std::vector<std::string> seen;
    krel::handle2 handle;
    Recorder(const krel::belts::belt<T>& belt, F describe) {
        // Subscribing can deliver the current value at once, so it happens in the constructor's
        // body, when the list is ready. The callback keeps this object's address, so a recorder
        // must not be moved.
        handle = belt.subscribe([this, describe](const T& value) { seen.push_back(describe(value)); });
    }
};
// A pointer is returned so that the recorder keeps its address for the life of the subscription.
template <class T, class F> std::unique_ptr<Recorder<T, F>> record(const krel::belts::belt<T>& belt, F describe) {
    return std::make_unique<Recorder<T, F>>(belt, describe);
}

std::string entryText(const krel::optional<AccountRegistrationState>& entry) {
    return entry ? text(entry->accountId.view()) + "=" + stateText(entry->state) : "none";
}

std::string accountText(const krel::optional<Registrator::AccountRef>& account) {
    return account ? text(account->get().id().view()) : "none";
}

// The brackets make a delivered empty list visible as "[]", while a belt that has delivered
// nothing leaves the recorder's list empty.
std::string accountsText(const krel::array<Registrator::AccountRef>& list) {
    std::string out;
    for (const Registrator::AccountRef& account : list)
        out += (out.empty() ? "" : " ") + text(account.get().id().view());
    return "[" + out + "]";
}

TEST_F(RegistratorAgentServiceTest, StatesFollowTheEnabledListAndNeverRepeatAnArray) {
    // Only "a" gets an agent. The enabled account "b" must still appear in the array, with an
    // empty state, since the account list decides which entries exist.
    file("a", Type::Registered);
    start();
    auto states = record(service->getAccountRegistrationStatesOnBelt(), statesText);
    // The state was read when the service started. The context's initialization has not happened
    // yet at this point.
    EXPECT_EQ(states->seen, (std::vector<std::string>{"a=Registered b=-"}));

    // A new order keeps the known states, even once the agent reports another one: the list alone
    // does not look the states up again.
    agent("a").state = Type::Unregistering;
    // The agent already reports Unregistering, but the array must go on showing Registered for it.
    // The new id "c" has no agent and gets an empty state.
    accounts->setIds({"c", "b", "a"});
    // The same list again gives an equal array, which is not delivered.
    accounts->setIds({"c", "b", "a"});
    EXPECT_EQ(states->seen, (std::vector<std::string>{"a=Registered b=-", "c=- b=- a=Registered"}));

    // The context's initialization reads every state again; a late subscriber gets the latest array.
    callbacks->onSoftphoneContextInitialized();
    // The first recorder saw every step, while this one subscribes afterwards and must start with
    // the latest array only.
    auto late = record(service->getAccountRegistrationStatesOnBelt(), statesText);
    EXPECT_EQ(states->seen.back(), "c=- b=- a=Unregistering");
    EXPECT_EQ(late->seen, (std::vector<std::string>{"c=- b=- a=Unregistering"}));

    // An empty list is an array of its own.
    accounts->setIds({});
    EXPECT_EQ(states->seen.back(), "");
    // The four are the first array, the reordered one, the one read again at initialization and
    // the empty one. The repeated list added nothing.
    EXPECT_EQ(states->seen.size(), 4u);
}

TEST_F(RegistratorAgentServiceTest, RegistrationStateNoticeReachesTheBeltBeforeTheCallbacks) {
    file("a", Type::Registering);
    start();
    // The initialization fills the collection's notice slots with the service's handlers. Raising
    // a notice through an empty slot would not reach the service.
    callbacks->onSoftphoneContextInitialized();
    std::vector<std::string> heard;
    krel::handle2 first = service->addRegistrationStateCallback(
        RegistratorAgentServiceImpl::RegistrationStateCallback([&](const krel::array<char>& id, Type state) {
            // What the belt holds while the callback runs.
            std::string belt;
            // A new subscription gets the current value immediately, so this captures what the
            // belt holds at that very moment. The handle is local and ends with the callback.
            krel::handle2 peek = service->getAccountRegistrationStatesOnBelt().subscribe(
                [&](const krel::array<AccountRegistrationState>& s) { belt = statesText(s); });
            heard.push_back("first " + text(id) + " " + Registrator::State::name(state) + " belt " + belt);
        }));
    krel::handle2 second = service->addRegistrationStateCallback(RegistratorAgentServiceImpl::RegistrationStateCallback(
        [&](const krel::array<char>& id, Type) { heard.push_back("second " + text(id)); }));

    // The notice carries only an id and the service reads the state from the agent, so the state
    // has to be changed before the notice is raised.
    agent("a").state = Type::Registered;
    agents->_notices.registrationState(str("a"));
    // A notice for an id without an agent is dropped by the belt and the callbacks alike.
    agents->_notices.registrationState(str("b"));
    agents->_notices.registrationState(str("zzz"));
    // One notice makes two entries, in the order in which the callbacks were added. "b" is enabled
    // but has no agent and "zzz" is not even listed, and neither of them leaves a trace.
    EXPECT_EQ(heard, (std::vector<std::string>{"first a Registered belt a=Registered b=-", "second a"}));

    // Released during its own turn or before: no call from the next notice on.
    first.reset();
    agent("a").state = Type::Error;
    agents->_notices.registrationState(str("a"));
    EXPECT_EQ(heard.back(), "second a");
    // The first notice gave two entries and this one gave one, because the released callback is no
    // longer called.
    EXPECT_EQ(heard.size(), 3u);
}

TEST_F(RegistratorAgentServiceTest, DefaultAccountBeltEmitsOnlyWhenTheDefaultEntryChanges) {
    file("a", Type::Registered);
    file("b", Type::Registered);
    file("c", Type::NotRegistered);
    // All three accounts have agents and "a", being first, becomes the default.
    accounts->setIds({"a", "b", "c"});
    start();
    callbacks->onSoftphoneContextInitialized();
    auto entry = record(service->getDefaultAccountRegistrationStateOnBelt(), entryText);
    EXPECT_EQ(entry->seen, (std::vector<std::string>{"a=Registered"}));

    // The steps build on each other, so their order matters: each starts from the list, default
    // and states that the one before it left. The last column holds only what that step adds, and
    // an empty one means that the belt must stay silent.
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> added;
    } steps[] = {
        {"another account's state changes",
         [&] {
             agent("c").state = Type::Registering;
             agents->_notices.registrationState(str("c"));
         },
         {}},
        {"the default moves to an account in the same state",
         [&] { accounts->setIds({"a", "b", "c"}, "b"); },
         {"b=Registered"}},
        {"the default account's own state changes",
         [&] {
             agent("b").state = Type::Unauthorized;
             agents->_notices.registrationState(str("b"));
         },
         {"b=Unauthorized"}},
        {"the default has no entry", [&] { accounts->setIds({"a", "c"}, "b"); }, {"none"}},
        {"still none after another change", [&] { accounts->setIds({"c", "a"}, "b"); }, {}},
        {"no default at all is the same empty value", [&] { accounts->setIds({"c", "a"}, ""); }, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t before = entry->seen.size();
        step.act();
        // Only the entries after the earlier count are compared. For the move from "a" to "b" that
        // is the single entry b=Registered: the state is the same, but the entry names another
        // account and so counts as a change.
        EXPECT_EQ(std::vector<std::string>(entry->seen.begin() + static_cast<std::ptrdiff_t>(before), entry->seen.end()),
                  step.added);
    }
}

TEST_F(RegistratorAgentServiceTest, LookUpsResolveSelectorsThroughTheAgents) {
    file("a", Type::Registered);
    file("b", Type::Registering);
    // "b" comes first and is the default. "missing" is enabled without an agent, which separates
    // being listed from being found.
    accounts->setIds({"b", "missing", "a"});
    // The context is never initialized in this test, so the direct look-ups have to work from the
    // agents alone, without notices.
    start();

    struct Case {
        const char* name;
        AccountSelector selector;
        bool collection;
        const char* account;
    } cases[] = {
        {"default account", AccountSelector(Rurezizer::Account::DefaultAccountMarker{}), true, "b"},
        {"owned id", AccountSelector(std::in_place_type<krel::string>, str("a")), true, "a"},
        {"shared id", AccountSelector(krel::stable_array<char>("b")), true, "b"},
        {"listed id without an agent", AccountSelector(krel::stable_array<char>("missing")), true, "none"},
        {"empty id", AccountSelector(std::in_place_type<krel::string>, krel::string()), true, "none"},
        {"no collection", AccountSelector(krel::stable_array<char>("a")), false, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is set in every round, since the last case removes the collection and nothing
        // else would bring it back.
        withAgents = c.collection;
        EXPECT_EQ(accountText(service->getRegistratorAccount(c.selector)), c.account);
        // The account and the transport are checked with the same selector, so both look-ups have
        // to agree on which agent it means and on when there is none.
        auto* transport = service->getOutgoingMessagingTransport(c.selector);
        if (std::string(c.account) == "none")
            EXPECT_EQ(transport, nullptr);
        else
            EXPECT_EQ(transport, &agent(c.account).transport);
    }

    // The list's order; ids without an agent left out.
    withAgents = true;
    // The account list is b, missing, a. The result keeps that order and drops the middle id,
    // giving "[b a]", although "a" was filed first.
    EXPECT_EQ(accountsText(service->getRegistratorAccounts(Rurezizer::Account::enabledAccounts)), "[b a]");
    withAgents = false;
    // Without a collection the list look-up gives an empty array, where the single look-up gives
    // no value.
    EXPECT_EQ(accountsText(service->getRegistratorAccounts(Rurezizer::Account::enabledAccounts)), "[]");
}

TEST_F(RegistratorAgentServiceTest, AccountBeltsFollowTheAgentsAccountNotices) {
    TestAgent& a = file("a", Type::Registered);
    file("b", Type::Registered);
    start();
    callbacks->onSoftphoneContextInitialized();
    auto one = record(service->getRegistratorAccountOnBelt(AccountSelector(krel::stable_array<char>("a"))), accountText);
    auto byDefault =
        record(service->getRegistratorAccountOnBelt(AccountSelector(Rurezizer::Account::DefaultAccountMarker{})),
               accountText);
    // These belts read a map that is filled by account notices and not by the agents already
    // filed. That is why they stay silent here, while the states belt has its value from the
    // start.
    auto all = record(service->getRegistratorAccountsOnBelt(Rurezizer::Account::enabledAccounts), accountsText);
    auto states = record(service->getAccountRegistrationStatesOnBelt(), statesText);
    // Until the agents report an account the map has no value: nothing, not even an empty list.
    EXPECT_TRUE(one->seen.empty());
    EXPECT_TRUE(all->seen.empty());
    // The direct look-up answers from the agents meanwhile.
    EXPECT_EQ(accountText(service->getRegistratorAccount(AccountSelector(krel::stable_array<char>("a")))), "a");

    // Reporting "a" gives the map its first value, so all three account belts deliver. The list
    // shows "[a]" although "b" is enabled and filed, because nothing has reported "b" yet.
    RegistratorAgentServiceTestPeer::accountUpdated(*service, a.getAccount());
    EXPECT_EQ(one->seen, (std::vector<std::string>{"a"}));
    EXPECT_EQ(byDefault->seen, (std::vector<std::string>{"a"}));
    EXPECT_EQ(all->seen, (std::vector<std::string>{"[a]"}));
    // The reference is the agent's own account.
    krel::optional<Registrator::AccountRef> held;
    krel::handle2 peek = service->getRegistratorAccountOnBelt(AccountSelector(krel::stable_array<char>("a")))
                             .subscribe([&](const krel::optional<Registrator::AccountRef>& r) { held = r; });
    ASSERT_TRUE(held.has_value());
    // The addresses are compared, so the belt has to pass on a reference to the account inside the
    // agent. A holder of that reference depends on the agent staying alive.
    EXPECT_EQ(&held->get(), &a.getAccount());

    RegistratorAgentServiceTestPeer::accountUpdated(*service, agent("b").getAccount());
    EXPECT_EQ(all->seen.back(), "[a b]");
    // A new default re-emits the default belt.
    accounts->setIds({"a", "b"}, "b");
    // The default belt combines the default id with the map. No account notice was raised here, so
    // the new value comes from the changed default alone.
    EXPECT_EQ(byDefault->seen.back(), "b");

    // Removed: the account belts re-emit without it; its states entry stays (with the agent's state
    // while the agent is still filed) until the list drops the id.
    RegistratorAgentServiceTestPeer::accountRemoved(*service, a.getAccount());
    EXPECT_EQ(one->seen.back(), "none");
    EXPECT_EQ(all->seen.back(), "[b]");
    // The states come from the agents and the account map does not take part in them, so
    // withdrawing an account from the map leaves its state in place.
    EXPECT_EQ(states->seen.back(), "a=Registered b=Registered");
}

TEST_F(RegistratorAgentServiceTest, ContextDestructionEmptiesStatesSlotsAndTheAccountMap) {
    TestAgent& a = file("a", Type::Registered);
    start();
    callbacks->onSoftphoneContextInitialized();
    // The map needs at least one reported account, otherwise the list belt would have no value and
    // its emptying could not be seen.
    RegistratorAgentServiceTestPeer::accountUpdated(*service, a.getAccount());
    auto states = record(service->getAccountRegistrationStatesOnBelt(), statesText);
    auto all = record(service->getRegistratorAccountsOnBelt(Rurezizer::Account::enabledAccounts), accountsText);
    std::vector<std::string> voicemail;
    krel::handle2 listening = service->addVoicemailCallback(
        RegistratorAgentServiceImpl::AccountCallback([&](const krel::array<char>& id) { voicemail.push_back(text(id)); }));

    callbacks->onSoftphoneContextDestroyed();
    // The ids stay, because the accounts are still enabled; only the states are emptied. The
    // initial array is followed by exactly one more.
    EXPECT_EQ(states->seen, (std::vector<std::string>{"a=Registered b=-", "a=- b=-"}));
    // The map referred to the agents of the collection that goes with the context.
    EXPECT_EQ(all->seen, (std::vector<std::string>{"[a]", "[]"}));
    // The slots are free again: nothing reaches the service, and a new initialization takes them.
    EXPECT_FALSE(agents->_notices.registrationState);
    // Checking a second slot shows that the service gives up more than the one for registration
    // states.
    EXPECT_FALSE(agents->_notices.balanceChanged);
    // Every state already empty: a second destruction delivers nothing.
    callbacks->onSoftphoneContextDestroyed();
    EXPECT_EQ(states->seen.size(), 2u);

    // A service is expected to live through several contexts. The agents were not destroyed in
    // this test, so the new initialization reads Registered for "a" again.
    callbacks->onSoftphoneContextInitialized();
    EXPECT_EQ(states->seen.back(), "a=Registered b=-");
    agents->_notices.voicemail(str("a"));
    // The callback was added before the destruction and still hears the notice, so subscribers
    // need not add themselves again for a new context.
    EXPECT_EQ(voicemail, (std::vector<std::string>{"a"}));
}

TEST_F(RegistratorAgentServiceTest, NoticesReachEverySubscriberInOrderWhateverTheAgents) {
    // No agents are filed in this test. The registration notice drops ids without an agent, and
    // the notices here must not do the same.
    start();
    callbacks->onSoftphoneContextInitialized();
    std::vector<std::string> heard;
    using Callback = RegistratorAgentServiceImpl::AccountCallback;
    auto listen = [&](const std::string& who) {
        // The name is copied into the callback while the list is referred to, so the list has to
        // outlive the subscriptions.
        return Callback([&heard, who](const krel::array<char>& id) { heard.push_back(who + " " + text(id)); });
    };
    // Each row pairs the method that adds a callback with the collection's slot that should feed
    // it. A service that wired a notice to the wrong registry would fail in the row of that
    // notice.
    struct Registry {
        const char* name;
        krel::handle2 (RegistratorAgentServiceImpl::*add)(Callback);
        Registrator::Agents::IdCallback TestAgents::Notices::*slot;
    } registries[] = {
        {"voicemail", &RegistratorAgentServiceImpl::addVoicemailCallback, &TestAgents::Notices::voicemail},
        {"balance", &RegistratorAgentServiceImpl::addBalanceChangedCallback, &TestAgents::Notices::balanceChanged},
        {"relay missed calls", &RegistratorAgentServiceImpl::addPelsoMissedCallsCallback,
         &TestAgents::Notices::pelsoMissedCalls},
        {"relay pending messages", &RegistratorAgentServiceImpl::addPelsoPendingMessagesCallback,
         &TestAgents::Notices::pelsoPendingMessages},
    };
    for (Registry& r : registries) {
        SCOPED_TRACE(r.name);
        heard.clear();
        // Both handles live for one round of the loop, so the callbacks of one registry are gone
        // before the next is tried.
        krel::handle2 first = ((*service).*r.add)(listen("A"));
        krel::handle2 second = ((*service).*r.add)(listen("B"));
        // No agent holds this id: such notices are handed on all the same.
        (agents->_notices.*r.slot)(str("no-agent"));
        first.reset();
        (agents->_notices.*r.slot)(str("x"));
        // The order of the first two entries shows that callbacks run in the order of their
        // registration. After the release of A only B hears the second notice.
        EXPECT_EQ(heard, (std::vector<std::string>{"A no-agent", "B no-agent", "B x"}));
    }

    // Missed calls pass the events on as received.
    std::vector<std::string> missed;
    krel::handle2 calls = service->addMissedCallsCallback(RegistratorAgentServiceImpl::MissedCallsCallback(
        [&](const krel::array<char>& id, const krel::array<Registrator::AgentBase::CallEventPointer>& events) {
            missed.push_back(text(id) + " " + std::to_string(events.size()) + " " +
                             std::to_string(events.empty() ? 0 : events[0]->eventId));
        }));
    krel::array<Registrator::AgentBase::CallEventPointer> events;
    Rurezizer::EventHistory::Event::Pointer event =
        Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Call);
    event->eventId = 42;
    // The cast to the call event is valid because the event was created with the type Call.
    events.push_back(Registrator::AgentBase::CallEventPointer(static_cast<Rurezizer::EventHistory::CallEvent*>(event.get())));
    agents->_notices.missedCalls(str("gone"), events);
    // The text shows the account id, the number of events and the id of the first one, so the
    // value 42 proves that the event itself was passed through. No agent named "gone" exists.
    EXPECT_EQ(missed, (std::vector<std::string>{"gone 1 42"}));
}

TEST_F(RegistratorAgentServiceTest, BalanceUpdateLinksAskTheNamedOrEveryEnabledAccount) {
    accounts->setIds({"e1", "e2"});
    start();
    using Rurezizer::SmartLink::DidHandleAction;
    // The helper always sets the accounts, even to an empty list. That differs from an action
    // whose accounts are left unset: the empty list asks for nobody, the unset one for every
    // enabled account.
    auto named = [](std::vector<std::string> ids) {
        Rurezizer::SmartLink::BalanceUpdateAction action;
        krel::array<krel::stable_array<char>> list;
        for (const std::string& id : ids)
            list.push_back(krel::stable_array<char>(id));
        action.accounts = list;
        return action;
    };
    // The named ids "x" and "y" are not among the enabled accounts and are asked all the same.
    // Without a list the enabled accounts are asked in list order, so e2, e1 gives e2, e1. The
    // answer is Handled only in the cases where a request was made.
    struct Case {
        const char* name;
        Rurezizer::SmartLink::BalanceUpdateAction action;
        bool collection;
        std::vector<std::string> enabled;
        DidHandleAction answer;
        std::vector<std::string> asked;
    } cases[] = {
        {"two named accounts, in their order", named({"y", "x"}), true, {"e1", "e2"}, DidHandleAction::Handled, {"y", "x"}},
        {"an empty list", named({}), true, {"e1", "e2"}, DidHandleAction::NotHandled, {}},
        {"no list: every enabled account", {}, true, {"e2", "e1"}, DidHandleAction::Handled, {"e2", "e1"}},
        {"no list and no enabled account", {}, true, {}, DidHandleAction::NotHandled, {}},
        {"no collection", named({"x"}), false, {"e1"}, DidHandleAction::NotHandled, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        withAgents = c.collection;
        accounts->setIds(c.enabled);
        // The requests pile up in the fixture, so they are cleared for each case and the
        // comparison covers one action only.
        balanceRequests.clear();
        EXPECT_EQ(smartLinks->dispatch(c.action), c.answer);
        EXPECT_EQ(balanceRequests, c.asked);
    }
    // The handler goes with the service.
    stop();
    // The handler was owned by the handle that the service held, so after the stop the fake finds
    // none and returns no value, not even NotHandled.
    EXPECT_FALSE(smartLinks->dispatch(named({"x"})).has_value());
}

TEST_F(RegistratorAgentServiceTest, ExternalProvisioningIsNeverStartedWithoutTheFeature) {
    file("plain", Type::Registered);
    // This agent has a provisioning URL while "plain" has none. The same refusal for both shows
    // that the URL does not decide the outcome here.
    file("provisioned", Type::Registered, "https://prov.example/%user%");
    start();
    for (const char* id : {"plain", "provisioned", "missing"}) {
        SCOPED_TRACE(id);
        // The completion captures a copy of this pointer, so the use count stays above 1 for as
        // long as the completion exists anywhere. A count of 1 after the call means that it was
        // destroyed and cannot run later.
        auto witness = std::make_shared<int>(0);
        bool called = false;
        EXPECT_FALSE(service->startExternalProvisioning(
            krel::string_ref(id), RegistratorAgentServiceImpl::ProvisioningCompletion(
                                      [witness, &called](Rurezizer::Provisioning::Result) { called = true; })));
        // Dropped, not kept: only the test holds the witness now.
        EXPECT_EQ(witness.use_count(), 1);
        EXPECT_FALSE(called);
    }
}

TEST_F(RegistratorAgentServiceTest, CallEventCallbacksLiveOnTheCollection) {
    start();
    std::vector<std::string> heard;
    auto listen = [&](const std::string& who) {
        return RegistratorAgentServiceImpl::CallEventCallback(
            [&heard, who](std::uint32_t id) { heard.push_back(who + " " + std::to_string(id)); });
    };
    // Without a collection there is nowhere to register, and the caller gets an empty handle. The
    // callback is not kept for a collection that appears later, as the record of heard events
    // below shows.
    withAgents = false;
    EXPECT_TRUE(service->addAgentCallEventCallback(listen("nowhere")).empty());
    withAgents = true;
    krel::handle2 a = service->addAgentCallEventCallback(listen("A"));
    krel::handle2 b = service->addAgentCallEventCallback(listen("B"));
    agents->raiseAgentCallEvent(7);
    // The handle is released between two events, so A hears event 7 and not event 8, while B hears
    // both.
    a.reset();
    agents->raiseAgentCallEvent(8);
    EXPECT_EQ(heard, (std::vector<std::string>{"A 7", "B 7", "B 8"}));
    // The released entry is gone from the registry after that delivery.
    EXPECT_EQ(agents->_notices.callEventRegistry.size(), 1u);
    // Registered with the collection, not the service: it keeps working after the service is gone
    // and ends with the collection.
    stop();
    // The collection belongs to the fixture and is still alive after the stop, so the event can be
    // raised and must reach B without the service.
    agents->raiseAgentCallEvent(9);
    EXPECT_EQ(heard.back(), "B 9");
}

TEST_F(RegistratorAgentServiceTest, TheServiceLeavesNoSlotBehindWhenItGoes) {
    start();
    callbacks->onSoftphoneContextInitialized();
    // This makes sure that the slots were really taken. Without it the checks after the stop would
    // also pass if the initialization had filled nothing.
    EXPECT_TRUE(agents->_notices.missedCalls);
    stop();
    // Each slot would otherwise call a destroyed service.
    EXPECT_FALSE(agents->_notices.registrationState);
    // Each slot is checked by itself, because the service fills them separately and one left
    // behind would be enough to call into freed memory.
    EXPECT_FALSE(agents->_notices.voicemail);
    EXPECT_FALSE(agents->_notices.pelsoMissedCalls);
    EXPECT_FALSE(agents->_notices.pelsoPendingMessages);
    EXPECT_FALSE(agents->_notices.missedCalls);
    EXPECT_FALSE(agents->_notices.balanceChanged);
}

// A screen may hold its subscriptions longer than the context's services live: later changes of the
// account list must not read the destroyed service or hand out accounts of agents that are gone.
TEST_F(RegistratorAgentServiceTest, BeltsThatOutliveTheServiceReadNothingDestroyed) {
    TestAgent& a = file("a", Type::Registered);
    start();
    // The account is reported through the test peer without initializing the context, so the list
    // belt has a value before the service goes.
    RegistratorAgentServiceTestPeer::accountUpdated(*service, a.getAccount());
    auto all = record(service->getRegistratorAccountsOnBelt(Rurezizer::Account::enabledAccounts), accountsText);
    auto byDefault = record(service->getDefaultAccountRegistrationStateOnBelt(), entryText);
    EXPECT_EQ(all->seen, (std::vector<std::string>{"[a]"}));
    // The service goes before the collection and the two recorders stay subscribed. After the next
    // line the agent and its account are gone, so nothing may read the reference to "a" any more.
    stop();
    agents.reset();
    // The change makes both belts work again with their sources partly gone. "b" is first and
    // becomes the default, and the last states array still has an entry for it, without a state.
    accounts->setIds({"b", "a"});
    // The account of "a" was destroyed together with its agent. The belt therefore has to deliver
    // an empty list, even though "a" is still among the enabled ids.
    EXPECT_EQ(all->seen.back(), "[]");
    // The last states array stays as the service left it; the new default is looked up in it.
    EXPECT_EQ(byDefault->seen, (std::vector<std::string>{"a=Registered", "b=-"}));
}

TEST(RegistratorAgentsNoticeSlots, EachSlotTakesOneFillerAndRefusesASecond) {
    using IdCallback = Registrator::Agents::IdCallback;
    // The operations are held as functions so that one loop can test all the slots, including the
    // one for missed calls, whose callback takes a second argument.
    struct Slot {
        const char* message;
        std::function<void(TestAgents&, std::vector<std::string>&, const std::string&)> fill;
        std::function<void(TestAgents&)> clear;
        std::function<void(TestAgents&)> fire;
    };
    // The setter and the slot it should fill are passed as member pointers. Firing goes through
    // the slot and not through the setter's side, so a setter that stored its callback in another
    // slot would be noticed.
    auto idSlot = [](const char* message, void (Registrator::Agents::*set)(IdCallback),
                     IdCallback TestAgents::Notices::*slot) {
        return Slot{message,
                    [set](TestAgents& agents, std::vector<std::string>& log, const std::string& who) {
                        (agents.*set)(IdCallback([&log, who](const krel::array<char>& id) { log.push_back(who + " " + text(id)); }));
                    },
                    [set](TestAgents& agents) { (agents.*set)(IdCallback()); },
                    [slot](TestAgents& agents) { (agents._notices.*slot)(str("id")); }};
    };
    Slot slots[] = {
        idSlot("Registration State callback already registered, use RegistratorAgentService instead!",
               &Registrator::Agents::setRegistrationStateCallback, &TestAgents::Notices::registrationState),
        idSlot("VoiceMail callback already registered, use RegistratorAgentService instead!",
               &Registrator::Agents::setVoicemailCallback, &TestAgents::Notices::voicemail),
        idSlot("Pelso Missed Calls callback already registered, use RegistratorAgentService instead!",
               &Registrator::Agents::setPelsoMissedCallsCallback, &TestAgents::Notices::pelsoMissedCalls),
        idSlot("Pelso Pending Messages callback already registered, use RegistratorAgentService instead!",
               &Registrator::Agents::setPelsoPendingMessagesCallback, &TestAgents::Notices::pelsoPendingMessages),
        idSlot("Balance changed callback already registered, use RegistratorAgentService instead!",
               &Registrator::Agents::setBalanceChangedCallback, &TestAgents::Notices::balanceChanged),
        Slot{"Missed Calls callback already registered, use RegistratorAgentService instead!",
             [](TestAgents& agents, std::vector<std::string>& log, const std::string& who) {
                 // The callback logs the same text as the id slots do, so the expectations in the
                 // loop fit this slot as well.
                 agents.setMissedCallsCallback(Registrator::Agents::MissedCallsCallback(
                     [&log, who](const krel::array<char>& id, const krel::array<Registrator::Agents::CallEventPointer>&) {
                         log.push_back(who + " " + text(id));
                     }));
             },
             [](TestAgents& agents) { agents.setMissedCallsCallback({}); },
             [](TestAgents& agents) { agents._notices.missedCalls(str("id"), {}); }},
    };
    for (const Slot& slot : slots) {
        SCOPED_TRACE(slot.message);
        // Every slot is tried on a new collection, so a filler left over from the previous round
        // cannot cause the refusal.
        TestAgents agents;
        std::vector<std::string> log;
        slot.fill(agents, log, "first");
        // The message names the slot, so comparing the whole text also proves that the right
        // setter refused and not merely that something was thrown.
        EXPECT_EQ(sdk_test::raised<krel::runtime_exception>([&] { slot.fill(agents, log, "second"); }), slot.message);
        // The first filler keeps the slot.
        slot.fire(agents);
        EXPECT_EQ(log, (std::vector<std::string>{"first id"}));
        // Clearing is always allowed, an empty slot clears again, and a cleared slot takes a new filler.
        slot.clear(agents);
        slot.clear(agents);
        slot.fill(agents, log, "third");
        slot.fire(agents);
        // The refused filler must not turn up later either: after the clearing it is the third one
        // that answers.
        EXPECT_EQ(log.back(), "third id");
    }
}

TEST_F(RegistratorAgentServiceTest, AnInitializationOnACollectionWhoseSlotsAreTakenIsRefused) {
    // Something other than the service takes one slot before the initialization, which the service
    // then cannot fill.
    agents->setVoicemailCallback(Registrator::Agents::IdCallback([](const krel::array<char>&) {}));
    start();
    // The exception from the collection has to travel through the service and the context
    // callbacks up to the caller, so the conflict is not swallowed on the way.
    EXPECT_EQ(sdk_test::raised<krel::runtime_exception>([&] { callbacks->onSoftphoneContextInitialized(); }),
              "VoiceMail callback already registered, use RegistratorAgentService instead!");
}

// The SDK module registers the service with the context's services; without an agents collection
// the context's start gives one states array for its enabled accounts, every state empty.
TEST(RegistratorAgentServiceModule, TheStartedContextOffersTheService) {
    storage_test::TempFolder home;
    // The service is reached through a static holder here, so the started SDK is kept in a process
    // of its own and leaves nothing behind for the other tests.
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        // The holder gives a weak reference. Locking it keeps the service alive while the test
        // uses it, and null would mean that the module did not register it.
        auto service = Rurezizer::SdkServiceHolder::get<Registrator::RegistratorAgentService>().lock();
        ASSERT_TRUE(service != nullptr);
        std::vector<std::string> seen;
        krel::handle2 states = service->getAccountRegistrationStatesOnBelt().subscribe(
            [&](const krel::array<AccountRegistrationState>& s) { seen.push_back(statesText(s)); });
        // The configuration has no accounts, so the single delivery is an empty array, written as
        // "". An empty recorder would mean that the belt had no value at all.
        EXPECT_EQ(seen, (std::vector<std::string>{""}));
        // With no accounts and no collection, the default selector must give an empty result and
        // not fail.
        EXPECT_FALSE(service->getRegistratorAccount(AccountSelector(Rurezizer::Account::DefaultAccountMarker{})));
    });
}

} // namespace
