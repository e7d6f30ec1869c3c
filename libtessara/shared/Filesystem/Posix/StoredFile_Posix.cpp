#include "shared/Filesystem/Posix/StoredFile_Posix.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace Rurezizer::Filesystem::posix {

krel::filesystem2::file::file_handle openStoredFile(krel::string_ref path) {
    const std::string name(path.data(), static_cast<std::size_t>(path.size()));
    if (name.empty() || name.find('\0') != std::string::npos)
        return {};
    int fd;
    do {
        // O_NOFOLLOW fails with ELOOP on a link in the last segment; O_NONBLOCK keeps a FIFO without a
        // writer from holding the open.
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    krel::filesystem2::file::file_handle handle(fd);
    if (!handle.valid())
        return {};
    struct stat info {};
    if (::fstat(handle.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    const int flags = ::fcntl(handle.get(), F_GETFL);
    if (flags < 0 || ::fcntl(handle.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {};
    return handle;
}

} // namespace Rurezizer::Filesystem::posix
