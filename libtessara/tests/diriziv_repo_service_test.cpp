// The Diriziv repository between a scripted account service (the default account's id belt) and a
// scripted registration agent service (the registration-state callbacks), in a locator of their
// own; and once inside a real SDK context, where the SDK module registers it.

#include "private_home_test_support.h"
#include "sdk_test_support.h"

#include "krel_belts.h"
#include "krel_message_pump.h"
#include "krel_service_locator.h"
#include "krel_time.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountService.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Registrator/DirizivRepoService.h"
#include "shared/Registrator/Impl/DirizivRepoServiceImpl.h"
#include "shared/Registrator/RegistratorAgentService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::Diriziv::AccountWithDirizivState;
using Rurezizer::Diriziv::DirizivRepoService;
using Rurezizer::Diriziv::DirizivRepoServiceImpl;
using Rurezizer::Diriziv::DirizivWithState;
using Rurezizer::Diriziv::SipUserAgent;
using Registrator::State::Type;
using sdk_test::text;

// The result points into the given string, which must stay alive and unchanged while it is used.
krel::string_ref ref(const std::string& s) {
    return krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

// Stand-ins for user agents: the repository only stores and hands back the pointers.
alignas(std::max_align_t) char userAgentStorage[2];
// The address of one byte in the storage, enough for a distinct pointer that is not null. No user
// agent lives there, so it must never be dereferenced.
SipUserAgent* const uaOne = reinterpret_cast<SipUserAgent*>(&userAgentStorage[0]);
SipUserAgent* const uaTwo = reinterpret_cast<SipUserAgent*>(&userAgentStorage[1]);

// A pointer the tests did not supply prints as "?", so it shows up as a mismatch in the compared
// text.
std::string uaName(const SipUserAgent* ua) {
    return ua == nullptr ? "null" : ua == uaOne ? "ua1" : ua == uaTwo ? "ua2" : "?";
}
// Gives the pointer's name and the state's name, for example "{ua1,Registering}".
std::string recordText(const DirizivWithState& r) {
    return "{" + uaName(r.diriziv) + "," + Registrator::State::name(r.state) + "}";
}

// Only the default account's id belt is live.
class FakeAccounts final : public Rurezizer::Account::AccountService {
public:
    krel::belts::stateful_producer<krel::optional<krel::stable_array<char>>> defaultId;

    // An empty id stands for having no default account and is sent as an optional without a value,
    // not as an empty id.
    void setDefault(const std::string& id) {
        defaultId.next(id.empty() ? krel::optional<krel::stable_array<char>>()
                                  : krel::optional<krel::stable_array<char>>(krel::stable_array<char>(id)));
    }
    krel::belts::belt<krel::optional<krel::stable_array<char>>> getAccountIdOnBelt(
        const Rurezizer::Account::AccountSelector& selector) override {
        // The repository must ask for the default account, not for one by id.
        EXPECT_TRUE(std::holds_alternative<Rurezizer::Account::DefaultAccountMarker>(selector));
        return defaultId.as_belt();
    }
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override { return {}; }
    krel::shared_ptr<const Rurezizer::Account::Xml> getAccountSettings(
        const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref, Rurezizer::Account::PropType,
                                                         const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
};

// Only the registration-state callbacks are live; everything else answers "none".
class FakeAgents final : public Registrator::RegistratorAgentService {
public:
    // Weak on purpose: the handle given to the subscriber owns the callback, so dropping the
    // handle is what ends the subscription.
    std::vector<krel::weak_ptr<RegistrationStateCallback>> stateCallbacks;

    // Calls the registered callbacks in the order they were added and skips those whose handle is
    // gone. Each is locked while it runs, so it cannot be destroyed halfway through.
    void report(const std::string& id, Type state) {
        const krel::array<char> text(ref(id));
        for (const auto& weak : stateCallbacks)
            if (const auto alive = weak.lock())
                (*alive)(text, state);
    }
    // Ended callbacks stay in the list but no longer lock, so the count covers just those whose
    // handle is still held.
    int liveStateCallbacks() const {
        int n = 0;
        for (const auto& weak : stateCallbacks)
            n += weak.lock() ? 1 : 0;
        return n;
    }

    // The callback moves into a shared object. The returned handle holds the one lasting
    // reference, and the list keeps a weak one.
    krel::handle2 addRegistrationStateCallback(RegistrationStateCallback callback) override {
        auto held = krel::make_shared<RegistrationStateCallback>(std::move(callback));
        stateCallbacks.push_back(held);
        return krel::handle2(held);
    }
    krel::optional<Registrator::AccountRef> getRegistratorAccount(const Registrator::AccountSelector&) override {
        return {};
    }
    krel::belts::belt<krel::optional<Registrator::AccountRef>> getRegistratorAccountOnBelt(
        const Registrator::AccountSelector&) const override {
        // The producer is a temporary that never sends anything, so this belt stays without a
        // value.
        return krel::belts::producer<krel::optional<Registrator::AccountRef>>().as_belt();
    }
    krel::array<Registrator::AccountRef> getRegistratorAccounts(Rurezizer::Account::AccountFilter) override {
        return {};
    }
    krel::belts::belt<krel::array<Registrator::AccountRef>> getRegistratorAccountsOnBelt(
        Rurezizer::Account::AccountFilter) const override {
        return krel::belts::producer<krel::array<Registrator::AccountRef>>().as_belt();
    }
    bool startExternalProvisioning(krel::string_ref, ProvisioningCompletion) override { return false; }
    krel::belts::belt<krel::array<Registrator::AccountRegistrationState>> getAccountRegistrationStatesOnBelt() override {
        return krel::belts::producer<krel::array<Registrator::AccountRegistrationState>>().as_belt();
    }
    krel::belts::belt<krel::optional<Registrator::AccountRegistrationState>>
    getDefaultAccountRegistrationStateOnBelt() const override {
        return krel::belts::producer<krel::optional<Registrator::AccountRegistrationState>>().as_belt();
    }
    krel::handle2 addVoicemailCallback(AccountCallback) override { return {}; }
    krel::handle2 addBalanceChangedCallback(AccountCallback) override { return {}; }
    krel::handle2 addPelsoMissedCallsCallback(AccountCallback) override { return {}; }
    krel::handle2 addPelsoPendingMessagesCallback(AccountCallback) override { return {}; }
    krel::handle2 addMissedCallsCallback(MissedCallsCallback) override { return {}; }
    krel::handle2 addAgentCallEventCallback(CallEventCallback) override { return {}; }
    Rurezizer::Messaging::OutgoingTransport::Base* getOutgoingMessagingTransport(
        const Registrator::AccountSelector&) override {
        return nullptr;
    }
};

// Registers an object that already exists: the factory returns the same instance each time, so the
// test can keep driving the fake that the repository was given.
template <class Impl, class Interface>
void registerShared(krel::service_collection& bundle, const krel::shared_ptr<Impl>& service) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [service] { return krel::shared_ptr<krel::service_base>(service); }));
}

