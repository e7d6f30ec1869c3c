// The configuration the context applies: the rule language of "condition" attributes, the preference
// modifications (who may change which key, under which condition, with which action), external
// provisioning refused during a call, and the provisioning log that shows no secret. Over the SDK's own
// settings and shared keys.

#include "context_start_test_support.h"

#include "context_test_access.h"
#include "fuzz_seed_support.h"
#include "krel_xml_writer.h"
#include "preference_keys_test_support.h"
#include "shared/Account/AccountService.h"
#include "shared/ActionButtons/ActionButtonsStorage.h"
#include "shared/Contacts/PersistentStorage.h"
#include "shared/Contacts/QuickDialStorage.h"
#include "shared/Filesystem/PlatformPaths.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Provisioning/Helpers.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using context_test::Sdk;
using context_test::xml;
using Rurezizer::Context;
using sdk_test::text;

// Pins how a rule text is split and judged. "|" separates alternatives and "&" binds tighter:
// "a&b|c" fails on "a", because "a&b" needs both parts and "c" differs, yet holds on "c". Blanks
// around parts are dropped, so " starts:a & ends:z | b " reads "abz" as starting with a and ending
// with z. A part without an operator is compared as a whole, "!" included when no known operator
// follows it. A wholly empty rule holds for "anything", but an empty part beside "&" or "|" holds
// only for empty text, hence "x&" fails on "x" while "a|" holds on "".
TEST(ContextConfiguration, ConditionRulesReadAsTheLanguageSays) {
    const struct {
        const char* rules;
        const char* value;
        bool matches;
    } cases[] = {
        {"", "", true},
        {"", "anything", true},
        {"empty:", "", true},
        {"empty:", "a", false},
        // Not a negation: the operator "empty" is unknown, and unknown operators hold.
        {"!empty:", "a", true},
        {"!abc", "!abc", true},
        {"!abc", "abc", false},
        {"starts:sip:", "sip:alice", true},
        {"starts:sip:", "sips:alice", false},
        {"!starts:sip:", "sips:alice", true},
        {"Starts:x", "y", true},
        {"ends:.org", "a.org", true},
        {"contains:", "a", true},
        {"contains:", "", false},
        {"contains:lic", "alice", true},
        {"has:b", "a, b ,c", true},
        {"has:b", "ab,c", false},
        {"hash:A9993E364706816ABA3E25717850C26C9CD0D89D", "abc", true},
        {"hash:a9993e364706816aba3e25717850c26c9cd0d89d", "abd", false},
        {"!hash:a9993e364706816aba3e25717850c26c9cd0d89d", "abd", true},
        {"hostEndsWith:example", "sip.example:5060", true},
        {"hostEndsWith:example", "sip.example", true},
        {"hostEndsWith:other", "sip.example", false},
        {"!hostEndsWith:other", "sip.example:5060", true},
        // A port that is no port fails the condition, negated or not.
        {"!hostEndsWith:other", "sip.example:70000", false},
        {"!hostEndsWith:other", "sip.example:", false},
        {"!hostEndsWith:other", "sip.example:-1", false},
        {"a&b|c", "c", true},
        {"a&b|c", "a", false},
        {"x&", "x", false},
        {"a|", "", true},
        {" starts:a & ends:z | b ", "abz", true},
        {"ends:z&!contains:q", "aqz", false},
    };
    for (const auto& c : cases) {
        // The host rows show that a valid port is cut off before the comparison:
        // "sip.example:5060" ends with "example" although the text itself ends in 5060. Ports
        // 70000, -1 and an empty one make the part fail before negation is considered.
        EXPECT_EQ(Rurezizer::Provisioning::matchesRules(krel::string_ref(c.rules), krel::string_ref(c.value)),
                  c.matches)
            << "'" << c.rules << "' on '" << c.value << "'";
        // Rule and value share one seed with a newline between them. None of the rules in the
        // table contains a newline, so the first one marks where the value begins.
        record_fuzz_seed("provisioning_rules_fuzz", std::string(c.rules) + '\n' + c.value);
    }
}

::PreferenceKeys::BasicKey& key(const char* name) {
    ::PreferenceKeys::Settings* settings =
        Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock()->settings();
    ::PreferenceKeys::BasicKey* found = settings->findKey(krel::string_ref(name));
    // A misspelled name in a test table ends here with the name as the exception text instead of a
    // null dereference.
    if (!found)
        throw std::runtime_error(name);
    // The reference is borrowed from the settings. The pointer taken with lock() is gone once its
    // statement ends and does not keep the service alive, so use the result only while the SDK
    // that registered the service exists.
    return *found;
}

