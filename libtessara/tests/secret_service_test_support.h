#pragma once

// A private Secret Service for the key store tests: gnome-keyring (its secrets component) on a session
// bus made by dbus-run-session, under a temporary home. Each run is a process of its own (the test
// binary again, running the named child test), as a restart of the program would be; the child
// records what it got in the file named by KEYCHAIN_TEST_RESULT, which runOnce returns.

#include "storage_test_support.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace storage_test {

// True when the programs the session needs are installed.
inline bool secretServiceAvailable() {
    for (const char* program : {"/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-run-session", "/usr/bin/gdbus"})
        if (::access(program, X_OK) != 0)
            return false;
    return true;
}

// Starts the keyring daemon unlocked, optionally locks its login collection, runs the child and stops
// the daemon by its process id, whatever the child did.
inline const char* sessionScript =
    "echo \"$KEYCHAIN_TEST_PASSWORD\" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &\n"
    "pid=$!\n"
    // Waits for the daemon to take its name (it fails the run if it never does); never activates a second one.
    "gdbus wait --session --timeout 60 org.freedesktop.secrets || { kill \"$pid\"; exit 91; }\n"
    "if [ \"$KEYCHAIN_TEST_LOCK\" = 1 ]; then\n"
    "  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
    "--method org.freedesktop.Secret.Service.Lock \"[objectpath '/org/freedesktop/secrets/collection/login']\" "
    ">/dev/null || { kill \"$pid\"; exit 92; }\n"
    "fi\n"
    "\"$KEYCHAIN_TEST_BINARY\" \"--gtest_filter=$KEYCHAIN_TEST_CHILD\" >/dev/null 2>&1\n"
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
    // `childTest` is the test that runs in the session; `environment` what it is told besides.
    std::string runOnce(const Run& run, const std::string& childTest = "KeychainSecretServiceChild.RunOnce",
                        const std::map<std::string, std::string>& environment = {}) {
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
            ::setenv("KEYCHAIN_TEST_CHILD", childTest.c_str(), 1);
            for (const auto& [name, value] : environment)
                ::setenv(name.c_str(), value.c_str(), 1);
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
                ::execl(self, self, ("--gtest_filter=" + childTest).c_str(), static_cast<char*>(nullptr));
            ::_exit(94);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child)
            return "wait failed";
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "session failed with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return krel_test::read_file(result);
    }

    // Every file of the key store folder and of the keyring folder.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const std::string& f : {folder, home + "/.local/share/keyrings"}) {
            if (!std::filesystem::exists(f))
                continue;
            for (const auto& e : std::filesystem::recursive_directory_iterator(f)) {
                if (e.is_regular_file())
                    out[e.path().string()] = krel_test::read_file(e.path().string());
            }
        }
        return out;
    }

    TempFolder root;
    std::string home;
    std::string folder;
};

} // namespace storage_test
