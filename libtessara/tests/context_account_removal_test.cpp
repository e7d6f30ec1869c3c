// The context's account removal and its relay key, over the SDK's own settings file and shared keys,
// with an account service the test fills. Each start is a fresh process over one temporary home
// (under a fixed-key store), so that a removal is seen again after a restart.

#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_message_pump.h"
#include "krel_time.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountService.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using Rurezizer::Context;
using Rurezizer::SdkServiceHolder;
using sdk_test::text;
using strings = std::vector<std::string>;

// The array also holds the literal's terminating zero byte, so code that passes it on has to
// subtract one from its size.
const unsigned char masterSecret[] = "the account removal test's secret";

// A parse failure marks the test failed and prints the document, but EXPECT_TRUE doesn't stop
// here: the caller still gets the tree and runs on.
krel::xml::tree xml(const std::string& document) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(krel::string_ref(document))) << document;
    return t;
}

// Knows the accounts named in `known`, whatever the settings file holds.
class Accounts final : public Rurezizer::Account::AccountService {
public:
    // Static because the service container builds the Accounts object and the test holds no
    // pointer to it. It starts empty in each fresh process, so a test has to fill it before it
    // expects a removal to work.
    static inline std::set<std::string> known;

    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override { return {}; }
    // An id outside `known` gives an empty pointer. A known id gives a bare account element with
    // just that id, so nothing saved in the settings file shows up in this answer.
    krel::shared_ptr<const Rurezizer::Account::Xml>
    getAccountSettings(const Rurezizer::Account::AccountSelector& account) override {
        const std::string id = text(Rurezizer::Account::selectorText(account).view());
        if (!known.count(id))
            return {};
        return krel::shared_ptr<const Rurezizer::Account::Xml>(
            new Rurezizer::Account::Xml(xml("<account id=\"" + id + "\"/>"), Rurezizer::Account::Sources::gui()));
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref, Rurezizer::Account::PropType,
                                                         const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
};

// The SDK started with the fixed-key store and the test's accounts, a context made and running.
struct Started {
    explicit Started(const std::string& home) {
        // All five variables point at the one temporary folder, and the 1 overwrites inherited
        // values. They are set before any service is asked for, so two starts given the same home
        // share their files.
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"})
            ::setenv(name, home.c_str(), 1);
        auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
        Rurezizer::registerLibTessaraModule(registry);
        sdk_test::ScriptedModule<45>::slots = sdk_test::ScriptedSlots{
            .platformContextFree =
                [](krel::service_collection& b) {
                    // The -1 drops the terminating zero: the array has 34 bytes, the key material
                    // 33. Each start passes the same bytes.
                    Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(
                        b, krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
                    b.register_service(krel::service_definition::make<Accounts, Rurezizer::Account::AccountService>(
                        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Accounts>()); }));
                },
        };
        registry.registerModule<sdk_test::ScriptedModule<45>>(
            krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
        callbacks = SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock();
        callbacks->onInitialContextCreated();
        // The callback captures `this` and appends to `deleted`, so a Started must stay where it
        // was built; copying or moving it would leave the callback pointing at the old object.
        deletedHandle = callbacks->addAccountDeletedCallback(Rurezizer::ContextCallbacksService::AccountCallback(
            [this](const krel::string& id) { deleted.push_back(text(id.view())); }));
        context = &Context::create<Context>(xml("<config/>"));
        settings = SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock()->settings();
    }
    // Runs before the members are destroyed, so the context goes while the clock, the pump and the
    // callbacks handle still exist.
    ~Started() { Context::destroyCurrent(); }

    // Keeps the order of the settings list, which the tests compare as it is.
    strings accountIds() const {
        strings ids;
        for (int i = 0; i < settings->accountCount(); ++i)
            ids.push_back(text(settings->accountIdAt(i).view()));
        return ids;
    }

