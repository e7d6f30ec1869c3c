// The do-not-disturb service's streams: each verdict as a stream over streams of its inputs (the
// account's switch and plan, the servers' states, the preferences), checked against the synchronous
// answers for the same inputs, then followed through changes of the inputs and of the clock: a plan's
// window opens and closes within one 5-second tick, on a fake clock, in Berlin.

#include "shared/OfficeHours/Impl/DndServiceImpl.h"

#include "dnd_test_support.h"

#include "krel_belt_operators.h"
#include "krel_message_pump.h"
#include "krel_service_locator.h"
#include "krel_time.h"
#include "shared/Mergeable/MergedTree.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace dnd_test;
using Rurezizer::Account::AccountSelector;
using Rurezizer::Account::DefaultAccountMarker;
using Rurezizer::Account::TypeErasedProp;
using Rurezizer::Dnd::AccountWithDnd;
using Rurezizer::Dnd::Filter;
using Verdict = krel::optional<bool>;

const Verdict none;
const Verdict yes(true);
const Verdict no(false);

std::string selectorId(const AccountSelector& selector, const std::string& defaultId) {
    if (std::holds_alternative<DefaultAccountMarker>(selector))
        return defaultId;
    return str(Rurezizer::Account::selectorText(selector).view());
}

// The preferences as streams: every key's current value at once, then each value set.
class StreamPreferences final : public Rurezizer::PreferenceKeys::LibtessaraPrefKeyService {
public:
    krel::belts::stateful_producer<bool> business;
    krel::belts::stateful_producer<bool> immediate;
    krel::belts::stateful_producer<int> maxAccounts;
    krel::belts::stateful_producer<krel::xml::tree> plan;

    StreamPreferences() {
        business.next(false);
        immediate.next(false);
        maxAccounts.next(65535);
        plan.next(krel::xml::tree(krel::stable_array<char>("doNotDisturb")));
    }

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
    bool isBusiness() override { return *business.last(); }
    krel::belts::belt<bool> isBusinessOnBelt() override { return business.as_belt(); }
    bool isImmediateDndEnabled() override { return *immediate.last(); }
    krel::belts::belt<bool> isImmediateDndEnabledOnBelt() override { return immediate.as_belt(); }
    void setImmediateDndEnabled(bool enabled) override { immediate.next(enabled); }
    int getMaxAccounts() override { return *maxAccounts.last(); }
    krel::belts::belt<int> getMaxAccountsOnBelt() override { return maxAccounts.as_belt(); }
    krel::xml::tree getDoNotDisturb() override { return *plan.last(); }
    krel::belts::belt<krel::xml::tree> getDoNotDisturbOnBelt() override { return plan.as_belt(); }
    void setDoNotDisturb(const krel::xml::tree& document) override { plan.next(document); }
};

// Accounts with a switch and a plan each, as settings documents for the synchronous answers and as
// property streams; the first account is the default one. An account it does not know has
// value-less properties.
class StreamAccounts final : public Rurezizer::Account::AccountService {
public:
    std::vector<std::string> order;
    krel::belts::stateful_producer<krel::array<krel::stable_array<char>>> ids;

    StreamAccounts() { ids.next({}); }

