// The call control features service over fakes of the account service, the SDK's preference keys
// and the two remote account services: the feature level, forwarding and auto-answer rules, read now
// and as belts.

#include "gui.softphone/shared/Call/Impl/CallControlFeaturesServiceImpl.h"

#include "call_services_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_belts.h"
#include "krel_exception.h"
#include "krel_string_enum.h"
#include "shared/PreferenceKeys/LibtessaraPrefKeyService.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace call_services_test;
using namespace Rurezizer::Call;
using Rurezizer::Account::AccountSelector;
using Rurezizer::Account::PropType;
using Rurezizer::Account::TypeErasedProp;

// A selector that holds neither kind of text stands for the default account, and the caller says
// which id that is.
std::string selectorId(const AccountSelector& selector, const std::string& fallback) {
    if (const auto* text = std::get_if<krel::string>(&selector))
        return str(text->view());
    if (const auto* shared = std::get_if<krel::stable_array<char>>(&selector))
        return str(shared->view());
    return fallback;
}

AccountSelector byId(const std::string& id) {
    return AccountSelector(std::in_place_type<krel::stable_array<char>>,
                           krel::stable_array<char>(id.c_str()));
}

// Accounts with stored property texts; a property is converted as the account service does (a
// boolean from "1" or "0", a text when not empty) and its belt drops equal repeats.
class FakeAccounts final : public Rurezizer::Account::AccountService {
public:
    // Gives the id belt a value from the start: getAccountIds() dereferences ids.last(), and a
    // listener hears an empty list instead of nothing.
    FakeAccounts() { ids.next({}); }