// Rows run one after another in a single context and differ in three things: whether the key may
// be changed by this origin, whether the condition holds, and what the action does to the
// comma-separated text. A failure of either of the first two leaves the value exactly as it was.
TEST(ContextConfiguration, PreferenceModificationsFollowTheGateConditionAndAction) {
    const char* const list = "contactListDialActions";
    const struct {
        const char* name;
        const char* key;
        const char* initial;
        // "add" and "remove" split the text at commas, trim the parts and join them again without
        // blanks: "a, b" plus c gives "a,b,c", and "a, c,a,b" without a gives "c,b". When nothing
        // has to change the text is not rebuilt, so adding b to "a, b" keeps the blank. An unknown
        // action such as "replace" overwrites.
        const char* modification;
        // True stands for external provisioning, false for the start configuration. The pair of
        // areaCode rows differs only in this flag: 40 is refused with false and taken with true.
        bool external;
        // The text the key returns afterwards. Where a row expects no change it equals the initial
        // text character for character, which also catches a needless rejoin.
        const char* expected;
    } cases[] = {
        {"overwrite", list, "a", "<contactListDialActions>b</contactListDialActions>", false, "b"},
        {"unknown action overwrites", list, "a", "<contactListDialActions action='replace'>b</contactListDialActions>",
         false, "b"},
        {"add of a present part changes nothing", list, "a, b", "<contactListDialActions action='add'>b</contactListDialActions>",
         false, "a, b"},
        {"add appends and joins trimmed", list, "a, b", "<contactListDialActions action='add'>c</contactListDialActions>",
         false, "a,b,c"},
        {"add to nothing", list, "", "<contactListDialActions action='add'>x</contactListDialActions>", false, "x"},
        {"remove of an absent part changes nothing", list, "a, b",
         "<contactListDialActions action='remove'>c</contactListDialActions>", false, "a, b"},
        {"remove of the only part", list, "a", "<contactListDialActions action='remove'>a</contactListDialActions>",
         false, ""},
        {"remove of every copy, order kept", list, "a, c,a,b",
         "<contactListDialActions action='remove'>a</contactListDialActions>", false, "c,b"},
        {"condition holds", list, "abc", "<contactListDialActions condition='starts:a'>z</contactListDialActions>",
         false, "z"},
        {"condition fails", list, "xbc", "<contactListDialActions condition='starts:a'>z</contactListDialActions>",
         false, "xbc"},
        {"negate 0 does not invert", list, "xbc",
         "<contactListDialActions condition='starts:a' negate='0'>z</contactListDialActions>", false, "xbc"},
        {"negate false inverts", list, "xbc",
         "<contactListDialActions condition='starts:a' negate='false'>z</contactListDialActions>", false, "z"},
        {"ref to the addons skips even a holding condition", list, "abc",
         "<contactListDialActions ref='/addons:x' condition='starts:a'>z</contactListDialActions>", false, "abc"},
        {"ref to the own text", list, "abc",
         "<contactListDialActions ref='/prefKeys:areaCode' condition='starts:a'>z</contactListDialActions>", false,
         "z"},
        {"ref to another key", list, "abc",
         "<contactListDialActions ref='nrTestingNumber' condition='555'>z</contactListDialActions>", false, "z"},
        {"ref to an unknown key keeps the own text", list, "abc",
         "<contactListDialActions ref='noSuchKey' condition='abc'>z</contactListDialActions>", false, "z"},
        // "areaCode" is in allowedExternalKeys: only external provisioning may change it.
        {"allowed key from the start configuration", "areaCode", "30", "<areaCode>40</areaCode>", false, "30"},
        {"allowed key from external provisioning", "areaCode", "30", "<areaCode>40</areaCode>", true, "40"},
        {"other key from external provisioning", list, "a", "<contactListDialActions>b</contactListDialActions>",
         true, "a"},
        {"read-only key takes the value as its default", "providerAPI", "", "<providerAPI>v2</providerAPI>", false,
         "v2"},
    };
    // Declared outside the process body so that the folder outlasts the SDK whose files lie in it.
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        // The list names areaCode but not contactListDialActions, so the table has keys on both
        // sides of the gate.
        Context& context = sdk.start(xml("<config><allowedExternalKeys>areaCode,webUserAgent</allowedExternalKeys></config>"));
        // Gives the "ref to another key" row something to test: its condition "555" is compared
        // with this key's text, not with the "abc" of the key being changed. Without this value
        // the row would expect "z" and keep "abc".
        key("nrTestingNumber").setStringValue("555");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The rows share one context, so the key has to be put back first. Otherwise a row
            // would start from what the previous one left, and an expected "unchanged" could pass
            // or fail by accident.
            key(c.key).setStringValue(krel::string_ref(c.initial));
            // An element for a key that does not exist follows the modification in each row. It
            // must be passed over without an exception and without disturbing the key before it.
            const std::string document = std::string("<prefKeys>") + c.modification + "<noSuchKey>1</noSuchKey></prefKeys>";
            // The seed wraps the modification in a full configuration, since that is the form its
            // other seeds have, while the call below takes the bare prefKeys element.
            record_fuzz_seed("context_configuration_fuzz",
                             "<config><allowedExternalKeys>areaCode</allowedExternalKeys><modifications>" + document +
                                 "</modifications></config>");
            // Calls the step directly, so the origin can be chosen per row without a restart and
            // without the idle check that applyExternalProvisioning makes.
            Rurezizer::ContextTestAccess::configuration(context).applyPrefKeyModifications(xml(document),
                                                                                           c.external);
            EXPECT_EQ(text(key(c.key).getStringValue().view()), c.expected);
        }
    });
}