    // Adds the account to the end of the list, or changes it (listed or not); `planEntries` empty: no
    // plan.
    void set(const std::string& id, bool accountSwitch, const std::string& planEntries = "") {
        std::string document = std::string("<immediateDnd>") + (accountSwitch ? "1" : "0") + "</immediateDnd>";
        if (!planEntries.empty())
            document += "<doNotDisturb>" + planEntries + "</doNotDisturb>";
        const krel::xml::tree root = xml("<account id=\"" + id + "\">" + document + "</account>");
        const bool known = _settings.count(id) != 0;
        _settings[id] = krel::shared_ptr<Rurezizer::Account::Xml>(
            new Rurezizer::Account::Xml(root, Rurezizer::Mergeable::Source{krel::stable_array<char>("provisioning"), 10}));
        if (!known) {
            order.push_back(id);
            publishIds();
        }
        producer(id, "immediateDnd").next(TypeErasedProp(accountSwitch));
        const std::int32_t plan = root.find_node_index("doNotDisturb");
        producer(id, "doNotDisturb").next(plan < 0 ? TypeErasedProp() : TypeErasedProp(krel::xml::tree(root.nodes[plan])));
    }
    void keepOnly(const std::vector<std::string>& kept) {
        order = kept;
        publishIds();
    }

    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override { return *ids.last(); }
    krel::belts::belt<krel::array<krel::stable_array<char>>> getAccountIdsOnBelt(Rurezizer::Account::AccountFilter filter) override {
        return filter == Rurezizer::Account::enabledAccounts ? ids.as_belt() : krel::belts::empty<krel::array<krel::stable_array<char>>>();
    }
    krel::shared_ptr<const Rurezizer::Account::Xml> getAccountSettings(const AccountSelector& account) override {
        const auto found = _settings.find(selectorId(account, defaultId()));
        return found == _settings.end() ? krel::shared_ptr<const Rurezizer::Account::Xml>()
                                        : krel::shared_ptr<const Rurezizer::Account::Xml>(found->second);
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override { ADD_FAILURE() << "the streams change nothing"; }
    TypeErasedProp getTypeErasedProp(krel::string_ref name, Rurezizer::Account::PropType,
                                     const AccountSelector& account) override {
        return *producer(selectorId(account, defaultId()), str(name)).last();
    }
    krel::belts::belt<TypeErasedProp> getTypeErasedPropOnBelt(krel::string_ref name, Rurezizer::Account::PropType,
                                                              const AccountSelector& account) override {
        return producer(selectorId(account, defaultId()), str(name)).as_belt();
    }

private:
    std::string defaultId() const { return order.empty() ? std::string() : order.front(); }
    krel::belts::stateful_producer<TypeErasedProp>& producer(const std::string& id, const std::string& name) {
        auto& p = _props[id][name];
        if (!p.last())
            p.next(TypeErasedProp());
        return p;
    }
    void publishIds() {
        krel::array<krel::stable_array<char>> list;
        for (const std::string& id : order)
            list.push_back(krel::stable_array<char>(id));
        ids.next(list);
    }

    std::map<std::string, krel::shared_ptr<Rurezizer::Account::Xml>> _settings;
    std::map<std::string, std::map<std::string, krel::belts::stateful_producer<TypeErasedProp>>> _props;
};

// A remote-account service serving the accounts it has a state stream for.
template <class Interface> class StreamRemote final : public Interface {
public:
    std::map<std::string, krel::belts::stateful_producer<Verdict>> states;

    bool setDND(const AccountSelector&, bool) override { return false; }
    krel::optional<bool> getDND(const AccountSelector& account) override {
        const auto found = states.find(selectorId(account, "a1"));
        return found == states.end() ? Verdict() : *found->second.last();
    }
    krel::belts::belt<Verdict> getDNDOnBelt(const AccountSelector& account) override {
        const auto found = states.find(selectorId(account, "a1"));
        return found == states.end() ? krel::belts::just(Verdict()) : found->second.as_belt();
    }
};

using BroadSoft = StreamRemote<Rurezizer::BroadSoft::BroadSoftRemoteAccountService>;
using MetaSwitch = StreamRemote<Rurezizer::MetaSwitch::MetaSwitchRemoteAccountService>;

template <class Impl, class Interface>
void registerFake(krel::service_collection& bundle, const krel::shared_ptr<Impl>& fake) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [fake] { return krel::shared_ptr<krel::service_base>(fake); }));
}

std::string everybody(const std::string& from = "08:00", const std::string& to = "18:00") {
    return "<dndEntry><enabled>1</enabled><from>" + from + "</from><to>" + to + "</to><weekdays>127</weekdays></dndEntry>";
}

std::string text(const Verdict& v) {
    return v ? (*v ? "true" : "false") : "none";
}

// What a stream delivered, as texts.
template <class T> struct Heard {
    std::vector<std::string> values;
    krel::handle2 handle;
};

template <class T> std::string textOf(const T& v) {
    if constexpr (std::is_same_v<T, bool>)
        return v ? "true" : "false";
    else if constexpr (std::is_same_v<T, Verdict>)
        return text(v);
    else {
        std::string out;
        for (const AccountWithDnd& a : v)
            out += (out.empty() ? "" : " ") + str(a.accountId.view()) + "=" + (a.dnd ? "1" : "0");
        return "[" + out + "]";
    }
}

