// The settings service over a locator with the XDG path service and the fixed-key store: one settings
// object made on first use (the old file taken over then), the load states, and a restore from backup;
// and the stand-by cloud key service.

#include "preference_keys_test_support.h"
#include "storage_test_support.h"

#include "krel_belts.h"
#include "krel_exception.h"
#include "krel_service_locator.h"
#include "krel_xml_tree.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"
#include "keychain_test_support.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"
#include "shared/PreferenceKeys/NelvarioPrefKeyService.h"
#include "shared/PreferenceKeys/PreferenceKeysServiceImpl.h"
#include "shared/PreferenceKeys/PrefKeySettingsServiceImpl.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Runtime/Posix/RuntimeInfoServiceImpl_Posix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace settings_service_test {

using Rurezizer::PreferenceKeys::PrefKeySettingsService;
using Rurezizer::PreferenceKeys::PrefKeySettingsServiceImpl;
using storage_test::kstring;
using krel_test::read_file;
using storage_test::TempFolder;
using storage_test::writeFile;

// An array rather than a pointer, so sizeof knows its length. The text is the same for all stores
// made here, which lets a second start decrypt what an earlier one saved in the same folder.
const unsigned char masterSecret[] = "the settings service's secret";

using RuntimeInfoStub = Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix;

// The fixed-key store that can be locked, as the desktop's keyring can.
class LockableKeychain final : public keychain_test::ScriptedKeychain {
public:
    // The lambda is handed to the base before _keys is constructed. That works because it runs
    // when a key is asked for, not during construction; calling it from the base constructor would
    // touch an unbuilt member. It also captures this, so the object must stay where it was made.
    LockableKeychain()
        : ScriptedKeychain([this](const Rurezizer::Keychain::UseCase& useCase) {
              // Checked on each key request, so flipping the flag takes effect on a store that
              // already exists. The exception is the optional_is_null_exception that the
              // locked-store test expects.
              if (locked)
                  krel::throw_optional_is_null(KREL_LOCATION);
              return _keys.getKey(useCase);
          }) {}
    // Static because the locator's factory makes the keychain and the tests never hold it. All
    // instances in the process share the flag, so a test that sets it must clear it again or later
    // key requests throw too.
    static inline bool locked = false;

private:
    // Takes one byte less than the array holds, leaving the string's terminating null out of the
    // secret.
    Rurezizer::Keychain::KeychainServiceImpl_Fixed _keys{
        krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1)};
};

// Counts the old-file migrations the service runs.
class CountingSettingsService final : public PrefKeySettingsServiceImpl {
public:
    // Counts before delegating, so a creation that throws is counted as well.
    krel::shared_ptr<::PreferenceKeys::Settings> createSettings() override {
        ++created;
        return PrefKeySettingsServiceImpl::createSettings();
    }
    int created = 0;
};

// The default of 5060 differs from the 5070 a test stores, so a value read back after a restart
// can't be mistaken for the default.
struct PortKeys final : ::PreferenceKeys::KeyCollection {
    explicit PortKeys(::PreferenceKeys::KeyRing& ring) : port(ring, "port", 5060) {}
    ::PreferenceKeys::Key<int> port;
};