// Lets the test decide whether the context counts as idle and counts the announcements. The
// counter tells an application that was refused from one that ran but changed no key.
class BusyContext final : public Context {
public:
    bool isIdle() override { return idle; }
    // Called for external provisioning that is going ahead. It must stay silent for a refused
    // document, so the refusal has to come before this hook.
    void willApplyExternalProvisioning(const krel::xml::tree&) override { ++announced; }
    bool idle = true;
    int announced = 0;
};

TEST(ContextConfiguration, StartAndExternalProvisioningApplyTheirOwnKeysAndACallRefusesTheLatter) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        // The same modifications in both: each origin changes only its own keys.
        const char* const modifications = "<modifications><prefKeys><areaCode>40</areaCode>"
                                          "<countryCode>49</countryCode></prefKeys></modifications>";
        // create applies the configuration before it returns, so the checks that follow need no
        // further step. The class is named here because the test needs the overrides above, which
        // a plain context lacks.
        BusyContext& context = Context::create<BusyContext>(xml(
            std::string("<config><allowedExternalKeys>areaCode</allowedExternalKeys>") + modifications + "</config>"));
        // areaCode is listed for external provisioning, so the start skips the 40 although it
        // comes from the same configuration that contains the list. countryCode is not listed and
        // takes 49.
        EXPECT_EQ(text(key("areaCode").getStringValue().view()), "");
        EXPECT_EQ(text(key("countryCode").getStringValue().view()), "49");

        // This document has no allowedExternalKeys of its own. The list read at the start still
        // decides, so of the two values only the 41 may get through.
        const krel::xml::tree external =
            xml("<config><modifications><prefKeys><areaCode>41</areaCode><countryCode>50</countryCode>"
                "</prefKeys></modifications></config>");
        // Makes the context look as if a call were running. The same document is used again after
        // the flag is turned back, so the idle state is the only difference between the two
        // attempts.
        context.idle = false;
        EXPECT_FALSE(context.applyExternalProvisioning(external));
        EXPECT_EQ(context.announced, 0);
        // The refusal happens before any key is touched, so the allowed key is still empty as
        // well.
        EXPECT_EQ(text(key("areaCode").getStringValue().view()), "");
        context.idle = true;
        // The result is true although one of the two keys is left out: a key closed to this origin
        // is skipped and does not make the whole application fail.
        EXPECT_TRUE(context.applyExternalProvisioning(external));
        EXPECT_EQ(context.announced, 1);
        EXPECT_EQ(text(key("areaCode").getStringValue().view()), "41");
        // The 50 was ignored, and the 49 from the start stands.
        EXPECT_EQ(text(key("countryCode").getStringValue().view()), "49");
    });
}

// Covers the places where a secret can stand in a document: elements under modifications, default
// attributes of preference keys, an account's core and props, and the children of listed accounts.
TEST(ContextConfiguration, ProvisioningLogShowsNoPasswordTokenOrSecretNamedKey) {
    // Each text occurs once in the document, so a failing check names the very element whose value
    // leaked. A secret added to the document has to be added here too, or nothing looks for it.
    const std::vector<std::string> secrets = {"gp-111", "gp-222", "core-333", "cloud-444", "props-555", "props-666",
                                              "listed-777", "listed-888", "key-999", "dsn-aaa", "pin-bbb", "tok-ccc"};
    // Besides the secrets there are counterexamples: areaCode and countryCode are ordinary values,
    // natBridgePassword is empty, and the capitalised "Account" is not the element name "account",
    // so its password text is expected to stay readable.
    const std::string document =
        "<config><modifications><prefKeys><globalPassword>gp-111</globalPassword>"
        "<localPelsoCommProtectionKey>key-999</localPelsoCommProtectionKey><sentryDsn>dsn-aaa</sentryDsn>"
        "<areaCode>30</areaCode></prefKeys></modifications>"
        "<prefKeys><prop name='globalPassword' default='gp-222'/><prop name='webAccessPIN' default='pin-bbb'/>"
        "<prop name='googleRefreshToken' default='tok-ccc'/><prop name='countryCode' default='49'/>"
        "<prop name='natBridgePassword' default=''/></prefKeys>"
        "<account><core><password>core-333</password><cloud_password>cloud-444</cloud_password></core>"
        "<props><prop name='password' default='props-555'/><prop name='cloud_password' default='props-666'/>"
        "</props></account>"
        "<accounts><account id='a'><password>listed-777</password><cloud_password>listed-888</cloud_password>"
        "</account><Account id='b'><password>visible-ddd</password></Account></accounts></config>";
    record_fuzz_seed("context_configuration_fuzz", document);
    const krel::xml::tree tree = xml(document);
    // The call does two things that the loop below checks separately: it returns the masked text,
    // and it registers the masked values with the process-wide service that filters other log
    // text.
    const std::string logged = text(Rurezizer::Provisioning::documentTextForLog(tree).view());
    for (const std::string& secret : secrets) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
        // Every masked value is masked in every later log line too.
        EXPECT_EQ(text(Security::SensitiveFieldsServiceImpl::instance()
                           .masked(krel::string_ref("x " + secret + " y"))
                           .view()),
                  "x ***** y")
            << secret;
    }
    // What is no secret stays readable, and an empty secret shows that none was given.
    for (const char* visible : {"<areaCode>30</areaCode>", "default=\"49\"", "visible-ddd", "default=\"\""})
        EXPECT_NE(logged.find(visible), std::string::npos) << visible << "\n" << logged;
    // The document itself is untouched.
    EXPECT_EQ(text(krel::xml::to_string(tree).view()).find("gp-111") != std::string::npos, true);
}

} // namespace

