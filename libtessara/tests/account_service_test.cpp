// The account service over a real settings file (fixed-key store, temporary folder): look-ups,
// the streams as accounts are loaded, added, changed and removed, saving through the context, and
// the conversion of properties into type-erased values.

#include "storage_test_support.h"
#include "settings_file_test_support.h"

#include "krel_service_locator.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountProps.h"
#include "shared/Account/Impl/AccountServiceImpl.h"
#include "shared/Context/ContextFunctionsService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace account_service_test {

using namespace Rurezizer::Account;
using storage_test::kstring;
using storage_test::str;
using strings = std::vector<std::string>;

const unsigned char masterSecret[] = "the account service test's secret";

krel::xml::tree xml(const std::string& document) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(kstring(document))) << document;
    return t;
}

krel::stable_array<char> sa(const char* text) {
    return krel::stable_array<char>(krel::string_ref(text));
}

AccountSelector byId(const char* id) {
    return AccountSelector(sa(id));
}

std::string show(const TypeErasedProp& prop) {
    std::string value = "-";
    if (const auto* text = std::get_if<krel::string>(&prop.value))
        value = "'" + str(text->view()) + "'";
    else if (const auto* number = std::get_if<std::int32_t>(&prop.value))
        value = std::to_string(*number);
    else if (const auto* flag = std::get_if<bool>(&prop.value))
        value = *flag ? "true" : "false";
    else if (const auto* node = std::get_if<krel::xml::tree>(&prop.value))
        value = "<" + str(node->name.view()) + ">";
    return value + " " + str(prop.source.view()) + "/" + std::to_string(prop.priority);
}

std::string ids(const krel::array<krel::stable_array<char>>& list) {
    std::string out;
    for (const auto& id : list)
        out += (out.empty() ? "" : ",") + str(id.view());
    return "[" + out + "]";
}

using Settings = settings_test::FileSettingsService;

// Stores accounts as the context does (the settings' saveAccount, raising on a refusal), or
// behaves as the service does while no context exists.
class ContextFunctions final : public Rurezizer::ContextFunctionsService, public krel::service_base {
public:
    enum class Mode { Store, NoContext, Raise } mode = Mode::Store;
    ::PreferenceKeys::Settings* file = nullptr;
    void saveAccount(::PreferenceKeys::AccountTree& account) override {
        if (mode == Mode::NoContext)
            return;
        if (mode == Mode::Raise || !file->saveAccount(account))
            krel::raise(krel::runtime_exception("Account could not be stored"), KREL_LOCATION);
    }
};

template <class Impl, class Interface>
void registerFake(krel::service_collection& bundle, const krel::shared_ptr<Impl>& fake) {
    bundle.register_service(
        krel::service_definition::make<Impl, Interface>([fake] { return krel::shared_ptr<krel::service_base>(fake); }));
}

struct Fixture {
    storage_test::TempFolder folder;
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
    krel::shared_ptr<Settings> settingsService = krel::make_shared<Settings>();
    krel::shared_ptr<ContextFunctions> functions = krel::make_shared<ContextFunctions>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<AccountService> service;

    Fixture() {
        settingsService->file = krel::make_shared<::PreferenceKeys::Settings>(
            krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(), krel::filesystem2::path(kstring(folder.text())));
        functions->file = settingsService->file.get();
        krel::service_collection bundle;
        AccountServiceImpl::registerService(bundle);
        registerFake<Settings, Rurezizer::PreferenceKeys::PrefKeySettingsService>(bundle, settingsService);
        registerFake<ContextFunctions, Rurezizer::ContextFunctionsService>(bundle, functions);
        locator = krel::service_locator::create(std::move(bundle), krel::shared_ptr<krel::service_locator>());
        service = locator->resolve<AccountService>().lock();
    }

    void start() {
        locator->acquire_dependencies();
        EXPECT_TRUE(file().load());
    }

    ::PreferenceKeys::Settings& file() { return *settingsService->file; }

    // Installs a settings document: its accounts are announced as the file's load announces them.
    void install(const std::string& accounts, const std::string& active = "") {
        ASSERT_TRUE(file().replaceDocument(
            xml("<settings><accounts active=\"" + active + "\">" + accounts + "</accounts></settings>"), false));
    }

    // Stores the account as the settings file would from the settings screens.
    void store(const std::string& account) {
        auto tree = Rurezizer::Mergeable::mergedTreeFromXml(xml(account));
        ASSERT_TRUE(file().saveAccount(*tree));
    }
};

