// The SDK's start over one profile from real processes, as the program starts it (its own key store,
// a private home, no session bus): two first starts at once leave one usable profile, a second process
// on a held profile is refused with the folder named, a key store missing under existing stores stops
// the start with every file kept, and damaged files stop it naming the file and the cause.
//
// Each start is this test binary run again on the child test below, so that every process starts the
// SDK from scratch.

#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_exception.h"
#include "krel_json2.h"
#include "krel_json2_writer.h"
#include "shared/JsonStorage/JsonStorageServicePersistent.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Keychain/Posix/ProfileLock_Posix.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/SettingsStartup.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <utility>
#include <vector>

extern char** environ;

namespace profile_start_test {

namespace ks = Rurezizer::Keychain;
using krel_test::hex_of;
using krel_test::read_file;
using storage_test::TempFolder;
using storage_test::writeFile;

// The child's descriptors: where it writes its one result line, where it waits for the go (EOF) before
// starting, and where it waits (EOF) before ending while it holds the profile.
constexpr int resultFd = 3;
constexpr int goFd = 4;
constexpr int holdFd = 5;

std::string str(krel::array_const_ref<unsigned char> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
}

void waitForEof(int fd) {
    char c;
    while (::read(fd, &c, 1) > 0 || errno == EINTR) {
    }
}

// One start of the SDK module in the home PROFILE_TEST_HOME; PROFILE_TEST_MODE: "keys" (the JSON
// storage's key), "write" (also a document in the persistent JSON store), "read" (also that store's
// document), "settings" (the settings' start). Writes "ok KEY [DOCUMENT]" or "error MESSAGE".
TEST(ProfileStartChild, Start) {
    const char* home = std::getenv("PROFILE_TEST_HOME");
    const char* mode = std::getenv("PROFILE_TEST_MODE");
    if (home == nullptr || mode == nullptr)
        GTEST_SKIP() << "run by the ProfileStart tests only";
    sdk_test::useHome(home);
    if (std::getenv("PROFILE_TEST_GO") != nullptr)
        waitForEof(goFd);
    const std::string m = mode;
    std::string out;
    try {
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        if (m == "settings") {
            Rurezizer::PreferenceKeys::startSettings();
            out = "ok settings";
        } else {
            const auto chain = Rurezizer::SdkServiceHolder::get<ks::KeychainService>().lock();
            out = "ok " + hex_of(str(chain->getKey(ks::UseCase(ks::UseCase::Kind::JsonStorage)).view()));
            using Persistent = Rurezizer::JsonStorage::JsonStorageServicePersistent;
            if (m == "write" || m == "read") {
                const auto json = Rurezizer::SdkServiceHolder::get<Persistent>().lock();
                if (m == "write") {
                    krel::json2::object document;
                    const krel::array_const_ref<char> text("{\"kept\":[1,2,3]}");
                    if (!krel::json2::object::parse(document, text))
                        throw std::runtime_error("no document");
                    json->set(Persistent::Store::testing(), std::move(document));
                }
                krel::string text;
                krel::json2::format(text, json->get(Persistent::Store::testing()), krel::json2::format_options());
                out += " " + sdk_test::text(text);
            }
        }
    } catch (const krel::exception& e) {
        out = "error " + sdk_test::messageOf(e);
    }
    out += "\n";
    (void)!::write(resultFd, out.data(), out.size());
    if (std::getenv("PROFILE_TEST_HOLD") != nullptr)
        waitForEof(holdFd);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A child start: its result line is read from a pipe with a deadline, and it is ended by its id if it
// overstays.
class Child {
public:
    struct Options {
        std::string mode = "keys";
        int go = -1;        // the read end of the go pipe, or -1 to start at once
        bool hold = false;  // keep the profile until release()
    };

    Child(const std::string& home, const Options& options) {
        int result[2], hold[2];
        if (::pipe2(result, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        // Made before the fork: the child of a process with threads only duplicates and executes.
        std::vector<std::string> variables;
        for (char** e = environ; *e != nullptr; ++e)
            if (!startsWith(*e, "PROFILE_TEST_"))
                variables.emplace_back(*e);
        variables.push_back("PROFILE_TEST_HOME=" + home);
        variables.push_back("PROFILE_TEST_MODE=" + options.mode);
        if (options.go >= 0)
            variables.emplace_back("PROFILE_TEST_GO=1");
        if (options.hold)
            variables.emplace_back("PROFILE_TEST_HOLD=1");
        std::vector<char*> environment;
        for (std::string& v : variables)
            environment.push_back(v.data());
        environment.push_back(nullptr);
        char program[] = "libtessara_tests";
        char filter[] = "--gtest_filter=ProfileStartChild.Start";
        char* arguments[] = {program, filter, nullptr};
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Above the child's fixed numbers, so that no source is already at its target (dup2 onto
        // itself would keep close-on-exec) or overwritten by placing another.
        const int resultOut = ::fcntl(result[1], F_DUPFD_CLOEXEC, 10);
        const int holdIn = ::fcntl(hold[0], F_DUPFD_CLOEXEC, 10);
        const int goIn = options.go >= 0 ? ::fcntl(options.go, F_DUPFD_CLOEXEC, 10) : -1;
        std::fflush(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(resultOut, resultFd);
            ::dup2(holdIn, holdFd);
            if (goIn >= 0)
                ::dup2(goIn, goFd);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execve("/proc/self/exe", arguments, environment.data());
            ::_exit(127);
        }
        for (const int fd : {null, resultOut, holdIn, goIn})
            if (fd >= 0)
                ::close(fd);
        ::close(result[1]);
        ::close(hold[0]);
        _result = result[0];
        _hold = hold[1];
    }

    ~Child() {
        release();
        if (_pid > 0) {
            if (!_reaped && !waitWithDeadline()) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, nullptr, 0);
            }
        }
        if (_result >= 0)
            ::close(_result);
    }

    // The result line (without its newline), "" when none came before the deadline or the end.
    std::string result() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (_line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            pollfd p{_result, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return "";
            char buffer[512];
            const ssize_t n = ::read(_result, buffer, sizeof buffer);
            if (n <= 0)
                break;
            _line.append(buffer, static_cast<std::size_t>(n));
        }
        return _line.substr(0, _line.find('\n'));
    }

    // Lets a holding child end.
    void release() {
        if (_hold >= 0) {
            ::close(_hold);
            _hold = -1;
        }
    }

    // Waits for the child's end (bounded); true when it ended.
    bool waitWithDeadline() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t done = ::waitpid(_pid, nullptr, WNOHANG);
            if (done == _pid) {
                _reaped = true;
                return true;
            }
            // The end closes the result pipe: wait for that instead of polling the status in a loop.
            pollfd p{_result, POLLIN, 0};
            (void)::poll(&p, 1, 100);
            char buffer[512];
            if ((p.revents & (POLLIN | POLLHUP)) != 0 && ::read(_result, buffer, sizeof buffer) == 0) {
                _reaped = ::waitpid(_pid, nullptr, 0) == _pid;
                return _reaped;
            }
        }
        return false;
    }

private:
    pid_t _pid = -1;
    int _result = -1;
    int _hold = -1;
    bool _reaped = false;
    std::string _line;
};