namespace {

using context_test::SettingsAccounts;

// Sorted because the order in which accounts are kept does not matter to the tests. Expected lists
// must therefore be written in sorted order as well.
std::vector<std::string> storedIds() {
    std::vector<std::string> ids;
    for (int i = 0; i < SettingsAccounts::settings()->accountCount(); ++i)
        ids.push_back(text(SettingsAccounts::settings()->accountIdAt(i).view()));
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string setting(const char* id, const char* name) {
    const auto* account = SettingsAccounts::settings()->accountById(krel::string_ref(id));
    if (!account)
        return "<no account>";
    // Only direct children of the account's root are searched. A negative index means not found
    // and must be checked before it is used on nodes.
    const std::int32_t i = account->root().find_node_index(krel::string_ref(name));
    return i < 0 ? "<none>" : text(account->root().nodes[i].data.view());
}

// Stores an account as it stands, past the provisioning code, so that source and priority
// attributes in the document reach the merged tree as written. This is how the tests set up what a
// user or an earlier provisioning had left.
void saveStored(Context& context, const std::string& document) {
    auto account = Rurezizer::Mergeable::mergedTreeFromXml(xml(document));
    context.saveAccount(*account);
}

} // namespace

// Each row begins with keep, drop, gone and update stored. In the first, drop goes because of its
// delete mark and gone because it is not listed; ghost is marked for deletion but was not there,
// which is no error. The entry without an id and the capitalised "Account" create nothing, leaving
// fresh, keep and update. The second row lists nobody and so loses all of them; in the third,
// "true" is not "1" and nothing is deleted.
TEST(ContextConfiguration, AccountsElementDeletesUpdatesAndCreatesWithoutOutrankingTheUser) {
    const struct {
        const char* name;
        const char* element;
        std::vector<std::string> ids;
        const char* updateUsername;
        const char* updateServer;
    } cases[] = {
        {"listed changes",
         "<accounts deleteUnknownAccounts='1'><account id='keep'/>"
         "<account id='update'><username>new</username><server>new.example</server></account>"
         "<account id='drop' delete='1'/><account id='ghost' delete='1'/>"
         "<account id='fresh' type='sip'><username>f</username></account>"
         "<account><username>no id</username></account><Account id='other'/></accounts>",
         {"fresh", "keep", "update"},
         // The user's own name stays; the provisioned server gives way to external provisioning.
         "mine",
         "new.example"},
        {"deleteUnknownAccounts 1 without children", "<accounts deleteUnknownAccounts='1'/>", {}, "<no account>",
         "<no account>"},
        {"deleteUnknownAccounts must be exactly 1", "<accounts deleteUnknownAccounts='true'/>",
         {"drop", "gone", "keep", "update"}, "mine", "old.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per row, because the rows delete and create accounts and each expects the
        // same four at the beginning.
        storage_test::TempFolder home;
        record_fuzz_seed("context_configuration_fuzz", std::string("<config>") + c.element + "</config>");
        sdk_test::inFreshProcess([&] {
            // The accounts must be kept by SettingsAccounts, since storedIds and setting read from
            // there. With another AccountService the code under test could save correctly and the
            // helpers would not see it.
            Sdk sdk(home.text(), context_test::KeyStore::fixed, {}, [](krel::service_collection& b) {
                b.register_service(krel::service_definition::make<SettingsAccounts, Rurezizer::Account::AccountService>(
                    [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SettingsAccounts>()); }));
            });
            // Starts with an empty configuration, so the accounts saved next are the first ones
            // and no templates add fields to them.
            Context& context = sdk.start(xml("<config/>"));
            for (const char* id : {"keep", "drop", "gone"})
                saveStored(context, std::string("<account id='") + id + "'><username>" + id + "</username></account>");
            // Two fields of one account with different ranks: the username was set in the user
            // interface at priority 40, the server came from provisioning at priority 10. The
            // merge is decided field by field, so one stays and the other changes within the same
            // account.
            saveStored(context, "<account id='update'><username source='gui' priority='40'>mine</username>"
                                "<server source='provisioning' priority='10'>old.example</server></account>");
            Rurezizer::ContextTestAccess::configuration(context).applyAccountsElement(xml(c.element));
            EXPECT_EQ(storedIds(), c.ids);
            EXPECT_EQ(setting("update", "username"), c.updateUsername);
            EXPECT_EQ(setting("update", "server"), c.updateServer);
            // Only the first row creates "fresh". Its username shows that the new account was
            // stored with its fields and not just its id.
            if (std::find(c.ids.begin(), c.ids.end(), "fresh") != c.ids.end()) {
                EXPECT_EQ(setting("fresh", "username"), "f");
            }
            // The count is used as a yes or no: the account keeps its name where the row expects
            // it to survive, and is wholly gone where not.
            EXPECT_EQ(setting("keep", "username"), std::count(c.ids.begin(), c.ids.end(), "keep") ? "keep" : "<no account>");
        });
    }
    // An absent type counts as "sip", so both give 1. The comparison is case-sensitive and unknown
    // names give 0, as "SIP" does. These calls need no running SDK and so stand outside the
    // process body.
    EXPECT_EQ(Rurezizer::ContextTestAccess::parseAccountType(krel::string_ref("")), 1);
    EXPECT_EQ(Rurezizer::ContextTestAccess::parseAccountType(krel::string_ref("sip")), 1);
    EXPECT_EQ(Rurezizer::ContextTestAccess::parseAccountType(krel::string_ref("xmpp")), 2);
    EXPECT_EQ(Rurezizer::ContextTestAccess::parseAccountType(krel::string_ref("gsm")), 3);
    EXPECT_EQ(Rurezizer::ContextTestAccess::parseAccountType(krel::string_ref("SIP")), 0);
}

// A new account is stored with its own type's defaults already in it, and an account whose merged
// fields fail its type's validators is not stored at all (a stored one keeps what it had), while the
// element's other accounts still are.
TEST(ContextConfiguration, AccountsElementStoresNewAccountsWithTheirTypesDefaultsAndOnlyValidMerges) {
    storage_test::TempFolder home;
    // Both types define a port, but with different defaults, 5061 and 5222, so the stored port
    // alone reveals which template was used. transport and resource exist in one type each and
    // show whether the templates get mixed.
    const std::string templates =
        "<config><account type='sip'><props><p name='transport' default='tls'/>"
        "<p name='port' default='5061'><validator type='port'/></p></props></account>"
        "<account type='xmpp'><props><p name='resource' default='desk'/>"
        "<p name='port' default='5222'><validator type='port'/></p></props></account></config>";
    record_fuzz_seed("context_configuration_fuzz", templates);
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text(), context_test::KeyStore::fixed, {}, [](krel::service_collection& b) {
            b.register_service(krel::service_definition::make<SettingsAccounts, Rurezizer::Account::AccountService>(
                [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SettingsAccounts>()); }));
        });
        Context& context = sdk.start(xml(templates));
        // The stored port has source "provisioning" and priority 10, the rank that gave way in the
        // test before. So if 5070 survives, it is because the merge was refused and not because
        // the old value outranked the new one.
        saveStored(context, "<account id='update'><port source='provisioning' priority='10'>5070</port>"
                            "<username>u</username></account>");
        // Has to exist before the accounts are applied, because the refusals are read from the
        // entries it keeps.
        prefs_test::KeptEntries log;
        // Ports 0 and 99999 lie outside what a port can be, one on a new account and one on a
        // stored one. "fine" comes after both, so it is stored only if a refusal does not end the
        // loop over the accounts.
        Rurezizer::ContextTestAccess::configuration(context).applyAccountsElement(
            xml("<accounts><account id='sipNew'><username>s</username></account>"
                "<account id='chat' type='xmpp'><username>c</username></account>"
                "<account id='badNew'><port>0</port></account>"
                "<account id='update'><port>99999</port><username>changed</username></account>"
                "<account id='fine'><port>5080</port></account></accounts>"));
        EXPECT_EQ(storedIds(), (std::vector<std::string>{"chat", "fine", "sipNew", "update"}));
        EXPECT_EQ(setting("sipNew", "username"), "s");
        EXPECT_EQ(setting("sipNew", "transport"), "tls");
        // No port was given for sipNew, so the template's default is written into the stored
        // account itself and not merely looked up when read.
        EXPECT_EQ(setting("sipNew", "port"), "5061");
        // The type attribute chooses the defaults.
        EXPECT_EQ(setting("chat", "resource"), "desk");
        EXPECT_EQ(setting("chat", "port"), "5222");
        // The sip template's transport must not turn up in an xmpp account.
        EXPECT_EQ(setting("chat", "transport"), "<none>");
        // A value from the element wins over the template's 5061.
        EXPECT_EQ(setting("fine", "port"), "5080");
        // The refused merge left the stored account whole, not half changed.
        EXPECT_EQ(setting("update", "port"), "5070");
        // The new username was valid on its own, but it is dropped together with the bad port: an
        // account is taken whole or not at all.
        EXPECT_EQ(setting("update", "username"), "u");
        // Collects one id per log entry without removing duplicates, so the comparison also shows
        // that each refused account is reported once.
        std::vector<std::string> refused;
        for (const auto& entry : log.withMessage("Failed validation for account field"))
            refused.push_back(prefs_test::KeptEntries::field(*entry, "account id"));
        std::sort(refused.begin(), refused.end());
        EXPECT_EQ(refused, (std::vector<std::string>{"badNew", "update"}));
    });
}