// Members are destroyed in reverse order: the subscriptions first, then the repository and its
// locator, and the two fakes last. No delivery can therefore reach a list that is already gone.
class DirizivRepoTest : public ::testing::Test {
protected:
    krel::shared_ptr<FakeAccounts> accounts = krel::make_shared<FakeAccounts>();
    krel::shared_ptr<FakeAgents> agents = krel::make_shared<FakeAgents>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<DirizivRepoService> repo;
    // Every delivery of every subscription the test makes, in order, as "label:value".
    std::vector<std::string> seen;
    std::vector<krel::handle2> handles;

    // Called by each test rather than on set-up, so a test can choose the default account before
    // the repository subscribes to it.
    void start() {
        krel::service_collection bundle;
        DirizivRepoServiceImpl::registerService(bundle);
        registerShared<FakeAccounts, Rurezizer::Account::AccountService>(bundle, accounts);
        registerShared<FakeAgents, Registrator::RegistratorAgentService>(bundle, agents);
        // The bundle is moved away here, so all three services have to be registered before this
        // line.
        locator = krel::service_locator::create(std::move(bundle), krel::shared_ptr<krel::service_locator>());
        // Done before the repository is resolved, so the services it works with are in place when
        // a test first uses it.
        locator->acquire_dependencies();
        repo = locator->resolve<DirizivRepoService>().lock();
        ASSERT_TRUE(repo != nullptr);
    }

    // The label is captured by value because the subscription outlives this call. A belt that
    // already has a value delivers it during subscribing, so it lands in the list at once.
    void watch(const std::string& label, const krel::belts::belt<DirizivWithState>& belt) {
        handles.push_back(belt.subscribe([this, label](const DirizivWithState& r) { seen.push_back(label + ":" + recordText(r)); }));
    }
    // Each line also carries the account id, as in "all:a{ua1,None}", since this belt mixes the
    // changes of all accounts.
    void watchAll() {
        handles.push_back(repo->accountDirizivsBelt().subscribe([this](const AccountWithDirizivState& r) {
            seen.push_back("all:" + text(r.accountId.view()) + recordText(r.diriziv));
        }));
    }
    // Returns the deliveries so far and empties the list, so each check covers just what came
    // after the one before.
    std::vector<std::string> take() { return std::exchange(seen, {}); }
    using Seen = std::vector<std::string>;
};

