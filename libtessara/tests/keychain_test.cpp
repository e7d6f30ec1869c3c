// The key store: keys derived as Python's HKDF derives them, the master secret made only on a true
// first run and read back only from where it was recorded, every failure raising without a new secret
// or a changed file, and the Secret Service path against gnome-keyring on a private session bus.

#include "storage_test_support.h"

#include "krel_exception.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Keychain/Posix/MasterSecretService_Posix.h"
#include "shared/Keychain/Posix/MasterSecretStore_Posix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace {

using KeychainServiceImpl_Posix = Rurezizer::Keychain::posix::MasterSecretService;
using Rurezizer::Keychain::UseCase;
using krel_test::hex_of;
using storage_test::kstring;
using krel_test::read_file;
using storage_test::TempFolder;
using storage_test::writeFile;

std::string keyOf(Rurezizer::Keychain::KeychainService& store) {
    const Rurezizer::Keychain::Key key = store.getKey(UseCase(UseCase::Kind::Settings));
    return std::string(reinterpret_cast<const char*>(key.data()), static_cast<std::size_t>(key.size()));
}

// The settings key of the master secret that the service gives.
std::string keyOf(KeychainServiceImpl_Posix& secret) {
    const Rurezizer::Keychain::Key key =
        Rurezizer::Keychain::deriveLegacyKey(secret.masterSecret(), UseCase(UseCase::Kind::Settings));
    return std::string(reinterpret_cast<const char*>(key.data()), static_cast<std::size_t>(key.size()));
}

// Every file under the folder with its bytes: a failure must leave all of them as they were.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(folder))
        return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        out[e.path().string()] = e.is_regular_file() ? read_file(e.path().string()) : std::string("<folder>");
    return out;
}

