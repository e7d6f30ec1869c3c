// The context's account preparation and storage over a started SDK (its own settings file, shared
// keys and account service), each start in a fresh process over a temporary home.

#include "context_start_test_support.h"
#include "fuzz_seed_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_incident.h"
#include "shared/Account/AccountFactory.h"
#include "shared/Account/AccountService.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"
#include "shared/SingletonHolder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using Rurezizer::Context;
using Rurezizer::SdkServiceHolder;
using sdk_test::text;
using strings = std::vector<std::string>;
using context_test::xml;

// A context that allows `limit` type-less accounts and says whether it supports GSM accounts.
class LimitedContext : public Context {
public:
    static inline std::int32_t limit = 2147483647;
    static inline bool gsm = true;
    std::int32_t maxAccountCount() override { return limit; }
    bool supportsGsmAccounts() override { return gsm; }
};

krel::auto_ptr<Rurezizer::Mergeable::MergedTree> account(const std::string& document) {
    return Rurezizer::Mergeable::createMergedTree(xml(document), Rurezizer::Account::Sources::gui());
}

std::string value(const Rurezizer::Mergeable::MergedTree& tree, const char* key) {
    const std::int32_t i = tree.root().find_node_index(key);
    return i < 0 ? std::string("(missing)") : text(tree.root().nodes[i].data.view());
}

::PreferenceKeys::Settings& settings() {
    return *SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock()->settings();
}

strings storedIds() {
    strings ids;
    for (int i = 0; i < settings().accountCount(); ++i)
        ids.push_back(text(settings().accountIdAt(i).view()));
    return ids;
}

// Every account-announcement the context callbacks service makes, as "created:id" / "changed:id".
struct Announcements {
    explicit Announcements(Rurezizer::ContextCallbacksService& callbacks) {
        using Callback = Rurezizer::ContextCallbacksService::AccountCallback;
        created = callbacks.addAccountCreatedCallback(
            Callback([this](const krel::string& id) { heard.push_back("created:" + text(id.view())); }));
        changed = callbacks.addAccountSettingsChangedCallback(
            Callback([this](const krel::string& id) { heard.push_back("changed:" + text(id.view())); }));
    }
    strings heard;
    Rurezizer::ContextCallbacksService::AccountHandle created, changed;
};

TEST(ContextAccountStorage, PreparedCodecOrdersKeepOnlyOfferedCodecs) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context& context = sdk.start(xml("<config/>"));
        struct Case {
            const char* key;
            const char* order; // nullptr: the account has no such key
            const char* prepared;
        } cases[] = {
            // 107 is never offered, even though "allCodecs" lists it.
            {"codecOrder", "107,0,8", "0,8"},
            {"codecOrder3G", "107,0,8", "0,8"},
            // One entry, none offered: the first offered codec instead of no audio at all.
            {"codecOrder", "107", "0"},
            {"codecOrder3G", "110", "0"},
            // No entry means no preference, and stays so.
            {"codecOrder", "", ""},
            {"codecOrder3G", "8,0", "8,0"},
            {"codecOrder", nullptr, "(missing)"},
            {"codecOrder", "9, 0,,8,77", "9,0,8"},
            {"videoCodecOrder", "108,99,100", "108,99"},
            {"videoCodecOrder3G", "100", "99"},
            {"videoCodecOrder", "", ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.key) + "=" + (c.order ? c.order : "none"));
            auto tree = account(c.order ? "<account id='a'><" + std::string(c.key) + ">" + c.order + "</" + c.key +
                                              "></account>"
                                        : std::string("<account id='a'/>"));
            context.prepareAccount(*tree);
            EXPECT_EQ(value(*tree, c.key), c.prepared);
            // Preparing again (as every start does) changes nothing.
            context.prepareAccount(*tree);
            EXPECT_EQ(value(*tree, c.key), c.prepared);
        }
    });
}

TEST(ContextAccountStorage, OfferedCodecListsComeFromThePreferences) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        // A trailing "," must not offer an empty codec, and 107 stays excluded.
        Context& context =
            sdk.start(context_test::withDefaults({{"allCodecs", "107,8,0,"}, {"allVideoCodecs", ",100"}}));
        auto tree = account("<account id='a'><codecOrder>0,,9,8</codecOrder><codecOrder3G>9</codecOrder3G>"
                            "<videoCodecOrder>108,99,100</videoCodecOrder></account>");
        context.prepareAccount(*tree);
        EXPECT_EQ(value(*tree, "codecOrder"), "0,8");
        EXPECT_EQ(value(*tree, "codecOrder3G"), "8");
        EXPECT_EQ(value(*tree, "videoCodecOrder"), "100");
    });
}