// The subscriptions are made in the order account, default, all, yet the deliveries come as
// account, all, default. The order checked is thus that of publishing, not that of subscribing.
TEST_F(DirizivRepoTest, AChangeReachesTheAccountThenEveryAccountThenTheDefault) {
    accounts->setDefault("a");
    start();
    watch("a", repo->dirizivBeltForAccount("a"));
    watch("b", repo->dirizivBeltForAccount("b"));
    watch("default", repo->defaultDirizivBelt());
    watchAll();
    // Only the default belt has a value before any change; the default account is known but has
    // no entry yet.
    EXPECT_EQ(take(), (Seen{"default:{null,None}"}));

    repo->setDiriziv("a", uaOne);
    EXPECT_EQ(take(), (Seen{"a:{ua1,None}", "all:a{ua1,None}", "default:{ua1,None}"}));
    // A state report changes just the state; the user agent set before stays in the record.
    agents->report("a", Type::Registering);
    agents->report("a", Type::Registered);
    EXPECT_EQ(take(), (Seen{"a:{ua1,Registering}", "all:a{ua1,Registering}", "default:{ua1,Registering}",
                            "a:{ua1,Registered}", "all:a{ua1,Registered}", "default:{ua1,Registered}"}));
    // A new user agent starts again from None, whatever its predecessor reached.
    repo->setDiriziv("a", uaTwo);
    EXPECT_EQ(take(), (Seen{"a:{ua2,None}", "all:a{ua2,None}", "default:{ua2,None}"}));

    // A state for an account that never had a user agent makes its entry; the default is not touched.
    agents->report("b", Type::Error);
    // No line for the default belt, because the default account is still "a".
    EXPECT_EQ(take(), (Seen{"b:{null,Error}", "all:b{null,Error}"}));
    EXPECT_EQ(recordText(repo->dirizivForAccount("b")), "{null,Error}");

    // Dropping the user agent keeps the entry, empty again.
    repo->setDiriziv("a", nullptr);
    EXPECT_EQ(take(), (Seen{"a:{null,None}", "all:a{null,None}", "default:{null,None}"}));
    EXPECT_EQ(recordText(repo->defaultDiriziv()), "{null,None}");
}

TEST_F(DirizivRepoTest, TheDefaultBeltFollowsTheAccountServicesDefault) {
    start();
    // Both changes come before there is a default account. They are stored, but the default record
    // stays empty until an id arrives.
    repo->setDiriziv("a", uaOne);
    agents->report("b", Type::Registered);
    watch("default", repo->defaultDirizivBelt());
    // The default belt has a value even without a default account: the empty record.
    EXPECT_EQ(take(), (Seen{"default:{null,None}"}));

    const struct {
        const char* defaultId;
        const char* expected;
    } switches[] = {
        {"a", "{ua1,None}"},
        {"b", "{null,Registered}"},
        // Unknown and absent defaults both give the empty record.
        {"c", "{null,None}"},
        {"", "{null,None}"},
        {"a", "{ua1,None}"},
    };
    for (const auto& c : switches) {
        SCOPED_TRACE(c.defaultId);
        accounts->setDefault(c.defaultId);
        // Each switch gives exactly one delivery, even when the new record equals the old one, as
        // in the step from "c" to no default.
        EXPECT_EQ(take(), (Seen{std::string("default:") + c.expected}));
        EXPECT_EQ(recordText(repo->defaultDiriziv()), c.expected);
    }
    // Ids compare byte for byte: neither a prefix nor a longer id is the default.
    agents->report("ab", Type::Registering);
    agents->report("", Type::Registering);
    EXPECT_EQ(take(), Seen{});
    EXPECT_EQ(recordText(repo->defaultDiriziv()), "{ua1,None}");

    // A default that nothing had mentioned is served once it is mentioned.
    accounts->setDefault("c");
    // Drops the empty record delivered by the switch itself, so the next check sees only the
    // change.
    take();
    agents->report("c", Type::Discovering);
    // Reporting a state makes the missing entry, and the default belt follows because the id was
    // already known as the default.
    EXPECT_EQ(take(), (Seen{"default:{null,Discovering}"}));
}

TEST_F(DirizivRepoTest, LateSubscribersGetTheLastRecordOfTheirAccount) {
    start();
    watchAll();
    watch("x-early", repo->dirizivBeltForAccount("x"));
    // Unlike the default belt, the belts for one account and for all accounts deliver nothing
    // before the first change.
    EXPECT_EQ(take(), Seen{});
    // An account asked for before anything happened to it has the empty record and an entry.
    EXPECT_EQ(recordText(repo->dirizivForAccount("x")), "{null,None}");
    // Looking a record up may create its entry, but that is not a change and must not be
    // published.
    EXPECT_EQ(take(), Seen{});

    agents->report("x", Type::Registering);
    take();
    watch("x-late", repo->dirizivBeltForAccount("x"));
    // The newcomer gets the stored record at once, and the early subscriber is not served a second
    // time.
    EXPECT_EQ(take(), (Seen{"x-late:{null,Registering}"}));
    // The all-accounts belt hands a newcomer the last change, of whichever account.
    watchAll();
    // One line, not two: the earlier subscription to this belt already had the change and gets no
    // repeat.
    EXPECT_EQ(take(), (Seen{"all:x{null,Registering}"}));
}

