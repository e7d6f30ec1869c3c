/*
 * Wraps Linux folder calls so that failures come back as errno values, which two mapping functions
 * turn into the result enums of filesystem2. Paths enter as string_ref and pass through to_c_path
 * first, while work inside an open folder goes by descriptor and entry name. A folder_reader
 * supplies both: next() yields names, and descriptor() the folder they are relative to.
 */
#include "Posix/krel_folder_Posix.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krel::posix {

int make_directory(string_ref native_path) {
    string c_path;
    if (!to_c_path(native_path, c_path))
        return EINVAL;
    return ::mkdir(c_path.c_str(), 0700) == 0 ? 0 : errno;
}

int remove_directory(string_ref native_path) {
    string c_path;
    if (!to_c_path(native_path, c_path))
        return EINVAL;
    return ::rmdir(c_path.c_str()) == 0 ? 0 : errno;
}

filesystem2::remove_directory_result remove_directory_result_of(int code) noexcept {
    using r = filesystem2::remove_directory_result;
    switch (code) {
    case 0:
        return r::success;
    case ENOENT:
    case ENOTDIR:
        return r::not_found;
    // A non-empty folder may be reported with either code, as POSIX allows both for rmdir.
    case ENOTEMPTY:
    case EEXIST:
        return r::not_empty;
    case EACCES:
    case EPERM:
    case EROFS:
        return r::access_denied;
    case EBUSY:
        return r::sharing_violation;
    default:
        return r::general_error;
    }
}

filesystem2::delete_result list_result_of(int code) noexcept {
    using r = filesystem2::delete_result;
    switch (code) {
    case 0:
        return r::success;
    case ENOENT:
    case ENOTDIR:
        return r::not_found;
    case EACCES:
    case EPERM:
        return r::access_denied;
    default:
        return r::general_error;
    }
}

int open_folder_no_follow(const char* path, int& fd) {
    // O_NOFOLLOW covers only the last path component; links earlier in the path are still
    // followed.
    fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

int open_subfolder(int folder_fd, const char* name, int& fd) {
    // O_NOFOLLOW: a folder that became a link since the listing is not entered.
    fd = ::openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

int describe_entry(int folder_fd, const char* name, descriptor_info& out) {
    struct stat info {};
    if (::fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    out.size = info.st_size;
    out.regular = S_ISREG(info.st_mode);
    out.directory = S_ISDIR(info.st_mode);
    out.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    out.modified_nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return 0;
}

// `folder` must match the entry's kind: unlinkat refuses a folder without AT_REMOVEDIR and
// anything else with it. A link is removed itself, not its target.
int remove_entry(int folder_fd, const char* name, bool folder) {
    return ::unlinkat(folder_fd, name, folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

folder_reader::~folder_reader() {
    if (_stream != nullptr)
        ::closedir(static_cast<DIR*>(_stream));
}

int folder_reader::open(string_ref native_path) {
    string c_path;
    if (!to_c_path(native_path, c_path))
        return ENOENT;
    _stream = ::opendir(c_path.c_str());
    return _stream == nullptr ? errno : 0;
}

int folder_reader::adopt(int fd) {
    _stream = ::fdopendir(fd);
    if (_stream != nullptr)
        return 0;
    // Saved before close(), which may overwrite errno.
    const int code = errno;
    ::close(fd);
    return code;
}

int folder_reader::next(const char*& name, bool& listed_folder) {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so
    // only a zero set beforehand tells them apart.
    errno = 0;
    const dirent* e = ::readdir(static_cast<DIR*>(_stream));
    if (e == nullptr) {
        name = nullptr;
        return errno;
    }
    name = e->d_name;
    // Some file systems report DT_UNKNOWN, so false does not prove that the entry is no folder;
    // describe_entry can tell.
    listed_folder = e->d_type == DT_DIR;
    return 0;
}

int folder_reader::descriptor() const noexcept {
    // The stream still owns this descriptor, so callers must not close it.
    return ::dirfd(static_cast<DIR*>(_stream));
}

} // namespace krel::posix