TEST(ContextAccountStorage, PreparedPasswordsAreMaskedInLogs) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context& context = sdk.start(xml("<config/>"));
        auto tree = account("<account id='a'><password>pw-4711-secret</password>"
                            "<cloud_password>cloud-0815-secret</cloud_password></account>");
        context.prepareAccount(*tree);
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("Account credentials check");
            s.add_field("seen", krel::string_ref("pw-4711-secret and cloud-0815-secret"));
        }
        sdk.pump.run_until_idle();
        strings seen;
        for (const auto& entry : Rurezizer::SingletonHolder::get().logManager().getMemoryEntries())
            if (text(entry->message) == "Account credentials check")
                if (const auto* field = entry->find(krel::array_const_ref<char>("seen")))
                    seen.push_back(text(field->view()));
        EXPECT_EQ(seen, (strings{"***** and *****"}));
    });
}

// The last steps of the preparation: a GSM account without GSM support is disabled and gets no
// selector; any other gets the selector of its credentials tagged with this installation.
TEST(ContextAccountStorage, PreparationDisablesUnsupportedGsmAndTagsSelectors) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        LimitedContext::gsm = false;
        Context& context = Context::create<LimitedContext>(xml("<config/>"));
        auto gsm = account("<account id='g' type='gsm'><template>x</template></account>");
        context.prepareAccount(*gsm);
        EXPECT_EQ(text(gsm->root().attributes.value_of("disabled").view()), "1");
        EXPECT_EQ(value(*gsm, "selector"), "(missing)");
        EXPECT_EQ(value(*gsm, "template"), "(missing)");

        auto sip = account("<account id='s'><username>Bob</username><password>pw-12345</password>"
                           "<host>Example.org</host></account>");
        context.prepareAccount(*sip);
        const std::string install =
            text(SdkServiceHolder::get<Rurezizer::Runtime::RuntimeInfoService>().lock()->getInstallId().view());
        std::string tag = install.substr(0, 8);
        for (char& c : tag)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string selector = value(*sip, "selector");
        ASSERT_EQ(selector.size(), 40u + 1u + 8u) << selector;
        EXPECT_EQ(selector.substr(40), ":" + tag);
        EXPECT_NE(text(sip->root().attributes.value_of("disabled").view()), "1");
    });
}

// The account service's save answers what really happened in the settings file.
TEST(ContextAccountStorage, AccountServiceSaveReportsTheRealOutcome) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(xml("<config/>"));
        Announcements announcements(*sdk.callbacks);
        const auto accounts = SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
        ASSERT_TRUE(accounts);
        auto refused = account("<account id='@transient'/>");
        EXPECT_FALSE(accounts->saveAccount(*refused));
        auto stored = account("<account id='kept'/>");
        EXPECT_TRUE(accounts->saveAccount(*stored));
        EXPECT_EQ(storedIds(), (strings{"kept"}));
        EXPECT_EQ(announcements.heard, (strings{"created:kept"}));
    });
}

// Which saved account becomes the active one, and what the callbacks hear; then, after a restart,
// that all of it was saved.
TEST(ContextAccountStorage, SaveChoosesTheActiveAccountAndAnnouncesNewOrChanged) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context& context = sdk.start(xml("<config/>"));
        Announcements announcements(*sdk.callbacks);
        struct Step {
            const char* document;
            const char* active; // after the save
        } steps[] = {
            {"<account id='imported' import='1' mustFinishSetup='1'/>", ""}, // never active
            {"<account id='off' disabled='1'/>", ""},     // disabled
            {"<account id='first'/>", "first"},
            {"<account id='second'/>", "first"}, // a second new one leaves the active one alone
            {"<account id='first'><username>bob</username></account>", "first"},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.document);
            auto tree = account(step.document);
            context.saveAccount(*tree);
            EXPECT_EQ(text(settings().activeAccountId().view()), step.active);
        }
        // Without an id it gets one, and the callback hears that one.
        auto unnamed = account("<account><username>carol</username></account>");
        context.saveAccount(*unnamed);
        const std::string given = text(unnamed->root().attributes.value_of("id").view());
        EXPECT_EQ(given.size(), 16u);
        EXPECT_EQ(announcements.heard, (strings{"created:imported", "created:off", "created:first", "created:second",
                                                "changed:first", "created:" + given}));
        EXPECT_EQ(storedIds(), (strings{given, "second", "first", "off", "imported"}));
    });
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(xml("<config/>"));
        EXPECT_EQ(storedIds().size(), 5u);
        EXPECT_EQ(text(settings().activeAccountId().view()), "first");
        EXPECT_EQ(value(*settings().accountById("first"), "username"), "bob");
    });
}