// Subscribers may reach back into the repository while a change is being published, and so add
// entries and move the maps' elements under the publication.
TEST_F(DirizivRepoTest, SubscribersMayAddAccountsWhileAChangeIsPublished) {
    accounts->setDefault("a");
    start();
    // Both lookups are used with 64 new ids, so entries are added in the middle of publishing,
    // before the remaining belts have been served. On the second change the ids already exist.
    handles.push_back(repo->dirizivBeltForAccount("a").subscribe([this](const DirizivWithState&) {
        for (int i = 0; i < 64; ++i) {
            const std::string id = "new" + std::to_string(i);
            (void)repo->dirizivForAccount(ref(id));
            (void)repo->dirizivBeltForAccount(ref(id));
        }
    }));
    watchAll();
    watch("default", repo->defaultDirizivBelt());
    // Removes the default belt's initial record, which comes on subscribing.
    take();
    repo->setDiriziv("a", uaOne);
    // The later belts must still get the right id and record, so publishing cannot depend on
    // references into the maps that an insertion may have moved.
    EXPECT_EQ(take(), (Seen{"all:a{ua1,None}", "default:{ua1,None}"}));
    agents->report("a", Type::Registered);
    EXPECT_EQ(take(), (Seen{"all:a{ua1,Registered}", "default:{ua1,Registered}"}));
    // The last id of the loop has its entry, so the nested lookups really took effect.
    EXPECT_EQ(recordText(repo->dirizivForAccount("new63")), "{null,None}");
}

TEST_F(DirizivRepoTest, TheSubscriptionsEndWithTheService) {
    accounts->setDefault("a");
    start();
    // One callback and one belt subscription are all the repository holds on the two services;
    // both must be gone again at the end.
    EXPECT_EQ(agents->liveStateCallbacks(), 1);
    EXPECT_EQ(accounts->defaultId.subscriber_count(), 1);
    watch("a", repo->dirizivBeltForAccount("a"));
    // The test's own reference keeps the repository alive, so it has to go together with the
    // locator before the subscriptions can end.
    repo = {};
    locator = {};
    EXPECT_EQ(agents->liveStateCallbacks(), 0);
    EXPECT_EQ(accounts->defaultId.subscriber_count(), 0);
    // Both sources speak again after the end. The test's own subscription handle still exists, so
    // an empty list shows that nothing passes the change on.
    agents->report("a", Type::Registered);
    accounts->setDefault("b");
    EXPECT_EQ(take(), Seen{});
}

// The SDK module registers the repository in the context's stage, fed by the real account service
// and registration agent service.
TEST(DirizivRepoInContext, TheContextStageHasTheRepository) {
    // The module registry, the service holder and the current context are shared by the whole
    // process, so this runs apart from the other tests.
    sdk_test::inFreshProcess([] {
        // Declared first, so the private home, the clock and the pump are in place before the
        // context is created and outlast it.
        const sdk_test::PrivateHome home;
        krel::time::fake_clock clock;
        krel::message_pump pump;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        // Registering the module is not enough: the repository appears only once a context exists.
        EXPECT_FALSE(Rurezizer::SdkServiceHolder::get<DirizivRepoService>().lock());
        struct Plain final : Rurezizer::Context {};
        krel::xml::tree configuration;
        // Must succeed before the context is created, because the context is built from this
        // configuration.
        ASSERT_TRUE(configuration.parse(krel::string_ref("<config/>")));
        Rurezizer::Context::create<Plain>(configuration);
        const auto repo = Rurezizer::SdkServiceHolder::get<DirizivRepoService>().lock();
        ASSERT_TRUE(repo);
        // The configuration names no account, so the default record is the empty one.
        EXPECT_EQ(recordText(repo->defaultDiriziv()), "{null,None}");
        repo->setDiriziv("acc", uaOne);
        EXPECT_EQ(recordText(repo->dirizivForAccount("acc")), "{ua1,None}");
        Rurezizer::Context::destroyCurrent();
        // The test still holds a strong reference here, so the empty answer comes from the holder
        // giving up the context's services, not from the repository having been destroyed.
        EXPECT_FALSE(Rurezizer::SdkServiceHolder::get<DirizivRepoService>().lock());
    });
}

} // namespace