const char* const threeAccounts = "<account id=\"a\"><username>alice</username><userDisplayName>Alice</userDisplayName>"
                                  "</account>"
                                  "<account id=\"b\" type=\"xmpp\" disabled=\"1\"><username>bob</username></account>"
                                  "<account id=\"c\" type=\"SIP\"><username>carol</username></account>";

TEST(AccountService, LookUpsBeforeTheStartAnswerNoAccount) {
    Fixture f;
    EXPECT_TRUE(f.file().load());
    f.install(threeAccounts, "a");
    EXPECT_EQ(f.service->getAccount(byId("a")), nullptr);
    EXPECT_EQ(ids(f.service->getAccountIds(allAccounts)), "[]");
    EXPECT_EQ(f.service->getAccountCount(allAccounts), 0);
    EXPECT_FALSE(f.service->getAccountKind(AccountSelector(DefaultAccountMarker{})));
}

TEST(AccountService, LookUpsFollowTheAnnouncedAccounts) {
    Fixture f;
    f.start();
    f.install(std::string(threeAccounts) +
                  "<account id=\"i\" import=\"1\" mustFinishSetup=\"1\"><title>x</title>"
                  "<tarventoDisplayName></tarventoDisplayName><userDisplayName>Imported</userDisplayName></account>"
                  "<account id=\"t\" type=\"gsm\"><k>first</k><k>second</k></account>",
              "a");
    AccountService& s = *f.service;

    struct {
        AccountFilter filter;
        const char* ids;
    } filters[] = {{allAccounts, "[a,b,c,t]"}, {enabledAccounts, "[a,c,t]"}, {disabledAccounts, "[b]"}, {3, "[]"}};
    for (const auto& c : filters) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(ids(s.getAccountIds(c.filter)), c.ids);
        EXPECT_EQ(s.getAccountCount(c.filter), static_cast<std::int32_t>(std::count(c.ids, c.ids + strlen(c.ids), ',')) +
                                                   (strlen(c.ids) > 2 ? 1 : 0));
    }

    EXPECT_EQ(*s.getAccountKind(byId("a")), Kind::Sip);
    EXPECT_EQ(*s.getAccountKind(byId("b")), Kind::Xmpp);
    EXPECT_EQ(*s.getAccountKind(byId("c")), Kind::Unknown); // "SIP" is not "sip"
    EXPECT_EQ(*s.getAccountKind(byId("t")), Kind::Gsm);
    EXPECT_FALSE(s.getAccountKind(byId("nobody")));
    EXPECT_EQ(*s.getAccountKind(AccountSelector(DefaultAccountMarker{})), Kind::Sip);

    // The id a selector names is not checked; its kind is.
    EXPECT_EQ(str(s.getAccountId(byId("nobody"))->view()), "nobody");
    EXPECT_EQ(str(s.getAccountId(AccountSelector(krel::string()))->view()), "");
    EXPECT_EQ(str(s.getAccountId(AccountSelector(DefaultAccountMarker{}))->view()), "a");

    // An imported account is in no list, yet answers for itself.
    EXPECT_TRUE(s.isImportAccount(byId("i")));
    EXPECT_FALSE(s.isEnabledAccount(byId("i")));
    EXPECT_EQ(show(s.getTypeErasedProp("title", PropType::Text, byId("i"))), "'x' legacy/1");
    EXPECT_EQ(str(s.getDisplayName(byId("i"))->view()), "Imported"); // an empty first name falls through
    EXPECT_EQ(str(s.getDisplayName(byId("a"))->view()), "Alice");
    EXPECT_FALSE(s.getDisplayName(byId("b")));
    EXPECT_FALSE(s.isEnabledAccount(byId("b")));
    EXPECT_TRUE(s.isEnabledAccount(byId("a")));

    // Of two children with one name, the second counts.
    EXPECT_EQ(show(s.getTypeErasedProp("k", PropType::Text, byId("t"))), "'second' legacy/1");

    // The stored tree itself, and a copy of it.
    const Xml* stored = s.getAccount(byId("b"));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored, f.file().accountById(krel::string_ref("b")));
    EXPECT_EQ(static_cast<const AccountService&>(s).getAccount(AccountSelector(DefaultAccountMarker{})),
              f.file().accountById(krel::string_ref("a")));
    const auto copy = s.getAccountSettings(byId("b"));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), stored);
    EXPECT_TRUE(copy->root() == stored->root());
    EXPECT_EQ(s.getAccount(byId("")), nullptr);
}

