// The settings screens' storages over a started SDK: the account storage's working copy of a SIP
// account (its reads, its writes and their signal, saving, reloading and choosing the account), the
// preference storage over the SDK's keys, and the storage that holds a form's writes until it is
// saved: a cancelled form's edits never reach a later save. Each test starts the SDK in a fresh
// process of its own.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "context_start_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "Rurezizer/Utils/Storage/AccountXmlStorage.h"
#include "Rurezizer/Utils/Storage/PreferenceStorage.h"
#include "Qt/krel_qt_string.h"
#include "krel_message_pump.h"
#include "shared/Events/GenericBus.h"
#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SDK/SdkApiService.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <functional>
#include <string>
#include <vector>

namespace {

std::string str(const krel::string& text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

krel::string_ref ref(const char* text) {
    return krel::string_ref(text);
}

// A started SDK with its public interface, no account stored and nothing to register with.
struct StartedSdk {
    explicit StartedSdk(const std::string& home) : sdk(home) {
        sdk.start(context_test::xml("<config/>"));
        service = Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock();
        service->createPreferences(krel::make_shared<Rurezizer::PreferenceKeys::KeyOverridesBuilder>());
        service->createInstance();
    }
    ~StartedSdk() {
        sdk.pump.run_until_idle();
        if (service)
            service->destroyInstance();
        sdk.pump.run_until_idle();
    }

    // Stores an account as the settings screens' save does, through the SDK.
    static std::string store(const std::string& document) {
        return str(Rurezizer::instance()->registration->saveAccount(
            *Rurezizer::Mergeable::mergedTreeFromXml(context_test::xml(document))));
    }

    context_test::Sdk sdk;
    krel::shared_ptr<Rurezizer::SdkApiService> service;
};

// An account that registers nowhere: its registrar's port is closed and it is disabled.
std::string account(const std::string& id, const std::string& fields) {
    return "<account id=\"" + id + "\"><username>" + id + "</username><host>127.0.0.1:9</host>"
           "<enabled>0</enabled>" + fields + "</account>";
}

void inSdk(const std::function<void()>& test) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        char name[] = "storages";
        char* argv[] = {name};
        QCoreApplication application(argc, argv);
        StartedSdk sdk(home.text());
        test();
    });
}

TEST(DesktopStorages, FieldValidityKeepsTheFirstMessageUntilTheFieldIsValid) {
    inSdk([] {
        AccountXmlStorage storage;
        EXPECT_TRUE(storage.hasNoMarkedKeys());
        storage.markKey("username", true, "");
        EXPECT_TRUE(storage.hasNoMarkedKeys()) << "a field never marked invalid";
        storage.markKey("username", false, "first");
        storage.markKey("username", false, "second");
        storage.markKey("password", false, "empty");
        EXPECT_FALSE(storage.hasNoMarkedKeys());
        storage.markKey("username", true, "");
        EXPECT_FALSE(storage.hasNoMarkedKeys());
        storage.markKey("password", true, "");
        EXPECT_TRUE(storage.hasNoMarkedKeys());
    });
}

TEST(DesktopStorages, TheAccountStorageReadsFieldsAsTexts) {
    inSdk([] {
        const struct {
            const char* text;
            bool flag;
            int number;
        } cases[] = {
            {"1", true, 1}, {"on", false, 0}, {"ON", false, 0}, {"On", false, 0}, {"true", false, 0},
            {"0", false, 0}, {"-5", false, -5}, {"12abc", false, 0}, {"", false, 0},
        };
        AccountXmlStorage storage;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            storage.setStringValue("field", ref(c.text));
            EXPECT_EQ(str(storage.stringValue("field")), c.text);
            EXPECT_EQ(storage.value("field"), QVariant(QString::fromUtf8(c.text)));
            EXPECT_EQ(storage.boolValue("field"), c.flag);
            EXPECT_EQ(storage.intValue("field"), c.number);
        }
        EXPECT_TRUE(storage.isString("anything"));
        EXPECT_FALSE(storage.isBool("field"));
        EXPECT_FALSE(storage.isInt("field"));
        EXPECT_FALSE(storage.isKeySequence("field"));
        EXPECT_EQ(str(storage.stringValue("absent")), "");
        EXPECT_FALSE(storage.boolValue("absent"));
        EXPECT_EQ(storage.intValue("absent"), 0);
    });
}