namespace {

// A rule that prepends `digits` to numbers starting with 0.
std::string prependRule(const char* digits) {
    // Returns a fragment without a root, so several can be joined inside one "rewriting" or
    // "ccRewriting" element. The digits go into the attribute unescaped and must not contain
    // quotes or markup.
    return std::string("<rule><conditions><condition type='startsWith' param='0'/></conditions>"
                       "<actions><action type='prepend' param='") +
           digits + "'/></actions></rule>";
}

// What the rules prepend, one entry per rule.
std::vector<std::string> prepended(const NumberRewriting::Rewriter& rules) {
    // Looks at the first action's parameter only, which is enough for rules built by prependRule.
    // A rule without actions gives an empty string, so the result still has one entry per rule.
    std::vector<std::string> out;
    for (const NumberRewriting::Rule& rule : rules.rules())
        out.push_back(rule.actions.empty() ? "" : text(rule.actions[0].param.view()));
    return out;
}

// The path depends on the platform data folder, so the tests ask for it after their Sdk object has
// been built on the temporary home.
std::string ccFile() {
    return text((Rurezizer::Filesystem::platformDataPath() / krel::string_ref("ccmatching.xml")).to_string().view());
}

// Reads the file with a second rewriter, so the answer comes from the disk and not from the rules
// the running context holds in memory.
std::vector<std::string> rulesInFile(const std::string& path) {
    NumberRewriting::PersistentRewriter reread{krel::filesystem2::path(krel::string_ref(path)), krel::filesystem2::path()};
    reread.load();
    return prepended(reread);
}

} // namespace