// The property stream of one account: its value at once, again only when it changes (the priority
// alone counts), silent for other accounts, and a value-less property with completion once the
// account is removed.
TEST(AccountService, PropertyStreamFollowsOneAccountUntilItIsRemoved) {
    Fixture f;
    f.start();
    f.install(threeAccounts, "a");
    strings heard;
    bool completed = false;
    krel::handle2 h = f.service->getTypeErasedPropOnBelt("username", PropType::Text, byId("a"))
                          .subscribe(krel::belts::consumer<TypeErasedProp>::build()
                                         .on_next([&](const TypeErasedProp& p) { heard.push_back(show(p)); })
                                         .on_complete([&] { completed = true; }));
    EXPECT_EQ(heard, strings{"'alice' legacy/1"});

    f.store("<account id=\"b\"><username>robert</username></account>");
    f.store("<account id=\"a\"><username source=\"legacy\" priority=\"1\">alice</username><other>1</other></account>");
    EXPECT_EQ(heard.size(), 1u);
    f.store("<account id=\"a\"><username priority=\"40\" source=\"gui\">alice</username></account>");
    f.store("<account id=\"a\"><username priority=\"40\" source=\"gui\">al</username></account>");
    EXPECT_EQ(heard, (strings{"'alice' legacy/1", "'alice' gui/40", "'al' gui/40"}));

    EXPECT_TRUE(f.file().removeAccount(krel::string_ref("a"), false));
    EXPECT_EQ(heard.back(), "- /0");
    EXPECT_TRUE(completed);

    // A missing account: one value-less property and completion, even when it is added right after.
    strings late;
    bool lateCompleted = false;
    krel::handle2 missing = f.service->getTypeErasedPropOnBelt("username", PropType::Text, byId("z"))
                                .subscribe(krel::belts::consumer<TypeErasedProp>::build()
                                               .on_next([&](const TypeErasedProp& p) { late.push_back(show(p)); })
                                               .on_complete([&] { lateCompleted = true; }));
    f.store("<account id=\"z\"><username>zed</username></account>");
    EXPECT_EQ(late, strings{"- /0"});
    EXPECT_TRUE(lateCompleted);
}

// Every stream announces each change of the list once: loading, adding, changing and removing.
TEST(AccountService, StreamsAnnounceEachChangeOnce) {
    Fixture f;
    f.start();
    strings idsHeard, enabledHeard, defaultIds, defaultNames, packs;
    std::vector<krel::handle2> handles;
    handles.push_back(f.service->getAccountIdsOnBelt(allAccounts).subscribe(
        [&](const krel::array<krel::stable_array<char>>& list) { idsHeard.push_back(ids(list)); }));
    handles.push_back(f.service->getAccountIdsOnBelt(enabledAccounts).subscribe(
        [&](const krel::array<krel::stable_array<char>>& list) { enabledHeard.push_back(ids(list)); }));
    handles.push_back(f.service->getAccountIdOnBelt(AccountSelector(DefaultAccountMarker{}))
                          .subscribe([&](const krel::optional<krel::stable_array<char>>& id) {
                              defaultIds.push_back(id ? str(id->view()) : "none");
                          }));
    handles.push_back(f.service->getTypeErasedPropOnBelt("username", PropType::Text, AccountSelector(DefaultAccountMarker{}))
                          .subscribe([&](const TypeErasedProp& p) { defaultNames.push_back(show(p)); }));
    handles.push_back(f.service
                          ->getTypeErasedPropsFromAccountsOnBelt(krel::array<krel::string_ref>{"username"},
                                                                 krel::array<PropType>{PropType::Text}, disabledAccounts)
                          .subscribe([&](const krel::array<TypeErasedPropPack>& list) {
                              std::string line;
                              for (const auto& pack : list)
                                  line += str(pack.accountId.view()) + "=" + show(pack.props[0]) + ";";
                              packs.push_back(line);
                          }));
    EXPECT_EQ(idsHeard, strings{"[]"});
    EXPECT_EQ(defaultIds, strings{"none"});
    EXPECT_EQ(defaultNames, strings{"- /0"});
    EXPECT_EQ(packs, strings{""});

    f.install(threeAccounts, "a");
    EXPECT_EQ(idsHeard, (strings{"[]", "[a,b,c]"}));
    EXPECT_EQ(enabledHeard, (strings{"[]", "[a,c]"}));
    EXPECT_EQ(defaultIds, (strings{"none", "a"}));
    EXPECT_EQ(defaultNames, (strings{"- /0", "'alice' legacy/1"}));
    EXPECT_EQ(packs, (strings{"", "b='bob' legacy/1;"}));

    // The settings put a new account first; the service appends it.
    f.store("<account id=\"n\" disabled=\"1\"><username>nina</username></account>");
    EXPECT_EQ(str(f.file().accountIdAt(0).view()), "n");
    EXPECT_EQ(idsHeard.back(), "[a,b,c,n]");
    EXPECT_EQ(enabledHeard.size(), 2u); // the enabled ones did not change
    EXPECT_EQ(packs.back(), "b='bob' legacy/1;n='nina' default/0;");

    // A property change alters no id list; the default account's change reaches its stream once.
    f.store("<account id=\"a\"><username>alicia</username></account>");
    EXPECT_EQ(idsHeard.size(), 3u);
    EXPECT_EQ(defaultNames.back(), "'alicia' default/0");
    EXPECT_EQ(defaultNames.size(), 3u);
    EXPECT_EQ(packs.size(), 3u);

    // Removing the default: the default goes first, then the account.
    EXPECT_TRUE(f.file().removeAccount(krel::string_ref("a"), false));
    EXPECT_EQ(idsHeard.back(), "[b,c,n]");
    EXPECT_EQ(idsHeard.size(), 4u);
    EXPECT_EQ(enabledHeard.back(), "[c]");
    EXPECT_EQ(defaultIds.back(), "c"); // another enabled account became active
    EXPECT_EQ(defaultNames.back(), "'carol' legacy/1");

    // A late subscriber gets the current default id at once.
    strings lateIds;
    krel::handle2 late = f.service->getAccountIdOnBelt(AccountSelector(DefaultAccountMarker{}))
                             .subscribe([&](const krel::optional<krel::stable_array<char>>& id) {
                                 lateIds.push_back(id ? str(id->view()) : "none");
                             });
    EXPECT_EQ(lateIds, strings{"c"});
}