// One start of the settings stack over a home folder. The locator and its services are new each
// time, so a second Services on the same folder acts as a restart: what carries over is the files,
// plus the static lock flag. The constructor can throw, since the settings object is made while
// the services start.
struct Services {
    explicit Services(const TempFolder& home) {
        krel::service_collection collection;
        const std::string root = home.text();
        collection.register_service(
            krel::service_definition::make<Rurezizer::Filesystem::PathServiceImpl_Posix, Rurezizer::Filesystem::PathService>(
                [root] {
                    Rurezizer::Filesystem::PathServiceImpl_Posix::Config config;
                    // Answers two variables with the test's folder and reports all others as
                    // unset, so nothing from the real user's environment comes through this hook.
                    // The root string is captured by value because the hook outlives the
                    // constructor's locals.
                    config.environment = [root](const char* name) -> krel::optional<krel::string> {
                        if (std::string(name) == "HOME" || std::string(name) == "XDG_DATA_HOME")
                            return krel::string(kstring(root));
                        return {};
                    };
                    return krel::shared_ptr<krel::service_base>(
                        krel::make_shared<Rurezizer::Filesystem::PathServiceImpl_Posix>(std::move(config)));
                }));
        collection.register_service(
            krel::service_definition::make<LockableKeychain, Rurezizer::Keychain::KeychainService>(
                [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LockableKeychain>()); }));
        collection.register_service(
            krel::service_definition::make<RuntimeInfoStub, Rurezizer::Runtime::RuntimeInfoService>(
                [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<RuntimeInfoStub>()); }));
        // Registered under the interface but built as the counting class, which the downcast in
        // the first test relies on.
        collection.register_service(krel::service_definition::make<CountingSettingsService, PrefKeySettingsService>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<CountingSettingsService>()); }));
        // A key set over the settings file, as the SDK's key sets are.
        using Rurezizer::PreferenceKeys::DefaultKeyContainerFactory;
        using Rurezizer::PreferenceKeys::KeyContainerFactory;
        using Rurezizer::PreferenceKeys::PreferenceKeysService;
        using Rurezizer::PreferenceKeys::PreferenceKeysServiceImpl;
        collection.register_service(
            krel::service_definition::make<DefaultKeyContainerFactory<PortKeys>, KeyContainerFactory<PortKeys>>([] {
                return krel::shared_ptr<krel::service_base>(krel::make_shared<DefaultKeyContainerFactory<PortKeys>>());
            }));
        collection.register_service(
            krel::service_definition::make<PreferenceKeysServiceImpl<PortKeys>, PreferenceKeysService<PortKeys>>([] {
                return krel::shared_ptr<krel::service_base>(krel::make_shared<PreferenceKeysServiceImpl<PortKeys>>());
            }));
        locator = krel::service_locator::create(std::move(collection), krel::shared_ptr<krel::service_locator>());
        // Must come after all registrations, as the services find one another here. An old
        // settings file has to be in place before this point to be taken over.
        locator->acquire_dependencies();
        service = locator->resolve<PrefKeySettingsService>();
        keys = locator->resolve<Rurezizer::PreferenceKeys::PreferenceKeysService<PortKeys>>();
    }

    // Gives a shared pointer that is null once the service is gone. The locator is the owner; the
    // two handles beside it are weak.
    krel::shared_ptr<PrefKeySettingsService> get() { return service.lock(); }
    // Static so that tests can prepare files before any service runs. It has to agree with the
    // folder the path service derives, which the first test checks through filePath().
    static std::string dataFolder(const TempFolder& home) { return home / "softphone/Data"; }

    krel::auto_ptr<krel::service_locator> locator;
    krel::weak_ptr<PrefKeySettingsService> service;
    krel::weak_ptr<Rurezizer::PreferenceKeys::PreferenceKeysService<PortKeys>> keys;
};

// Uses EXPECT because ASSERT can't be used in a function that returns a value. Malformed text
// therefore fails the test, but the caller still gets a tree and carries on.
krel::xml::tree parsed(const std::string& xml) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(kstring(xml))) << xml;
    return t;
}

TEST(PrefKeySettingsService, OneSettingsObjectInTheDataFolderAndItsLoadStates) {
    TempFolder home;
    Services services(home);
    auto service = services.get();
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->settingsLoaded());
    EXPECT_FALSE(service->settingsCreated());
    ::PreferenceKeys::Settings* settings = service->settings();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(service->settings(), settings);
    // Still one creation, although the key-set service and the two settings() calls above have all
    // asked for the object.
    EXPECT_EQ(static_cast<CountingSettingsService&>(*service).created, 1);
    EXPECT_EQ(service->accountStateOwner(), static_cast<::PreferenceKeys::AccountStateOwner*>(settings));
    EXPECT_EQ(storage_test::text(settings->filePath().to_string()), services.dataFolder(home) + "/settings.sxml");
    EXPECT_FALSE(service->settingsLoaded());
    // With no file in the fresh folder, loading succeeds and marks the settings as created. The
    // save below then writes the file, which is why the second run loads it with settingsCreated()
    // false.
    ASSERT_TRUE(service->loadSettings());
    EXPECT_TRUE(service->settingsLoaded());
    EXPECT_TRUE(service->settingsCreated());
    ASSERT_TRUE(settings->save());

    // Another run finds the file.
    service = {};
    Services again(home);
    auto second = again.get();
    ASSERT_TRUE(second->loadSettings());
    EXPECT_FALSE(second->settingsCreated());
}