TEST(ContextAccountStorage, TypelessAccountsBeyondTheLimitGoInListOrder) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        LimitedContext::limit = 2;
        Context& context = Context::create<LimitedContext>(xml("<config/>"));
        for (const char* document : {"<account id='chat' type='xmpp'/>", "<account id='p1'/>",
                                     "<account id='setup' import='1' mustFinishSetup='1'/>", "<account id='p2' type=''/>"}) {
            auto tree = account(document);
            context.saveAccount(*tree);
        }
        EXPECT_EQ(storedIds(), (strings{"p2", "setup", "p1", "chat"}));
        // A third type-less account: the first other type-less one goes (typed and imported ones
        // neither count nor go), the saved one stays.
        auto third = account("<account id='p3'/>");
        context.saveAccount(*third);
        EXPECT_EQ(storedIds(), (strings{"p3", "setup", "p1", "chat"}));
        // Saving an existing one again within the limit removes nothing.
        auto again = account("<account id='p1'><username>x</username></account>");
        context.saveAccount(*again);
        EXPECT_EQ(storedIds(), (strings{"p3", "setup", "p1", "chat"}));
    });
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(xml("<config/>"));
        EXPECT_EQ(storedIds(), (strings{"p3", "setup", "p1", "chat"}));
    });
}

// The configuration's account templates reach the factory when the context starts: core values
// from provisioning, "props" as defaults with their validators, other children merged, the filter.
TEST(ContextAccountStorage, ConfigurationAccountsBecomeFactoryTemplates) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        const std::string document =
            "<config><account type='xmpp'><core><host>chat.example</host><password>tpl-pass-93</password></core>"
            "<props><p name='port' default='5222'><validator type='port'/></p>"
            "<p name='host' default='nowhere'/></props>"
            "<plist><ignored>1</ignored></plist><resource>desk</resource>"
            "<filter allow='1'><host allow='0'/></filter></account>"
            "<account type='gsm'/></config>";
        record_fuzz_seed("context_configuration_fuzz", document);
        Context& context = sdk.start(xml(document));
        using Rurezizer::Account::Kind;
        Rurezizer::Mergeable::MergedTree& xmpp = context.accountFactory().templateTree(Kind::Xmpp);
        EXPECT_EQ(value(xmpp, "host"), "chat.example"); // provisioning outranks the property default
        EXPECT_EQ(value(xmpp, "port"), "5222");
        EXPECT_EQ(value(xmpp, "resource"), "desk");
        EXPECT_EQ(value(xmpp, "ignored"), "(missing)");
        EXPECT_EQ(text(xmpp.root().attributes.value_of("type").view()), "xmpp");
        EXPECT_EQ(context.accountFactory().templateValidators(Kind::Xmpp).size(), 1);
        const Rurezizer::Mergeable::Filter::Base& filter = context.accountFactory().filter(Kind::Xmpp);
        EXPECT_FALSE(filter.allows(xml("<host>x</host>")));
        EXPECT_TRUE(filter.allows(xml("<port>1</port>")));
        // The template was prepared: its password is masked from now on.
        EXPECT_EQ(text(Security::SensitiveFieldsServiceImpl::instance().masked(krel::string_ref("a tpl-pass-93 b"))),
                  "a ***** b");
        // An element without a core still gives a template of its type.
        EXPECT_EQ(text(context.accountFactory().templateTree(Kind::Gsm).root().attributes.value_of("type").view()),
                  "gsm");
    });
}

// reloadAccounts saves what changed in memory and asks for one settings pass.
TEST(ContextAccountStorage, ReloadSavesTheSettingsAndRunsOneSettingsPass) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context& context = sdk.start(xml("<config/>"));
        sdk.pump.run_until_idle();
        int passes = 0;
        const auto handle = sdk.callbacks->addSettingsChangedCallback(
            Rurezizer::ContextCallbacksService::Callback([&passes] { ++passes; }));
        ASSERT_TRUE(settings().saveAccount(*account("<account id='unsaved'/>")));
        context.reloadAccounts();
        context.reloadAccounts();
        sdk.pump.run_until_idle();
        EXPECT_EQ(passes, 1);
    });
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(xml("<config/>"));
        EXPECT_EQ(storedIds(), (strings{"unsaved"}));
    });
}

} // namespace
