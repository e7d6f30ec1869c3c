// The facade's contacts area over a running SDK context: dialled numbers rewritten by an account's
// own rules and by the main rules, rules replaced through the facade, incoming numbers rewritten by
// the incoming-call rules, and every operation's neutral answer once the context is gone.

#include "sdk_observer_test_support.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "context_start_test_support.h"
#include "sdk_call_baresip_test_support.h"
#include "storage_test_support.h"

#include "shared/Contacts/SmartContacts.h"
#include "shared/Interface/Contacts.h"
#include "shared/Interface/NumberRewriting.h"
#include "shared/Interface/Observer.h"
#include "shared/Interface/SmartContacts.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SDK/SdkApiService.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Rurezizer::Context;
using Rurezizer::Instance;
using NumberRewriting::PersistentRewriter;
using Selector = Instance::Contacts::NumberRewriting::AccountSelector;

std::string rule(const std::string& conditions, const std::string& actions) {
    return "<rule><conditions>" + conditions + "</conditions><actions>" + actions + "</actions></rule>";
}
std::string condition(const std::string& type, const std::string& param) {
    return "<condition type='" + type + "' param='" + param + "'/>";
}
std::string action(const std::string& type, const std::string& param = "") {
    return "<action type='" + type + "' param='" + param + "'/>";
}

// The account's stored rules: international prefix, a call-through range, a recorded range that
// also moves the call to another account, and an own dial action.
const std::string accountRules =
    "<rewriting>" + rule(condition("startsWith", "00"), action("replace", "+")) +
    rule(condition("startsWith", "9"), action("replace", "") + action("callThrough")) +
    rule(condition("startsWith", "7"), action("recordCall") + action("dialOut", "1")) +
    rule(condition("startsWith", "6"), action("dialOut", "0") + action("overrideDialAction", "callback")) +
    "</rewriting>";

Context::Owned<PersistentRewriter> rulesFile(const std::string& path) {
    return Context::Owned<PersistentRewriter>(
        new PersistentRewriter(krel::filesystem2::path(krel::string_ref(path)), krel::filesystem2::path()),
        [](PersistentRewriter* r) { delete r; });
}

krel::xml::tree rulesTree(const std::string& inner, const std::string& root = "rewriting") {
    return context_test::xml("<" + root + ">" + inner + "</" + root + ">");
}

class ContactsObserver : public sdk_test::QuietObserver {
public:
    int smartChanges = 0;
    void onSmartContactsChanged() override { ++smartChanges; }
};

// A started context holding the account "acc1" with its rules (its agent never reaches a network),
// the main and incoming-call rule sets in the home folder, and an observed facade.
struct Started {
    explicit Started(const std::string& home) : sdk(home), context(withStoredAccount(sdk)) {
        context.setNumberRewriters(rulesFile(home + "/rewriting.xml"), rulesFile(home + "/incoming.xml"));
        service = Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock();
        service->createPreferences(krel::make_shared<Rurezizer::PreferenceKeys::KeyOverridesBuilder>());
        service->createInstance();
        observer = new ContactsObserver();
        service->instance()->setObserver(observer);
    }
    static Context& withStoredAccount(context_test::Sdk& sdk) {
        Context::create<context_test::NoAgentsContext>(context_test::xml("<config/>"))
            .saveAccount(*Rurezizer::Mergeable::mergedTreeFromXml(
                context_test::xml(sdk_call_test::accountDocument(9, accountRules))));
        sdk.pump.run_until_idle();
        Context::destroyCurrent();
        return Context::create<Context>(context_test::xml("<config/>"));
    }
    ~Started() {
        if (service)
            service->destroyInstance();
    }
    Instance::Contacts& contacts() { return *service->instance()->contacts; }
    Instance::Contacts::NumberRewriting& rewriting() { return *contacts().numberRewriting; }

    context_test::Sdk sdk;
    Context& context;
    krel::shared_ptr<Rurezizer::SdkApiService> service;
    ContactsObserver* observer = nullptr;
};

Selector account(const char* id) { return Selector(krel::string(krel::string_ref(id))); }

struct Expected {
    const char* number;
    const char* rewritten;
    bool overridden;
    bool dialOutFlag;
    bool recordCall;
    const char* dialAction;
};