// The key sets follow the settings file: available once it has loaded, changes kept across a restart,
// and unavailable while a file that is there cannot be read, which then stays as it was.
TEST(PrefKeySettingsService, KeySetsAreAvailableOnlyOverALoadedFile) {
    TempFolder home;
    {
        Services services(home);
        auto keys = services.keys.lock();
        ASSERT_TRUE(keys);
        EXPECT_FALSE(keys->isLoaded());
        // Before the load, asking for the keys throws instead of handing out defaults, so 5060
        // can't pass for a stored port.
        EXPECT_THROW((void)keys->keys(), krel::runtime_exception);
        ASSERT_TRUE(services.get()->loadSettings());
        ASSERT_TRUE(keys->isLoaded());
        keys->keys().port.setValue(5070);
        ASSERT_TRUE(services.get()->settings()->save());
    }
    {
        Services services(home);
        ASSERT_TRUE(services.get()->loadSettings());
        EXPECT_EQ(services.keys.lock()->keys().port.getCurrentValue(), 5070);
    }
    Services services(home);
    const std::string path = services.dataFolder(home) + "/settings.sxml";
    std::string damaged = read_file(path);
    // Flips one bit of the middle byte: 0x41 would become 0x01. XOR with a nonzero value changes
    // the byte whatever it was, and the file keeps its length.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x40);
    writeFile(path, damaged);
    EXPECT_FALSE(services.get()->loadSettings());
    EXPECT_FALSE(services.keys.lock()->isLoaded());
    EXPECT_THROW((void)services.keys.lock()->keys(), krel::runtime_exception);
    // Saving after a failed load has to be refused, or empty settings would overwrite a file that
    // might still be recovered.
    EXPECT_FALSE(services.get()->settings()->save());
    EXPECT_EQ(read_file(path), damaged);
}

// Writes a masked old-format file and returns its exact bytes for later comparison. XOR with the
// same mask undoes itself, so one operation both scrambles and restores. The folder is created
// here because no service has run yet.
std::string scrambledOldFile(const TempFolder& home) {
    std::string old = "<settings><accounts><account id=\"o\"/></accounts></settings>";
    for (char& c : old)
        c = static_cast<char>(static_cast<unsigned char>(c) ^ ::PreferenceKeys::Settings::oldSettingsMask);
    std::filesystem::create_directories(Services::dataFolder(home));
    writeFile(Services::dataFolder(home) + "/settings.xml", old);
    return old;
}

// The key-set services take the settings object when they start, and the old file is taken over then.
TEST(PrefKeySettingsService, AnOldFileIsTakenOverWhenTheObjectIsMade) {
    TempFolder home;
    scrambledOldFile(home);
    Services services(home);
    auto service = services.get();
    // Installing the old document makes it loaded before any load.
    EXPECT_TRUE(service->settingsLoaded());
    EXPECT_FALSE(std::filesystem::exists(Services::dataFolder(home) + "/settings.xml"));
    ::PreferenceKeys::Settings* settings = service->settings();
    // Loading after the take-over must succeed and keep account "o". The pointer fetched before
    // the load stays in use, so loading has to fill the same object, not replace it.
    ASSERT_TRUE(service->loadSettings());
    EXPECT_EQ(settings->accountCount(), 1);
    EXPECT_EQ(storage_test::text(settings->accountIdAt(0)), "o");
}

// A locked key store while the old file is taken over stops the start, both files stay as they were,
// and once the store is unlocked the old file is taken over after all.
TEST(PrefKeySettingsService, LockedKeyStoreDuringTheTakeOverStopsTheStartAndKeepsTheOldFile) {
    TempFolder home;
    const std::string old = scrambledOldFile(home);
    const std::string oldPath = Services::dataFolder(home) + "/settings.xml";
    LockableKeychain::locked = true;
    // The key request throws while the constructor is starting the services, and the exception
    // reaches the caller. EXPECT_THROW doesn't leave the test on failure, so the flag is cleared
    // on the next line either way.
    EXPECT_THROW(Services{home}, krel::optional_is_null_exception);
    LockableKeychain::locked = false;
    EXPECT_EQ(read_file(oldPath), old);
    // No new file may be left behind by the failed start, as the next one has to find the old file
    // and begin the take-over afresh.
    EXPECT_FALSE(std::filesystem::exists(Services::dataFolder(home) + "/settings.sxml"));

    Services services(home);
    EXPECT_FALSE(std::filesystem::exists(oldPath));
    ASSERT_TRUE(services.get()->loadSettings());
    EXPECT_EQ(storage_test::text(services.get()->settings()->accountIdAt(0)), "o");
}

