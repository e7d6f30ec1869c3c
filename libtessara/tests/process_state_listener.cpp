// Every test leaves the process as it found it. Much of the SDK reaches its services through the
// process's service holder, so a test of one class can make the SDK's singletons (the holder, its
// log manager, its use of the message loop) and lock the module registry. Left standing, they keep
// the message loop alive past the test's own release, so that its pending messages and log lines
// reach the next test, and a later test that registers modules in a forked child finds the
// registry locked: failures far from their cause, in some orders only. After each test, what the
// test made of them is taken down, and the environment and the working folder are put back as they
// were; a use of the message loop the test itself left is its fault.
//
// What a test, or a program or daemon it starts, writes without a home of its own (the SDK's folders,
// Qt's caches, a sound client's files) goes to the binary's own home: for the whole run HOME points
// at a temporary folder, which goes at the end, and the user's home is left as it was. A process a
// test starts from the binary itself keeps the environment the test gave it. The compiler cache
// stays the user's, for the test that builds the program as a user would.
#include "krel_message_loop.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/SingletonHolder.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

extern char** environ;

namespace {

struct ProcessState {
    bool loop = false;
    bool singletons = false;
    bool registryLocked = false;
    // HOME, XDG_*, PULSE_SERVER, TMPDIR, LOCPATH...: what a later test's children and libraries read.
    std::map<std::string, std::string> environment;
    std::string folder;
    // GLib's worker threads, which live as long as the process once GIO or D-Bus was used.
    bool glibThreads = false;

    static ProcessState now() {
        ProcessState state{krel::message_loop::exists(), Rurezizer::SingletonHolder::existsForTests(),
                           Rurezizer::Modules::HierarchicalModuleRegistry::instance().locked(), {}, {}};
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text(*entry);
            const std::size_t equals = text.find('=');
            state.environment[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
        }
        std::error_code ignored;
        state.folder = std::filesystem::current_path(ignored).string();
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "gdbus" || name == "gmain")
                state.glibThreads = true;
        }
        return state;
    }
};

// Set in the binary's environment once its home is made: the processes the tests start inherit it.
constexpr const char* binaryHomeVariable = "SOFTPHONE_TEST_BINARY_HOME";

void keepTheUsersCompilerCache() {
    if (std::getenv("CCACHE_DIR") != nullptr)
        return;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache != nullptr && *cache != '\0')
        ::setenv("CCACHE_DIR", (std::string(cache) + "/ccache").c_str(), 1);
    else if (home != nullptr && *home != '\0')
        ::setenv("CCACHE_DIR", (std::string(home) + "/.cache/ccache").c_str(), 1);
}

// The XDG folders follow HOME (a test that gives a child a home of its own gives it all of them), and
// no runtime folder leads to the user's session and its bus.
void pointHomeAt(const std::string& folder) {
    ::setenv("HOME", folder.c_str(), 1);
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        ::unsetenv(name);
}

class ProcessStateListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        if (std::getenv(binaryHomeVariable) != nullptr)
            return;
        keepTheUsersCompilerCache();
        _home.emplace();
        ::setenv(binaryHomeVariable, _home->text().c_str(), 1);
        pointHomeAt(_home->text());
    }
    // Removed by this process only (a forked child of a test leaves it alone).
    void OnTestProgramEnd(const ::testing::UnitTest&) override { _home.reset(); }

    void OnTestStart(const ::testing::TestInfo&) override { _before = ProcessState::now(); }

    // Runs before the result printer's OnTestEnd (end events reach the listeners last first), so
    // that a failure here is the test's own.
    void OnTestEnd(const ::testing::TestInfo& test) override {
        const ProcessState after = ProcessState::now();
        if (!_before.singletons && after.singletons)
            Rurezizer::SingletonHolder::resetForTests();
        if (!_before.registryLocked && after.registryLocked)
            Rurezizer::Modules::HierarchicalModuleRegistry::instance().resetForTests();
        const std::string name = std::string(test.test_suite_name()) + "." + test.name();
        if (!_before.loop && krel::message_loop::exists())
            ADD_FAILURE() << name << " left the message loop acquired: every acquire needs its release";
        // GLib, like libpulse, refuses to work in a child forked from a process that used it, and later
        // tests start the SDK in forked children: what reaches GIO or D-Bus runs in a child of its own.
        // A process that runs one test (as CTest runs them, or a test's own child) forks nothing after it.
        if (!_before.glibThreads && after.glibThreads && ::testing::UnitTest::GetInstance()->test_to_run_count() > 1)
            ADD_FAILURE() << name << " used GLib in the test process: run it in sdk_test::inFreshProcess";
        // Many tests point HOME and the XDG folders at a folder of their own, or move into one; the
        // next test's children and libraries (the sound server's cookie, the data folders) read them.
        std::error_code ignored;
        if (after.folder != _before.folder)
            std::filesystem::current_path(_before.folder, ignored);
        // LOCPATH names the locale folder the number tests compile once per process, and stays.
        for (const auto& [key, value] : after.environment)
            if (!_before.environment.contains(key) && key != "LOCPATH")
                ::unsetenv(key.c_str());
        for (const auto& [key, value] : _before.environment) {
            const auto now = after.environment.find(key);
            if (now == after.environment.end() || now->second != value)
                ::setenv(key.c_str(), value.c_str(), 1);
        }
    }

private:
    ProcessState _before;
    std::optional<storage_test::TempFolder> _home;
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateListener);
    return true;
}();

} // namespace
