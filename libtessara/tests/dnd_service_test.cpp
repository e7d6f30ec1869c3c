// The do-not-disturb service: its verdicts from the switches, the telephony servers' states and the
// plans; its changes of switches and plans; and its judgement of incoming calls. The service runs in
// a locator with recording fakes of the preference keys, the accounts and the two remote-account
// services, in Berlin, on a fake clock.

#include "shared/OfficeHours/Impl/DndServiceImpl.h"

#include "dnd_test_support.h"

#include "krel_exception.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_service_locator.h"
#include "krel_time.h"
#include "krel_xml_writer.h"
#include "shared/Mergeable/MergedTree.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace dnd_test;
using Rurezizer::DndWeekTime;
using Rurezizer::Account::AccountSelector;
using Rurezizer::Account::DefaultAccountMarker;
using Rurezizer::Dnd::CheckResult;
using Rurezizer::Dnd::Filter;

// Resolves a selector to the key the fakes use in their maps. The default marker becomes the id
// passed in, which is empty when no account has been added; lookups by that id then find nothing.
std::string selectorId(const AccountSelector& selector, const std::string& defaultId) {
    if (std::holds_alternative<DefaultAccountMarker>(selector))
        return defaultId;
    return str(Rurezizer::Account::selectorText(selector).view());
}

// The tests set the plain fields directly and the service reads them through the getters at each
// question. The plan alone is a live stream, so the service can follow it. The setters write back
// into the same fields, so a test can read there what the service stored.
class FakePreferences final : public Rurezizer::PreferenceKeys::LibtessaraPrefKeyService {
public:
    bool business = false;
    // 65535 stands for an application with several accounts. The tests set 1 to make the
    // application's own questions and switches go to the default account instead.
    int maxAccounts = 65535;
    bool immediate = false;
    krel::belts::stateful_producer<krel::xml::tree> plan;
    // Counts the calls of setDoNotDisturb, so a test can tell a rejected plan from one that was
    // written and looks the same.
    int planWrites = 0;

    // The stream needs a first value: getDoNotDisturb dereferences the last one, and the service
    // reads the plan at start-up. A plan without entries blocks nobody.
    FakePreferences() { plan.next(krel::xml::tree(krel::stable_array<char>("doNotDisturb"))); }

    bool isWebviewDebugEnabled() override { return false; }
    void setLastKnownSsoToken(krel::array_const_ref<char>) override {}
    krel::optional<krel::string> getOffice365RedirectUrl() override { return {}; }
    krel::optional<krel::string> getGoogleRedirectUrl() override { return {}; }
    bool isPushNotificationsEnabled() override { return false; }
    Rurezizer::PreferenceKeys::EulaState getEulaState() override {
        return Rurezizer::PreferenceKeys::EulaState::NotRequired();
    }
    bool isForwardingEnabled() override { return false; }
    krel::belts::belt<bool> isForwardingEnabledOnBelt() const override { return krel::belts::empty<bool>(); }
    bool isBusiness() override { return business; }
    krel::belts::belt<bool> isBusinessOnBelt() override { return krel::belts::empty<bool>(); }
    bool isImmediateDndEnabled() override { return immediate; }
    // The stream gives no values, so a changed switch is seen through the getter alone.
    krel::belts::belt<bool> isImmediateDndEnabledOnBelt() override { return krel::belts::empty<bool>(); }
    void setImmediateDndEnabled(bool enabled) override { immediate = enabled; }
    int getMaxAccounts() override { return maxAccounts; }
    krel::belts::belt<int> getMaxAccountsOnBelt() override { return krel::belts::empty<int>(); }
    krel::xml::tree getDoNotDisturb() override { return *plan.last(); }
    krel::belts::belt<krel::xml::tree> getDoNotDisturbOnBelt() override { return plan.as_belt(); }
    // Pushing the document into the stream is what makes the service refill its plan. The tests
    // look at the refilled plan right after the call, without running a message pump.
    void setDoNotDisturb(const krel::xml::tree& document) override {
        ++planWrites;
        plan.next(document);
    }
};

// Accounts as settings documents; the first is the default account. The "immediateDnd" property is
// read from the settings as the account store does.
class FakeAccounts final : public Rurezizer::Account::AccountService {
public:
    // Keeps the order of adding, which the map, sorted by id, would lose. The front decides the
    // default account, and getAccountIds lists in this order.
    std::vector<std::string> order;
    std::map<std::string, krel::shared_ptr<Rurezizer::Account::Xml>> settings;
    // Counts updateAccountSettings, not add, so setting up accounts does not disturb the counts
    // the tests compare.
    int writes = 0;

    // Wraps the given inner XML in an account element and stores it. The returned reference points
    // into the stored tree, so a test can merge more into it; it must not be used after
    // updateAccountSettings has replaced that tree.
    Rurezizer::Account::Xml& add(const std::string& id, const std::string& document = "") {
        krel::xml::tree root = xml("<account id=\"" + id + "\">" + document + "</account>");
        // Priority 10 lies below the 40 with which the service writes the user's changes, so these
        // can replace what was provisioned here.
        auto tree = krel::shared_ptr<Rurezizer::Account::Xml>(new Rurezizer::Account::Xml(
            root, Rurezizer::Mergeable::Source{krel::stable_array<char>("provisioning"), 10}));
        order.push_back(id);
        settings[id] = tree;
        return *tree;
    }