TEST(DesktopStorages, TheAccountStorageEditsSavesAndReloads) {
    inSdk([] {
        // Nothing stored: a new SIP account with its kind's defaults.
        AccountXmlStorage storage;
        EXPECT_EQ(str(krel::string(storage.accountTree().root().name.view())), "account");
        EXPECT_EQ(str(krel::string(storage.accountTree().root().attributes.value_of("type").view())), "");
        const Rurezizer::Mergeable::MergedTree* defaults =
            Rurezizer::instance()->registration->defaultAccountTemplate(Rurezizer::Account::Kind::Sip);
        EXPECT_EQ(storage.accountTree().root().nodes.size(), defaults ? defaults->root().nodes.size() : 0)
            << "the SIP kind's defaults";

        ASSERT_EQ(StartedSdk::store(account("acc1", "<title>One</title>")), "acc1");
        ASSERT_EQ(StartedSdk::store(account("acc2", "<title>Two</title>")), "acc2");
        storage.clear();
        EXPECT_EQ(str(storage.stringValue("title")), "One") << "the default account";

        // Every write signals, also one that changes nothing; the merge stamps it as the interface's.
        int updates = 0;
        QObject::connect(&storage, &DesktopConfigurationStorage::storageUpdated, [&] { ++updates; });
        storage.setStringValue("title", "Renamed");
        storage.setStringValue("title", "Renamed");
        storage.setBoolValue("flag", true);
        storage.setIntValue("count", -7);
        EXPECT_EQ(updates, 4);
        const krel::xml::tree& root = storage.accountTree().root();
        const std::int32_t title = root.find_node_index("title");
        ASSERT_GE(title, 0);
        EXPECT_EQ(str(krel::string(root.nodes[title].attributes.value_of("source").view())), "gui");
        EXPECT_EQ(str(krel::string(root.nodes[title].attributes.value_of("priority").view())), "40");
        EXPECT_EQ(str(storage.stringValue("flag")), "1");
        EXPECT_EQ(str(storage.stringValue("count")), "-7");

        // Not saved: a reload drops it.
        storage.clear();
        EXPECT_EQ(str(storage.stringValue("title")), "One");

        // Choosing the same account again keeps the working copy; another account, or the same one
        // after a new account was started, loads it.
        storage.setAccount(Rurezizer::Account::AccountSelector(std::in_place_type<krel::string>, krel::string("acc2")));
        EXPECT_EQ(str(storage.stringValue("title")), "Two");
        storage.setStringValue("title", "Edited");
        storage.setAccount(Rurezizer::Account::AccountSelector(std::in_place_type<krel::string>, krel::string("acc2")));
        EXPECT_EQ(str(storage.stringValue("title")), "Edited");
        storage.startNewAccount();
        EXPECT_EQ(str(storage.stringValue("title")), "");
        storage.setAccount(Rurezizer::Account::AccountSelector(std::in_place_type<krel::string>, krel::string("acc2")));
        EXPECT_EQ(str(storage.stringValue("title")), "Two");

        // Saved, another storage reads it; an imported account's marks go with the save.
        storage.setStringValue("title", "Saved");
        (void)Rurezizer::Mergeable::setRootAttribute(storage.accountTree(), krel::stable_array<char>("import"),
                                                     krel::stable_array<char>("1"));
        (void)Rurezizer::Mergeable::setRootAttribute(storage.accountTree(), krel::stable_array<char>("mustFinishSetup"),
                                                     krel::stable_array<char>("1"));
        EXPECT_TRUE(storage.sync());
        AccountXmlStorage other;
        other.setAccount(Rurezizer::Account::AccountSelector(std::in_place_type<krel::string>, krel::string("acc2")));
        EXPECT_EQ(str(other.stringValue("title")), "Saved");
        EXPECT_EQ(other.accountTree().root().attributes.index_of("import"), -1);
        EXPECT_EQ(other.accountTree().root().attributes.index_of("mustFinishSetup"), -1);

        // A provisioning document's fields merge into the working copy.
        storage.mergeIntoAccount(context_test::xml("<account><title>Merged</title><extra>x</extra></account>"));
        EXPECT_EQ(str(storage.stringValue("extra")), "x");
    });
}