TEST(AccountService, IdStreamsOfAnIdOrNothing) {
    Fixture f;
    f.start();
    struct {
        AccountSelector selector;
        strings values;
    } cases[] = {{byId("q"), {"q"}}, {AccountSelector(krel::string()), {"none"}}};
    for (auto& c : cases) {
        strings heard;
        bool completed = false;
        krel::handle2 h = f.service->getAccountIdOnBelt(c.selector)
                              .subscribe(krel::belts::consumer<krel::optional<krel::stable_array<char>>>::build()
                                             .on_next([&](const krel::optional<krel::stable_array<char>>& id) {
                                                 heard.push_back(id ? str(id->view()) : "none");
                                             })
                                             .on_complete([&] { completed = true; }));
        EXPECT_EQ(heard, c.values);
        EXPECT_TRUE(completed);
    }
    int cloudValues = 0;
    bool cloudCompleted = false;
    krel::handle2 cloud = f.service->getCloudUsernameOnBelt(byId("q"))
                              .subscribe(krel::belts::consumer<krel::optional<CloudUsername>>::build()
                                             .on_next([&](const krel::optional<CloudUsername>& name) {
                                                 EXPECT_FALSE(name);
                                                 ++cloudValues;
                                             })
                                             .on_complete([&] { cloudCompleted = true; }));
    EXPECT_EQ(cloudValues, 1);
    EXPECT_TRUE(cloudCompleted);
}

