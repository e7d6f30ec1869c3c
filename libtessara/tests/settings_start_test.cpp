// The settings' start through the SDK module as the context runs it: the module's key store, settings
// service and SDK key set, each start a process of its own over a temporary home. Under a fixed-key
// store (registered by a module above the SDK) Python's files load and changes survive a restart, and
// an unusable file stops the start untouched; under the Linux key store a key is made only on a true
// first run, and under gnome-keyring a locked keyring or a lost bus stops the start with every file as
// it was.

#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "secret_service_test_support.h"
#include "storage_test_support.h"

#include "krel_exception.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Keychain/Posix/MasterSecretService_Posix.h"
#include "shared/Keychain/Posix/ProfileLock_Posix.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/PreferenceKeys/SettingsStartup.h"
#include "shared/Runtime/Posix/RuntimeInfoServiceImpl_Posix.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/utsname.h>

namespace settings_start_test {

using krel_test::hex_of;
using krel_test::read_file;
using Rurezizer::SdkServiceHolder;
using Rurezizer::PreferenceKeys::LibtessaraSharedKeys;
using Rurezizer::PreferenceKeys::PreferenceKeysService;
using Rurezizer::PreferenceKeys::PrefKeySettingsService;
using Rurezizer::PreferenceKeys::SettingsUnavailableException;
using Rurezizer::PreferenceKeys::startSettings;
using storage_test::kstring;
using storage_test::TempFolder;
using storage_test::text;
using storage_test::writeFile;

const unsigned char masterSecret[] = "the start test's master secret";

std::string fixedKey() {
    Rurezizer::Keychain::KeychainServiceImpl_Fixed store(
        krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
    const Rurezizer::Keychain::Key key =
        store.getKey(Rurezizer::Keychain::UseCase(Rurezizer::Keychain::UseCase::Kind::Settings));
    return std::string(reinterpret_cast<const char*>(key.data()), static_cast<std::size_t>(key.size()));
}

// The SDK module alone (the Linux key store), or with a module above it whose fixed-key store
// answers in its place.
void registerModules(bool fixedKeyStore) {
    auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
    Rurezizer::registerLibTessaraModule(registry);
    if (!fixedKeyStore)
        return;
    sdk_test::ScriptedModule<37>::slots = sdk_test::ScriptedSlots{
        .platformContextFree =
            [](krel::service_collection& b) {
                Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(
                    b, krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
            },
    };
    registry.registerModule<sdk_test::ScriptedModule<37>>(
        krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
}

krel::shared_ptr<PrefKeySettingsService> settingsService() {
    return SdkServiceHolder::get<PrefKeySettingsService>().lock();
}

LibtessaraSharedKeys& sharedKeys() {
    const auto service = SdkServiceHolder::get<PreferenceKeysService<LibtessaraSharedKeys>>().lock();
    if (!service)
        throw std::runtime_error("no shared key set");
    return service->keys();
}

// "ids=a,b active=a port=7070 wo=on dtmf=8192" of the loaded settings.
std::string summary() {
    ::PreferenceKeys::Settings& settings = *settingsService()->settings();
    std::string ids;
    for (int i = 0; i < settings.accountCount(); ++i)
        ids.append(i ? "," : "").append(text(settings.accountIdAt(i)));
    LibtessaraSharedKeys& keys = sharedKeys();
    return "ids=" + ids + " active=" + text(settings.activeAccountId()) +
           " port=" + std::to_string(keys.webAccessPort.getCurrentValue()) +
           " wo=" + text(keys.wo.getCurrentValue()) +
           " dtmf=" + std::to_string(keys.dtmfAmplitude.getCurrentValue());
}

// A temporary home that each fresh process of a test runs in, with Python to write and read the
// settings file under the fixed key.
class Home {
public:
    Home() {
        std::filesystem::create_directories(home() + "/run");
        std::filesystem::permissions(home() + "/run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(data());
        writeFile(root / "encrypt.py",
                  "import sys\n"
                  "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                  "data = open(sys.argv[2], 'rb').read()\n"
                  "data += b' ' * ((16 - len(data) % 16) % 16)\n"
                  "e = Cipher(algorithms.AES(bytes.fromhex(sys.argv[1])), modes.ECB()).encryptor()\n"
                  "open(sys.argv[3], 'wb').write(e.update(data) + e.finalize())\n");
        writeFile(root / "decrypt.py",
                  "import sys\n"
                  "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                  "d = Cipher(algorithms.AES(bytes.fromhex(sys.argv[1])), modes.ECB()).decryptor()\n"
                  "data = open(sys.argv[2], 'rb').read()\n"
                  "sys.stdout.buffer.write((d.update(data) + d.finalize()).rstrip(b' '))\n");
    }

    std::string home() const { return root / "home"; }
    std::string data() const { return home() + "/.local/share/softphone/Data"; }
    std::string settingsFile() const { return data() + "/settings.sxml"; }

    // Python writes the document as the settings file under the given key (hex).
    void pythonWrites(const std::string& xml, const std::string& hexKey) const {
        writeFile(root / "plain.xml", xml);
        int status = 0;
        storage_test::run("/usr/bin/python3 '" + (root / "encrypt.py") + "' " + hexKey + " '" +
                              (root / "plain.xml") + "' '" + settingsFile() + "'",
                          status);
        ASSERT_EQ(status, 0);
    }

    std::string pythonReads(const std::string& hexKey) const {
        int status = 0;
        std::string out = storage_test::run("/usr/bin/python3 '" + (root / "decrypt.py") + "' " + hexKey +
                                                " '" + settingsFile() + "'",
                                            status);
        EXPECT_EQ(status, 0);
        return out;
    }

    // Runs the body in a fresh process whose home is this one, without a session bus.
    void start(const std::function<void()>& body) const {
        const std::string h = home();
        sdk_test::inFreshProcess([&] {
            sdk_test::useHome(h);
            body();
        });
    }

    TempFolder root;
};

// Every file below the folder with its bytes (folders as "<folder>"): a failed start changes none. The
// profile's lock file, which every start takes and which holds nothing, is left out.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(folder))
        return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        if (e.path().filename() == Rurezizer::Keychain::posix::ProfileLock::fileName)
            continue;
        out[e.path().string()] = e.is_regular_file() ? read_file(e.path().string()) : std::string("<folder>");
    }
    return out;
}

TEST(SettingsStart, PythonWrittenAccountLoadsThroughTheStartAndChangedKeysSurviveARestart) {
    Home home;
    const std::string key = hex_of(fixedKey());
    home.pythonWrites(
        "<settings><accounts active=\"b\"><account id=\"a\"><user>alice</user></account>"
        "<account id=\"b\" disabled=\"1\"/><account id=\"i\" import=\"1\"/><account/></accounts>"
        "<preferences><webAccessPort>7070</webAccessPort><wo>on</wo></preferences></settings>",
        key);
    home.start([] {
        registerModules(true);
        startSettings();
        EXPECT_TRUE(settingsService()->settingsLoaded());
        EXPECT_FALSE(settingsService()->settingsCreated());
        // The stored active account is disabled, so the first enabled one takes its place; a key the
        // file lacks reads its default.
        EXPECT_EQ(summary(), "ids=a,b active=a port=7070 wo=on dtmf=8192");
        sharedKeys().webAccessPort.setValue(7171);
        sharedKeys().wo.setValue(krel::string("prefer3G"));
        EXPECT_TRUE(settingsService()->settings()->save());
    });
    home.start([] {
        registerModules(true);
        startSettings();
        EXPECT_EQ(summary(), "ids=a,b active=a port=7171 wo=prefer3G dtmf=8192");
    });
    // What we saved is what Python reads under the same key: the account's own data is kept, the
    // import and id-less accounts are gone, the defaults of the key set are written beside the
    // changed keys.
    const std::string stored = home.pythonReads(key);
    EXPECT_NE(stored.find("<webAccessPort>7171</webAccessPort>"), std::string::npos) << stored;
    EXPECT_NE(stored.find("<dtmfAmplitude>8192</dtmfAmplitude>"), std::string::npos);
    EXPECT_NE(stored.find(">alice</user>"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("id=\"i\""), std::string::npos);
}

TEST(SettingsStart, FirstRunStartsFromTheDefaultsAndWritesNothingUntilSaved) {
    Home home;
    home.start([&] {
        registerModules(true);
        startSettings();
        EXPECT_TRUE(settingsService()->settingsCreated());
        EXPECT_EQ(summary(), "ids= active= port=6051 wo=off dtmf=8192");
        EXPECT_FALSE(std::filesystem::exists(home.settingsFile()));
    });
}

// A settings file that is there but unusable is the user's only copy of their accounts: the start
// stops, the settings refuse to save, and the file stays byte for byte (a folder with its content).
TEST(SettingsStart, UnusableFileStopsTheStartAndStaysAsItWas) {
    const std::string account = "<settings><accounts><account id=\"a\"/></accounts></settings>";
    const struct {
        const char* name;
        std::function<void(const Home&)> arrange;
        // The profile cannot even be taken: the SDK's start itself fails, saying so.
        bool refusedAtStart = false;
    } cases[] = {
        {"wrong key", [&](const Home& h) { h.pythonWrites(account, std::string(32, '7')); }},
        {"truncated",
         [&](const Home& h) {
             h.pythonWrites(account, hex_of(fixedKey()));
             std::filesystem::resize_file(h.settingsFile(), 20);
         }},
        {"garbage", [](const Home& h) { writeFile(h.settingsFile(), std::string(64, '\x93')); }},
        {"a folder in the file's place",
         [](const Home& h) {
             std::filesystem::create_directories(h.settingsFile());
             writeFile(h.settingsFile() + "/inside", "kept");
         }},
        {"a file in the data folder's place (ENOTDIR)",
         [](const Home& h) {
             std::filesystem::remove_all(h.data());
             writeFile(h.data(), "not a folder");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        c.arrange(home);
        const auto before = filesBelow(home.home() + "/.local/share");
        home.start([&] {
            if (c.refusedAtStart) {
                EXPECT_EQ(sdk_test::raised<krel::runtime_exception>([] {
                              registerModules(true);
                              startSettings();
                          }),
                          "The profile folder " + home.data() + " cannot be locked: Not a directory");
                return;
            }
            registerModules(true);
            EXPECT_NE(sdk_test::raised<SettingsUnavailableException>([] { startSettings(); }), "");
            EXPECT_FALSE(settingsService()->settingsLoaded());
            EXPECT_FALSE(settingsService()->settings()->save());
            // The keys stay unavailable: no default may stand in for the user's values.
            EXPECT_THROW((void)sharedKeys(), krel::runtime_exception);
        });
        EXPECT_EQ(filesBelow(home.home() + "/.local/share"), before);
    }
}

// The settings object outlives a context: a second context's start re-reads the file and must not
// run on the earlier document when the file has become unusable meanwhile.
TEST(SettingsStart, ALaterStartOverAFileThatBecameUnusableFails) {
    Home home;
    home.pythonWrites("<settings><accounts><account id=\"a\"/></accounts></settings>", hex_of(fixedKey()));
    home.start([&] {
        registerModules(true);
        startSettings();
        writeFile(home.settingsFile(), std::string(48, 'x'));
        EXPECT_NE(sdk_test::raised<SettingsUnavailableException>([] { startSettings(); }), "");
        EXPECT_FALSE(settingsService()->settings()->save());
        EXPECT_EQ(read_file(home.settingsFile()), std::string(48, 'x'));
    });
}

TEST(SettingsStart, WithoutTheSettingsServiceTheStartFails) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        // A registry with no module: nothing answers for the settings service.
        EXPECT_EQ(sdk_test::raised<krel::runtime_exception>([] { startSettings(); }),
                  "PreferenceKeys::PrefKeySettingsService not available");
    });
}

// What counts as a true first run of the Linux key store: anything that may hold data encrypted under
// an earlier secret, or that cannot be looked at, means a new secret must not be made.
TEST(SettingsStart, FirstRunIsOnlyAnEmptyDataFolder) {
    const struct {
        const char* name;
        std::function<void(const std::string& data)> arrange;
        bool firstRun;
    } cases[] = {
        {"nothing", [](const std::string&) {}, true},
        {"an empty JSON store folder",
         [](const std::string& d) { std::filesystem::create_directories(d + "/jsonStorage"); }, true},
        {"the old plain settings.xml", [](const std::string& d) { writeFile(d + "/settings.xml", "x"); },
         true},
        {"the master secret's own folder",
         [](const std::string& d) { std::filesystem::create_directories(d + "/_key_store.master"); }, true},
        {"an empty folder of the earlier layout",
         [](const std::string& d) { std::filesystem::create_directories(d + "/_key_store"); }, true},
        {"a key-store file", [](const std::string& d) { writeFile(d + "/_key_store", "x"); }, false},
        {"a no-backup key-store file", [](const std::string& d) { writeFile(d + "/_key_store.nobackup", "x"); },
         false},
        {"settings.sxml", [](const std::string& d) { writeFile(d + "/settings.sxml", "x"); }, false},
        {"an empty settings.sxml", [](const std::string& d) { writeFile(d + "/settings.sxml", ""); }, false},
        {"a folder named settings.sxml",
         [](const std::string& d) { std::filesystem::create_directories(d + "/settings.sxml"); }, false},
        {"an interrupted save's settings.sxml.temp",
         [](const std::string& d) { writeFile(d + "/settings.sxml.temp", "x"); }, false},
        {"a JSON store",
         [](const std::string& d) {
             std::filesystem::create_directories(d + "/jsonStorage");
             writeFile(d + "/jsonStorage/blob", "x");
         },
         false},
        {"a persistent JSON store",
         [](const std::string& d) { std::filesystem::create_directories(d + "/jsonStoragePersistent/sub"); },
         false},
        {"a file in the JSON store folder's place",
         [](const std::string& d) { writeFile(d + "/jsonStorage", "x"); }, false},
        {"a dangling link named settings.sxml",
         [](const std::string& d) { std::filesystem::create_symlink(d + "/gone", d + "/settings.sxml"); },
         false},
        {"a file in the data folder's place",
         [](const std::string& d) {
             std::filesystem::remove_all(d);
             writeFile(d, "x");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        Rurezizer::Filesystem::PathServiceImpl_Posix::Config config;
        const std::string home = root.text();
        config.environment = [home](const char* name) -> krel::optional<krel::string> {
            if (std::string(name) == "HOME")
                return kstring(home);
            return {};
        };
        Rurezizer::Filesystem::PathServiceImpl_Posix paths(std::move(config));
        const std::string data = text(paths.getDataPath().to_string());
        c.arrange(data);
        EXPECT_EQ(Rurezizer::Keychain::posix::MasterSecretService::isFirstRunIn(paths), c.firstRun);
    }
}

// The module's Linux key store without a session bus: the secret goes to a private file on a first
// run, and an old plain settings file is taken over under it; settings.sxml without the key store's
// record stops the start with nothing made.
TEST(SettingsStart, LinuxKeyStoreMakesAKeyOnlyOnATrueFirstRun) {
    // Scrambled as the old format was: every byte but the mask itself XORed with it.
    std::string old = "<settings><accounts><account id=\"old\"/></accounts>"
                      "<preferences><webAccessPort>7000</webAccessPort></preferences></settings>";
    for (char& c : old)
        if (static_cast<unsigned char>(c) != ::PreferenceKeys::Settings::oldSettingsMask)
            c = static_cast<char>(c ^ ::PreferenceKeys::Settings::oldSettingsMask);
    {
        Home home;
        writeFile(home.data() + "/settings.xml", old);
        home.start([&] {
            registerModules(false);
            startSettings();
            EXPECT_EQ(summary(), "ids=old active=old port=7000 wo=off dtmf=8192");
        });
        EXPECT_FALSE(std::filesystem::exists(home.data() + "/settings.xml"));
        EXPECT_TRUE(std::filesystem::exists(home.settingsFile()));
        EXPECT_EQ(read_file(home.data() + "/_key_store.master/keystore.record"), "file\n");
        EXPECT_TRUE(std::filesystem::exists(home.data() + "/_key_store.master/master.secret"));
        // A restart reads the secret from where it was recorded.
        home.start([] {
            registerModules(false);
            startSettings();
            EXPECT_EQ(summary(), "ids=old active=old port=7000 wo=off dtmf=8192");
        });
    }
    {
        Home home;
        home.pythonWrites("<settings><accounts><account id=\"a\"/></accounts></settings>",
                          hex_of(fixedKey()));
        const auto before = filesBelow(home.data());
        home.start([] {
            registerModules(false);
            EXPECT_NE(sdk_test::raised<krel::optional_is_null_exception>([] { startSettings(); }), "");
            EXPECT_FALSE(settingsService()->settings()->save());
        });
        EXPECT_EQ(filesBelow(home.data()), before);
    }
    {
        // The record names the keyring, which no bus reaches: the old file cannot be taken over,
        // and it stays as the only copy.
        Home home;
        writeFile(home.data() + "/settings.xml", old);
        std::filesystem::create_directories(home.data() + "/_key_store.master");
        writeFile(home.data() + "/_key_store.master/keystore.record", "secret-service\n");
        const auto before = filesBelow(home.data());
        home.start([] {
            registerModules(false);
            EXPECT_NE(sdk_test::raised<krel::optional_is_null_exception>([] { startSettings(); }), "");
        });
        EXPECT_EQ(filesBelow(home.data()), before);
    }
}

TEST(SettingsStart, RuntimeFactsComeFromTheRunningProgramAndTheSystem) {
    Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix info;
    utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    EXPECT_EQ(text(info.getAppName()), "libtessara_tests");
    EXPECT_EQ(text(info.getPlatformName()), "Linux");
    EXPECT_EQ(text(info.getPlatformVersion()), system.release);
    EXPECT_EQ(text(info.getCpuArchitecture()), system.machine);
    const std::string version = text(info.getVersion());
    int numbers = 0;
    for (std::size_t at = 0; at <= version.size();) {
        const std::size_t dot = std::min(version.find('.', at), version.size());
        EXPECT_GT(dot, at) << version;
        EXPECT_EQ(version.substr(at, dot - at).find_first_not_of("0123456789"), std::string::npos) << version;
        ++numbers;
        at = dot + 1;
    }
    EXPECT_EQ(numbers, 4) << version;
}

// --- under gnome-keyring ---

// One start in the session the test below makes: the SDK module alone, its key store on the
// keyring. Modes: "init" (save the fresh settings), "change" (webAccessPort 7171, saved), "read".
TEST(SettingsStartKeyringChild, RunOnce) {
    const char* result = std::getenv("KEYCHAIN_TEST_RESULT");
    const char* mode = std::getenv("SETTINGS_START_MODE");
    if (result == nullptr || mode == nullptr)
        GTEST_SKIP() << "run by SettingsStartKeyring tests only";
    std::string out;
    try {
        registerModules(false);
        startSettings();
        const auto settings = settingsService();
        out = summary() + " created=" + std::to_string(settingsService()->settingsCreated());
        if (std::string(mode) == "change")
            sharedKeys().webAccessPort.setValue(7171);
        if (std::string(mode) != "read")
            out += " saved=" + std::to_string(settings->settings()->save());
        const auto keyStore = SdkServiceHolder::get<Rurezizer::Keychain::KeychainService>().lock();
        const Rurezizer::Keychain::Key key =
            keyStore->getKey(Rurezizer::Keychain::UseCase(Rurezizer::Keychain::UseCase::Kind::Settings));
        out += " key=" + hex_of(std::string(reinterpret_cast<const char*>(key.data()), 16));
    } catch (const krel::optional_is_null_exception&) {
        out = "threw";
    } catch (const krel::exception& e) {
        out = "error " + sdk_test::messageOf(e);
    }
    writeFile(result, out);
}

std::string field(const std::string& result, const std::string& name) {
    const std::size_t at = result.find(name + "=");
    if (at == std::string::npos)
        return "<none>";
    const std::size_t start = at + name.size() + 1;
    return result.substr(start, result.find(' ', start) - start);
}

TEST(SettingsStartKeyring, FirstRunMakesTheKeyThereRestartsReadItLockedOrLostBusStopsTheStart) {
    if (!storage_test::secretServiceAvailable())
        GTEST_SKIP() << "gnome-keyring, dbus-run-session or gdbus is not installed (scripts/install-deps.sh)";
    storage_test::SecretServiceSession session;
    const std::string data = session.home + "/.local/share/softphone/Data";
    session.folder = data + "/_key_store.master";
    const auto run = [&](const char* mode, bool withBus = true, bool lockFirst = false) {
        return session.runOnce({.withBus = withBus, .lockFirst = lockFirst, .firstRun = false},
                               "SettingsStartKeyringChild.RunOnce", {{"SETTINGS_START_MODE", mode}});
    };
    const std::string first = run("init");
    ASSERT_EQ(field(first, "saved"), "1") << first;
    EXPECT_EQ(field(first, "created"), "1");
    EXPECT_EQ(read_file(session.folder + "/keystore.record"), "secret-service\n");
    EXPECT_FALSE(std::filesystem::exists(session.folder + "/master.secret"));
    const std::string key = field(first, "key");
    ASSERT_EQ(key.size(), 32u);

    // Python writes an account under the key the keyring's secret gives.
    Home python;
    writeFile(python.root / "plain.xml",
              "<settings><accounts><account id=\"py\"><user>bob</user></account></accounts>"
              "<preferences><wo>on</wo></preferences></settings>");
    int status = 0;
    storage_test::run("/usr/bin/python3 '" + (python.root / "encrypt.py") + "' " + key + " '" +
                          (python.root / "plain.xml") + "' '" + data + "/settings.sxml'",
                      status);
    ASSERT_EQ(status, 0);

    const std::string changed = run("change");
    EXPECT_EQ(field(changed, "ids"), "py") << changed;
    EXPECT_EQ(field(changed, "wo"), "on");
    EXPECT_EQ(field(changed, "saved"), "1");
    EXPECT_EQ(field(changed, "key"), key);
    const std::string restarted = run("read");
    EXPECT_EQ(field(restarted, "port"), "7171") << restarted;
    EXPECT_EQ(field(restarted, "ids"), "py");

    auto everything = [&] {
        auto files = session.files();
        files.merge(filesBelow(data));
        return files;
    };
    const auto before = everything();
    EXPECT_EQ(run("change", true, true), "threw");
    EXPECT_EQ(run("change", false), "threw");
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(field(run("read"), "port"), "7171");
}

} // namespace settings_start_test
