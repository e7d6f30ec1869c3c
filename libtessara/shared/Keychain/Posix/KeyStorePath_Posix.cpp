#include "shared/Keychain/Posix/KeyStorePath_Posix.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Rurezizer::Keychain::posix {

PathKind classify(krel::string_ref path) {
    const krel::string text(path);
    struct stat info {};
    // A link is not followed: a store must not be redirected to a file elsewhere.
    // A folder on the way that is a file (ENOTDIR) leaves nothing to protect here either: the store is
    // as absent as without the file, and its first save fails.
    if (::lstat(text.data(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PathKind::absent : PathKind::notAFile;
    if (!S_ISREG(info.st_mode))
        return PathKind::notAFile;
    const int fd = ::open(text.data(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return PathKind::lockedFile;
    ::close(fd);
    return PathKind::file;
}

bool isAbsentOrEmptyFolder(krel::string_ref path) {
    const krel::string text(path);
    struct stat info {};
    if (::lstat(text.data(), &info) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return false;
    DIR* folder = ::opendir(text.data());
    if (folder == nullptr)
        return false;
    bool empty = true;
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    if (errno != 0)
        empty = false;
    ::closedir(folder);
    return empty;
}

bool removeFile(krel::string_ref path) {
    const krel::string text(path);
    return ::unlink(text.data()) == 0 || errno == ENOENT;
}

} // namespace Rurezizer::Keychain::posix