TEST(DesktopStorages, ThePreferenceStorageReadsAndWritesTheKeys) {
    inSdk([] {
        PreferenceStorage storage;
        EXPECT_TRUE(storage.isString("lastDialedUri"));
        EXPECT_TRUE(storage.isBool("recordAllCalls"));
        EXPECT_TRUE(storage.isInt("totalCallCount"));
        EXPECT_FALSE(storage.isKeySequence("totalCallCount"));
        EXPECT_FALSE(storage.isString("recordAllCalls"));

        const struct {
            const char* text;
            bool flag;
            int number;
        } cases[] = {
            {"1", true, 1}, {"on", true, 0}, {"ON", true, 0}, {"On", true, 0}, {"true", false, 0}, {"0", false, 0},
            {"onn", false, 0}, {"-5", false, -5}, {"12abc", false, 0}, {"", false, 0}, {"4294967297", false, 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            storage.setStringValue("lastDialedUri", ref(c.text));
            EXPECT_EQ(str(storage.stringValue("lastDialedUri")), c.text);
            EXPECT_EQ(storage.boolValue("lastDialedUri"), c.flag);
            EXPECT_EQ(storage.intValue("lastDialedUri"), c.number) << "a 64-bit number cut to 32 bits";
        }
        storage.setBoolValue("recordAllCalls", true);
        storage.setIntValue("totalCallCount", -3);
        EXPECT_EQ(storage.value("recordAllCalls"), QVariant(true));
        EXPECT_EQ(storage.value("totalCallCount"), QVariant(-3));
        EXPECT_EQ(storage.value("lastDialedUri").metaType().id(), QMetaType::QString);

        try {
            (void)storage.stringValue("noSuchKey");
            ADD_FAILURE() << "no exception";
        } catch (const krel::general_exception& e) {
            krel::string message;
            e.message(message);
            EXPECT_EQ(str(message), "Property named noSuchKey not found!");
        }
        EXPECT_THROW(storage.setBoolValue("noSuchKey", true), krel::general_exception);

        // The context's settings-changed notice reaches the storage while it lives.
        int updates = 0;
        {
            PreferenceStorage listening;
            QObject::connect(&listening, &DesktopConfigurationStorage::storageUpdated, [&] { ++updates; });
            Rurezizer::SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock()->onSettingsChanged();
            EXPECT_EQ(updates, 1);
        }
        Rurezizer::SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock()->onSettingsChanged();
        EXPECT_EQ(updates, 1);
    });
}

// A write that changes a key tells the SDK's bus; one that changes nothing does not.
TEST(DesktopStorages, AChangedKeyIsAnnouncedOnTheBus) {
    inSdk([] {
        int announced = 0;
        const auto bus = Rurezizer::SdkServiceHolder::get<Events::SdkBus>().lock();
        ASSERT_TRUE(bus);
        const Events::SdkBus::Subscription heard = bus->onAny([&](const Events::SdkEvent& event) {
            announced += event.holds<Events::Event::SettingsChanged>() ? 1 : 0;
        });
        PreferenceStorage storage;
        storage.setStringValue("lastDialedUri", "sip:bob@example.com");
        EXPECT_EQ(announced, 1);
        // The key keeps its changed mark until the settings update has gone round.
        Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>()
            .lock()
            ->settings()
            ->findKey("lastDialedUri")
            ->clearChanged();
        storage.setStringValue("lastDialedUri", "sip:bob@example.com");
        EXPECT_EQ(announced, 1);
    });
}

TEST(DesktopStorages, AFormsWritesWaitForItsSaveAndACancelledFormSavesNothing) {
    inSdk([] {
        PreferenceStorage direct;
        direct.setStringValue("lastDialedUri", "stored");
        ManualSavePreferenceStorage form;
        form.setIntValue("lastDialedUri", 5);
        form.setStringValue("lastDialedUri", "pending");
        form.setBoolValue("recordAllCalls", true);
        EXPECT_EQ(form.pendingCount(), 2) << "one entry per key, the last write's";
        EXPECT_EQ(str(form.stringValue("lastDialedUri")), "stored") << "reads give the stored value";
        EXPECT_FALSE(form.boolValue("recordAllCalls"));

        EXPECT_TRUE(form.sync());
        EXPECT_EQ(str(direct.stringValue("lastDialedUri")), "pending");
        EXPECT_TRUE(direct.boolValue("recordAllCalls"));

        // The form is cancelled: its edits are gone, and a later save writes none of them.
        form.setStringValue("lastDialedUri", "cancelled");
        form.setIntValue("totalCallCount", 99);
        form.clear();
        EXPECT_EQ(form.pendingCount(), 0);
        direct.setStringValue("lastDialedUri", "changed elsewhere");
        EXPECT_TRUE(form.sync());
        EXPECT_EQ(str(direct.stringValue("lastDialedUri")), "changed elsewhere");
        EXPECT_EQ(direct.intValue("totalCallCount"), 0);

        // A pending value of another type than its key's goes to the key as its text, which the key
        // judges as any text set on it.
        form.setStringValue("totalCallCount", "12");
        form.setIntValue("lastDialedUri", 42);
        EXPECT_TRUE(form.sync());
        EXPECT_EQ(direct.intValue("totalCallCount"), 12);
        EXPECT_EQ(str(direct.stringValue("lastDialedUri")), "42");

        form.setStringValue("noSuchKey", "x");
        EXPECT_THROW((void)form.sync(), krel::general_exception);
    });
}

} // namespace