template <class T> std::unique_ptr<Heard<T>> listen(const krel::belts::belt<T>& belt) {
    auto heard = std::make_unique<Heard<T>>();
    heard->handle = belt.subscribe([h = heard.get()](const T& v) { h->values.push_back(textOf(v)); });
    return heard;
}

using Texts = std::vector<std::string>;

class DndStreamsTest : public ::testing::Test {
protected:
    ScopedZone zone{"Europe/Berlin"};
    krel::time::fake_clock clock;
    krel::message_pump pump;
    krel::shared_ptr<StreamPreferences> preferences = krel::make_shared<StreamPreferences>();
    krel::shared_ptr<StreamAccounts> accounts = krel::make_shared<StreamAccounts>();
    krel::shared_ptr<BroadSoft> broadSoft = krel::make_shared<BroadSoft>();
    krel::shared_ptr<MetaSwitch> metaSwitch = krel::make_shared<MetaSwitch>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<Rurezizer::Dnd::ServiceImpl> dnd;

    void SetUp() override {
        // Monday 15 January 2024, 10:00:30 in Berlin.
        clock.set_realtime_us(utcMicros(2024, 1, 15, 9, 0) + 30'000'000);
        krel::service_collection bundle;
        Rurezizer::Dnd::ServiceImpl::registerService(bundle);
        registerFake<StreamPreferences, Rurezizer::PreferenceKeys::LibtessaraPrefKeyService>(bundle, preferences);
        registerFake<StreamAccounts, Rurezizer::Account::AccountService>(bundle, accounts);
        registerFake<BroadSoft, Rurezizer::BroadSoft::BroadSoftRemoteAccountService>(bundle, broadSoft);
        registerFake<MetaSwitch, Rurezizer::MetaSwitch::MetaSwitchRemoteAccountService>(bundle, metaSwitch);
        locator = krel::service_locator::create(std::move(bundle), krel::shared_ptr<krel::service_locator>());
        locator->acquire_dependencies();
        dnd = krel::dynamic_pointer_cast<Rurezizer::Dnd::ServiceImpl>(locator->resolve<Rurezizer::Dnd::Service>().lock());
        ASSERT_TRUE(dnd != nullptr);
    }
    void TearDown() override {
        dnd.reset();
        locator.reset();
        pump.run_until_idle();
    }

    static AccountSelector id(const char* account) {
        return AccountSelector(std::in_place_type<krel::string>, krel::string(krel::string_ref(account)));
    }
    // Moves the clock on a second at a time, letting the loop run the ticks that fall due.
    void advanceSeconds(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock.advance_ms(1000);
            pump.run_until_idle();
        }
    }
};