// The configuration's rule documents are where a fresh installation's rules come from, but never
// outrank a file the user (or an earlier start) already has.
TEST(ContextConfiguration, TheConfigurationSeedsOnlyRuleFilesThatAreNotThere) {
    enum class Before { nothing, file, folder };
    const struct {
        const char* name;
        // What stands at the rule file's path when the context starts.
        Before before;
        const char* element; // the configuration's "ccRewriting"
        // The digits the loaded rules prepend, in order. "7" comes from the configuration, "1" and
        // "2" from the file, so the list alone tells which source was used.
        std::vector<std::string> rules;
    } cases[] = {
        {"no file: the configuration's rules", Before::nothing, "<ccRewriting>RULE</ccRewriting>", {"7"}},
        {"no file and no element: an empty rule file", Before::nothing, "", {}},
        {"a file: kept", Before::file, "<ccRewriting>RULE</ccRewriting>", {"1", "2"}},
        {"a folder of that name: left alone", Before::folder, "<ccRewriting>RULE</ccRewriting>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            Sdk sdk(home.text());
            // Creates the parent folder because the file may be written before the SDK starts, and
            // an output stream does not create missing folders.
            std::filesystem::create_directories(std::filesystem::path(ccFile()).parent_path());
            const std::string stored = "<rewriting>" + prependRule("1") + prependRule("2") + "</rewriting>";
            // The stream is a temporary, so it is flushed and closed at the end of this statement
            // and the file is complete before the start reads it.
            if (c.before == Before::file)
                std::ofstream(ccFile()) << stored;
            // A folder in the file's place can be neither read nor written as rules. The start
            // must still succeed and give a rewriter without rules, not the configuration's.
            if (c.before == Before::folder)
                std::filesystem::create_directory(ccFile());
            std::string element = c.element;
            // Puts the real rule in place of the marker. The row without an element has no marker
            // and is left empty.
            if (const auto at = element.find("RULE"); at != std::string::npos)
                element.replace(at, 4, prependRule("7"));
            record_fuzz_seed("context_configuration_fuzz", "<config>" + element + "</config>");
            Context& context = sdk.start(xml("<config>" + element + "</config>"));
            ASSERT_NE(context.countryCodeRewriter(), nullptr);
            EXPECT_EQ(prepended(*context.countryCodeRewriter()), c.rules);
            switch (c.before) {
            case Before::nothing:
                // The file is written even when the configuration has no rules, so a later start
                // finds a file and keeps it.
                ASSERT_TRUE(std::filesystem::is_regular_file(ccFile()));
                EXPECT_EQ(rulesInFile(ccFile()), c.rules);
                break;
            case Before::file: {
                std::ifstream in(ccFile());
                // Compared byte for byte with what was written, so even loading and saving the
                // same rules in another layout would be noticed.
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stored);
                break;
            }
            case Before::folder:
                EXPECT_TRUE(std::filesystem::is_directory(ccFile()));
                break;
            }
        });
    }
}

