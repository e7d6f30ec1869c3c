// The clean-ups of the working folders: which entries each rule removes by age or by rank, what a
// symbolic link out of the tree or a folder that cannot be removed does to them, and the background
// runs: one at a time per kind, the kind free again when a run ends or its thread cannot start, and
// the application's start and end, which start the runs and wait for their threads.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "sdk_test_support.h"

#include "ApplicationModules.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "Rurezizer/Utils/Cleanup/CleanupUtils.h"
#include "app_test_support.h"
#include "krel_message_pump.h"
#include "shared/Filesystem/FileRetention.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t day = 86400;

krel::filesystem2::path pathOf(const fs::path& p) {
    const std::string text = p.string();
    return krel::filesystem2::path(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Sets the entry's own modification time (a link's, not its target's).
void setModified(const fs::path& p, std::int64_t seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A file of the given age in days (negative: in the future), with its folders.
void makeFile(const fs::path& p, double ageDays) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    setModified(p, now() - static_cast<std::int64_t>(ageDays * day));
}

void makeFolder(const fs::path& p, double ageDays) {
    fs::create_directories(p);
    setModified(p, now() - static_cast<std::int64_t>(ageDays * day));
}

// Every entry below `root`, as paths relative to it, links not followed.
std::set<std::string> entriesBelow(const fs::path& root) {
    std::set<std::string> found;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        found.insert(fs::relative(it->path(), root).string());
    return found;
}

bool present(const fs::path& p) {
    std::error_code ignored;
    return fs::symlink_status(p, ignored).type() != fs::file_type::not_found;
}

// A folder inside the tree whose contents cannot be removed: a read-only file system mounted on it
// (this process is often root, for whom permissions decide nothing), or without the right to mount,
// a folder closed to writing.
class UnremovableFolder {
public:
    // Makes `folder` with an old file inside; false when neither way is open to this process.
    bool make(const fs::path& folder) {
        fs::create_directories(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0) {
            _mounted = folder;
            makeFile(folder / "stuck.bin", 400);
            setModified(folder, now() - 400 * day);
            return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        }
        if (::geteuid() == 0)
            return false;
        makeFile(folder / "stuck.bin", 400);
        setModified(folder, now() - 400 * day);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        _closed = folder;
        return true;
    }
    ~UnremovableFolder() {
        if (!_mounted.empty())
            ::umount2(_mounted.c_str(), MNT_DETACH);
        if (!_closed.empty())
            fs::permissions(_closed, fs::perms::owner_all);
    }

private:
    fs::path _mounted;
    fs::path _closed;
};

// ---- the rules, on folders of their own

struct RuleCase {
    const char* name;
    // Entries to make: relative path, age in days; a path ending in "/" is a folder.
    std::vector<std::pair<std::string, double>> made;
    std::function<void(const fs::path& root)> apply;
    // The entries below the root afterwards.
    std::set<std::string> left;
};

void makeEntries(const fs::path& root, const std::vector<std::pair<std::string, double>>& made) {
    // Files first, then the folders' times, which the files would change.
    for (const auto& [name, age] : made)
        if (!name.ends_with("/"))
            makeFile(root / name, age);
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        if (it->first.ends_with("/"))
            makeFolder(root / it->first.substr(0, it->first.size() - 1), it->second);
}

std::vector<RuleCase> ruleCases() {
    using namespace CleanupRules;
    return {
        {"files below the temporary folder older than 60 days go at any depth; folders stay",
         {{"young.tmp", 59}, {"old.tmp", 61}, {"a/b/c/old.tmp", 61}, {"a/b/c/young.tmp", 59}, {"a/b/d/old.tmp", 61},
          {"future.tmp", -1}},
         [](const fs::path& root) { deleteOldFilesBelow(pathOf(root), now() - 60 * day); },
         {"young.tmp", "future.tmp", "a", "a/b", "a/b/c", "a/b/c/young.tmp", "a/b/d"}},
        {"the IPC download folder: old files here and one level down go, then the folders left empty",
         {{"old.bin", 8},
          {"young.bin", 6},
          {"allOld/one.bin", 8},
          {"allOld/two.bin", 30},
          {"oneYoung/old.bin", 8},
          {"oneYoung/young.bin", 1},
          {"empty/", 0},
          {"nested/inner/empty/", 0},
          {"deep/level/old.bin", 8}},
         [](const fs::path& root) { deleteOldFilesAndEmptyFolders(pathOf(root), now() - 7 * day); },
         {"young.bin", "oneYoung", "oneYoung/young.bin", "deep", "deep/level", "deep/level/old.bin"}},
        {"voicemail: only the files directly in the folder are judged",
         {{"old.wav", 31}, {"young.wav", 29}, {"sub/old.wav", 31}},
         [](const fs::path& root) { deleteOldFilesIn(pathOf(root), now() - 30 * day); },
         {"young.wav", "sub", "sub/old.wav"}},
        {"problem reports: only names that begin with the prefix, exactly",
         {{"VUKZDAPR_1.zip", 6}, {"VUKZDAPR_2.zip", 4}, {"vukzdapr_3.zip", 6}, {"other.zip", 6}, {"VUKZDAPR_dir/", 6}},
         [](const fs::path& root) { deleteOldFilesIn(pathOf(root), now() - 5 * day, krel::string_ref("VUKZDAPR")); },
         {"VUKZDAPR_2.zip", "vukzdapr_3.zip", "other.zip", "VUKZDAPR_dir"}},
        {"diagnostic data: eight folders, the five newest stay, the others go with their contents",
         {{"d1/", 8}, {"d1/rec.wav", 8}, {"d1/sub/rec.wav", 8}, {"d2/", 7}, {"d3/", 6}, {"d4/", 5}, {"d5/", 4},
          {"d6/", 3}, {"d7/", 2}, {"d8/", 1}, {"file.wav", 9}},
         [](const fs::path& root) { keepNewestFolders(pathOf(root), 5, now()); },
         {"d4", "d5", "d6", "d7", "d8", "file.wav"}},
        {"diagnostic data: five folders or fewer, nothing goes",
         {{"d1/", 80}, {"d2/", 70}, {"d3/", 60}, {"d4/", 50}, {"d5/", 40}},
         [](const fs::path& root) { keepNewestFolders(pathOf(root), 5, now()); },
         {"d1", "d2", "d3", "d4", "d5"}},
        {"diagnostic data kept to none: every folder modified before the current second goes",
         {{"old/", 1}, {"older/", 2}, {"future/", -1}},
         [](const fs::path& root) { keepNewestFolders(pathOf(root), 0, now()); },
         {"future"}},
        {"log files: twelve, the ten newest stay; other endings and folders are no log files",
         {{"l01.log", 12}, {"l02.log", 11}, {"l03.log", 10}, {"l04.log", 9}, {"l05.log", 8}, {"l06.log", 7},
          {"l07.log", 6}, {"l08.log", 5}, {"l09.log", 4}, {"l10.log", 3}, {"l11.log", 2}, {"l12.log", 1},
          {"upper.LOG", 50}, {"notes.txt", 50}, {"folder.log/", 50}},
         [](const fs::path& root) { Rurezizer::Filesystem::keepNewestLogFiles(pathOf(root), 10, now()); },
         {"l03.log", "l04.log", "l05.log", "l06.log", "l07.log", "l08.log", "l09.log", "l10.log", "l11.log", "l12.log",
          "upper.LOG", "notes.txt", "folder.log"}},
        {"a missing folder is left alone",
         {},
         [](const fs::path& root) {
             deleteOldFilesBelow(pathOf(root / "missing"), now());
             deleteOldFilesAndEmptyFolders(pathOf(root / "missing"), now());
             keepNewestFolders(pathOf(root / "missing"), 0, now());
         },
         {}},
    };
}

TEST(CleanupRules, RemoveByAgeAndByRank) {
    for (const RuleCase& c : ruleCases()) {
        SCOPED_TRACE(c.name);
        storage_test::TempFolder folder;
        const fs::path root = folder.path() / "root";
        fs::create_directories(root);
        makeEntries(root, c.made);
        c.apply(root);
        EXPECT_EQ(entriesBelow(root), c.left);
    }
}

// Old links in every folder the rules walk, to a folder of old files and to an old file outside the
// tree: a link itself may go, its target and what lies beyond it never do. A folder given as a link
// is not entered at all.
TEST(CleanupRules, NeverFollowASymbolicLink) {
    using namespace CleanupRules;
    const std::pair<const char*, std::function<void(const fs::path&)>> rules[] = {
        {"files below", [](const fs::path& root) { deleteOldFilesBelow(pathOf(root), now()); }},
        {"files and empty folders", [](const fs::path& root) { deleteOldFilesAndEmptyFolders(pathOf(root), now()); }},
        {"files in", [](const fs::path& root) { deleteOldFilesIn(pathOf(root), now()); }},
        {"newest folders", [](const fs::path& root) { keepNewestFolders(pathOf(root), 0, now()); }},
        {"newest log files", [](const fs::path& root) { Rurezizer::Filesystem::keepNewestLogFiles(pathOf(root), 0, now()); }},
    };
    for (const auto& [name, apply] : rules) {
        SCOPED_TRACE(name);
        storage_test::TempFolder folder;
        const fs::path outside = folder.path() / "outside";
        makeFile(outside / "kept.log", 400);
        makeFile(outside / "inner/kept.log", 400);
        makeFile(folder.path() / "lone.log", 400);
        makeFolder(outside / "inner", 400);
        makeFolder(outside, 400);
        const std::set<std::string> beyond = entriesBelow(outside);

        const fs::path root = folder.path() / "root";
        for (const fs::path& place : {root, root / "sub"}) {
            fs::create_directories(place);
            fs::create_directory_symlink(outside, place / "folder.log");
            fs::create_symlink(folder.path() / "lone.log", place / "file.log");
            setModified(place / "folder.log", now() - 400 * day);
            setModified(place / "file.log", now() - 400 * day);
        }
        makeFolder(root / "sub", 400);
        apply(root);
        // The same through a root that is itself a link.
        fs::create_directory_symlink(outside, folder.path() / "linkedRoot");
        apply(folder.path() / "linkedRoot");

        EXPECT_EQ(entriesBelow(outside), beyond);
        EXPECT_TRUE(fs::is_regular_file(folder.path() / "lone.log"));
        EXPECT_TRUE(present(folder.path() / "linkedRoot"));
    }
}

// What cannot be removed stays with the folders that hold it; everything else still goes.
TEST(CleanupRules, AFolderThatCannotBeEmptiedIsLeft) {
    using namespace CleanupRules;
    const struct {
        const char* name;
        std::function<void(const fs::path&)> apply;
        bool foldersGo;
    } rules[] = {
        {"files below", [](const fs::path& root) { deleteOldFilesBelow(pathOf(root), now()); }, false},
        {"files and empty folders", [](const fs::path& root) { deleteOldFilesAndEmptyFolders(pathOf(root), now()); },
         true},
        {"newest folders", [](const fs::path& root) { keepNewestFolders(pathOf(root), 0, now()); }, true},
    };
    for (const auto& [name, apply, foldersGo] : rules) {
        SCOPED_TRACE(name);
        storage_test::TempFolder folder;
        const fs::path root = folder.path() / "root";
        UnremovableFolder stuck;
        if (!stuck.make(root / "held" / "stuck"))
            GTEST_SKIP() << "this process can neither mount a file system nor be refused a removal";
        makeFile(root / "held" / "loose.bin", 400);
        makeFile(root / "gone" / "loose.bin", 400);
        makeFolder(root / "held", 400);
        makeFolder(root / "gone", 400);
        apply(root);
        EXPECT_TRUE(fs::exists(root / "held" / "stuck" / "stuck.bin"));
        EXPECT_FALSE(fs::exists(root / "held" / "loose.bin"));
        EXPECT_FALSE(fs::exists(root / "gone" / "loose.bin"));
        EXPECT_NE(fs::exists(root / "gone"), foldersGo);
    }
}

// ---- the background runs, with the program's modules and folders in a fresh process

// Starts the runs' threads, each held before its work until released, and tells when each has
// ended; can refuse to start them.
class ThreadGate {
public:
    CleanupUtils::ThreadStarter starter() {
        return CleanupUtils::ThreadStarter([this](krel::auto_ptr<krel::thread::procedure> run) {
            {
                const std::lock_guard<std::mutex> hold(_lock);
                ++_starts;
                if (_refuse)
                    return krel::thread::handle();
            }
            auto* shared = run.release();
            return krel::thread::try_begin(krel::auto_ptr<krel::thread::procedure>(new krel::thread::callback_procedure(
                krel::callback<void()>([this, shared] {
                    {
                        std::unique_lock<std::mutex> hold(_lock);
                        ++_begun;
                        _changed.notify_all();
                        _changed.wait(hold, [this] { return _open; });
                    }
                    shared->run();
                    delete shared;
                    const std::lock_guard<std::mutex> hold(_lock);
                    ++_ended;
                    _changed.notify_all();
                }))));
        });
    }
    void refuse(bool yes) {
        const std::lock_guard<std::mutex> hold(_lock);
        _refuse = yes;
    }
    void open() {
        const std::lock_guard<std::mutex> hold(_lock);
        _open = true;
        _changed.notify_all();
    }
    void waitUntilBegun(int count) {
        std::unique_lock<std::mutex> hold(_lock);
        _changed.wait(hold, [&] { return _begun >= count; });
    }
    // Runs left to end by themselves (finishBackgroundRuns would cut them short).
    void waitUntilEnded(int count) {
        std::unique_lock<std::mutex> hold(_lock);
        _changed.wait(hold, [&] { return _ended >= count; });
    }
    int starts() {
        const std::lock_guard<std::mutex> hold(_lock);
        return _starts;
    }
    int ended() {
        const std::lock_guard<std::mutex> hold(_lock);
        return _ended;
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    int _starts = 0;
    int _begun = 0;
    int _ended = 0;
    bool _refuse = false;
    bool _open = false;
};

// The program's modules and SDK services over a private home.
void withProgramServices(const std::function<void(const app_test::PrivateHome&)>& body) {
    sdk_test::inFreshProcess([&] {
        app_test::PrivateHome home;
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        Rurezizer::registerApplicationModules(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        krel::message_pump pump;
        body(home);
    });
}

fs::path tempFolder() {
    const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
    return paths ? fs::path(paths->getTempPath().to_string().c_str()) : fs::path();
}

TEST(CleanupBackground, OneRunOfAKindAtATimeAndTheKindIsFreeAgainWhenItEnds) {
    withProgramServices([](const app_test::PrivateHome&) {
        const fs::path temp = tempFolder();
        ASSERT_FALSE(temp.empty());
        makeFile(temp / "a" / "old.tmp", 61);
        makeFile(temp / "a" / "young.tmp", 59);
        ThreadGate gate;
        {
            const CleanupUtils::ScopedThreadStarter scoped(gate.starter());
            CleanupUtils::clearTempFiles(60);
            EXPECT_TRUE(CleanupUtils::isRunning(CleanupUtils::Kind::TempFiles));
            // Dropped while the first run is in progress, whatever the argument.
            CleanupUtils::clearTempFiles(0);
            EXPECT_EQ(gate.starts(), 1);
            // Another kind runs beside it.
            CleanupUtils::clearVoicemailFiles(30);
            ASSERT_EQ(gate.starts(), 2);
            gate.open();
            gate.waitUntilEnded(2);
            CleanupUtils::finishBackgroundRuns();
            EXPECT_FALSE(CleanupUtils::isRunning(CleanupUtils::Kind::TempFiles));
            EXPECT_FALSE(CleanupUtils::isRunning(CleanupUtils::Kind::VoicemailFiles));
            EXPECT_FALSE(fs::exists(temp / "a" / "old.tmp"));
            EXPECT_TRUE(fs::exists(temp / "a" / "young.tmp"));

            CleanupUtils::clearTempFiles(60);
            ASSERT_EQ(gate.starts(), 3);
            gate.waitUntilEnded(3);
            CleanupUtils::finishBackgroundRuns();
        }
    });
}

TEST(CleanupBackground, AThreadThatCannotStartLeavesTheKindFree) {
    withProgramServices([](const app_test::PrivateHome&) {
        const fs::path temp = tempFolder();
        makeFile(temp / "old.tmp", 61);
        ThreadGate gate;
        gate.open();
        const CleanupUtils::ScopedThreadStarter scoped(gate.starter());
        gate.refuse(true);
        CleanupUtils::clearTempFiles(60);
        EXPECT_EQ(gate.starts(), 1);
        EXPECT_FALSE(CleanupUtils::isRunning(CleanupUtils::Kind::TempFiles));
        EXPECT_TRUE(fs::exists(temp / "old.tmp"));
        // The next request is not taken for a run in progress.
        gate.refuse(false);
        CleanupUtils::clearTempFiles(60);
        ASSERT_EQ(gate.starts(), 2);
        gate.waitUntilEnded(1);
        CleanupUtils::finishBackgroundRuns();
        EXPECT_FALSE(CleanupUtils::isRunning(CleanupUtils::Kind::TempFiles));
        EXPECT_FALSE(fs::exists(temp / "old.tmp"));
    });
}

// A request while the application terminates is dropped.
TEST(CleanupBackground, NoRunStartsWhileTheApplicationTerminates) {
    withProgramServices([](const app_test::PrivateHome&) {
        const auto lifecycle = Rurezizer::SdkServiceHolder::get<Application::Lifecycle>().lock();
        ASSERT_TRUE(lifecycle);
        ASSERT_TRUE(lifecycle->enqueueTerminate(60000));
        ASSERT_EQ(lifecycle->state().get(), Application::Lifecycle::State::id::Terminating);
        ThreadGate gate;
        const CleanupUtils::ScopedThreadStarter scoped(gate.starter());
        CleanupUtils::clearTempFiles(60);
        CleanupUtils::clearOldDiagnostics(5);
        EXPECT_EQ(gate.starts(), 0);
        EXPECT_FALSE(CleanupUtils::isRunning(CleanupUtils::Kind::TempFiles));
    });
}

// The application starts the four clean-ups as it comes up, and going down while they work on a
// large tree waits for their threads: none is still running once the application object is gone.
TEST(CleanupBackground, TheApplicationStartsTheRunsAndWaitsForThemAtItsEnd) {
    withProgramServices([](const app_test::PrivateHome&) {
        const fs::path temp = tempFolder();
        for (int folder = 0; folder < 100; ++folder)
            for (int file = 0; file < 50; ++file)
                makeFile(temp / "tree" / std::to_string(folder) / (std::to_string(file) + ".tmp"), 61);
        ThreadGate gate;
        const CleanupUtils::ScopedThreadStarter scoped(gate.starter());
        {
            app_test::Application application;
            ASSERT_EQ(gate.starts(), 4);
            for (CleanupUtils::Kind kind : {CleanupUtils::Kind::OldDiagnostics, CleanupUtils::Kind::VoicemailFiles,
                                            CleanupUtils::Kind::IpcTempFiles, CleanupUtils::Kind::TempFiles})
                EXPECT_TRUE(CleanupUtils::isRunning(kind)) << static_cast<int>(kind);
            gate.open();
            gate.waitUntilBegun(4);
        }
        EXPECT_EQ(gate.ended(), 4);
        for (CleanupUtils::Kind kind : {CleanupUtils::Kind::OldDiagnostics, CleanupUtils::Kind::VoicemailFiles,
                                        CleanupUtils::Kind::IpcTempFiles, CleanupUtils::Kind::TempFiles})
            EXPECT_FALSE(CleanupUtils::isRunning(kind)) << static_cast<int>(kind);
    });
}

// The problem reports, diagnostic data and log files of the program's own folders.
TEST(CleanupBackground, OldDiagnosticsPruneTheProgramsFolders) {
    withProgramServices([](const app_test::PrivateHome&) {
        const fs::path reports(SoftphoneDelegate::problemReportsPath().to_string().c_str());
        ASSERT_FALSE(reports.empty());
        makeFile(reports / "VUKZDAPR_old.zip", 1);
        const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
        ASSERT_TRUE(paths);
        const fs::path troubleshooting(paths->getTroubleshootingPath().to_string().c_str());
        makeFile(troubleshooting / "DiagnosticData" / "run1" / "a.wav", 1);
        makeFolder(troubleshooting / "DiagnosticData" / "run1", 1);
        for (int i = 0; i < 12; ++i)
            makeFile(troubleshooting / "Logs" / ("l" + std::to_string(10 + i) + ".log"), 20 - i);

        ThreadGate gate;
        gate.open();
        const CleanupUtils::ScopedThreadStarter scoped(gate.starter());
        CleanupUtils::clearOldDiagnostics(0);
        ASSERT_EQ(gate.starts(), 1);
        gate.waitUntilEnded(1);
        CleanupUtils::finishBackgroundRuns();
        EXPECT_FALSE(fs::exists(reports / "VUKZDAPR_old.zip"));
        EXPECT_FALSE(fs::exists(troubleshooting / "DiagnosticData" / "run1"));
        // The ten newest log files stay, a log file the program itself may have begun among them.
        EXPECT_FALSE(fs::exists(troubleshooting / "Logs" / "l10.log"));
        EXPECT_FALSE(fs::exists(troubleshooting / "Logs" / "l11.log"));
        EXPECT_TRUE(fs::exists(troubleshooting / "Logs" / "l21.log"));
        int logs = 0;
        for (const auto& item : fs::directory_iterator(troubleshooting / "Logs"))
            logs += item.path().extension() == ".log";
        EXPECT_EQ(logs, 10);
    });
}

} // namespace
