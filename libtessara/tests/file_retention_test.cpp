// Keeping a folder to its newest log files: the entry that is spared, the order of entries of one
// time, a stop that is already asked for.
#include "shared/Filesystem/FileRetention.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

krel::filesystem2::path pathOf(const fs::path& p) {
    const std::string text = p.string();
    return krel::filesystem2::path(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

// The stream is a temporary that closes at the end of its statement, so the write is over before
// utimensat sets the times; in the other order the write would move the file's time back to the
// present. Both access and modification time get the same whole second.
void makeLog(const fs::path& p, std::int64_t modified) {
    std::ofstream(p) << "log";
    const struct timespec times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A directory iterator promises no order, so the names go into a set and compare equal to the
// expected one however the folder is listed.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& item : fs::directory_iterator(folder))
        found.insert(item.path().filename().string());
    return found;
}

// With two to keep, e.log (200 s old) is first, and c.log and d.log tie at 300 s; the later name
// wins, so d.log stays and c.log goes. A spared file is not counted: sparing a.log leaves three
// files, not two.
TEST(FileRetention, KeepsTheNewestLogFiles) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    struct {
        const char* name;
        std::int32_t keep;
        const char* spared;
        bool stopped;
        std::set<std::string> left;
    } cases[] = {
        {"two of five; equal times are ordered by name", 2, "", false, {"e.log", "d.log"}},
        {"the spared file stays although it is the oldest", 2, "a.log", false, {"a.log", "e.log", "d.log"}},
        {"a stop asked for leaves everything", 0, "", true, {"a.log", "b.log", "c.log", "d.log", "e.log"}},
        {"a negative count keeps nothing", -3, "", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call deletes files, so each case builds its own five in a fresh folder.
        storage_test::TempFolder folder;
        makeLog(folder.path() / "a.log", now - 500);
        makeLog(folder.path() / "b.log", now - 400);
        makeLog(folder.path() / "c.log", now - 300);
        makeLog(folder.path() / "d.log", now - 300);
        makeLog(folder.path() / "e.log", now - 200);
        const std::atomic<bool> stop{c.stopped};
        Rurezizer::Filesystem::keepNewestLogFiles(pathOf(folder.path()), c.keep, now, krel::string_ref(c.spared),
                                                  &stop);
        EXPECT_EQ(names(folder.path()), c.left);
    }
}

} // namespace