// A rewriting modification replaces the rules as a whole, at the start and at run time, when its
// condition, tested against the current rules as XML text, holds.
TEST(ContextConfiguration, RewritingModificationsReplaceTheRulesWhenTheirConditionHolds) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        std::filesystem::create_directories(std::filesystem::path(ccFile()).parent_path());
        // A file is there beforehand, so it would win over plain seeding. That the start ends with
        // 5 and 6 can therefore only come from the modification.
        std::ofstream(ccFile()) << "<rewriting>" + prependRule("1") + "</rewriting>";
        Context& context = sdk.start(xml("<config><modifications><ccRewriting>" + prependRule("5") + prependRule("6") +
                                         "</ccRewriting></modifications></config>"));
        NumberRewriting::PersistentRewriter& rules = *context.countryCodeRewriter();
        EXPECT_EQ(prepended(rules), (std::vector<std::string>{"5", "6"})) << "the start's modification";
        EXPECT_EQ(rulesInFile(ccFile()), (std::vector<std::string>{"5", "6"}));

        // The condition sees the rules as serialised XML with double quotes around attributes,
        // although prependRule writes single ones. With rule 1 in place, contains:param="1" holds
        // and contains:param="9" does not; negate="1" turns the latter into a replacement, while
        // negate="0" inverts nothing. The last row shows that the text begins with the "rewriting"
        // element.
        const struct {
            const char* attributes;
            bool replaced;
        } cases[] = {
            {"", true},
            {" condition=\"contains:param=&quot;1&quot;\"", true},
            {" condition=\"contains:param=&quot;9&quot;\"", false},
            {" condition=\"contains:param=&quot;9&quot;\" negate=\"1\"", true},
            {" condition=\"contains:param=&quot;1&quot;\" negate=\"0\"", true},
            {" condition=\"starts:&lt;rewriting\"", true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.attributes);
            // Puts rule 1 back before each row, as the conditions are written for it and the
            // previous row may have left rule 8.
            ASSERT_TRUE(rules.replaceRules(xml("<rewriting>" + prependRule("1") + "</rewriting>")));
            Rurezizer::ContextTestAccess::configuration(context).applyModifications(
                xml(std::string("<modifications><ccRewriting") + c.attributes + ">" + prependRule("8") +
                    "</ccRewriting></modifications>"),
                false);
            // A list of exactly one entry: the new rule takes the place of the old one and is not
            // appended, which would give "1", "8".
            const std::vector<std::string> expected{c.replaced ? "8" : "1"};
            EXPECT_EQ(prepended(rules), expected);
            // The change must reach the file too, or the old rules would return at the next start.
            EXPECT_EQ(rulesInFile(ccFile()), expected);
        }
        // Modifications without rewriting children leave the rules as they are.
        ASSERT_TRUE(rules.replaceRules(xml("<rewriting>" + prependRule("1") + "</rewriting>")));
        Rurezizer::ContextTestAccess::configuration(context).applyModifications(
            xml("<modifications><prefKeys/></modifications>"), false);
        EXPECT_EQ(prepended(rules), std::vector<std::string>{"1"});
    });
}

namespace {

// What provisioning hands the storages of the layers that have quick dial, action buttons and contact
// sources, in the order it reaches them.
std::vector<std::string>* handedOver = nullptr;

// Does nothing while no list is set, so the storages below may be called outside the part a test
// records.
void note(const std::string& line) {
    if (handedOver)
        handedOver->push_back(line);
}

std::string compact(const krel::xml::tree& tree) {
    return text(krel::xml::to_string(tree).view());
}

// Holds no entries and finds none, so the recorded lines show purely what provisioning passes in,
// in the order of the calls.
class RecordingQuickDial final : public Rurezizer::QuickDial::Storage {
public:
    krel::optional<Rurezizer::QuickDial::Record> recordById(krel::array_const_ref<char>) override { return {}; }
    krel::optional<Rurezizer::QuickDial::Record> recordByAddress(const krel::generic_peer_address&, bool) override {
        return {};
    }
    // Records the entry as it arrives, with source and priority already on it, which is how the
    // test can check the stamping.
    void merge(Rurezizer::Mergeable::MergedTree& entry) override { note("quick dial " + compact(entry.root())); }
    void prunePrioritiesLowerThan(std::int32_t priority) override { note("prune below " + std::to_string(priority)); }
    bool save() override {
        note("quick dial saved");
        return true;
    }
};

class RecordingButtons final : public Rurezizer::ActionButtons::Storage {
public:
    bool applyItem(Rurezizer::Mergeable::MergedTree& item) override {
        note("button " + compact(item.root()));
        return true;
    }
    bool save() override {
        note("buttons saved");
        return true;
    }
};

// Replaces only the synchronising. Keeping the rules and comparing them with the previous ones is
// left to the base class, whose behaviour the test relies on.
class RecordingContacts final : public Rurezizer::Contacts::PersistentStorage {
public:
    void synchronise(const Rurezizer::Contacts::ContactSourceType& source) override {
        note("synchronise " + text(source.to_string()));
    }
};

class LayeredContext final : public Context {
public:
    // Installs the recorder first and then lets the base class do its own step with the storage in
    // place.
    void createQuickDialStorage() override {
        setQuickDialStorage(Owned<Rurezizer::QuickDial::Storage>(new RecordingQuickDial(),
                                                                 [](Rurezizer::QuickDial::Storage* s) { delete s; }));
        Context::createQuickDialStorage();
    }
    void createActionButtonStorage() override {
        setActionButtonStorage(Owned<Rurezizer::ActionButtons::Storage>(
            new RecordingButtons(), [](Rurezizer::ActionButtons::Storage* s) { delete s; }));
    }
    void createContactStorage() override {
        setContactStorage(Owned<Rurezizer::Contacts::PersistentStorage>(
            new RecordingContacts(), [](Rurezizer::Contacts::PersistentStorage* s) { delete s; }));
    }
};

} // namespace