TEST(PrefKeySettingsService, RestoreReplacesTheAccountsSavesAndLogs) {
    TempFolder home;
    Services services(home);
    auto service = services.get();
    {
        // Nothing to restore into before the settings object exists.
        PrefKeySettingsServiceImpl bare;
        // This service was made without a locator and has no settings object, so restoring reports
        // false.
        EXPECT_FALSE(bare.restoreSettings(parsed("<settings/>"), false));
        EXPECT_FALSE(bare.settingsLoaded());
        EXPECT_FALSE(bare.settingsCreated());
    }

    ::PreferenceKeys::Settings* settings = service->settings();
    ASSERT_TRUE(service->loadSettings());
    // Saved as "b" then "a", out of alphabetical order, so the removal reports below show that
    // stored order is followed.
    for (const char* id : {"b", "a"}) {
        auto account = Rurezizer::Mergeable::mergedTreeFromXml(parsed(std::string("<account id=\"") + id + "\"/>"));
        ASSERT_TRUE(settings->saveAccount(*account));
    }
    ASSERT_TRUE(settings->save());
    const std::string path = services.dataFolder(home) + "/settings.sxml";
    const std::string before = read_file(path);
    std::vector<std::string> heard;
    // The observers are added after the accounts are saved, so heard holds just what the restores
    // cause.
    auto removed = settings->addAccountRemovedObserver(
        [&](const ::PreferenceKeys::AccountId& id) { heard.push_back("removed " + storage_test::text(id)); });
    auto added = settings->addAccountsAddedObserver([&](const krel::array<int>& indexes) {
        heard.push_back("added " + std::to_string(indexes.size()));
    });

    prefs_test::KeptEntries kept;
    // With true as the second argument the restore reports success but changes nothing: no
    // observer call, no write, no log entry.
    EXPECT_TRUE(service->restoreSettings(parsed("<settings><accounts><account id=\"r\"/></accounts></settings>"), true));
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(kept.withMessage("settings restored from backup").empty());

    EXPECT_TRUE(service->restoreSettings(parsed("<settings><accounts><account id=\"r\"/></accounts></settings>"), false));
    // Removals are reported one account at a time, before a single added call that carries one
    // index.
    EXPECT_EQ(heard, (std::vector<std::string>{"removed b", "removed a", "added 1"}));
    EXPECT_NE(read_file(path), before);
    EXPECT_EQ(kept.withMessage("settings restored from backup").size(), 1u);

    Services again(home);
    ASSERT_TRUE(again.get()->loadSettings());
    EXPECT_EQ(storage_test::text(again.get()->settings()->accountIdAt(0)), "r");
}

// A restored document that cannot be written is not reported as restored.
TEST(PrefKeySettingsService, RestoreThatCannotBeSavedFails) {
    TempFolder home;
    Services services(home);
    auto service = services.get();
    ASSERT_TRUE(service->loadSettings());
    ASSERT_TRUE(service->settings()->save());
    const std::string path = services.dataFolder(home) + "/settings.sxml";
    std::filesystem::remove(path);
    // A folder that isn't empty now sits at the file's path, so writing the settings there fails.
    // Unlike removed write permission, this also holds when the tests run as root.
    std::filesystem::create_directory(path);
    writeFile(path + "/inside", "kept");
    prefs_test::KeptEntries kept;
    EXPECT_FALSE(service->restoreSettings(parsed("<settings><accounts><account id=\"r\"/></accounts></settings>"), false));
    EXPECT_TRUE(kept.withMessage("settings restored from backup").empty());
    EXPECT_EQ(kept.withMessage("settings restored from backup could not be saved").size(), 1u);
    EXPECT_EQ(read_file(path + "/inside"), "kept");
}

TEST(NelvarioPrefKeyService, StandByAnswersNothing) {
    Rurezizer::PreferenceKeys::NelvarioPrefKeyServiceImpl_Empty service;
    EXPECT_FALSE(service.getProvCode());
    EXPECT_FALSE(service.getGlobalUsername());
    int values = 0;
    bool completed = false;
    using Value = krel::optional<Rurezizer::Provisioning::Code>;
    auto subscription = service.getProvCodeOnBelt().subscribe(krel::belts::consumer<Value>::build()
                                                                  .on_next([&](const Value&) { ++values; })
                                                                  .on_complete([&] { completed = true; }));
    // An empty optional sent down the belt would still count as a value, so zero means nothing was
    // emitted at all. Completion has to arrive during subscribe, as the test doesn't wait.
    EXPECT_EQ(values, 0);
    EXPECT_TRUE(completed);
}

} // namespace settings_service_test