// Every input combination gives on the streams what the synchronous answers give.
TEST_F(DndStreamsTest, TheStreamsStartWithTheSynchronousAnswers) {
    struct Case {
        const char* name;
        bool business;
        bool accountSwitch;
        bool appSwitch;
        krel::optional<Verdict> broadSoft; // none: not a BroadSoft account
        krel::optional<Verdict> metaSwitch;
        std::string accountPlan;
        std::int32_t filter;
        Verdict immediate;
        Verdict plan;
        bool dnd;
    };
    const Case cases[] = {
        {"not business, no switch: off, whatever the plans say", false, false, false, {}, {}, everybody(), 0, no, yes,
         false},
        {"business, no switch: the plan decides", true, false, false, {}, {}, everybody(), 0, none, yes, true},
        {"business, a plan outside its window", true, false, false, {}, {}, everybody("19:00", "20:00"), 0, none, none,
         false},
        {"the account's switch", false, true, false, {}, {}, "", 0, yes, none, true},
        {"the application's switch", true, false, true, {}, {}, "", 0, yes, none, true},
        {"Server, an account of neither server: no verdict, off", true, true, false, {}, {}, everybody(), 1, none, none,
         false},
        {"Server: the MetaSwitch state when BroadSoft knows none", false, false, false, Verdict(none), Verdict(yes), "",
         1, yes, none, true},
        {"Either: BroadSoft's known state decides over MetaSwitch, switches and plans", true, true, true,
         Verdict(no), Verdict(yes), everybody(), 2, no, yes, false},
        {"Either: no server state falls back to Local", true, false, false, Verdict(none), {}, everybody(), 2, none,
         yes, true},
        {"a filter value without a meaning", true, true, true, Verdict(yes), {}, everybody(), 7, none, none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        broadSoft->states.clear();
        metaSwitch->states.clear();
        if (c.broadSoft)
            broadSoft->states["a1"].next(*c.broadSoft);
        if (c.metaSwitch)
            metaSwitch->states["a1"].next(*c.metaSwitch);
        preferences->business.next(c.business);
        preferences->immediate.next(c.appSwitch);
        accounts->set("a1", c.accountSwitch, c.accountPlan);
        const Filter filter(c.filter);

        const auto immediate = listen(dnd->getImmediateDndOnBelt(id("a1"), filter));
        const auto plan = listen(dnd->getDndPlanOnBelt(id("a1"), filter));
        const auto active = listen(dnd->isDndActiveOnBelt(id("a1"), filter));
        const auto immediateActive = listen(dnd->isImmediateDndActiveOnBelt(id("a1"), filter));
        EXPECT_EQ(immediate->values, Texts{text(c.immediate)});
        EXPECT_EQ(plan->values, Texts{text(c.plan)});
        EXPECT_EQ(active->values, Texts{textOf(c.dnd)});
        EXPECT_EQ(immediateActive->values, Texts{textOf(c.immediate.value_or(false))});
        EXPECT_EQ(text(dnd->getImmediateDnd(id("a1"), filter)), text(c.immediate));
        EXPECT_EQ(dnd->isDndActive(id("a1"), filter), c.dnd);
    }
}

TEST_F(DndStreamsTest, SwitchesAndServerStatesPassOnlyChanges) {
    accounts->set("a1", false);
    broadSoft->states["a1"].next(none);
    const auto immediate = listen(dnd->isImmediateDndActiveOnBelt(id("a1"), Filter::Either()));
    const auto active = listen(dnd->isDndActiveOnBelt(id("a1"), Filter::Either()));

    accounts->set("a1", true);
    accounts->set("a1", true);          // the same switch again
    preferences->immediate.next(true);  // a second switch: the verdict stays true
    preferences->business.next(true);
    broadSoft->states["a1"].next(no);   // the server's known state decides
    broadSoft->states["a1"].next(none); // unknown again: the switches
    EXPECT_EQ(immediate->values, (Texts{"false", "true", "false", "true"}));
    EXPECT_EQ(active->values, (Texts{"false", "true", "false", "true"}));
}

// The plan verdict is taken again at each tick against the clock: a window that begins at the next
// minute turns the account's state on within 5 seconds of that minute, and off after it ends.
TEST_F(DndStreamsTest, APlanWindowOpensAndClosesWithinOneTick) {
    preferences->business.next(true);
    accounts->set("a1", false, everybody("10:01", "10:03"));
    const auto active = listen(dnd->isDndActiveOnBelt(id("a1"), Filter::Local()));
    const auto plan = listen(dnd->getDndPlanOnBelt(id("a1"), Filter::Local()));
    EXPECT_EQ(active->values, Texts{"false"});

    advanceSeconds(29); // 10:00:59
    EXPECT_EQ(active->values, Texts{"false"}) << "before the window";
    advanceSeconds(6); // 10:01:05
    EXPECT_EQ(active->values, (Texts{"false", "true"})) << "within a tick of 10:01";
    advanceSeconds(120); // 10:03:05, the window's last minute
    EXPECT_EQ(active->values, (Texts{"false", "true"}));
    advanceSeconds(60); // 10:04:05
    EXPECT_EQ(active->values, (Texts{"false", "true", "false"}));
    // Only the changes of the verdict, however many ticks passed.
    EXPECT_EQ(plan->values, (Texts{"none", "true", "none"}));

    // A new service-wide plan is taken at once, without waiting for a tick.
    dnd->setGlobalDndPlan(xml("<doNotDisturb>" + everybody("00:00", "23:59") + "</doNotDisturb>"));
    EXPECT_EQ(plan->values, (Texts{"none", "true", "none", "true"}));

    // Released, the streams hear no more ticks.
    active->handle.reset();
    plan->handle.reset();
    accounts->set("a1", false);
    advanceSeconds(10);
    EXPECT_EQ(plan->values.size(), 4u);
}

// One timer serves every plan stream: a stream subscribed 3 seconds after the first hears the same
// ticks, so both turn on at the tick that falls on 10:01:00 (a timer of its own would tick at 10:01:03).
TEST_F(DndStreamsTest, OnePlanTimerServesEveryStream) {
    preferences->business.next(true);
    accounts->set("a1", false, everybody("10:01", "10:02"));
    accounts->set("a2", false, everybody("10:01", "10:02"));
    const auto first = listen(dnd->isDndActiveOnBelt(id("a1"), Filter::Local()));
    advanceSeconds(3); // 10:00:33
    const auto later = listen(dnd->isDndActiveOnBelt(id("a2"), Filter::Local()));
    advanceSeconds(26); // 10:00:59
    EXPECT_EQ(first->values, Texts{"false"});
    EXPECT_EQ(later->values, Texts{"false"});
    advanceSeconds(1); // 10:01:00, the sixth tick
    EXPECT_EQ(first->values, (Texts{"false", "true"}));
    EXPECT_EQ(later->values, (Texts{"false", "true"}));
}

// Before start-up there is no service-wide plan, so nothing that includes the plan verdict has a value.
TEST_F(DndStreamsTest, BeforeStartUpThePlanStreamsGiveNothing) {
    auto fresh = krel::make_shared<Rurezizer::Dnd::ServiceImpl>();
    const auto plan = listen(fresh->getDndPlanOnBelt(id("a1"), Filter::Local()));
    const auto active = listen(fresh->isDndActiveOnBelt(Filter::Local()));
    const auto immediate = listen(fresh->isImmediateDndActiveOnBelt(Filter::Local()));
    advanceSeconds(6);
    EXPECT_TRUE(plan->values.empty());
    EXPECT_TRUE(active->values.empty());
    EXPECT_EQ(immediate->values, Texts{"false"}) << "no plan in that answer";
}

// With several accounts allowed the application-wide streams follow the preference "immediateDnd";
// with one, the default account.
TEST_F(DndStreamsTest, TheApplicationWideStreamsFollowTheSwitchOrTheDefaultAccount) {
    accounts->set("a1", false);
    accounts->set("a2", true);
    const auto active = listen(dnd->isDndActiveOnBelt(Filter::Local()));
    const auto immediate = listen(dnd->isImmediateDndActiveOnBelt(Filter::Local()));
    accounts->set("a1", true);          // the default account: not followed with 65535 accounts
    preferences->immediate.next(true);  // the application's switch
    preferences->immediate.next(false);
    accounts->set("a1", false);
    preferences->maxAccounts.next(1);   // now the default account, whose switch is off
    accounts->set("a1", true);
    EXPECT_EQ(active->values, (Texts{"false", "false", "true", "false", "false", "false", "true"}));
    EXPECT_EQ(immediate->values, active->values);
    EXPECT_EQ(dnd->isDndActive(Filter::Local()), true);
}

TEST_F(DndStreamsTest, TheAccountListFollowsItsAccountsAndKeepsItsLastArray) {
    accounts->set("a1", false);
    accounts->set("a2", true);
    const auto list = listen(dnd->getAccountsWithDndOnBelt(Filter::Local()));
    EXPECT_EQ(list->values, Texts{"[a1=0 a2=1]"});
    accounts->set("a1", true);
    EXPECT_EQ(list->values.back(), "[a1=1 a2=1]");
    accounts->keepOnly({});
    const std::size_t before = list->values.size();
    accounts->set("a2", false); // no longer listed: the chains of the old list are gone
    EXPECT_EQ(list->values.size(), before) << "an empty list gives no array";
    accounts->keepOnly({"a2"});
    EXPECT_EQ(list->values.back(), "[a2=0]");
    EXPECT_TRUE(dnd->getAccountsWithDnd(Filter::Local()).size() == 1);
}

} // namespace