void expectRewrites(Instance::Contacts::NumberRewriting& rewriting, const Selector& selector,
                    std::initializer_list<Expected> cases) {
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.number);
        const auto result = rewriting.rewrite(selector, krel::string_ref(c.number));
        EXPECT_EQ(sdk_test::text(result.number.view()), c.rewritten);
        EXPECT_EQ(result.accountOverridden, c.overridden);
        EXPECT_EQ(result.dialOutFlag, c.dialOutFlag);
        EXPECT_EQ(result.recordCall, c.recordCall);
        EXPECT_EQ(sdk_test::text(result.dialAction.view()), c.dialAction);
    }
}

TEST(SdkContactsInterface, DialledNumbersFollowTheAccountsOwnRules) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        auto& rewriting = started.rewriting();
        expectRewrites(rewriting, account("acc1"),
                       {
                           {"00420123", "+420123", false, false, false, ""},
                           {"sip:00420123@example.com", "sip:+420123@example.com", false, false, false, ""},
                           {"912345", "12345", false, false, false, "callThrough"},
                           {"7001", "7001", true, true, true, ""},
                           {"6001", "6001", true, false, false, "callback"},
                           {"123", "123", false, false, false, ""},
                       });
        // The account's rules are its own: neither the main rules nor an unknown account see them.
        expectRewrites(rewriting, Selector(), {{"00420123", "00420123", false, false, false, ""}});
        expectRewrites(rewriting, account("nobody"), {{"00420123", "00420123", false, false, false, ""}});

        const krel::xml::tree& stored = rewriting.rules(account("acc1"));
        EXPECT_EQ(sdk_test::text(stored.name.view()), "rewriting");
        EXPECT_EQ(stored.nodes.size(), 4);
        EXPECT_TRUE(rewriting.rules(account("nobody")).nodes.empty());
    });
}

TEST(SdkContactsInterface, ReplacedRulesTakeEffectAndWrongDocumentsChangeNothing) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        auto& rewriting = started.rewriting();
        const std::string toLocal = rule(condition("startsWith", "+420"), action("replace", "0"));

        // A root other than "rewriting" and an unknown account are refused, with nothing written.
        EXPECT_FALSE(rewriting.setRules(Selector(), rulesTree(toLocal, "rules")));
        EXPECT_FALSE(rewriting.setIncomingRules(rulesTree(toLocal, "rules")));
        EXPECT_FALSE(rewriting.setRules(account("nobody"), rulesTree(toLocal)));
        EXPECT_TRUE(rewriting.rules(Selector()).nodes.empty());
        EXPECT_TRUE(rewriting.incomingRules().nodes.empty());
        expectRewrites(rewriting, account("acc1"), {{"00420123", "+420123", false, false, false, ""}});

        ASSERT_TRUE(rewriting.setRules(Selector(), rulesTree(toLocal)));
        expectRewrites(rewriting, Selector(), {{"+420777", "0777", false, false, false, ""},
                                               {"tel:+420777", "tel:0777", false, false, false, ""}});
        EXPECT_EQ(rewriting.rules(Selector()).nodes.size(), 1);

        // The account's new rules replace its old ones, in its stored settings too.
        ASSERT_TRUE(rewriting.setRules(account("acc1"), rulesTree(toLocal)));
        started.sdk.pump.run_until_idle();
        expectRewrites(rewriting, account("acc1"), {{"+420777", "0777", false, false, false, ""},
                                                    {"00420123", "00420123", false, false, false, ""}});

        // Incoming callers are rewritten by the incoming-call rules alone.
        EXPECT_EQ(sdk_test::text(rewriting.rewriteIncoming(krel::string_ref("+420777")).view()), "+420777");
        ASSERT_TRUE(rewriting.setIncomingRules(
            rulesTree(rule(condition("startsWith", "+420"), action("replace", "")) +
                      rule(condition("lengthEquals", "3"), action("prepend", "ext")))));
        EXPECT_EQ(rewriting.incomingRules().nodes.size(), 2);
        for (const auto& [in, out] : {std::pair{"+420777", "777"}, std::pair{"123", "ext123"},
                                      std::pair{"sip:+420777", "sip:777"}, std::pair{"5555", "5555"}}) {
            SCOPED_TRACE(in);
            EXPECT_EQ(sdk_test::text(rewriting.rewriteIncoming(krel::string_ref(in)).view()), out);
        }
    });
}