struct Home {
    Home() {
        std::filesystem::create_directories(home() + "/run");
        std::filesystem::permissions(home() + "/run", std::filesystem::perms::owner_all);
    }
    std::string home() const { return root / "home"; }
    std::string data() const { return home() + "/.local/share/softphone/Data"; }
    std::string start(const std::string& mode = "keys") {
        Child child(home(), {.mode = mode});
        return child.result();
    }
    TempFolder root;
};

// Every file below the folder with its bytes (the lock file aside, which holds nothing).
std::map<std::string, std::string> filesBelow(const std::string& folder) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(folder))
        return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        if (e.path().filename() == ks::posix::ProfileLock::fileName)
            continue;
        out[e.path().string()] = e.is_regular_file() ? read_file(e.path().string()) : std::string("<folder>");
    }
    return out;
}

// Two processes making the first start on one profile at the same moment: one of them makes the master
// secret and the key store, the other waits its turn or is refused naming the folder, and every later
// start reads the same keys.
TEST(ProfileStart, SimultaneousFirstStartsLeaveOneUsableProfile) {
    // A hundred rounds, four profiles at a time: the race is between the two starts of one profile, and
    // the profiles of a batch have nothing in common. (A sanitized start takes about 0.55 GiB: eight at
    // once beside the rest of the suite is what a 16 GiB machine holds.)
    constexpr int rounds = 100, together = 4;
    int unusable = 0, refused = 0;
    for (int batch = 0; batch < rounds; batch += together) {
        std::vector<std::unique_ptr<Home>> homes;
        std::vector<std::pair<std::string, std::string>> results(together);
        {
            std::vector<std::unique_ptr<Child>> children;
            std::vector<int> releases;
            for (int i = 0; i < together; ++i) {
                homes.push_back(std::make_unique<Home>());
                int go[2];
                ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
                children.push_back(std::make_unique<Child>(homes.back()->home(), Child::Options{.go = go[0]}));
                children.push_back(std::make_unique<Child>(homes.back()->home(), Child::Options{.go = go[0]}));
                ::close(go[0]);
                releases.push_back(go[1]);
            }
            for (const int release : releases)
                ::close(release);
            for (int i = 0; i < together; ++i)
                results[i] = {children[2 * i]->result(), children[2 * i + 1]->result()};
        }
        std::vector<std::string> keys(together);
        for (int i = 0; i < together; ++i) {
            SCOPED_TRACE("round " + std::to_string(batch + i));
            const auto& [a, b] = results[i];
            for (const std::string& r : {a, b}) {
                if (startsWith(r, "ok ")) {
                    EXPECT_TRUE(keys[i].empty() || keys[i] == r) << a << " / " << b;
                    keys[i] = r;
                } else {
                    ++refused;
                    EXPECT_EQ(r, "error The profile folder " + homes[i]->data() + " is in use by another process") << r;
                }
            }
            ASSERT_FALSE(keys[i].empty()) << a << " / " << b;
        }
        // Every profile of the batch started again, all at once.
        std::vector<std::unique_ptr<Child>> later;
        for (int i = 0; i < together; ++i)
            later.push_back(std::make_unique<Child>(homes[i]->home(), Child::Options{}));
        for (int i = 0; i < together; ++i) {
            SCOPED_TRACE("round " + std::to_string(batch + i));
            const std::string again = later[i]->result();
            if (again != keys[i])
                ++unusable;
            EXPECT_EQ(again, keys[i]);
        }
    }
    EXPECT_EQ(unusable, 0);
    // The two did meet: the lock, not luck, kept them apart.
    EXPECT_GT(refused, 0);
}