    std::string defaultId() const { return order.empty() ? std::string() : order.front(); }

    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter filter) override {
        krel::array<krel::stable_array<char>> ids;
        // Filter value 1 lists the accounts; another value gives an empty list.
        if (filter == 1)
            for (const std::string& id : order)
                ids.push_back(krel::stable_array<char>(id));
        return ids;
    }
    krel::shared_ptr<const Rurezizer::Account::Xml>
    getAccountSettings(const AccountSelector& account) override {
        // An unknown id gives a null pointer, and so does the default marker while there are no
        // accounts. The service has to take that as an account that is gone.
        auto found = settings.find(selectorId(account, defaultId()));
        return found == settings.end() ? krel::shared_ptr<const Rurezizer::Account::Xml>()
                                       : krel::shared_ptr<const Rurezizer::Account::Xml>(found->second);
    }
    void updateAccountSettings(const Rurezizer::Account::Xml& updated) override {
        ++writes;
        // The account is named by the id in the document itself, so the updated tree must still
        // carry its id attribute.
        const std::string id = str(Rurezizer::Mergeable::nodeId(updated.root()).view());
        // Stores a new tree built from the updated root instead of changing the old one in place.
        // Whoever still holds the old shared pointer keeps reading the old settings, while
        // references from root() or add() may no longer be valid.
        settings[id] = krel::shared_ptr<Rurezizer::Account::Xml>(
            Rurezizer::Account::Xml::fromXml(updated.root()).release());
    }
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref name,
                                                         Rurezizer::Account::PropType type,
                                                         const AccountSelector& account) override {
        auto tree = getAccountSettings(account);
        // An unknown account, another type than Bool and an absent node all end in an empty
        // property, which differs from a property that is present and false.
        if (tree == nullptr || type != Rurezizer::Account::PropType::Bool)
            return {};
        const std::int32_t index = tree->root().find_node_index(name);
        if (index < 0)
            return {};
        // Just the text "1" counts as true: <immediateDnd>0</immediateDnd> gives false.
        return tree->root().nodes[index].data.view() == krel::string_ref("1");
    }

    // The id must be that of an added account, since the stored pointer is dereferenced unchecked.
    // Fetch the root again after each change of the account, because a write replaces the tree.
    const krel::xml::tree& root(const std::string& id) { return settings[id]->root(); }
};

// A remote-account service serving the accounts it has a state for (empty optional: served, state
// unknown).
template <class Interface> class FakeRemote final : public Interface {
public:
    // An account has one of three conditions here: no key means not served, a key with an empty
    // optional means served with an unknown state, and a key with a value is the known state.
    std::map<std::string, krel::optional<bool>> states;
    // The accepted requests, in order. A request does not change the state in the map, as a server
    // would have to confirm it first.
    std::vector<std::pair<std::string, bool>> requests;
    // Needed to resolve the default marker; it has to be set before the first call, which SetUp
    // does.
    const FakeAccounts* accounts = nullptr;

    bool setDND(const AccountSelector& account, bool enabled) override {
        const std::string id = selectorId(account, accounts->defaultId());
        // False tells the service that this server does not handle the account, so it can turn to
        // the other server or to the account's own property. Such a call is not recorded.
        if (states.find(id) == states.end())
            return false;
        requests.emplace_back(id, enabled);
        return true;
    }
    krel::optional<bool> getDND(const AccountSelector& account) override {
        // An account that is not served and one whose state is unknown both come back as an empty
        // optional, so the two cannot be told apart by this call.
        auto found = states.find(selectorId(account, accounts->defaultId()));
        return found == states.end() ? krel::optional<bool>() : found->second;
    }
    krel::belts::belt<krel::optional<bool>> getDNDOnBelt(const AccountSelector& account) override {
        // One value, taken when the stream is asked for; a later change in the map is not
        // announced.
        return krel::belts::just(getDND(account));
    }
};

using FakeBroadSoft = FakeRemote<Rurezizer::BroadSoft::BroadSoftRemoteAccountService>;
using FakeMetaSwitch = FakeRemote<Rurezizer::MetaSwitch::MetaSwitchRemoteAccountService>;

// Registers an existing object as the implementation of an interface, so the test and the service
// work on the same fake.
template <class Impl, class Interface>
void registerFake(krel::service_collection& bundle, const krel::shared_ptr<Impl>& fake) {
    // The factory holds its own shared pointer and returns that one instance instead of making a
    // new one. Whatever a test sets in the fake is thereby what the service reads.
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [fake] { return krel::shared_ptr<krel::service_base>(fake); }));
}

// The plans of the tests: "all" blocks everybody, "listed" a contact's number, "unknown" callers
// matching no contact; each from 08:00 to 18:00 on every day.
std::string entry(const std::string& kind, const std::string& window = "<from>08:00</from><to>18:00</to>",
                  const std::string& weekdays = "127") {
    // A kind without a branch below, such as "all", adds no restriction and so applies to every
    // caller. The weekdays are a bit mask: 127 sets seven bits for all days, and 31 (1+2+4+8+16)
    // the five from Monday to Friday.
    std::string e = "<dndEntry><enabled>1</enabled>" + window + "<weekdays>" + weekdays + "</weekdays>";
    // The number is written with spaces on purpose: the incoming calls use "+49305551234" and
    // "5551234", and both must match it.
    if (kind == "listed")
        e += "<contacts><contactInfo phone=\"+49 30 5551234\"/></contacts>";
    if (kind == "unknown")
        e += "<unknownContact>1</unknownContact>";
    // The mark of a user the user blocked is the comment text, which sets this entry apart from an
    // ordinary listed contact. Such an entry counts outside business mode too.
    if (kind == "blocked")
        e += "<contacts><contactInfo name=\"Untitled\" phone=\"+49305551234\"/></contacts><comment>_blocked_user</comment>";
    return e + "</dndEntry>";
}

