// The settings file under the real key store: gnome-keyring on a private session bus, each run a
// process of its own. A first run makes the master secret and an empty settings file; an account that
// Python writes under the key then loads, changed keys survive a restart, and a locked keyring stops the
// start with every file as it was.

#include "secret_service_test_support.h"
#include "storage_test_support.h"

#include "krel_exception.h"
#include "shared/Keychain/Posix/KeychainServiceImpl_Posix.h"
#include "shared/Keychain/Posix/MasterSecretService_Posix.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"
#include "shared/PreferenceKeys/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace settings_keyring_test {

using krel_test::read_file;
using storage_test::SecretServiceSession;
using storage_test::writeFile;

struct Keys final : ::PreferenceKeys::KeyCollection {
    explicit Keys(::PreferenceKeys::KeyRing& ring) : port(ring, "port", 5060) {}
    ::PreferenceKeys::Key<int> port;
};

std::string dataFolderOf(const SecretServiceSession& session) {
    return std::filesystem::path(session.folder).parent_path().string();
}

// One start in the given mode: "init", "change" (sets port to 6000 and saves) or "read".
std::string runIn(SecretServiceSession& session, const char* mode, bool lockFirst = false) {
    return session.runOnce({.withBus = true, .lockFirst = lockFirst, .firstRun = false}, "SettingsKeyringChild.RunOnce",
                           {{"SETTINGS_TEST_MODE", mode}, {"SETTINGS_TEST_DATA", dataFolderOf(session)}});
}

// "key=<hex> port=<n> ids=<a,b> active=<id> saved=<0|1>", from the child's result.
std::string field(const std::string& result, const std::string& name) {
    const std::size_t at = result.find(name + "=");
    if (at == std::string::npos)
        return "<none>";
    const std::size_t start = at + name.size() + 1;
    return result.substr(start, result.find(' ', start) - start);
}

// The files the start must leave alone: the settings file, the key store's folder and the keyring's.
std::map<std::string, std::string> filesOf(const SecretServiceSession& session) {
    auto files = session.files();
    const std::string settings = dataFolderOf(session) + "/settings.sxml";
    files[settings] = read_file(settings);
    return files;
}

TEST(SettingsKeyring, PythonWrittenAccountLoadsKeysSurviveRestartLockedKeyringStopsTheStart) {
    if (!storage_test::secretServiceAvailable())
        GTEST_SKIP() << "gnome-keyring, dbus-run-session or gdbus is not installed (scripts/install-deps.sh)";
    SecretServiceSession session;
    const std::string first = runIn(session, "init");
    ASSERT_EQ(field(first, "saved"), "1") << first;
    EXPECT_EQ(field(first, "created"), "1");
    const std::string key = field(first, "key");
    ASSERT_EQ(key.size(), 32u);
    const std::string settingsPath = dataFolderOf(session) + "/settings.sxml";

    // Python replaces the file with one holding accounts, under the key of the keyring's secret.
    writeFile(session.root / "plain.xml",
              "<settings><accounts active=\"b\"><account id=\"a\"/><account id=\"b\" disabled=\"1\"/>"
              "<account id=\"i\" import=\"1\"/></accounts></settings>");
    writeFile(session.root / "encrypt.py",
              "import sys\n"
              "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
              "data = open(sys.argv[2], 'rb').read()\n"
              "data += b' ' * ((16 - len(data) % 16) % 16)\n"
              "e = Cipher(algorithms.AES(bytes.fromhex(sys.argv[1])), modes.ECB()).encryptor()\n"
              "open(sys.argv[3], 'wb').write(e.update(data) + e.finalize())\n");
    int status = 0;
    storage_test::run("/usr/bin/python3 '" + (session.root / "encrypt.py") + "' " + key + " '" +
                          (session.root / "plain.xml") + "' '" + settingsPath + "'",
                      status);
    ASSERT_EQ(status, 0);

    const std::string changed = runIn(session, "change");
    EXPECT_EQ(field(changed, "key"), key);
    EXPECT_EQ(field(changed, "ids"), "a,b");
    EXPECT_EQ(field(changed, "active"), "a");
    EXPECT_EQ(field(changed, "port"), "5060");
    EXPECT_EQ(field(changed, "saved"), "1");

    const std::string restarted = runIn(session, "read");
    EXPECT_EQ(field(restarted, "port"), "6000") << restarted;
    EXPECT_EQ(field(restarted, "ids"), "a,b");

    const auto before = filesOf(session);
    EXPECT_EQ(runIn(session, "change", true), "threw");
    EXPECT_EQ(filesOf(session), before);
    EXPECT_EQ(field(runIn(session, "read"), "port"), "6000");
}

// One start of the settings file in the session the test above makes; skipped in a plain run.
TEST(SettingsKeyringChild, RunOnce) {
    const char* folder = std::getenv("KEYCHAIN_TEST_FOLDER");
    const char* result = std::getenv("KEYCHAIN_TEST_RESULT");
    const char* data = std::getenv("SETTINGS_TEST_DATA");
    const char* mode = std::getenv("SETTINGS_TEST_MODE");
    if (folder == nullptr || result == nullptr || data == nullptr || mode == nullptr)
        GTEST_SKIP() << "run by SettingsKeyring tests only";
    const std::string dataFolder = data;
    std::filesystem::create_directories(dataFolder);
    // A first run is one without a settings file.
    auto secret = krel::make_shared<Rurezizer::Keychain::posix::MasterSecretService>(
        krel::filesystem2::path(storage_test::kstring(folder)),
        [dataFolder] { return !std::filesystem::exists(dataFolder + "/settings.sxml"); });
    auto store = krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Posix>(
        krel::weak_ptr<Rurezizer::Keychain::KeyStoreService<Rurezizer::Keychain::Default>>(),
        krel::weak_ptr<Rurezizer::Keychain::KeyStoreService<Rurezizer::Keychain::NoBackup>>(),
        krel::weak_ptr<Rurezizer::Keychain::KeySaltService>(),
        krel::weak_ptr<Rurezizer::Keychain::KeyStoreService_Posix<Rurezizer::Keychain::Default>>(),
        krel::weak_ptr<Rurezizer::Keychain::posix::MasterSecretService>(secret));
    ::PreferenceKeys::Settings settings(krel::weak_ptr<Rurezizer::Keychain::KeychainService>(store), {},
                                        krel::filesystem2::path(storage_test::kstring(dataFolder)));
    Keys keys(settings);
    std::string out;
    try {
        const bool loaded = settings.load();
        const Rurezizer::Keychain::Key key =
            store->getKey(Rurezizer::Keychain::UseCase(Rurezizer::Keychain::UseCase::Kind::Settings));
        out = "key=" + krel_test::hex_of(std::string(reinterpret_cast<const char*>(key.data()), 16));
        out += " loaded=" + std::to_string(loaded) + " created=" + std::to_string(settings.isCreated());
        std::string ids;
        for (int i = 0; i < settings.accountCount(); ++i)
            ids.append(i ? "," : "").append(storage_test::text(settings.accountIdAt(i)));
        out += " ids=" + ids + " active=" + storage_test::text(settings.activeAccountId());
        out += " port=" + std::to_string(keys.port.getCurrentValue());
        if (std::string(mode) == "change")
            keys.port.setValue(6000);
        if (std::string(mode) != "read")
            out += " saved=" + std::to_string(settings.save());
    } catch (const krel::optional_is_null_exception&) {
        out = "threw";
    }
    writeFile(result, out);
}

} // namespace settings_keyring_test