    // Stores the text first and then pushes the converted value to each kind of belt that has been
    // asked for, so a read made by a listener during the push already sees the new text. Passing
    // no text makes the property absent.
    void set(const std::string& id, const std::string& name, krel::optional<std::string> text) {
        stored[id][name] = std::move(text);
        for (auto& [kind, producer] : _props[id][name]) {
            const TypeErasedProp value = convert(id, name, kind);
            // A belt with no value yet takes the first one unconditionally, which is how a held
            // property is released; after that, a value equal to the last one is dropped. Setting
            // "1" over "1" is silent, while "full" to "Full" goes out because the texts differ.
            if (!producer.last() || !(*producer.last() == value))
                producer.next(value);
        }
    }
    void enable(const std::vector<std::string>& enabled) {
        krel::array<krel::stable_array<char>> list;
        for (const std::string& id : enabled)
            list.push_back(krel::stable_array<char>(id.c_str()));
        ids.next(list);
    }
    // A property whose belt has not delivered yet.
    void hold(const std::string& id, const std::string& name) { held[id + "|" + name] = true; }

    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override {
        return *ids.last();
    }
    krel::belts::belt<krel::array<krel::stable_array<char>>>
    getAccountIdsOnBelt(Rurezizer::Account::AccountFilter filter) override {
        EXPECT_EQ(filter, Rurezizer::Account::enabledAccounts);
        return ids.as_belt();
    }
    krel::shared_ptr<const Rurezizer::Account::Xml> getAccountSettings(const AccountSelector&) override {
        return {};
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    TypeErasedProp getTypeErasedProp(krel::string_ref name, PropType kind,
                                     const AccountSelector& account) override {
        return convert(selectorId(account, defaultId), str(name), kind);
    }
    krel::belts::belt<TypeErasedProp> getTypeErasedPropOnBelt(krel::string_ref name, PropType kind,
                                                              const AccountSelector& account) override {
        const std::string id = selectorId(account, defaultId);
        auto& producer = _props[id][str(name)][kind];
        // The first request seeds the belt with the present value, and later ones share the same
        // producer. A property that was never set still gives a value, an empty one, so listeners
        // that combine several properties are not left waiting; hold() is the way to get a silent
        // belt.
        if (!producer.last() && !held[id + "|" + str(name)])
            producer.next(convert(id, str(name), kind));
        ++subscribed[str(name)];
        return producer.as_belt();
    }

    // Has to match the "a1" fallback in FakeRemote, or a default selector would mean different
    // accounts in different services.
    std::string defaultId = "a1";
    krel::belts::stateful_producer<krel::array<krel::stable_array<char>>> ids;
    std::map<std::string, std::map<std::string, krel::optional<std::string>>> stored;
    std::map<std::string, bool> held;
    std::map<std::string, int> subscribed;

private:
    // The requested kind decides what a text means: "1" is true as a Bool and the text "1"
    // otherwise. "true" is no boolean and gives an empty property, and so does an empty text;
    // blanks such as " \t " pass as text, which leaves it to the service to reject them.
    TypeErasedProp convert(const std::string& id, const std::string& name, PropType kind) {
        const krel::optional<std::string>& text = stored[id][name];
        if (!text)
            return {};
        TypeErasedProp prop;
        if (kind == PropType::Bool) {
            if (*text == "1")
                prop = TypeErasedProp(true);
            else if (*text == "0")
                prop = TypeErasedProp(false);
            else
                return {};
        } else if (text->empty()) {
            return {};
        } else {
            prop = TypeErasedProp(krel::string(krel::string_ref(text->c_str())));
        }
        prop.source = krel::stable_array<char>("provisioning");
        prop.priority = 10;
        return prop;
    }
    // Keyed by account id, property name and kind. A std::map keeps references and iterators valid
    // on insertion, so a listener may ask for more properties while set() is walking the
    // producers.
    std::map<std::string,
             std::map<std::string, std::map<PropType, krel::belts::stateful_producer<TypeErasedProp>>>>
        _props;
};

class FakePreferences final : public Rurezizer::PreferenceKeys::LibtessaraPrefKeyService {
public:
    bool isWebviewDebugEnabled() override { return false; }
    void setLastKnownSsoToken(krel::array_const_ref<char>) override {}
    krel::optional<krel::string> getOffice365RedirectUrl() override { return {}; }
    krel::optional<krel::string> getGoogleRedirectUrl() override { return {}; }
    bool isPushNotificationsEnabled() override { return false; }
    Rurezizer::PreferenceKeys::EulaState getEulaState() override {
        return Rurezizer::PreferenceKeys::EulaState::NotRequired();
    }
    // Before the first next(), a read now says false while the belt says nothing at all. A test
    // that expects a belt value must therefore drive the preference, even when it is to be false.
    // The same goes for business mode.
    bool isForwardingEnabled() override { return forwarding.last().value_or(false); }
    krel::belts::belt<bool> isForwardingEnabledOnBelt() const override { return forwarding.as_belt(); }
    bool isBusiness() override { return business.last().value_or(false); }
    krel::belts::belt<bool> isBusinessOnBelt() override { return business.as_belt(); }
    bool isImmediateDndEnabled() override { return false; }
    krel::belts::belt<bool> isImmediateDndEnabledOnBelt() override { return krel::belts::just(false); }
    void setImmediateDndEnabled(bool) override {}
    int getMaxAccounts() override { return 1; }
    krel::belts::belt<int> getMaxAccountsOnBelt() override { return krel::belts::just(1); }
    krel::xml::tree getDoNotDisturb() override {
        return krel::xml::tree(krel::stable_array<char>("doNotDisturb"));
    }
    krel::belts::belt<krel::xml::tree> getDoNotDisturbOnBelt() override {
        return krel::belts::empty<krel::xml::tree>();
    }
    void setDoNotDisturb(const krel::xml::tree&) override {}