// With empty entries this is a valid plan that blocks nobody; the table tests use it to clear the
// service-wide plan of the row before.
std::string plan(const std::string& entries) {
    return "<doNotDisturb>" + entries + "</doNotDisturb>";
}

// Builds the service anew for each test from the fakes below. The members are destroyed in reverse
// order, so the service and its locator go first and the fakes, the clock and the zone outlive
// them.
class DndServiceTest : public ::testing::Test {
protected:
    ScopedZone zone{"Europe/Berlin"};
    krel::time::fake_clock clock;
    // The fixture keeps the fakes by their own types, so the tests can set fields and read
    // counters that the interfaces do not offer.
    krel::shared_ptr<FakePreferences> preferences = krel::make_shared<FakePreferences>();
    krel::shared_ptr<FakeAccounts> accounts = krel::make_shared<FakeAccounts>();
    krel::shared_ptr<FakeBroadSoft> broadSoft = krel::make_shared<FakeBroadSoft>();
    krel::shared_ptr<FakeMetaSwitch> metaSwitch = krel::make_shared<FakeMetaSwitch>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<Rurezizer::Dnd::ServiceImpl> dnd;

    void SetUp() override {
        // Monday 15 January 2024, 10:00 in Berlin.
        clock.set_realtime_us(utcMicros(2024, 1, 15, 9, 0));
        // The remote fakes hold plain pointers to the accounts. They are set before the locator
        // starts the service, which may ask for states from then on.
        broadSoft->accounts = accounts.get();
        metaSwitch->accounts = accounts.get();
        krel::service_collection bundle;
        Rurezizer::Dnd::ServiceImpl::registerService(bundle);
        registerFake<FakePreferences, Rurezizer::PreferenceKeys::LibtessaraPrefKeyService>(bundle,
                                                                                           preferences);
        registerFake<FakeAccounts, Rurezizer::Account::AccountService>(bundle, accounts);
        registerFake<FakeBroadSoft, Rurezizer::BroadSoft::BroadSoftRemoteAccountService>(bundle, broadSoft);
        registerFake<FakeMetaSwitch, Rurezizer::MetaSwitch::MetaSwitchRemoteAccountService>(bundle,
                                                                                            metaSwitch);
        // The collection is used up here, so everything must be registered before. The null
        // pointer means that there is no parent locator.
        locator = krel::service_locator::create(std::move(bundle), krel::shared_ptr<krel::service_locator>());
        // This starts the service with its dependencies. Without it there would be no service-wide
        // plan, as BeforeStartUpThereIsNoServiceWidePlan shows for a service that was never
        // started.
        locator->acquire_dependencies();
        // The tests also call methods of the implementation, so the resolved interface is cast. A
        // wrong type gives null, and the assertion below then keeps the test body from running.
        dnd = krel::dynamic_pointer_cast<Rurezizer::Dnd::ServiceImpl>(
            locator->resolve<Rurezizer::Dnd::Service>().lock());
        ASSERT_TRUE(dnd != nullptr);
    }

    void setGlobalPlan(const std::string& text) { dnd->setGlobalDndPlan(xml(text)); }

    // Names the string alternative explicitly, so the text is taken as an account id and not
    // converted to another alternative of the selector.
    AccountSelector id(const char* account) {
        return AccountSelector(std::in_place_type<krel::string>, krel::string(krel::string_ref(account)));
    }

    // Makes an incoming call event. A null caller leaves out the remote user altogether, while an
    // empty one adds a user without a number, the anonymous caller. The key goes into genericUri:
    // in the cases below "nx:+4917012345" is a caller matching no contact and "c:17" a known
    // contact.
    Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::Event>
    call(const char* account, const char* from, const char* key = "") {
        auto event = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Call);
        event->accountId = krel::string(krel::string_ref(account));
        if (from != nullptr) {
            Rurezizer::EventHistory::RemoteUser user;
            user.transportUri = krel::string(krel::string_ref(from));
            user.genericUri = krel::string(krel::string_ref(key));
            event->remoteUsers.push_back(user);
        }
        return event;
    }
};

