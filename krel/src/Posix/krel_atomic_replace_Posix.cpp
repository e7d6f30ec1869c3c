#include "Posix/krel_atomic_replace_Posix.h"

#include "Posix/krel_file_Posix.h"
#include "krel_file.h"
#include "krel_string.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace krel::posix {

namespace {

// The temporary name keeps at most this much of the target's name, so that with its dots, random part
// and suffix it stays within the 255-byte limit of a name.
constexpr std::size_t kept_name_bytes = 200;
constexpr std::string_view random_part = "XXXXXX";
constexpr std::string_view temporary_suffix = ".save";
// A temporary that vanishes between its creation and its lock is made again this many times at most.
constexpr int creation_attempts = 8;

bool is_interrupted(int r) noexcept {
    return r != 0 && errno == EINTR;
}

// The descriptor that holds a save's lock on its temporary file, closed (and the lock released) last.
class lock_descriptor {
public:
    lock_descriptor() noexcept = default;
    lock_descriptor(const lock_descriptor&) = delete;
    lock_descriptor& operator=(const lock_descriptor&) = delete;
    ~lock_descriptor() { reset(); }
    void reset(int fd = -1) noexcept {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }
    int get() const noexcept { return _fd; }

private:
    int _fd = -1;
};

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether a folder entry is a temporary of a save whose names start with `prefix`: the prefix, six
// characters of mkstemp's alphabet, the suffix.
bool is_temporary_name(std::string_view entry, std::string_view prefix) noexcept {
    if (entry.size() != prefix.size() + random_part.size() + temporary_suffix.size() ||
        entry.substr(0, prefix.size()) != prefix ||
        entry.substr(entry.size() - temporary_suffix.size()) != temporary_suffix)
        return false;
    for (const char c : entry.substr(prefix.size(), random_part.size())) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Removes the temporaries of earlier saves of the same target that were stopped before they could
// remove their own (a killed process, a power loss). A live save holds a lock on its temporary from
// creation to rename, so a temporary that can be locked belongs to no save. Best effort: a failure
// leaves the files where they are.
void remove_stale_temporaries(const string& folder, std::string_view prefix) {
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    if (listing == nullptr)
        return;
    const int folder_fd = ::dirfd(listing);
    const uid_t owner = ::geteuid();
    while (const dirent* item = ::readdir(listing)) {
        if (!is_temporary_name(item->d_name, prefix))
            continue;
        const int fd = ::openat(folder_fd, item->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == owner &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(folder_fd, item->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named))
            ::unlinkat(folder_fd, item->d_name, 0);
        ::close(fd);
    }
    ::closedir(listing);
}

// Creates `<folder>.<name>.XXXXXX.save` (0600, O_EXCL) and locks it through a second descriptor, so
// that the written one can be closed before the rename while the lock stays. 0 or an errno value.
int create_locked_temporary(const string& folder, std::string_view prefix,
                            filesystem2::file::file_handle& file, lock_descriptor& lock, string& temporary) {
    for (int attempt = 0; attempt < creation_attempts; ++attempt) {
        temporary.clear();
        temporary.append(folder.view());
        temporary.append(string_ref(prefix.data(), static_cast<std::int32_t>(prefix.size())));
        temporary.append(string_ref(random_part.data(), static_cast<std::int32_t>(random_part.size())));
        temporary.append(
            string_ref(temporary_suffix.data(), static_cast<std::int32_t>(temporary_suffix.size())));
        const int fd = ::mkostemps(temporary.data(), static_cast<int>(temporary_suffix.size()), O_CLOEXEC);
        if (fd < 0)
            return errno;
        file.reset(fd);
        lock.reset(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        int r = -1;
        if (lock.get() >= 0) {
            while (is_interrupted(r = ::flock(lock.get(), LOCK_EX))) {
            }
        }
        // Another save's cleanup may have taken the file between its creation and the lock: it is ours
        // only when the name still leads to it.
        struct stat opened {};
        struct stat named {};
        if (r == 0 && ::fstat(file.get(), &opened) == 0 && ::lstat(temporary.c_str(), &named) == 0 &&
            same_file(opened, named))
            return 0;
        lock.reset();
        file.close();
    }
    return EAGAIN;
}

} // namespace

bool replace_file_atomically(array_const_ref<char> path, array_const_ref<unsigned char> bytes) {
    return replace_file_atomically(path, [bytes](const filesystem2::file::file_handle& file) {
        return filesystem2::file::write(file, bytes.data(), bytes.size()) == bytes.size();
    });
}

bool replace_file_atomically(array_const_ref<char> path,
                             const callback<bool(const filesystem2::file::file_handle&)>& fill) {
    string target;
    if (!to_c_path(path, target))
        return false;
    const std::string_view text(target);
    const std::size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (name.empty())
        return false;
    string folder;
    if (slash != std::string_view::npos)
        folder.append(string_ref(text.data(), static_cast<std::int32_t>(slash + 1)));
    std::string prefix(".");
    prefix.append(name.substr(0, kept_name_bytes));
    prefix.push_back('.');

    remove_stale_temporaries(folder, prefix);

    filesystem2::file::file_handle file;
    lock_descriptor lock;
    string temporary;
    if (create_locked_temporary(folder, prefix, file, lock, temporary) != 0)
        return false;
    bool written = false;
    try {
        written = fill(file);
    } catch (const krel::exception&) {
        written = false;
    } catch (...) {
        // A bug or exhausted memory goes on to the caller; the half-written temporary does not stay.
        ::unlink(temporary.c_str());
        throw;
    }
    written = written && sync_descriptor(file.get()) == 0;
    written = file.close() && written;
    if (!written || rename_file(temporary.c_str(), target.c_str(), true) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    lock.reset(); // the temporary's name is gone: no cleanup can meet it any more
    return sync_parent_folder(path) == 0;
}

} // namespace krel::posix