    krel::belts::stateful_producer<bool> business;
    krel::belts::stateful_producer<bool> forwarding;
};

// Both remote interfaces have the same shape but their own record type, so one template serves
// them and Info is taken from what getCallForwardingInfo() returns.
template <class Interface> class FakeRemote final : public Interface {
public:
    using Info =
        std::remove_cvref_t<decltype(*std::declval<Interface&>().getCallForwardingInfo(AccountSelector()))>;

    bool setDND(const AccountSelector&, bool) override { return false; }
    krel::optional<bool> getDND(const AccountSelector&) override { return {}; }
    krel::belts::belt<krel::optional<bool>> getDNDOnBelt(const AccountSelector&) override {
        return krel::belts::just(krel::optional<bool>());
    }
    krel::optional<Info> getCallForwardingInfo(const AccountSelector& account) override {
        // last() wraps a value that is itself optional; value_or flattens the two, so "nothing
        // delivered" and "delivered as absent" look the same to a read now.
        return records[selectorId(account, "a1")].last().value_or(krel::optional<Info>());
    }
    // On the belt that difference counts: an account with no delivery stays silent, while an
    // absent record is a value. Indexing creates the producer, so a later report reaches a
    // listener who was there first.
    krel::belts::belt<krel::optional<Info>>
    getCallForwardingInfoOnBelt(const AccountSelector& account) override {
        return records[selectorId(account, "a1")].as_belt();
    }
    // Which numbers the server reports on: "a" always, "b" busy, "n" no answer, "r" not reachable.
    void report(const std::string& account, const std::string& kinds) {
        Info info;
        // One number serves for each kind, as the tests look at whether a field is set. With kinds
        // "" the record exists but has no numbers, which is not the same delivery as an absent
        // record.
        const krel::stable_array<char> number("5551234");
        if (kinds.find('a') != std::string::npos)
            info.alwaysNumber = number;
        if (kinds.find('b') != std::string::npos)
            info.busyNumber = number;
        if (kinds.find('n') != std::string::npos)
            info.noAnswerNumber = number;
        if (kinds.find('r') != std::string::npos)
            info.notReachableNumber = number;
        records[account].next(krel::optional<Info>(info));
    }
    std::map<std::string, krel::belts::stateful_producer<krel::optional<Info>>> records;
};

using FakeBroadSoft = FakeRemote<Rurezizer::BroadSoft::BroadSoftRemoteAccountService>;
using FakeMetaSwitch = FakeRemote<Rurezizer::MetaSwitch::MetaSwitchRemoteAccountService>;

struct Fixture {
    explicit Fixture(bool remotes = true) {
        krel::service_collection bundle;
        CallControlFeaturesServiceImpl::registerService(bundle);
        registerShared<Rurezizer::Account::AccountService>(bundle, accounts);
        registerShared<Rurezizer::PreferenceKeys::LibtessaraPrefKeyService>(bundle, preferences);
        if (remotes) {
            registerShared<Rurezizer::BroadSoft::BroadSoftRemoteAccountService>(bundle, broadSoft);
            registerShared<Rurezizer::MetaSwitch::MetaSwitchRemoteAccountService>(bundle, metaSwitch);
        }
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        features = locator->resolve<CallControlFeaturesService>().lock();
    }