// Each row is asked three ways: for the account, for the application limited to one account, and
// for the application with several accounts. The clock stays at Monday 10:00, so the default
// window of 08:00 to 18:00 covers it.
TEST_F(DndServiceTest, VerdictsFromSwitchesServersAndPlans) {
    struct Case {
        const char* name;
        bool business;
        bool accountSwitch;
        bool appSwitch;
        bool served;                    // the account is a BroadSoft account
        // Used when served is set. An empty value is then a served account whose state is not
        // known yet.
        krel::optional<bool> broadSoft; // its server-side state
        std::string accountPlan;
        std::string globalPlan;
        // 0 is Local, 1 is Server and 2 is Either; 7 is none of them and must give no verdict for
        // an account.
        std::int32_t filter;
        bool dnd;
        // Differs from dnd where a plan decides: a plan covering now makes do-not-disturb active,
        // but not immediate do-not-disturb.
        bool immediate;
    };
    const krel::optional<bool> unknown;
    // In the row with a listed entry before a global one, there is no caller to compare, so the
    // account's entry does not switch do-not-disturb on. It still comes first and keeps the global
    // entry for everybody from deciding.
    const Case cases[] = {
        {"not business, no switch: the plans are not consulted", false, false, false, false, unknown,
         entry("all"), "", 0, false, false},
        {"business, no switch: a plan for everybody covering now", true, false, false, false, unknown,
         entry("all"), "", 0, true, false},
        {"business, no switch: a plan that does not cover now", true, false, false, false, unknown,
         entry("all", "<from>19:00</from><to>20:00</to>"), "", 0, false, false},
        {"business: the service-wide plan for everybody", true, false, false, false, unknown, "",
         entry("all"), 0, true, false},
        {"business: a listed entry of the account before a global one for everybody", true, false, false,
         false, unknown, entry("listed"), entry("all"), 0, false, false},
        {"the account's switch", false, true, false, false, unknown, "", "", 0, true, true},
        {"the application's switch", false, false, true, false, unknown, "", "", 0, true, true},
        {"Local ignores the server", false, true, false, true, krel::optional<bool>(false), "", "", 0, true,
         true},
        {"Either: the known server state wins over the switch", false, true, false, true,
         krel::optional<bool>(false), "", "", 2, false, false},
        {"Either: the known server state wins over the plans", true, false, false, true,
         krel::optional<bool>(false), entry("all"), "", 2, false, false},
        {"Either: an unknown server state falls back to Local", true, false, false, true, unknown,
         entry("all"), "", 2, true, false},
        {"Server: the server's state", false, false, false, true, krel::optional<bool>(true), "", "", 1, true,
         true},
        {"Server: no remote account gives no verdict, no plans", true, true, false, false, unknown,
         entry("all"), "", 1, false, false},
        {"another filter value: no verdict", true, true, true, true, krel::optional<bool>(true), entry("all"),
         "", 7, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one service, so the accounts, the server states and the switches are set
        // afresh for each. A state left over would make the next row's account a served one.
        accounts->order.clear();
        accounts->settings.clear();
        broadSoft->states.clear();
        preferences->business = c.business;
        preferences->immediate = c.appSwitch;
        std::string settings =
            c.accountSwitch ? "<immediateDnd>1</immediateDnd>" : "<immediateDnd>0</immediateDnd>";
        if (!c.accountPlan.empty())
            settings += plan(c.accountPlan);
        accounts->add("a1", settings);
        if (c.served)
            broadSoft->states["a1"] = c.broadSoft;
        // Goes through the service instead of the fake, and also for an empty plan, since the
        // service would otherwise keep the entries of the row before.
        setGlobalPlan(plan(c.globalPlan));
        EXPECT_EQ(dnd->isDndActive(id("a1"), Filter(c.filter)), c.dnd);
        EXPECT_EQ(dnd->isImmediateDndActive(id("a1"), Filter(c.filter)), c.immediate);
        // A single-account application answers for its default account.
        preferences->maxAccounts = 1;
        EXPECT_EQ(dnd->isDndActive(Filter(c.filter)), c.dnd);
        EXPECT_EQ(dnd->isImmediateDndActive(Filter(c.filter)), c.immediate);
        // With several accounts allowed, the application's switch alone.
        preferences->maxAccounts = 65535;
        // Here neither the plans nor the filter count. The row with filter 7 has the application's
        // switch on and expects true, though the account's own verdict was false; the row with a
        // global plan for everybody expects false.
        EXPECT_EQ(dnd->isDndActive(Filter(c.filter)), c.appSwitch);
        EXPECT_EQ(dnd->isImmediateDndActive(Filter(c.filter)), c.appSwitch);
    }
}

// Covers the path of a plan from setGlobalDndPlan through the preference and its stream back into
// the manager the service hands out.
TEST_F(DndServiceTest, TheServiceWidePlanFollowsThePreference) {
    std::vector<Rurezizer::DndDataManager*> announced;
    krel::handle2 h = dnd->getDndDataManagerOnBelt().subscribe(
        [&](Rurezizer::DndDataManager* const& p) { announced.push_back(p); });
    Rurezizer::DndDataManager* global = dnd->getDndDataManager();
    ASSERT_NE(global, nullptr);
    // A subscriber gets the present manager at once, without waiting for a change.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], global);
    EXPECT_EQ(global->count(), 0);

    setGlobalPlan(plan(entry("all") + entry("unknown")));
    EXPECT_EQ(preferences->planWrites, 1);
    EXPECT_EQ(global->count(), 2);
    EXPECT_EQ(dnd->getDndDataManager(), global) << "refilled in place";
    ASSERT_EQ(announced.size(), 2u);
    // The same pointer is announced again after a refill. A subscriber has to take each
    // announcement as a change, as comparing pointers would show none.
    EXPECT_EQ(announced[1], global);
    EXPECT_EQ(str(krel::xml::to_string(dnd->getGlobalDndPlan()).view()),
              str(krel::xml::to_string(xml(plan(entry("all") + entry("unknown")))).view()));

    // The root's name must match whole and in its exact case: one of these only adds a letter,
    // another only differs in capitals.
    for (const char* wrong : {"<officeHours/>", "<DndHours/>", "<doNotDisturbX/>", "<donotdisturb/>"}) {
        SCOPED_TRACE(wrong);
        // Caught by hand because the message is checked as well as the type.
        try {
            dnd->setGlobalDndPlan(xml(wrong));
            ADD_FAILURE() << "accepted";
        } catch (const krel::general_exception& e) {
            krel::string message;
            e.message(message);
            EXPECT_EQ(str(message.view()), "Invalid DND plan");
        }
        // There is no account "a1" in this test, and a valid plan for an unknown account is
        // quietly ignored. The exception therefore shows that the plan is checked before the
        // account is looked up.
        EXPECT_THROW(dnd->setAccountDnDPlan(id("a1"), xml(wrong)), krel::general_exception);
    }
    // Still the one write from above: a wrong plan is refused before it reaches the preference,
    // and the entries in use stay.
    EXPECT_EQ(preferences->planWrites, 1);
    EXPECT_EQ(global->count(), 2);
}

TEST_F(DndServiceTest, BeforeStartUpThereIsNoServiceWidePlan) {
    // Made without the locator, so it has no dependencies. The questions must be answerable in
    // this condition and give the quiet answer: null, false or an empty document.
    Rurezizer::Dnd::ServiceImpl fresh;
    EXPECT_EQ(fresh.getDndDataManager(), nullptr);
    EXPECT_FALSE(fresh.isDndActive(Filter::Local()));
    EXPECT_TRUE(fresh.getGlobalDndPlan().empty());
    int values = 0;
    krel::handle2 h =
        fresh.getDndDataManagerOnBelt().subscribe([&](Rurezizer::DndDataManager* const&) { ++values; });
    // The subscriber is not called with a null manager; it gets nothing until there is one.
    EXPECT_EQ(values, 0);
}

TEST_F(DndServiceTest, AccountPlansAndTheAccountList) {
    EXPECT_TRUE(dnd->getAccountsWithDnd(Filter::Local()).empty());
    // No value means there is no such account. An existing account without a plan gives an empty
    // document instead, as "a1" does below.
    EXPECT_FALSE(dnd->getAccountDnDPlan(id("gone")).has_value());
    accounts->add("a1", "<immediateDnd>1</immediateDnd>");
    accounts->add("a2", plan(entry("all")));
    const auto plain = dnd->getAccountDnDPlan(id("a1"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->empty());
    const auto a2 = dnd->getAccountDnDPlan(id("a2"));
    ASSERT_TRUE(a2.has_value());
    // The returned document is the plan element itself, not the account around it, so it can be
    // passed on to a setter or a DndDataManager as it is.
    EXPECT_EQ(str(a2->name.view()), "doNotDisturb");
    EXPECT_EQ(a2->nodes.size(), 1);

    preferences->business = false;
    auto list = dnd->getAccountsWithDnd(Filter::Local());
    // Lists every account with its verdict, not just those with do-not-disturb on: "a2" is there
    // with false. The order is that of the account store.
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(str(list[0].accountId.view()), "a1");
    EXPECT_TRUE(list[0].dnd);
    EXPECT_EQ(str(list[1].accountId.view()), "a2");
    EXPECT_FALSE(list[1].dnd);
    preferences->business = true;
    list = dnd->getAccountsWithDnd(Filter::Local());
    // Nothing but the business setting has changed; the plan of "a2" covers 10:00 in both lists.
    EXPECT_TRUE(list[1].dnd) << "the plan counts in business mode";
}

// A plan the user sets is written with source "gui" and priority 40. It replaces the one from
// "extProv" with 20 and yields to the one from "system" with 100.
TEST_F(DndServiceTest, SettingPlansOfAccountsKeepsHigherPriorities) {
    Rurezizer::Account::Xml& low = accounts->add("low");
    // Merged straight into the stored tree, so it does not count as a write by the service.
    Rurezizer::Mergeable::mergeXml(low, xml(plan(entry("listed"))),
                                   Rurezizer::Mergeable::Source{krel::stable_array<char>("extProv"), 20},
                                   Rurezizer::Mergeable::Filter::AllAllowed());
    Rurezizer::Account::Xml& high = accounts->add("high");
    Rurezizer::Mergeable::mergeXml(high, xml(plan(entry("listed"))),
                                   Rurezizer::Mergeable::Source{krel::stable_array<char>("system"), 100},
                                   Rurezizer::Mergeable::Filter::AllAllowed());

    dnd->setAccountDnDPlan(id("low"), xml(plan(entry("all"))));
    const krel::xml::tree& stored = accounts->root("low");
    // The inner search finds the plan and the outer one goes on behind it; -1 means the old plan
    // was replaced and not left beside the new one.
    ASSERT_EQ(stored.find_node_index("doNotDisturb", stored.find_node_index("doNotDisturb")), -1)
        << "one plan";
    const krel::xml::tree& written = stored.nodes[stored.find_node_index("doNotDisturb")];
    EXPECT_EQ(str(written.attributes.value_of("source").view()), "gui");
    EXPECT_EQ(str(written.attributes.value_of("priority").view()), "40");
    Rurezizer::DndDataManager read;
    read.fromXml(written);
    ASSERT_EQ(read.count(), 1);
    // The old entry had one contact and the new one has none, so the new plan was not mixed with
    // the old.
    EXPECT_TRUE(read.entries()[0].contacts.empty());

    // Returns without an exception although the plan cannot take effect; a caller learns the
    // outcome by reading the plan back.
    dnd->setAccountDnDPlan(id("high"), xml(plan(entry("all"))));
    const krel::xml::tree& kept = accounts->root("high");
    const krel::xml::tree& system = kept.nodes[kept.find_node_index("doNotDisturb")];
    EXPECT_EQ(str(system.attributes.value_of("source").view()), "system");
    // Reading into the same manager again replaces its entries: the count is 1 and not 2.
    read.fromXml(system);
    ASSERT_EQ(read.count(), 1);
    EXPECT_EQ(read.entries()[0].contacts.size(), 1);

    // Compared with a remembered value, as the changes above may have written too.
    const int writes = accounts->writes;
    dnd->setAccountDnDPlan(id("gone"), xml(plan(entry("all"))));
    EXPECT_EQ(accounts->writes, writes);
}

// Collects the Info entries logged while it lives.
class InfoRecorder final : public krel::incident::consumer {
public:
    // The filter lets all entries through; consume picks out the wanted ones by their message.
    InfoRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        const std::string message = str(e->message.view());
        // Other entries are dropped, so the expected list does not depend on what else is logged
        // meanwhile.
        if (message.find("Updating AccountDnD") == std::string::npos)
            return;
        // Builds one line per change, such as "from=0 to=1 accountId=own". The first label is
        // already in place, so the loop adds a label for the later keys alone. A field the entry
        // lacks shows as "?" and fails the comparison.
        std::string line = "from=";
        for (const char* key : {"from", "to", "accountId"}) {
            const krel::stable_array<char>* value = e->find(key);
            line += (key == std::string("from") ? "" : std::string(" ") + key + "=") +
                    (value ? str(value->view()) : "?");
        }
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

// A change for an account is offered to the remote services first and goes into the account's own
// property when neither serves it. A change for the application goes to its switch or to the
// default account, depending on the number of accounts allowed.
TEST_F(DndServiceTest, SwitchesGoToTheServerOrTheAccountOrTheApplication) {
    // Log entries reach the recorder through the pump, so it must exist before the changes and be
    // run before the lines are read.
    krel::message_pump pump;
    InfoRecorder log;
    accounts->add("own", "<immediateDnd>0</immediateDnd>");
    accounts->add("bsft", "<immediateDnd>0</immediateDnd>");
    accounts->add("msw");
    // Served with an unknown state: the change must go to the server even so, and not fall back to
    // the property.
    broadSoft->states["bsft"] = krel::optional<bool>();
    metaSwitch->states["msw"] = krel::optional<bool>(false);

    dnd->setImmediateDnd(id("bsft"), true);
    dnd->setImmediateDnd(id("msw"), true);
    // Each server has just its own account's request. The change for "msw" left no trace here,
    // since this fake turns down accounts it does not serve.
    EXPECT_EQ(broadSoft->requests, (std::vector<std::pair<std::string, bool>>{{"bsft", true}}));
    EXPECT_EQ(metaSwitch->requests, (std::vector<std::pair<std::string, bool>>{{"msw", true}}));
    EXPECT_EQ(accounts->writes, 0) << "server-handled changes leave the property alone";

    dnd->setImmediateDnd(id("own"), true);
    EXPECT_EQ(accounts->writes, 1);
    EXPECT_TRUE(dnd->isImmediateDndActiveLocal(id("own")));
    const krel::xml::tree& own = accounts->root("own");
    const krel::xml::tree& node = own.nodes[own.find_node_index("immediateDnd")];
    // The same stamp as for a plan set by the user, so a switch set by a source of higher priority
    // is not overridden by it.
    EXPECT_EQ(str(node.attributes.value_of("source").view()), "gui");
    EXPECT_EQ(str(node.attributes.value_of("priority").view()), "40");

    dnd->setImmediateDnd(id("own"), true);
    dnd->setImmediateDnd(id("gone"), true);
    EXPECT_EQ(accounts->writes, 1) << "no write for an unchanged value or an unknown account";
    pump.run_until_idle();
    // One line for the one real change: requests to a server, an unchanged value and an unknown
    // account log nothing of this kind.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"from=0 to=1 accountId=own"}));

    // The application: its own switch with several accounts, else the default account's ("own").
    dnd->setImmediateDnd(true);
    EXPECT_TRUE(preferences->immediate);
    // The toggle has to stand on the left: the switch is read after it has changed. The result is
    // the new state.
    EXPECT_TRUE(dnd->toggleImmediateDnd() == false && !preferences->immediate);
    // From here the application's switch is that of the default account, "own", as it was added
    // first. It is on from above, so the next toggle turns it off.
    preferences->maxAccounts = 1;
    EXPECT_FALSE(dnd->toggleImmediateDnd());
    EXPECT_FALSE(dnd->isImmediateDndActiveLocal(id("own")));
    // Was off before the toggle too; had the toggle gone to the application's switch, it would be
    // on now.
    EXPECT_FALSE(preferences->immediate);
    EXPECT_TRUE(dnd->toggleImmediateDnd(id("own")));
    EXPECT_TRUE(dnd->isImmediateDndActiveLocal(id("own")));
}

// Toggling sets the opposite of the state in force, plans included, and not the opposite of the
// switch. Here the plan gives on, so the new value is off; the switch is off already, nothing is
// written, and the plan keeps do-not-disturb on.
TEST_F(DndServiceTest, ToggleFollowsTheStateThePlansGive) {
    preferences->maxAccounts = 1;
    preferences->business = true;
    accounts->add("own", "<immediateDnd>0</immediateDnd>" + plan(entry("all")));
    // The case makes sense only while the plan covers the clock's 10:00.
    ASSERT_TRUE(dnd->isDndActive(Filter::Local()));
    const int writes = accounts->writes;
    EXPECT_FALSE(dnd->toggleImmediateDnd()) << "the plan holds do-not-disturb on: the switch goes to off";
    EXPECT_EQ(accounts->writes, writes) << "the switch was off already";
    EXPECT_TRUE(dnd->isDndActive(Filter::Local()));
}

// Each row judges one call. The result also tells which rule decided: the switch (ImmediateDnd),
// the account's side (DndRules) or the service-wide plan (GlobalDndRule). Skipped means the plans
// did not apply and Passed that they let the call through.
TEST_F(DndServiceTest, IncomingCalls) {
    struct Case {
        const char* name;
        int maxAccounts;
        bool business;
        bool appSwitch;
        bool accountSwitch;
        std::string accountPlan;
        std::string globalPlan;
        const char* account;
        const char* from; // null: an event without remote users
        const char* key;
        // Entries for listed or unknown callers are judged at this moment. A plan for everybody is
        // judged by the service's clock, which stays at 10:00: those rows pass 20:00, outside
        // 08:00 to 18:00, and still expect a block.
        DndWeekTime moment;
        CheckResult result;
    };
    const DndWeekTime monday10{10, 0, 0};
    const DndWeekTime monday20{20, 0, 0};
    // Two rows use an account that is gone: it blocks by DndRules, but a caller the user blocked
    // gives GlobalDndRule. The blocked users are thus judged before the account, and also when the
    // application is not in business mode, where the other calls end as Skipped.
    const Case cases[] = {
        {"several accounts, not business, the account's switch on", 65535, false, false, true, "", "", "a1",
         "5551234", "", monday10, CheckResult::Skipped},
        {"several accounts, the application's switch on", 65535, false, true, false, "", "", "a1", "5551234",
         "", monday10, CheckResult::ImmediateDnd},
        {"one account, its switch on", 1, false, false, true, "", "", "a1", "5551234", "", monday10,
         CheckResult::ImmediateDnd},
        {"business, nothing blocks", 65535, true, false, false, "", "", "a1", "5551234", "", monday10,
         CheckResult::Passed},
        {"business, the account is gone", 65535, true, false, false, "", "", "gone", "5551234", "", monday10,
         CheckResult::DndRules},
        {"business, the event's account switch on", 65535, true, false, true, "", "", "a1", "5551234", "",
         monday10, CheckResult::DndRules},
        {"business, account plan for a listed contact: the contact", 65535, true, false, false,
         entry("listed"), "", "a1", "+49305551234", "", monday10, CheckResult::DndRules},
        {"business, account plan for a listed contact: another caller", 65535, true, false, false,
         entry("listed"), "", "a1", "+49305559999", "", monday10, CheckResult::Passed},
        {"business, account plan for a listed contact: anonymous", 65535, true, false, false, entry("listed"),
         "", "a1", "", "", monday10, CheckResult::Passed},
        {"business, account plan for a listed contact: no remote user", 65535, true, false, false,
         entry("listed"), "", "a1", nullptr, "", monday10, CheckResult::Passed},
        {"business, listed contact outside the window", 65535, true, false, false, entry("listed"), "", "a1",
         "+49305551234", "", monday20, CheckResult::Passed},
        {"business, global plan for unknown callers: an unknown caller", 65535, true, false, false, "",
         entry("unknown"), "a1", "+4917012345", "nx:+4917012345", monday10, CheckResult::GlobalDndRule},
        {"business, global plan for unknown callers: a known contact", 65535, true, false, false, "",
         entry("unknown"), "a1", "+4917012345", "c:17", monday10, CheckResult::Passed},
        {"business, global plan for unknown callers: anonymous", 65535, true, false, false, "",
         entry("unknown"), "a1", "", "", monday10, CheckResult::GlobalDndRule},
        {"business, global plan for a listed contact", 65535, true, false, false, "", entry("listed"), "a1",
         "5551234", "", monday10, CheckResult::GlobalDndRule},
        {"business, account plan for everybody covering now", 65535, true, false, false, entry("all"), "",
         "a1", "5551234", "", monday20, CheckResult::DndRules},
        {"business, global plan for everybody covering now", 65535, true, false, false, "", entry("all"),
         "a1", "5551234", "", monday20, CheckResult::DndRules},
        {"business, the account's listed entry comes before the global one", 65535, true, false, false,
         entry("listed"), entry("listed"), "a1", "5551234", "", monday10, CheckResult::DndRules},
        {"not business, a user the user blocked", 65535, false, false, false, "",
         entry("blocked", "<from>00:00</from><to>23:59</to>"), "a1", "+49305551234", "", monday20,
         CheckResult::GlobalDndRule},
        {"not business, a blocked user calling from another number", 65535, false, false, false, "",
         entry("blocked", "<from>00:00</from><to>23:59</to>"), "a1", "+49305559999", "", monday20,
         CheckResult::Skipped},
        {"business, a blocked user from an account that is gone", 65535, true, false, false, "",
         entry("blocked", "<from>00:00</from><to>23:59</to>"), "gone", "+49305551234", "", monday10,
         CheckResult::GlobalDndRule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        accounts->order.clear();
        accounts->settings.clear();
        preferences->maxAccounts = c.maxAccounts;
        preferences->business = c.business;
        preferences->immediate = c.appSwitch;
        // With the switch off the property is left out entirely, so these rows also show that an
        // absent property counts as off.
        std::string settings = c.accountSwitch ? "<immediateDnd>1</immediateDnd>" : "";
        if (!c.accountPlan.empty())
            settings += plan(c.accountPlan);
        accounts->add("a1", settings);
        setGlobalPlan(plan(c.globalPlan));
        const CheckResult result = dnd->checkIncomingEvent(c.moment, call(c.account, c.from, c.key));
        EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result))
            << str(Rurezizer::Dnd::checkResultText(result));
        // Skipped and Passed let a call through; each other result in the table blocks it.
        EXPECT_EQ(Rurezizer::Dnd::blocks(result),
                  c.result != CheckResult::Skipped && c.result != CheckResult::Passed);
    }
    // Runs with the preferences of the last row: business mode, several accounts and the switch
    // off. A row appended to the table can change what is checked here.
    EXPECT_EQ(static_cast<int>(dnd->checkIncomingEvent(monday10, {})),
              static_cast<int>(CheckResult::DndRules))
        << "an event without an account is no account's";
}

// The night plan of the business user, in Berlin: 22:00 to 06:00 from Monday to Friday, through the
// service's own reading of the local clock on the nights of the daylight-saving changes of 2024.
TEST_F(DndServiceTest, ANightPlanAcrossTheDaylightSavingChanges) {
    preferences->business = true;
    // With one account allowed, the question without an account is answered from the plan of "a1",
    // the default account.
    preferences->maxAccounts = 1;
    accounts->add("a1", plan(entry("all", "<from>22:00</from><to>06:00</to>", "31")));
    // Reads the stored plan back first, so a plan that was stored or read wrongly fails here and
    // not as a puzzling row below.
    const Rurezizer::DndDataManager reference = [&] {
        Rurezizer::DndDataManager p;
        p.fromXml(*dnd->getAccountDnDPlan(id("a1")));
        return p;
    }();
    ASSERT_EQ(reference.count(), 1);
    ASSERT_EQ(reference.entries()[0].weekdays, 31u);
    // The times are in UTC to be unambiguous: on 27 October 02:30 comes twice in Berlin, and 01:30
    // UTC is the second one. The window belongs to marked days: Saturday 05:59 is still Friday's
    // night, while Saturday 22:00 is not covered. The end minute counts as inside, so 06:00 is
    // active and 06:01 is not.
    struct {
        int month, day, hour, minute; // UTC, 2024
        bool active;
        const char* local;
    } cases[] = {
        {3, 29, 20, 59, false, "Fri 21:59 CET"},
        {3, 29, 21, 0, true, "Fri 22:00 CET"},
        {3, 30, 4, 59, true, "Sat 05:59 CET"},
        {3, 30, 5, 1, false, "Sat 06:01 CET"},
        {3, 30, 21, 0, false, "Sat 22:00 CET"},
        {3, 31, 1, 30, false, "Sun 03:30 CEST"},
        {3, 31, 20, 0, false, "Sun 22:00 CEST"},
        {4, 1, 20, 0, true, "Mon 22:00 CEST"},
        {4, 2, 4, 0, true, "Tue 06:00 CEST"},
        {4, 2, 4, 1, false, "Tue 06:01 CEST"},
        {10, 25, 20, 0, true, "Fri 22:00 CEST"},
        {10, 26, 3, 59, true, "Sat 05:59 CEST"},
        {10, 27, 1, 30, false, "Sun 02:30 CET"},
        {10, 28, 4, 59, true, "Mon 05:59 CET (Monday itself is marked)"},
        {10, 28, 5, 1, false, "Mon 06:01 CET"},
        {10, 28, 21, 0, true, "Mon 22:00 CET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local);
        // Moves the one clock that both checks below depend on, so the service's state and the
        // moment of the call agree.
        clock.set_realtime_us(utcMicros(2024, c.month, c.day, c.hour, c.minute));
        EXPECT_EQ(dnd->isDndActive(Filter::Local()), c.active);
        // The moment comes from the local time of the same clock, the conversion being part of
        // what is tested: 20:00 UTC on 1 April must become Monday 22:00.
        const CheckResult result = dnd->checkIncomingEvent(
            DndWeekTime::fromTime(krel::time::local_now_seconds_since_2001().value), call("a1", "5551234"));
        // With one account, an active plan of the default account gives ImmediateDnd although no
        // switch is on; with several accounts the same kind of plan gives DndRules. Outside the
        // window the result is Passed and not Skipped because business mode is on.
        EXPECT_EQ(static_cast<int>(result),
                  static_cast<int>(c.active ? CheckResult::ImmediateDnd : CheckResult::Passed));
    }
}

} // namespace