// The profile is held for the life of the SDK's start: a second process is refused while the first
// runs, and starts with the same keys once it has ended.
TEST(ProfileStart, SecondProcessOnAHeldProfileIsRefusedNamingTheFolder) {
    Home home;
    const std::string first = home.start();
    ASSERT_TRUE(startsWith(first, "ok ")) << first;
    const auto before = filesBelow(home.data());
    {
        Child holder(home.home(), {.hold = true});
        ASSERT_EQ(holder.result(), first);
        for (const char* mode : {"keys", "settings"}) {
            SCOPED_TRACE(mode);
            EXPECT_EQ(home.start(mode), "error The profile folder " + home.data() + " is in use by another process");
        }
        EXPECT_EQ(filesBelow(home.data()), before);
        holder.release();
        EXPECT_TRUE(holder.waitWithDeadline());
    }
    EXPECT_EQ(home.start(), first);

    // In one process the lock is as exclusive: a second hold is refused, and free again once released.
    std::string refusedHere;
    {
        auto held = ks::posix::ProfileLock::take(krel::string(krel::string_ref(home.root.text().c_str())));
        refusedHere = sdk_test::raised<krel::runtime_exception>(
            [&] { (void)ks::posix::ProfileLock::take(krel::string(krel::string_ref(home.root.text().c_str()))); });
    }
    EXPECT_EQ(refusedHere, "The profile folder " + home.root.text() + " is in use by another process");
    EXPECT_TRUE(ks::posix::ProfileLock::take(krel::string(krel::string_ref(home.root.text().c_str()))).isHeld());
}

