/*
 * Ties SQLite's global temporary folder to a count of open databases, and registers encrypting
 * file systems under random names not yet in use. Both jobs share one static state and its mutex.
 * Each holdTempDirectory that returns needs exactly one releaseTempDirectory; one that throws has
 * already taken its count back and must not be released.
 */
#include "shared/Storage/SqliteProcessSettings.h"

#include "shared/Filesystem/PathService.h"

#include "krel_exception.h"
#include "krel_file.h"
#include "krel_sqlite_confidential_vfs.h"
#include "krel_system_random.h"

#include <sqlite3.h>

#include <mutex>

namespace Rurezizer::SqliteProcess {

namespace {

struct State {
    std::mutex mutex;
    std::int32_t openDatabases = 0;
    // SQLite's temporary directory is ours to free only when we set it.
    bool tempDirectorySet = false;
};

State& state() {
    static State s;
    return s;
}

// "confidential:" and four letters and digits from the system's generator.
krel::string randomVfsName() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    krel::string out("confidential:");
    // The prefix has 13 characters, so 17 leaves room for four. A byte of 65 gives 65 % 62 = 3,
    // 'D', while 250 is dropped; if fewer than four of the 8 bytes are usable, another 8 are
    // drawn.
    while (out.size() < 17) {
        unsigned char bytes[8];
        krel::random::platform::fill(bytes, sizeof bytes);
        for (unsigned char b : bytes) {
            // 248 = 4 * 62: taking only bytes below it keeps every character equally likely.
            if (b < 248 && out.size() < 17)
                out.push_back(alphabet[b % 62]);
        }
    }
    return out;
}

} // namespace

void holdTempDirectory(const krel::weak_ptr<Filesystem::PathService>& pathService) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the holder that finds 0 tries to set the folder. If it finds no service or an empty
    // path it still counts, and the next try comes only after the count has fallen to 0 again.
    if (s.openDatabases++ > 0)
        return;
    try {
        const krel::shared_ptr<Filesystem::PathService> service = pathService.lock();
        if (!service)
            return;
        const krel::filesystem2::path temp = service->getTempPath();
        if (temp.empty() || sqlite3_temp_directory != nullptr)
            return;
        const krel::string text = temp.to_string();
        // The text must come from SQLite's allocator because the release hands it to sqlite3_free.
        // The "%s" keeps a percent sign in the path from being read as a format.
        sqlite3_temp_directory = sqlite3_mprintf("%s", text.c_str());
        s.tempDirectorySet = sqlite3_temp_directory != nullptr;
    } catch (...) {
        --s.openDatabases;
        throw;
    }
}

void releaseTempDirectory() noexcept {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (--s.openDatabases == 0 && s.tempDirectorySet) {
        sqlite3_free(sqlite3_temp_directory);
        // Back to null, so that the next first holder sees the folder as unset and can set it
        // again.
        sqlite3_temp_directory = nullptr;
        s.tempDirectorySet = false;
    }
}

bool registerConfidentialVfs(krel::array_const_ref<char> password, std::unique_ptr<krel::sqlite::confidential_vfs>& vfs,
                             krel::sqlite::vfs_registration& registration) {
    // Finding a free name and registering it is one step: another database must not take the same
    // name in between.
    std::lock_guard<std::mutex> lock(state().mutex);
    try {
        krel::string name;
        for (int attempt = 0;; ++attempt) {
            name = randomVfsName();
            if (sqlite3_vfs_find(name.c_str()) == nullptr)
                break;
            if (attempt == 100)
                return false;
        }
        vfs = krel::sqlite::confidential_vfs::create(password, name, {});
        if (!vfs)
            return false;
        registration = krel::sqlite::vfs_registration(vfs->vfs());
        return true;
    } catch (const krel::exception&) {
        // The registration goes first, while the file system it refers to still exists.
        registration = krel::sqlite::vfs_registration();
        vfs.reset();
        return false;
    }
}

} // namespace Rurezizer::SqliteProcess