// Quick-dial entries, action buttons and contact-number rules reach the storages of a layer that has
// them, stamped with their origin; only a whole 32-bit priority prunes the quick-dial entries, and a
// contact source is synchronised again only when its rules changed.
TEST(ContextConfiguration, ProvisionedItemsReachTheLayersStoragesStampedWithTheirOrigin) {
    // Each row tries one text for the priority limit. 2147483648 is one more than the largest
    // signed 32-bit value, 2147483647, and "15x" must not be read as 15; in such cases pruning is
    // left out while the entries are still merged.
    const struct {
        const char* name;
        const char* limit; // the "maxQuickDialReplacePriority" attribute, or null
        const char* pruned; // the expected line, or null
    } limits[] = {
        {"a priority", "15", "prune below 15"},
        {"a negative one", "-3", "prune below -3"},
        {"no attribute", nullptr, nullptr},
        {"not a number", "15x", nullptr},
        {"empty", "", nullptr},
        {"beyond 32 bits", "2147483648", nullptr},
    };
    for (const auto& c : limits) {
        SCOPED_TRACE(c.name);
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            Sdk sdk(home.text());
            std::vector<std::string> lines;
            // Set before the context is created, because the start already hands items over.
            handedOver = &lines;
            // Null leaves the attribute out, while an empty string writes it without a value. Both
            // are expected to prune nothing, but they take different forms in the document.
            const std::string limit =
                c.limit ? std::string(" maxQuickDialReplacePriority=\"") + c.limit + "\"" : std::string();
            // The contact rules stand first in the document yet are expected last, so the order
            // follows the kind of item and not the position. The rewriter with an unknown source
            // and the one without a source should synchronise nothing.
            const std::string document =
                "<config><contactNumberRewriter source=\"dav\"><rule id=\"1\"/></contactNumberRewriter>"
                "<quickDial" + limit + "><entry id=\"q1\"><number>5</number></entry>"
                "<entry id=\"q2\" priority=\"30\" source=\"gui\"><number>6</number></entry></quickDial>"
                "<actionButtons><item id=\"b1\"><displayName>Help</displayName></item></actionButtons>"
                "<contactNumberRewriter source=\"nosuch\"/><contactNumberRewriter/></config>";
            record_fuzz_seed("context_configuration_fuzz", document);
            LayeredContext& context = Context::create<LayeredContext>(xml(document));
            std::vector<std::string> expected;
            // Pruning comes before the first merge, so entries of this document cannot fall victim
            // to it.
            if (c.pruned)
                expected.push_back(c.pruned);
            // The stamp fills gaps and overwrites nothing. q1 has no origin and gets
            // "provisioning" and 10; q2 keeps its own "gui" and 30, but its number, which had
            // none, is stamped like the others.
            const std::vector<std::string> rest = {
                "quick dial <entry id=\"q1\" source=\"provisioning\" priority=\"10\">"
                "<number source=\"provisioning\" priority=\"10\">5</number></entry>",
                "quick dial <entry id=\"q2\" priority=\"30\" source=\"gui\">"
                "<number source=\"provisioning\" priority=\"10\">6</number></entry>",
                "quick dial saved",
                "button <item id=\"b1\" source=\"provisioning\" priority=\"10\">"
                "<displayName source=\"provisioning\" priority=\"10\">Help</displayName></item>",
                "buttons saved", "synchronise dav"};
            expected.insert(expected.end(), rest.begin(), rest.end());
            EXPECT_EQ(lines, expected);
            const auto* contacts = Context::currentContactStorage();
            ASSERT_NE(contacts, nullptr);
            const krel::xml::tree* rules = contacts->numberRewriter(Rurezizer::Contacts::ContactSourceType::dav());
            ASSERT_NE(rules, nullptr);
            // The rules are kept as they came, without source or priority stamps, so they can be
            // compared with the next document's.
            EXPECT_EQ(compact(*rules), "<contactNumberRewriter source=\"dav\"><rule id=\"1\"/></contactNumberRewriter>");

            // At run time: the same rules synchronise nothing, changed ones do; an empty quick dial
            // merges nothing and is not saved; the stamps say "extProv".
            lines.clear();
            // "dav" appears twice: first with the rule it already has, then with another, so it is
            // synchronised once, after "ws". The removal of b1 is passed on as an item with its
            // action attribute, leaving the deletion to the storage.
            ASSERT_TRUE(context.applyExternalProvisioning(
                xml("<config><quickDial/><contactNumberRewriter source=\"dav\"><rule id=\"1\"/></contactNumberRewriter>"
                    "<actionButtons><item id=\"b1\" action=\"remove\"/></actionButtons>"
                    "<contactNumberRewriter source=\"ws\"/><contactNumberRewriter source=\"dav\"><rule id=\"2\"/>"
                    "</contactNumberRewriter></config>")));
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 "button <item id=\"b1\" action=\"remove\" source=\"extProv\" priority=\"20\"/>",
                                 "buttons saved", "synchronise ws", "synchronise dav"}));
            // The list is a local that is destroyed before the SDK declared above it, so the
            // pointer is cleared to keep calls during teardown from writing to it.
            handedOver = nullptr;
        });
    }
}