// Saving answers whether the settings now hold the account, not merely whether a context was asked.
TEST(AccountService, SaveAnswersTheRealOutcome) {
    Fixture f;
    f.start();
    struct {
        ContextFunctions::Mode mode;
        const char* account;
        bool saved;
    } cases[] = {
        {ContextFunctions::Mode::Store, "<account id=\"s\"><username>sam</username></account>", true},
        {ContextFunctions::Mode::Store, "<account><username>new</username></account>", true}, // given an id
        {ContextFunctions::Mode::Store, "<notAnAccount id=\"x\"/>", false},                    // refused
        {ContextFunctions::Mode::Raise, "<account id=\"r\"/>", false},
        {ContextFunctions::Mode::NoContext, "<account id=\"q\"/>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        f.functions->mode = c.mode;
        auto tree = Rurezizer::Mergeable::mergedTreeFromXml(xml(c.account));
        EXPECT_EQ(f.service->saveAccount(*tree), c.saved);
    }
    EXPECT_EQ(f.service->getAccountCount(allAccounts), 2);
    EXPECT_EQ(show(f.service->getTypeErasedProp("username", PropType::Text, byId("s"))), "'sam' default/0");

    // With the context's service gone, nothing is saved.
    Fixture g;
    g.start();
    auto kept = g.service;
    g.functions.reset();
    g.locator.reset();
    auto tree = Rurezizer::Mergeable::mergedTreeFromXml(xml("<account id=\"s\"/>"));
    EXPECT_FALSE(kept->saveAccount(*tree));
}

// A hostile account beside good ones: the good ones are all there, the hostile one reads as "no
// value" wherever it does not fit, and nothing raises.
TEST(AccountService, HostileDocumentNeverLosesOtherAccounts) {
    Fixture f;
    f.start();
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "<n>";
    for (int i = 0; i < 200; ++i)
        deep += "</n>";
    f.install("<account id=\"good1\"><username>one</username></account>"
              "<account id=\"evil\" type=\"sip&#10;\" disabled=\"yes\" import=\"\"><seqNo priority=\"99999999999\" "
              "source=\"\">99999999999</seqNo><port>-1</port><deep>" +
                  deep +
                  "</deep><username/><username>x</username></account>"
                  "<account id=\"good2\"><username>two</username></account>",
              "evil");
    EXPECT_EQ(ids(f.service->getAccountIds(allAccounts)), "[good1,evil,good2]");
    EXPECT_EQ(*f.service->getAccountKind(byId("evil")), Kind::Unknown);
    EXPECT_TRUE(f.service->isEnabledAccount(byId("evil"))); // only "1" disables
    EXPECT_EQ(show(f.service->getTypeErasedProp("seqNo", PropType::Integer, byId("evil"))), "- /0");
    EXPECT_EQ(show(f.service->getTypeErasedProp("seqNo", PropType::Text, byId("evil"))), "'99999999999' /0");
    EXPECT_EQ(show(f.service->getTypeErasedProp("port", PropType::Integer, byId("evil"))), "-1 legacy/1");
    EXPECT_EQ(show(f.service->getTypeErasedProp("deep", PropType::Xml, byId("evil"))), "<deep> legacy/1");
    EXPECT_EQ(show(f.service->getTypeErasedProp("username", PropType::Text, byId("good2"))), "'two' legacy/1");
    EXPECT_TRUE(f.file().removeAccount(krel::string_ref("evil"), false));
    EXPECT_EQ(ids(f.service->getAccountIds(allAccounts)), "[good1,good2]");
}

TEST(AccountService, TypedReadsOverTheTypeErasedOnes) {
    Fixture f;
    f.start();
    f.install("<account id=\"a\"><username>alice</username><port priority=\"40\" source=\"gui\">5061</port>"
              "<enabled>0</enabled></account>",
              "a");
    using User = Prop<"username", krel::stable_array<char>, PropType::Text>;
    using Port = Prop<"port", int, PropType::Integer>;
    using Enabled = Prop<"enabled", bool, PropType::Bool>;
    const Port port = f.service->getProp<Port>(byId("a"));
    EXPECT_EQ(*port.value, 5061);
    EXPECT_EQ(str(port.source.view()), "gui");
    EXPECT_EQ(port.priority, 40);
    EXPECT_FALSE(f.service->getProp<Port>(byId("nobody")).value);

    std::vector<std::string> heard;
    krel::handle2 h =
        f.service->getPropsOnBelt<PropPack<User, Port, Enabled>>(AccountSelector(DefaultAccountMarker{}))
            .subscribe([&](const krel::optional<PropPack<User, Port, Enabled>>& pack) {
                ASSERT_TRUE(pack);
                heard.push_back(str(pack->accountId.view()) + " " + str(pack->get<0>().value->view()) + " " +
                                std::to_string(*pack->get<1>().value) + " " +
                                (*pack->get<2>().value ? "on" : "off"));
            });
    EXPECT_EQ(heard, strings{"a alice 5061 off"});
    std::vector<std::size_t> sizes;
    krel::handle2 all = f.service->getPropsFromAccountsOnBelt<PropPack<User>>(allAccounts)
                            .subscribe([&](const krel::array<PropPack<User>>& packs) { sizes.push_back(packs.size()); });
    EXPECT_EQ(sizes, std::vector<std::size_t>{1});
}

// ---- property values

TEST(AccountProps, ConversionTable) {
    krel::xml::tree document = xml("<account id=\"r\">"
                       "<one>1</one><zero>0</zero><word>true</word><blank> 1</blank>"
                       "<mixed>12abc</mixed><least>-2147483648</least><over>2147483648</over>"
                       "<empty source=\"gui\" priority=\"40\"></empty><bare/>"
                       "<high priority=\"300\" source=\"gui\">x</high><nan priority=\"x\">x</nan>"
                       "<plus priority=\"+7\">x</plus><ok priority=\"255\">x</ok></account>");
    // The reader trims texts; a blank inside a value comes from a writer that keeps it.
    document.nodes[document.find_node_index("blank")].data = sa(" 1");
    AccountRecord record;
    record.rebuild(document);
    struct {
        const char* name;
        PropType kind;
        const char* expected;
    } cases[] = {
        {"one", PropType::Bool, "true default/0"},
        {"zero", PropType::Bool, "false default/0"},
        {"word", PropType::Bool, "- /0"},
        {"blank", PropType::Bool, "- /0"},
        {"mixed", PropType::Integer, "- /0"},
        {"least", PropType::Integer, "-2147483648 default/0"},
        {"over", PropType::Integer, "- /0"},
        {"empty", PropType::Text, "- /0"},
        {"empty", PropType::RawText, "- /0"},
        {"empty", PropType::Integer, "- /0"},
        {"bare", PropType::Xml, "<bare> default/0"},
        {"bare", PropType::SmsNumbers, "<bare> default/0"},
        {"high", PropType::Text, "'x' gui/0"},
        {"nan", PropType::Text, "'x' default/0"},
        {"ok", PropType::RawText, "'x' default/255"},
        {"missing", PropType::Text, "- /0"},
        {"one", PropType(9), "- /0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(c.kind)));
        EXPECT_EQ(show(convertProp(record, krel::string_ref(c.name), c.kind)), c.expected);
    }

    const TypeErasedPropPack pack =
        propPack(record, krel::array<krel::string_ref>{"zero", "one"}, krel::array<PropType>{PropType::Text, PropType::Bool});
    ASSERT_EQ(pack.props.size(), 2);
    EXPECT_EQ(show(pack.props[0]), "'0' default/0");
    EXPECT_EQ(show(pack.props[1]), "true default/0");
    EXPECT_EQ(str(pack.accountId.view()), "r");
}

TEST(AccountProps, EqualityCountsValueSourceAndPriority) {
    TypeErasedProp a = krel::string("x");
    TypeErasedProp b = a;
    EXPECT_TRUE(a == b);
    b.priority = 1;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(TypeErasedProp() == TypeErasedProp());
    EXPECT_FALSE(TypeErasedProp(true) == TypeErasedProp(std::int32_t(1)));
    TypeErasedPropPack p, q;
    p.props.push_back(a);
    q.props.push_back(a);
    p.accountId = sa("1");
    q.accountId = sa("2");
    EXPECT_FALSE(p == q);
    q.accountId = sa("1");
    EXPECT_TRUE(p == q);
}

} // namespace account_service_test

namespace account_service_test {

// The list streams refer to the service weakly: built before it goes and subscribed after, they give
// empty results and keep nothing alive.
TEST(AccountService, ListStreamsOutliveTheServiceWithEmptyResults) {
    Fixture f;
    f.start();
    f.install(threeAccounts, "a");
    const auto idsBelt = f.service->getAccountIdsOnBelt(allAccounts);
    const auto packsBelt = f.service->getTypeErasedPropsFromAccountsOnBelt(krel::array<krel::string_ref>{"username"},
                                                                           krel::array<PropType>{PropType::Text}, allAccounts);
    krel::weak_ptr<AccountService> gone = f.service;
    f.service.reset();
    f.locator.reset();
    EXPECT_FALSE(gone.lock());
    strings heard;
    krel::handle2 a = idsBelt.subscribe(
        [&](const krel::array<krel::stable_array<char>>& list) { heard.push_back(ids(list)); });
    krel::handle2 b = packsBelt.subscribe(
        [&](const krel::array<TypeErasedPropPack>& packs) { heard.push_back(std::to_string(packs.size())); });
    EXPECT_EQ(heard, (strings{"[]", "0"}));
    // The settings go on announcing; nothing is listening any more.
    f.store("<account id=\"late\"/>");
    EXPECT_EQ(heard.size(), 2u);
}

} // namespace account_service_test