// A key store gone while the JSON stores encrypted under its keys are there is an unreadable key
// store: the start fails naming the file, no new key or store is made and no blob is deleted; the file
// put back, the stores read as before.
TEST(ProfileStart, MissingKeyStoreOverExistingStoresStopsTheStartAndKeepsThem) {
    Home home;
    const std::string written = home.start("write");
    ASSERT_TRUE(startsWith(written, "ok ")) << written;
    EXPECT_NE(written.find("{\"kept\":[1,2,3]}"), std::string::npos) << written;
    const std::string keyStore = home.data() + "/_key_store";
    const std::string saved = read_file(keyStore);
    std::filesystem::remove(keyStore);
    const auto before = filesBelow(home.data());
    ASSERT_FALSE(filesBelow(home.data() + "/jsonStoragePersistent").empty());

    for (const char* mode : {"keys", "read"}) {
        SCOPED_TRACE(mode);
        const std::string refused = home.start(mode);
        EXPECT_TRUE(startsWith(refused, "error ")) << refused;
        EXPECT_NE(refused.find(keyStore + " is missing"), std::string::npos) << refused;
        EXPECT_EQ(filesBelow(home.data()), before);
    }
    writeFile(keyStore, saved);
    EXPECT_EQ(home.start("read"), written);
}

// Each damaged input stops the start with a message naming the file and what is wrong with it; the
// files stay as they were.
TEST(ProfileStart, DamagedFilesStopTheStartNamingTheFileAndTheCause) {
    struct Case {
        const char* name;
        const char* mode;
        std::function<void(const std::string& data)> damage;
        std::vector<std::string> parts; // "DATA" stands for the data folder
    };
    const std::string master = "DATA/_key_store.master/master.secret";
    const Case cases[] = {
        {"settings file that is not a settings document",
         "settings",
         [](const std::string& d) { writeFile(d + "/settings.sxml", std::string(64, 'z')); },
         {"Settings could not be loaded from DATA/settings.sxml", "not a settings document", "damaged"}},
        {"settings file that is a folder",
         "settings",
         [](const std::string& d) { std::filesystem::create_directories(d + "/settings.sxml"); },
         {"Settings could not be loaded from DATA/settings.sxml: Is a directory"}},
        {"master secret cut short",
         "keys",
         [](const std::string& d) { writeFile(d + "/_key_store.master/master.secret", "short"); },
         {"The master secret cannot be had from " + master, "wrong length"}},
        {"master secret replaced",
         "keys",
         [](const std::string& d) { writeFile(d + "/_key_store.master/master.secret", std::string(32, 'r')); },
         {"Key store cannot be decrypted: DATA/_key_store does not open", "master secret of " + master,
          "damaged, or was written under another master secret"}},
        {"master secret missing",
         "keys",
         [](const std::string& d) { std::filesystem::remove(d + "/_key_store.master/master.secret"); },
         {"The master secret cannot be had from " + master, "missing"}},
        {"record naming no store",
         "keys",
         [](const std::string& d) { writeFile(d + "/_key_store.master/keystore.record", "cloud\n"); },
         {"The master secret cannot be had from DATA/_key_store.master/keystore.record", "names no known store"}},
        {"key store damaged",
         "keys",
         [](const std::string& d) {
             std::string bytes = read_file(d + "/_key_store");
             bytes[700] = static_cast<char>(bytes[700] ^ 0x40);
             writeFile(d + "/_key_store", bytes);
         },
         {"Key store cannot be decrypted: DATA/_key_store does not open"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        ASSERT_TRUE(startsWith(home.start("write"), "ok "));
        ASSERT_EQ(home.start("settings"), "ok settings");
        c.damage(home.data());
        const auto before = filesBelow(home.data());
        const std::string refused = home.start(c.mode);
        EXPECT_TRUE(startsWith(refused, "error ")) << refused;
        for (std::string part : c.parts) {
            if (const std::size_t at = part.find("DATA"); at != std::string::npos)
                part.replace(at, 4, home.data());
            EXPECT_NE(refused.find(part), std::string::npos) << refused << "\nlacks: " << part;
        }
        EXPECT_EQ(filesBelow(home.data()), before);
    }
}

} // namespace profile_start_test