TEST(SdkContactsInterface, NeutralValuesOnceTheContextIsGone) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        Instance::Contacts& contacts = started.contacts();
        const Instance::Contacts::SourceType source = Instance::Contacts::SourceType::ab();
        // The stand-in's changes reach the observer while the facade lives.
        Rurezizer::Contacts::inertSmartContacts().changeListeners().notify();
        EXPECT_EQ(started.observer->smartChanges, 1);

        Context::destroyCurrent();
        const Instance::Contacts::Filter keepAll = [](krel::array_const_ref<char>, krel::array_const_ref<char>,
                                                      const Instance::Contacts::ContactInfo&) { return true; };
        EXPECT_TRUE(contacts.sourceTypes().empty());
        EXPECT_EQ(contacts.forEachContact(source, keepAll), 0u);
        EXPECT_EQ(contacts.contactCount(source), 0u);
        EXPECT_FALSE(contacts.contactForKey({}));
        EXPECT_FALSE(contacts.contactForKey(Instance::Contacts::ContactKey(krel::string(), source)));
        EXPECT_FALSE(contacts.contactForKey(Instance::Contacts::ContactKey(krel::string(krel::string_ref("c1")), source)));
        EXPECT_FALSE(contacts.contactById(source, krel::string_ref("c1")));
        EXPECT_TRUE(contacts.contactAt(source, 12345).empty());
        EXPECT_FALSE(contacts.largeAvatar(source, krel::string_ref("c1")));
        EXPECT_FALSE(contacts.avatar(source, krel::string_ref("c1")));
        EXPECT_TRUE(contacts.sourceChecksum(source).empty());
        EXPECT_EQ(contacts.blockBits(source), 0u);
        EXPECT_EQ(contacts.contactBlock(source, 3), nullptr);
        EXPECT_TRUE(contacts.unorderedRange(source, 0, -1).empty());
        EXPECT_TRUE(contacts.filteredRange(source, keepAll, 5, -1).empty());
        EXPECT_TRUE(contacts.orderedRange(source, -3, 7).empty());
        EXPECT_TRUE(contacts.filteredListing(source, keepAll).empty());
        EXPECT_TRUE(contacts.listing(source).empty());
        const auto query = Rurezizer::Index::Query::leaf(Rurezizer::Index::Query::Prefix, krel::string_ref("source"),
                                                         krel::string_ref("ab"));
        EXPECT_TRUE(contacts.search(*query, 0, true).empty());
        krel::array<std::pair<krel::string, krel::json::object>> entries;
        entries.push_back({krel::string(krel::string_ref("displayName")), krel::json::object("Bob")});
        EXPECT_FALSE(contacts.updateContact(source, krel::string_ref("c1"), entries));
        EXPECT_TRUE(entries.empty());
        contacts.refreshSource(source);
        EXPECT_EQ(contacts.loginState(source), 0);

        auto& rewriting = *contacts.numberRewriting;
        EXPECT_TRUE(rewriting.rules(Selector()).nodes.empty());
        EXPECT_TRUE(rewriting.rules(account("acc1")).nodes.empty());
        const std::string anyRule = rule(condition("startsWith", "0"), action("replace", ""));
        EXPECT_FALSE(rewriting.setRules(Selector(), rulesTree(anyRule)));
        EXPECT_FALSE(rewriting.setRules(account("acc1"), rulesTree(anyRule)));
        expectRewrites(rewriting, account("acc1"), {{"00420123", "00420123", false, false, false, ""}});
        expectRewrites(rewriting, Selector(), {{"0123", "0123", false, false, false, ""}});
        EXPECT_TRUE(rewriting.incomingRules().nodes.empty());
        EXPECT_FALSE(rewriting.setIncomingRules(rulesTree(anyRule)));
        EXPECT_EQ(sdk_test::text(rewriting.rewriteIncoming(krel::string_ref("0123")).view()), "0123");

        auto& smart = *contacts.smart;
        EXPECT_EQ(smart.smartContactFor(krel::string_ref("+420777")), nullptr);
        EXPECT_EQ(smart.smartAddressFor(krel::generic_peer_address::parse(krel::string(krel::string_ref("sip:a@b")))).kind,
                  krel::generic_peer_address::none);
        EXPECT_FALSE(smart.isPermitted());
        EXPECT_TRUE(smart.allSmartContacts().empty());
        smart.refresh();
        bool completed = false;
        EXPECT_FALSE(smart.sendInvitations({krel::string(krel::string_ref("bob"))}, krel::string(krel::string_ref("hi")),
                                           [&](const Rurezizer::Invite::Outcome&) { completed = true; }));
        started.sdk.pump.run_until_idle();
        EXPECT_FALSE(completed);
    });
    // The facade is gone: a later change of the process-wide stand-in reaches nobody.
    Rurezizer::Contacts::inertSmartContacts().changeListeners().notify();
    EXPECT_EQ(Rurezizer::Contacts::inertSmartContacts().changeListeners().size(), 0);
}

} // namespace