// Clears the session bus address for the test's length, so that the Secret Service is not offered.
class NoSessionBus {
public:
    NoSessionBus() {
        save("DBUS_SESSION_BUS_ADDRESS");
        save("XDG_RUNTIME_DIR");
    }
    ~NoSessionBus() {
        for (const auto& [name, value] : _saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
        }
    }

private:
    void save(const char* name) {
        const char* v = std::getenv(name);
        _saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

// A stand-in for the Secret Service: holds one secret, and can be told to refuse (dismissed, locked).
struct FakeKeyringState {
    bool offered = true;
    bool refuseWrites = false;
    bool refuseReads = false;
    std::string secret;
    int writes = 0;
};

class FakeKeyring final : public Rurezizer::Keychain::posix::MasterSecretStore {
public:
    explicit FakeKeyring(FakeKeyringState& state) : _state(state) {}
    krel::string_ref name() const override { return "secret-service"; }
    bool isOffered() override { return _state.offered; }
    bool read(krel::array<unsigned char>& secret, krel::string& why) override {
        secret.clear();
        if (_state.refuseReads || _state.secret.empty()) {
            why = kstring("locked");
            return false;
        }
        secret.assign(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(_state.secret.data()),
                                                           static_cast<std::int32_t>(_state.secret.size())));
        return true;
    }
    bool write(krel::array_const_ref<unsigned char> secret, krel::string& why) override {
        ++_state.writes;
        if (_state.refuseWrites) {
            why = kstring("dismissed");
            return false;
        }
        _state.secret.assign(reinterpret_cast<const char*>(secret.data()), static_cast<std::size_t>(secret.size()));
        return true;
    }

private:
    FakeKeyringState& _state;
};

krel::filesystem2::path pathOf(const std::string& s) {
    return krel::filesystem2::path(kstring(s));
}

std::unique_ptr<KeychainServiceImpl_Posix> withFake(const std::string& folder, FakeKeyringState& keyring, bool firstRun,
                                                    int* asked = nullptr) {
    return std::make_unique<KeychainServiceImpl_Posix>(
        pathOf(folder),
        [firstRun, asked] {
            if (asked)
                ++*asked;
            return firstRun;
        },
        std::make_unique<FakeKeyring>(keyring), Rurezizer::Keychain::posix::makeFileStore(pathOf(folder)));
}

TEST(KeychainDerivation, SettingsKeyIsPythonsHkdfSha256) {
    TempFolder folder;
    const std::string script = folder / "hkdf.py";
    writeFile(script, "import sys\n"
                      "from cryptography.hazmat.primitives import hashes\n"
                      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
                      "k = HKDF(algorithm=hashes.SHA256(), length=16, salt=b'Rurezizer key store',\n"
                      "         info=b'settings.sxml AES-128 key').derive(bytes.fromhex(sys.argv[1]))\n"
                      "print(k.hex())\n");
    const std::string masters[] = {std::string(32, '\0'), "0123456789abcdef0123456789abcdef", std::string(32, '\xff')};
    for (const std::string& master : masters) {
        SCOPED_TRACE(hex_of(master));
        Rurezizer::Keychain::KeychainServiceImpl_Fixed fixed(krel::array_const_ref<unsigned char>(
            reinterpret_cast<const unsigned char*>(master.data()), static_cast<std::int32_t>(master.size())));
        int status = 0;
        const std::string expected = storage_test::run("/usr/bin/python3 '" + script + "' " + hex_of(master), status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(hex_of(keyOf(fixed)) + "\n", expected);
    }
    Rurezizer::Keychain::KeychainServiceImpl_Fixed empty(krel::array_const_ref<unsigned char>{});
    EXPECT_THROW((void)keyOf(empty), krel::optional_is_null_exception);
}

TEST(KeychainPosix, FirstRunWithoutBusKeepsTheSecretInAPrivateFile) {
    NoSessionBus noBus;
    TempFolder root;
    const std::string folder = root / "Data/keystore";
    int asked = 0;
    std::string first;
    {
        KeychainServiceImpl_Posix store(pathOf(folder), [&] { ++asked; return true; });
        first = keyOf(store);
        EXPECT_EQ(storage_test::text(store.storeName()), "file");
        // The secret is read once per run.
        EXPECT_EQ(keyOf(store), first);
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(first.size(), 16u);
    EXPECT_EQ(read_file(folder + "/keystore.record"), "file\n");
    EXPECT_EQ(read_file(folder + "/master.secret").size(), 32u);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/master.secret").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A later run reads the same secret and does not ask whether it is a first run.
    KeychainServiceImpl_Posix again(pathOf(folder), [&] { ++asked; return true; });
    EXPECT_EQ(keyOf(again), first);
    EXPECT_EQ(asked, 1);
    // Another installation's folder gets another secret.
    KeychainServiceImpl_Posix other(pathOf(root / "Other"), [] { return true; });
    EXPECT_NE(keyOf(other), first);
}

TEST(KeychainPosix, SecretServiceIsPreferredAtFirstRunAndTheFileIsTheFallback) {
    TempFolder root;
    {
        FakeKeyringState keyring;
        const std::string folder = root / "a";
        const std::string key = keyOf(*withFake(folder, keyring, true));
        EXPECT_EQ(keyring.writes, 1);
        EXPECT_EQ(read_file(folder + "/keystore.record"), "secret-service\n");
        EXPECT_FALSE(std::filesystem::exists(folder + "/master.secret"));
        EXPECT_EQ(keyOf(*withFake(folder, keyring, false)), key);
    }
    struct Case {
        const char* name;
        bool offered;
        bool refuseWrites;
    } fallbacks[] = {{"no bus", false, false}, {"write dismissed", true, true}};
    for (const Case& c : fallbacks) {
        SCOPED_TRACE(c.name);
        FakeKeyringState keyring;
        keyring.offered = c.offered;
        keyring.refuseWrites = c.refuseWrites;
        const std::string folder = root / c.name;
        const std::string key = keyOf(*withFake(folder, keyring, true));
        EXPECT_EQ(read_file(folder + "/keystore.record"), "file\n");
        // Recorded as the file: a keyring that appears later is not consulted.
        keyring = FakeKeyringState{};
        EXPECT_EQ(keyOf(*withFake(folder, keyring, false)), key);
        EXPECT_EQ(keyring.writes, 0);
    }
}

// Every way the recorded secret can be out of reach: masterSecret raises, no secret is made and nothing
// in the folder or the keyring changes.
TEST(KeychainPosix, UnreachableSecretFailsWithoutMakingANewOne) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, FakeKeyringState&)> prepare;
        bool firstRun;
    };
    auto recorded = [](const char* record, const char* secretFile) {
        return [record, secretFile](const std::string& folder, FakeKeyringState&) {
            std::filesystem::create_directories(folder);
            writeFile(folder + "/keystore.record", record);
            if (secretFile)
                writeFile(folder + "/master.secret", secretFile);
        };
    };
    const Case cases[] = {
        {"no record but the user's stores exist", [](const std::string&, FakeKeyringState&) {}, false},
        {"no record, stores exist, keyring holds an old secret",
         [](const std::string&, FakeKeyringState& k) { k.secret = std::string(32, 'o'); }, false},
        {"keyring locked or dismissed",
         [recorded](const std::string& f, FakeKeyringState& k) {
             recorded("secret-service\n", nullptr)(f, k);
             k.secret = std::string(32, 's');
             k.refuseReads = true;
         },
         true},
        {"keyring lost its item", recorded("secret-service\n", nullptr), true},
        {"secret file missing", recorded("file\n", nullptr), true},
        {"secret file short", recorded("file\n", "short"), true},
        {"record names no store", recorded("cloud\n", "0123456789abcdef0123456789abcdef"), true},
        {"record unreadable (a folder)",
         [](const std::string& f, FakeKeyringState&) { std::filesystem::create_directories(f + "/keystore.record"); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        const std::string folder = root / "keystore";
        FakeKeyringState keyring;
        c.prepare(folder, keyring);
        const auto before = snapshot(root.text());
        const std::string keyringBefore = keyring.secret;
        auto store = withFake(folder, keyring, c.firstRun);
        EXPECT_THROW((void)keyOf(*store), krel::optional_is_null_exception);
        // Asking again fails again: the failure is not turned into a new secret on a retry.
        EXPECT_THROW((void)keyOf(*store), krel::optional_is_null_exception);
        EXPECT_EQ(snapshot(root.text()), before);
        EXPECT_EQ(keyring.writes, 0);
        EXPECT_EQ(keyring.secret, keyringBefore);
        EXPECT_TRUE(store->storeName().empty());
    }
}

// The secret file is written once: a second write fails and keeps the first secret (a replaced one
// would leave the key store written under it unreadable for good), and a first run killed after the
// file but before its record is taken over by the next first run rather than failing on it.
TEST(KeychainPosix, SecretFileIsWrittenOnceAndALeftoverOneIsTakenOver) {
    NoSessionBus noBus;
    TempFolder root;
    const std::string folder = root / "keystore";
    const std::string first(32, 'a');
    const auto bytesOf = [](const std::string& s) {
        return krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                                    static_cast<std::int32_t>(s.size()));
    };
    {
        auto file = Rurezizer::Keychain::posix::makeFileStore(pathOf(folder));
        krel::string why;
        ASSERT_TRUE(file->write(bytesOf(first), why));
        EXPECT_FALSE(file->write(bytesOf(std::string(32, 'b')), why));
        EXPECT_EQ(storage_test::text(why.view()), "The master secret file already exists");
    }
    EXPECT_EQ(read_file(folder + "/master.secret"), first);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

    KeychainServiceImpl_Posix store(pathOf(folder), [] { return true; });
    const Rurezizer::Keychain::Key expected =
        Rurezizer::Keychain::deriveLegacyKey(bytesOf(first), UseCase(UseCase::Kind::Settings));
    EXPECT_EQ(keyOf(store), std::string(reinterpret_cast<const char*>(expected.data()),
                                        static_cast<std::size_t>(expected.size())));
    EXPECT_EQ(read_file(folder + "/keystore.record"), "file\n");
    EXPECT_EQ(read_file(folder + "/master.secret"), first);
}

TEST(KeychainPosix, RecordedSecretServiceWithoutBusFails) {
    NoSessionBus noBus;
    TempFolder root;
    const std::string folder = root / "keystore";
    std::filesystem::create_directories(folder);
    writeFile(folder + "/keystore.record", "secret-service\n");
    const auto before = snapshot(root.text());
    KeychainServiceImpl_Posix store(pathOf(folder), [] { return true; });
    EXPECT_THROW((void)keyOf(store), krel::optional_is_null_exception);
    EXPECT_EQ(snapshot(root.text()), before);
}

} // namespace
