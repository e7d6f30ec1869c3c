// The key store against a real Secret Service: gnome-keyring (its secrets component) on a private
// session bus made by dbus-run-session, under a temporary home. Each run of the key store is a process
// of its own (this binary again, running KeychainSecretServiceChild.RunOnce), as a restart of the
// program would be; the child records what it got in a file that the test reads.

#include "storage_test_support.h"

#include "krel_exception.h"
#include "shared/Keychain/Posix/KeychainServiceImpl_Posix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using krel_test::read_file;
using storage_test::TempFolder;
using storage_test::writeFile;

// Starts the keyring daemon unlocked, optionally locks its login collection, runs the child and stops
// the daemon by its process id, whatever the child did.
const char* sessionScript =
    "echo \"$KEYCHAIN_TEST_PASSWORD\" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &\n"
    "pid=$!\n"
    // Waits for the daemon to take its name (it fails the run if it never does); never activates a second one.
    "gdbus wait --session --timeout 60 org.freedesktop.secrets || { kill \"$pid\"; exit 91; }\n"
    "if [ \"$KEYCHAIN_TEST_LOCK\" = 1 ]; then\n"
    "  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
    "--method org.freedesktop.Secret.Service.Lock \"[objectpath '/org/freedesktop/secrets/collection/login']\" "
    ">/dev/null || { kill \"$pid\"; exit 92; }\n"
    "fi\n"
    "\"$KEYCHAIN_TEST_BINARY\" --gtest_filter=KeychainSecretServiceChild.RunOnce >/dev/null 2>&1\n"
    "status=$?\n"
    "kill \"$pid\"\n"
    "wait \"$pid\"\n"
    "exit $status\n";

struct Run {
    bool withBus = true;
    bool lockFirst = false;
    bool firstRun = false;
};

class SecretServiceSession {
public:
    SecretServiceSession() {
        home = root / "home";
        std::filesystem::create_directories(home + "/run");
        std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
        folder = home + "/.local/share/softphone/Data/keystore";
    }

    // Runs the key store once; gives the hex key and the store name ("<hex> <store>") or "threw".
    std::string runOnce(const Run& run) {
        const std::string result = root / "result";
        std::filesystem::remove(result);
        const pid_t child = ::fork();
        if (child < 0)
            return "fork failed";
        if (child == 0) {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            // No display: an unlock prompt must fail at once rather than wait for a user.
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("KEYCHAIN_TEST_PASSWORD", "test-login-password", 1);
            ::setenv("KEYCHAIN_TEST_LOCK", run.lockFirst ? "1" : "0", 1);
            ::setenv("KEYCHAIN_TEST_FIRST_RUN", run.firstRun ? "1" : "0", 1);
            ::setenv("KEYCHAIN_TEST_FOLDER", folder.c_str(), 1);
            ::setenv("KEYCHAIN_TEST_RESULT", result.c_str(), 1);
            ::setenv("KEYCHAIN_TEST_BINARY", "/proc/self/exe", 1);
            // glib keeps its caches until the process ends.
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            char self[4096];
            const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
            if (n <= 0)
                ::_exit(93);
            self[n] = '\0';
            ::setenv("KEYCHAIN_TEST_BINARY", self, 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            if (run.withBus)
                ::execl("/usr/bin/dbus-run-session", "dbus-run-session", "--", "/bin/sh", "-c", sessionScript,
                        static_cast<char*>(nullptr));
            else
                ::execl(self, self, "--gtest_filter=KeychainSecretServiceChild.RunOnce", static_cast<char*>(nullptr));
            ::_exit(94);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child)
            return "wait failed";
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "session failed with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return read_file(result);
    }

    // Every file of the key store folder and of the keyring folder.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const std::string& f : {folder, home + "/.local/share/keyrings"}) {
            if (!std::filesystem::exists(f))
                continue;
            for (const auto& e : std::filesystem::recursive_directory_iterator(f)) {
                if (e.is_regular_file())
                    out[e.path().string()] = read_file(e.path().string());
            }
        }
        return out;
    }

    TempFolder root;
    std::string home;
    std::string folder;
};

TEST(KeychainSecretService, KeySurvivesRestartAndALockedOrAbsentKeyringFails) {
    for (const char* program : {"/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-run-session", "/usr/bin/gdbus"}) {
        if (::access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh)";
    }
    SecretServiceSession session;
    const std::string first = session.runOnce({.withBus = true, .lockFirst = false, .firstRun = true});
    ASSERT_EQ(first.size(), 32u + 1 + 14) << first;
    EXPECT_EQ(first.substr(33), "secret-service");
    EXPECT_EQ(read_file(session.folder + "/keystore.record"), "secret-service\n");
    EXPECT_FALSE(std::filesystem::exists(session.folder + "/master.secret"));

    // A restart finds the same secret in the keyring.
    EXPECT_EQ(session.runOnce({.withBus = true, .lockFirst = false, .firstRun = false}), first);

    // Locked (and no prompt can unlock it) or no bus at all: no key, nothing written, and even a
    // caller that believes this is a first run gets no new secret, since the record says where it is.
    const auto before = session.files();
    EXPECT_EQ(session.runOnce({.withBus = true, .lockFirst = true, .firstRun = false}), "threw");
    EXPECT_EQ(session.runOnce({.withBus = true, .lockFirst = true, .firstRun = true}), "threw");
    EXPECT_EQ(session.runOnce({.withBus = false, .lockFirst = false, .firstRun = true}), "threw");
    EXPECT_EQ(session.files(), before);

    // Unlocked again, the key is the first one.
    EXPECT_EQ(session.runOnce({.withBus = true, .lockFirst = false, .firstRun = false}), first);
}

// One run of the key store in the environment the test above makes; skipped in a plain run.
TEST(KeychainSecretServiceChild, RunOnce) {
    const char* folder = std::getenv("KEYCHAIN_TEST_FOLDER");
    const char* result = std::getenv("KEYCHAIN_TEST_RESULT");
    if (folder == nullptr || result == nullptr)
        GTEST_SKIP() << "run by KeychainSecretService tests only";
    const bool firstRun = std::string(std::getenv("KEYCHAIN_TEST_FIRST_RUN") ?: "0") == "1";
    Rurezizer::Keychain::KeychainServiceImpl_Posix store(krel::filesystem2::path(storage_test::kstring(folder)),
                                                         [firstRun] { return firstRun; });
    std::string out;
    try {
        krel::array<unsigned char> key;
        store.getKey(key, Rurezizer::Keychain::KeyUseCase::Settings);
        out = krel_test::hex_of(std::string(reinterpret_cast<const char*>(key.data()), static_cast<std::size_t>(key.size())));
        out.append(" ");
        out.append(storage_test::text(store.storeName()));
    } catch (const krel::optional_is_null_exception&) {
        out = "threw";
    }
    writeFile(result, out);
}

} // namespace