    // The fakes are built by their initializers before the constructor body registers them, and
    // being declared ahead of the locator and the service, they are destroyed after both.
    krel::shared_ptr<FakeAccounts> accounts = krel::make_shared<FakeAccounts>();
    krel::shared_ptr<FakePreferences> preferences = krel::make_shared<FakePreferences>();
    krel::shared_ptr<FakeBroadSoft> broadSoft = krel::make_shared<FakeBroadSoft>();
    krel::shared_ptr<FakeMetaSwitch> metaSwitch = krel::make_shared<FakeMetaSwitch>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<CallControlFeaturesService> features;
};

// Makes values comparable with the tables: a set becomes "{Always,Busy}", an account list "[a2=1
// a1=0]", a bool "true" or "false", and anything else must have to_string(). The order within the
// brackets is the container's own, so the list tests check order too.
template <class T> std::string textOf(const T& value) {
    if constexpr (std::is_same_v<T, bool>)
        return value ? "true" : "false";
    else if constexpr (std::is_same_v<T, CallForwardingTypes>) {
        std::string out;
        for (const CallForwardingType& type : value)
            out += (out.empty() ? "" : ",") + str(type.to_string());
        return "{" + out + "}";
    } else if constexpr (std::is_same_v<T, krel::array<AccountWithAutoAnswer>>) {
        std::string out;
        for (const AccountWithAutoAnswer& entry : value)
            out +=
                (out.empty() ? "" : " ") + str(entry.accountId.view()) + "=" + (entry.autoAnswer ? "1" : "0");
        return "[" + out + "]";
    } else
        return str(value.to_string());
}

// What a belt delivered, as texts, while the handle is held.
template <class T> struct Heard {
    strings values;
    bool completed = false;
    krel::handle2 handle;
    // Empties the record, so each expectation covers just what arrived since the one before it.
    strings take() { return std::exchange(values, {}); }
};

// The callbacks hold a plain pointer to the record, so it is allocated on the heap and stays at
// one address when the unique_ptr is returned. The handle is its last field and goes first on
// destruction, ending the subscription before the fields it writes to. Dropping the result
// therefore stops the listening.
template <class T> std::unique_ptr<Heard<T>> listen(const krel::belts::belt<T>& belt) {
    auto heard = std::make_unique<Heard<T>>();
    Heard<T>* h = heard.get();
    heard->handle = belt.subscribe(krel::belts::consumer<T>::build()
                                       .on_next([h](const T& v) { h->values.push_back(textOf(v)); })
                                       .on_complete([h] { h->completed = true; }));
    return heard;
}

TEST(CallFeatureLevel, BusinessModeAndThePropertyGiveTheLevel) {
    // Outside business mode the level is "basic" whatever the property says. In business mode a
    // text that names a level is matched without regard to case but otherwise exactly:
    // "NO_TRANSFER" gives no_transfer, while "no-transfer" and "basic " with its blank are unknown
    // and, like an absent or empty text, give "full".
    const struct {
        bool business;
        krel::optional<std::string> level;
        const char* expected;
    } cases[] = {
        {false, std::string("full"), "basic"},
        {false, {}, "basic"},
        {true, {}, "full"},
        {true, std::string(""), "full"},
        {true, std::string("basic"), "basic"},
        {true, std::string("NO_TRANSFER"), "no_transfer"},
        {true, std::string("No_Transfer"), "no_transfer"},
        {true, std::string("no-transfer"), "full"},
        {true, std::string("basic "), "full"},
        {true, std::string("Full"), "full"},
        {true, std::string("premium"), "full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.business ? "business " : "") + (c.level ? "'" + *c.level + "'" : "none"));
        // Braces build a string of two characters, so the leading '\0' is kept; a C string literal
        // would end there. An absent level and an empty one give the same seed.
        record_fuzz_seed("call_feature_rules_fuzz", std::string{'\0', c.business ? '\1' : '\0'},
                         c.level.value_or(std::string()));
        Fixture f;
        f.preferences->business.next(c.business);
        f.accounts->set("a1", "callFeaturesLevel", c.level);
        EXPECT_EQ(str(f.features->getCallFeatureLevel(byId("a1")).to_string()), c.expected);
        EXPECT_EQ(str(f.features->getCallFeatureLevel(AccountSelector()).to_string()), c.expected)
            << "default account";
        auto heard = listen(f.features->getCallFeatureLevelOnBelt(byId("a1")));
        EXPECT_EQ(heard->take(), strings{c.expected});
    }
}

TEST(CallFeatureLevel, TheBeltWaitsForBothInputsAndKeepsRepeats) {
    Fixture f;
    f.accounts->set("a1", "callFeaturesLevel", std::string("full"));
    auto heard = listen(f.features->getCallFeatureLevelOnBelt(byId("a1")));
    EXPECT_TRUE(heard->take().empty()) << "business mode not known yet";
    f.preferences->business.next(true);
    EXPECT_EQ(heard->take(), strings{"full"});
    f.accounts->set("a1", "callFeaturesLevel", std::string("Full"));
    EXPECT_EQ(heard->take(), strings{"full"}) << "another text of the same level arrives again";
    // Leaving business mode gives "basic" though the property still says "no_transfer", so these
    // two changes give one value each.
    f.accounts->set("a1", "callFeaturesLevel", std::string("no_transfer"));
    f.preferences->business.next(false);
    EXPECT_EQ(heard->take(), (strings{"no_transfer", "basic"}));
}

TEST(CallFeatureLevel, TheEnumsTextsAndTheirLimits) {
    // The numbers index the texts from 0, so "full" is the third level and "NotReachable", at 4,
    // the last forwarding type; one past the end and one below zero both throw.
    EXPECT_EQ(str(CallFeatureLevel(2).to_string()), "full");
    EXPECT_EQ(str(CallForwardingType(4).to_string()), "NotReachable");
    EXPECT_THROW((void)CallForwardingType(5).to_string(),
                 krel::string_enum::invalid_string_enum_value_exception);
    EXPECT_THROW((void)CallFeatureLevel(-1).to_string(),
                 krel::string_enum::invalid_string_enum_value_exception);
}

TEST(CallForwarding, TheSummaryOfASet) {
    // One kind is its own summary, and none is "Disabled". With two kinds of which one is Always,
    // the other is reported: {Always, Busy} gives Busy. The other mixes here fall back to Always,
    // so {Busy, NoAnswer} gives Always although the set does not hold it.
    const struct {
        CallForwardingTypes set;
        const char* summary;
    } cases[] = {
        {{}, "Disabled"},
        {{CallForwardingType::Always()}, "Always"},
        {{CallForwardingType::Always(), CallForwardingType::Busy()}, "Busy"},
        {{CallForwardingType::Busy(), CallForwardingType::NoAnswer()}, "Always"},
        {{CallForwardingType::Always(), CallForwardingType::NoAnswer(), CallForwardingType::NotReachable()},
         "Always"},
        {{CallForwardingType::NoAnswer()}, "NoAnswer"},
        {{CallForwardingType::NotReachable()}, "NotReachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(textOf(c.set));
        EXPECT_EQ(str(forwardingTypeFromSet(c.set).to_string()), c.summary);
    }
}

// Properties as "name=text" pairs; remote records as kinds letters (see FakeRemote::report).
TEST(CallForwarding, EverySourceAddsItsKinds) {
    using Props = std::vector<std::pair<std::string, std::string>>;
    // A flag and its number count as a pair: the flag must be "1" and the number more than blanks,
    // so " 123 " turns Always on. The busy and no-answer pairs also need "dfks" at "1"; the always
    // pair does not. Remote records and the SDK's preference add their kinds to the same set,
    // where a repeated kind appears once.
    const struct {
        const char* name;
        Props props;
        // nullptr stands for a delivered but absent record and "" for a record with no numbers;
        // neither adds a kind.
        const char* broadSoft;
        const char* metaSwitch;
        bool global;
        const char* set;
        const char* summary;
    } cases[] = {
        {"nothing", {}, nullptr, nullptr, false, "{}", "Disabled"},
        {"empty number",
         {{"forwardingEnabled", "1"}, {"forwardingNumber", ""}},
         nullptr,
         nullptr,
         false,
         "{}",
         "Disabled"},
        // Blanks dial nothing: the pair stays off.
        {"blank number",
         {{"forwardingEnabled", "1"}, {"forwardingNumber", " \t "}},
         nullptr,
         nullptr,
         false,
         "{}",
         "Disabled"},
        {"no flag", {{"forwardingNumber", "123"}}, nullptr, nullptr, false, "{}", "Disabled"},
        {"flag off",
         {{"forwardingEnabled", "0"}, {"forwardingNumber", "123"}},
         nullptr,
         nullptr,
         false,
         "{}",
         "Disabled"},
        {"flag as a word",
         {{"forwardingEnabled", "true"}, {"forwardingNumber", "123"}},
         nullptr,
         nullptr,
         false,
         "{}",
         "Disabled"},
        {"always",
         {{"forwardingEnabled", "1"}, {"forwardingNumber", " 123 "}},
         nullptr,
         nullptr,
         false,
         "{Always}",
         "Always"},
        {"busy without dfks",
         {{"forwardingBusyEnabled", "1"}, {"forwardingBusyNumber", "123"}},
         nullptr,
         nullptr,
         false,
         "{}",
         "Disabled"},
        {"busy with dfks off",
         {{"dfks", "0"}, {"forwardingBusyEnabled", "1"}, {"forwardingBusyNumber", "123"}},
         nullptr,
         nullptr,
         false,
         "{}",
         "Disabled"},
        {"busy with dfks",
         {{"dfks", "1"}, {"forwardingBusyEnabled", "1"}, {"forwardingBusyNumber", "123"}},
         nullptr,
         nullptr,
         false,
         "{Busy}",
         "Busy"},
        {"dfks and always only",
         {{"dfks", "1"}, {"forwardingEnabled", "1"}, {"forwardingNumber", "123"}},
         nullptr,
         nullptr,
         false,
         "{Always}",
         "Always"},
        {"dfks busy and always",
         {{"dfks", "1"},
          {"forwardingEnabled", "1"},
          {"forwardingNumber", "1"},
          {"forwardingBusyEnabled", "1"},
          {"forwardingBusyNumber", "2"}},
         nullptr,
         nullptr,
         false,
         "{Always,Busy}",
         "Busy"},
        {"dfks busy and no answer",
         {{"dfks", "1"},
          {"forwardingBusyEnabled", "1"},
          {"forwardingBusyNumber", "2"},
          {"forwardingNoAnswerEnabled", "1"},
          {"forwardingNoAnswerNumber", "3"}},
         nullptr,
         nullptr,
         false,
         "{Busy,NoAnswer}",
         "Always"},
        {"broadsoft not reachable", {}, "r", nullptr, false, "{NotReachable}", "NotReachable"},
        {"broadsoft empty record", {}, "", nullptr, false, "{}", "Disabled"},
        {"same kind twice",
         {{"forwardingEnabled", "1"}, {"forwardingNumber", "1"}},
         "a",
         "a",
         false,
         "{Always}",
         "Always"},
        {"metaswitch and the account",
         {{"dfks", "1"}, {"forwardingNoAnswerEnabled", "1"}, {"forwardingNoAnswerNumber", "3"}},
         nullptr,
         "b",
         false,
         "{Busy,NoAnswer}",
         "Always"},
        {"all remote kinds", {}, "an", "r", false, "{Always,NoAnswer,NotReachable}", "Always"},
        {"the sdk's preference", {}, nullptr, nullptr, true, "{Always}", "Always"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& [name, value] : c.props) {
            f.accounts->set("a1", name, value);
            if (name == "forwardingNumber")
                record_fuzz_seed("call_feature_rules_fuzz", std::string{'\1', '\1'}, value);
        }
        // Both remotes and the preference must deliver something, even an absent record or false,
        // or the belts checked below would stay silent.
        if (c.broadSoft)
            f.broadSoft->report("a1", c.broadSoft);
        else
            f.broadSoft->records["a1"].next(krel::optional<Rurezizer::BroadSoft::CallForwardingInfo>());
        if (c.metaSwitch)
            f.metaSwitch->report("a1", c.metaSwitch);
        else
            f.metaSwitch->records["a1"].next(krel::optional<Rurezizer::MetaSwitch::CallForwardingInfo>());
        f.preferences->forwarding.next(c.global);

        EXPECT_EQ(textOf(f.features->getForwardingTypes(byId("a1"))), c.set);
        EXPECT_EQ(str(f.features->getForwardingType(byId("a1")).to_string()), c.summary);
        EXPECT_EQ(f.features->isForwardingEnabled(byId("a1")), std::string(c.summary) != "Disabled");
        EXPECT_EQ(textOf(f.features->getForwardingTypes(AccountSelector())), c.set) << "default account";

        auto set = listen(f.features->getForwardingTypesOnBelt(byId("a1")));
        auto summary = listen(f.features->getForwardingTypeOnBelt(byId("a1")));
        auto enabled = listen(f.features->isForwardingEnabledOnBelt(byId("a1")));
        EXPECT_EQ(set->take(), strings{c.set});
        EXPECT_EQ(summary->take(), strings{c.summary});
        EXPECT_EQ(enabled->take(), strings{std::string(c.summary) != "Disabled" ? "true" : "false"});
    }
}

TEST(CallForwarding, BeltsFollowChangesOfEverySource) {
    Fixture f;
    f.broadSoft->records["a1"].next(krel::optional<Rurezizer::BroadSoft::CallForwardingInfo>());
    f.metaSwitch->records["a1"].next(krel::optional<Rurezizer::MetaSwitch::CallForwardingInfo>());
    f.accounts->set("a1", "forwardingEnabled", std::string("1"));
    f.accounts->set("a1", "forwardingNumber", std::string("123"));
    auto set = listen(f.features->getForwardingTypesOnBelt(byId("a1")));
    EXPECT_TRUE(set->take().empty()) << "the preference has not delivered";
    f.preferences->forwarding.next(false);
    EXPECT_EQ(set->take(), strings{"{Always}"});

    // An edit that parses to the same address goes no further; another number travels in both packs.
    f.accounts->set("a1", "forwardingNumber", std::string("123 "));
    EXPECT_TRUE(set->take().empty());
    f.accounts->set("a1", "forwardingNumber", std::string("456"));
    // The kinds are the same as before and still arrive, twice: the set belt does not compare its
    // results, so a listener has to cope with repeats.
    EXPECT_EQ(set->take(), (strings{"{Always}", "{Always}"}));
    f.accounts->set("a1", "forwardingNumber", std::string("   "));
    EXPECT_EQ(set->take(), (strings{"{}", "{}"}));

    // The blank number has undone the account's own pair, though its flag is still "1", so Busy is
    // the sole kind. The preference then adds Always without a property changing.
    f.broadSoft->report("a1", "b");
    EXPECT_EQ(set->take(), strings{"{Busy}"});
    f.preferences->forwarding.next(true);
    EXPECT_EQ(set->take(), strings{"{Always,Busy}"});
    set->handle = krel::handle2();
    f.broadSoft->report("a1", "n");
    EXPECT_TRUE(set->take().empty()) << "released";
}

TEST(CallForwarding, MissingRemoteServicesCountAsNothingAndASilentOneHoldsTheBelt) {
    // A service that is not registered is not waited for: once the preference is known, the belt
    // speaks at once.
    Fixture without(/*remotes=*/false);
    without.preferences->forwarding.next(false);
    without.accounts->set("a1", "forwardingEnabled", std::string("1"));
    without.accounts->set("a1", "forwardingNumber", std::string("123"));
    EXPECT_EQ(textOf(without.features->getForwardingTypes(byId("a1"))), "{Always}");
    EXPECT_EQ(listen(without.features->getForwardingTypesOnBelt(byId("a1")))->take(), strings{"{Always}"});

    Fixture silent;
    silent.preferences->forwarding.next(false);
    // One remote has answered and the other has not, so the silence can be laid to BroadSoft
    // alone. The account properties need no setting up, since the fake delivers absent ones as
    // empty.
    silent.metaSwitch->records["a1"].next(krel::optional<Rurezizer::MetaSwitch::CallForwardingInfo>());
    auto set = listen(silent.features->getForwardingTypesOnBelt(byId("a1")));
    EXPECT_TRUE(set->take().empty()) << "the BroadSoft service has not delivered for the account";
    silent.broadSoft->report("a1", "r");
    EXPECT_EQ(set->take(), strings{"{NotReachable}"});
}

TEST(AutoAnswer, EitherPropertySwitchesItOn) {
    // Either flag at "1" is enough, and a "0" on the other does not cancel it. "true" is not a
    // boolean for the account service, so it counts as not set.
    const struct {
        krel::optional<std::string> sip;
        krel::optional<std::string> app;
        bool expected;
    } cases[] = {
        {std::string("1"), std::string("0"), true},
        {{}, std::string("1"), true},
        {std::string("0"), std::string("0"), false},
        {{}, {}, false},
        {std::string("true"), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.sip ? *c.sip : "none") + "/" + (c.app ? *c.app : "none"));
        Fixture f;
        f.accounts->set("a1", "sipInitiatedAutoAnswerEnabled", c.sip);
        f.accounts->set("a1", "appInitiatedAutoAnswerEnabled", c.app);
        EXPECT_EQ(f.features->isAutoAnswerEnabled(byId("a1")), c.expected);
        EXPECT_EQ(f.features->isAutoAnswerEnabled(AccountSelector()), c.expected);
        EXPECT_EQ(listen(f.features->isAutoAnswerEnabledOnBelt(byId("a1")))->take(),
                  strings{c.expected ? "true" : "false"});
    }
}

TEST(AutoAnswer, TheListFollowsTheEnabledAccountsAndDropsRepeats) {
    Fixture f;
    f.accounts->set("a2", "sipInitiatedAutoAnswerEnabled", std::string("1"));
    auto list = listen(f.features->getAccountsWithAutoAnswerOnBelt());
    // Asks about a2 directly while no account is enabled: the flag of one account does not depend
    // on the enabled list.
    auto single = listen(f.features->isAutoAnswerEnabledOnBelt(byId("a2")));
    EXPECT_TRUE(list->take().empty()) << "no enabled account: no value, not an empty list";
    EXPECT_EQ(single->take(), strings{"true"});

    f.accounts->enable({"a2", "a1"});
    EXPECT_EQ(list->take(), strings{"[a2=1 a1=0]"}) << "in the account service's order";

    // The same flag again: nothing on either belt.
    f.accounts->set("a2", "appInitiatedAutoAnswerEnabled", std::string("1"));
    // a2 was on already through its other flag, so the result stays true, and both belts compare
    // before delivering, unlike the forwarding belts.
    EXPECT_TRUE(list->take().empty());
    EXPECT_TRUE(single->take().empty());
    f.accounts->set("a1", "appInitiatedAutoAnswerEnabled", std::string("1"));
    EXPECT_EQ(list->take(), strings{"[a2=1 a1=1]"});

    // A new account is listed once its flags are known.
    f.accounts->hold("a3", "appInitiatedAutoAnswerEnabled");
    // a3's app flag is silent, and it holds back the whole new list rather than appearing as 0.
    // The set() below is the first value on that belt and lets the list out.
    f.accounts->enable({"a2", "a1", "a3"});
    EXPECT_TRUE(list->take().empty());
    f.accounts->set("a3", "appInitiatedAutoAnswerEnabled", std::string("0"));
    EXPECT_EQ(list->take(), strings{"[a2=1 a1=1 a3=0]"});

    // A disabled account leaves the list; no enabled account leaves the last list standing.
    f.accounts->enable({"a1"});
    EXPECT_EQ(list->take(), strings{"[a1=1]"});
    // An empty id list yields no value, so a listener that keeps the last list still has a1 in it
    // though no account is enabled.
    f.accounts->enable({});
    EXPECT_TRUE(list->take().empty());
    EXPECT_FALSE(list->completed);
}

TEST(AutoAnswer, AKeptListDoesNotKeepTheServiceAlive) {
    Fixture f;
    f.accounts->enable({"a1"});
    auto list = listen(f.features->getAccountsWithAutoAnswerOnBelt());
    EXPECT_EQ(list->take(), strings{"[a1=0]"});
    const krel::weak_ptr<CallControlFeaturesService> weak(f.features);
    // The fixture and the locator each own a reference; once both are dropped the service must go,
    // even though the list is still subscribed.
    f.features.reset();
    f.locator.reset();
    EXPECT_TRUE(weak.expired());
    // The account fake outlives the service and still sends ids, so this reaches a belt whose
    // service is gone; it must give nothing.
    f.accounts->enable({"a1", "a2"});
    EXPECT_TRUE(list->take().empty()) << "the next id list yields nothing";
}

TEST(CallControlFeatures, WithoutTheAccountServiceNothingIsSet) {
    // Neither the account service nor the preferences are registered, and the features service
    // must still resolve and answer.
    krel::service_collection bundle;
    CallControlFeaturesServiceImpl::registerService(bundle);
    auto locator = krel::service_locator::create(std::move(bundle), {});
    locator->acquire_dependencies();
    const auto features = locator->resolve<CallControlFeaturesService>().lock();
    EXPECT_FALSE(features->isAutoAnswerEnabled(AccountSelector()));
    EXPECT_FALSE(features->isForwardingEnabled(AccountSelector()));
    EXPECT_TRUE(features->getForwardingTypes(AccountSelector()).empty());
    // With business mode unknown the level is "basic", not the "full" that an absent property
    // gives in business mode.
    EXPECT_EQ(str(features->getCallFeatureLevel(AccountSelector()).to_string()), "basic");
    auto level = listen(features->getCallFeatureLevelOnBelt(AccountSelector()));
    auto list = listen(features->getAccountsWithAutoAnswerOnBelt());
    // The belts end without a value instead of staying open, so a listener can tell that nothing
    // will come. An empty list of enabled accounts, by contrast, leaves the belt open.
    EXPECT_TRUE(level->take().empty());
    EXPECT_TRUE(level->completed);
    EXPECT_TRUE(list->completed);
}

} // namespace
