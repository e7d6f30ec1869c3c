#include "shared/Filesystem/Posix/RegularFile_Posix.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace Rurezizer::Filesystem::posix {

namespace {

krel::filesystem2::file::file_handle openRegular(krel::string_ref path, int extraFlags) {
    const std::string name(path.data(), static_cast<std::size_t>(path.size()));
    if (name.empty() || name.find('\0') != std::string::npos)
        return {};
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags);
    } while (fd < 0 && errno == EINTR);
    krel::filesystem2::file::file_handle handle(fd);
    if (!handle.valid())
        return {};
    struct stat info {};
    if (::fstat(handle.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    // Reads of a regular file do not block either way; the flag goes so that the descriptor behaves
    // like any other file's.
    const int flags = ::fcntl(handle.get(), F_GETFL);
    if (flags < 0 || ::fcntl(handle.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {};
    return handle;
}

} // namespace

krel::filesystem2::file::file_handle openRegularFile(krel::string_ref path) {
    return openRegular(path, 0);
}

krel::filesystem2::file::file_handle openRegularFileNoLink(krel::string_ref path) {
    // O_NOFOLLOW fails with ELOOP on a link in the last segment.
    return openRegular(path, O_NOFOLLOW);
}

} // namespace Rurezizer::Filesystem::posix