    // The clock and the pump are built before the constructor body runs, so they already exist
    // when the services and the context start.
    krel::time::fake_clock clock;
    krel::message_pump pump;
    krel::shared_ptr<Rurezizer::ContextCallbacksService> callbacks;
    Rurezizer::ContextCallbacksService::AccountHandle deletedHandle;
    strings deleted;
    Context* context = nullptr;
    ::PreferenceKeys::Settings* settings = nullptr;
};

TEST(ContextAccountRemoval, RemovesKnownAccountsAndSparesUnfinishedSetups) {
    storage_test::TempFolder home;
    // The folder belongs to the enclosing test and outlives both starts, which is how the second
    // one finds what the first one wrote.
    sdk_test::inFreshProcess([&] {
        Started sdk(home.text());
        for (const char* document : {"<account id=\"plain\"><username>alice</username></account>",
                                     "<account id=\"setup\" import=\"1\" mustFinishSetup=\"1\"/>",
                                     "<account id=\"stranger\"/>", "<account id=\"kept\"/>"}) {
            auto account = Rurezizer::Mergeable::mergedTreeFromXml(xml(document));
            sdk.context->saveAccount(*account);
        }
        // All four are stored although `known` is still empty, so saving doesn't depend on the
        // test's account service. A wrong count ends this lambda early.
        ASSERT_EQ(sdk.accountIds().size(), 4u);
        // "stranger" is left out on purpose: it is stored in the settings but unknown to the
        // service.
        Accounts::known = {"plain", "setup", "kept"};

        // The account service does not know it: the settings are not even asked.
        sdk.context->deleteAccount("stranger", true);
        // "nobody" is neither stored nor known. Both calls pass true, which shows that forcing
        // doesn't get past an unknown id.
        sdk.context->deleteAccount("nobody", true);
        // An imported account that must finish its setup stays unless forced.
        sdk.context->deleteAccount("setup", false);
        EXPECT_TRUE(sdk.deleted.empty());
        EXPECT_EQ(sdk.accountIds().size(), 4u);

        sdk.context->deleteAccount("setup", true);
        sdk.context->deleteAccount("plain", false);
        // The test doesn't run the pump in between, so the callback has to be heard by the time
        // deleteAccount returns, in the order of the calls.
        EXPECT_EQ(sdk.deleted, (strings{"setup", "plain"}));
        // The list has the newest account first: kept, stranger, setup, plain before the removals,
        // so these two remain in this order.
        EXPECT_EQ(sdk.accountIds(), (strings{"kept", "stranger"}));
    });
    // The removals were saved.
    sdk_test::inFreshProcess([&] {
        // `known` stays empty in this process, so the ids can only come from the saved settings.
        Started sdk(home.text());
        EXPECT_EQ(sdk.accountIds(), (strings{"kept", "stranger"}));
    });
}

TEST(ContextRelayKey, OnlyWholeBase64TextsGiveAKey) {
    struct Case {
        const char* text;
        std::vector<unsigned char> key;
    };
    // In the first case "AAEC" gives 00 01 02, and "/w==" gives ff from the values 63 and 48.
    // "AAE" has no padding, yet its 18 bits still yield two whole bytes. An empty vector means no
    // key, so a text with one bad character must not give the part decoded before it.
    const Case cases[] = {
        {"AAEC/w==", {0x00, 0x01, 0x02, 0xff}},
        {" AAEC\n/w== ", {0x00, 0x01, 0x02, 0xff}},
        {"AAE", {0x00, 0x01}},
        {"", {}},
        // A character outside the standard alphabet anywhere, the URL-safe ones included.
        {"!AAEC/w==", {}},
        {"AAEC/w=!", {}},
        {"AAEC_w==", {}},
        {"AAEC/w==AAEC", {}},
    };
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started sdk(home.text());
        auto keys = SdkServiceHolder::get<
            Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>();
        // Has to hold before the loop, which dereferences lock() without a check of its own.
        ASSERT_FALSE(keys.expired());
        for (const Case& c : cases) {
            // Each case overwrites the preference under the same running context, so the key must
            // follow the current text: a key kept from "AAE" would fail the empty case after it.
            keys.lock()->keys().localPelso.commProtectionKey.setStringValue(krel::string_ref(c.text));
            const krel::array<unsigned char> key = sdk.context->relayProtectionKey();
            EXPECT_EQ(std::vector<unsigned char>(key.begin(), key.end()), c.key) << '"' << c.text << '"';
        }
    });
}

} // namespace
