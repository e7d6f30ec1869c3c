/*
 * Reads a regular file whole into a string, or compares a file with given bytes, through plain
 * POSIX calls. Both functions refuse an empty path or one with a NUL, open the file, and check it
 * with fstat on the open descriptor, so that the file examined is the file read. They then go
 * through it in chunks of 16384 bytes and wipe the chunk before leaving. The reader passes errno
 * values on; the comparison turns every error into false.
 */
#include "shared/Storage/Posix/StorageFile_Posix.h"

#include "krel_crypto_bytes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Rurezizer::Storage::posix {

namespace {

// Closes the descriptor on every way out. Copying is deleted because two owners would close the
// same number twice, and the second close could hit a file another thread had just opened.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : _fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (_fd >= 0)
            ::close(_fd);
    }
    int get() const noexcept { return _fd; }

private:
    int _fd;
};

// The wipe comes before clear because it needs the size that clear resets. The error is passed by
// value, so a caller's errno is taken before the cleanup can change it.
ReadResult failure(krel::string& out, int error) {
    krel::hidden::bytes::wipe(out.data(), static_cast<std::size_t>(out.size()));
    out.clear();
    return {ReadOutcome::failed, error};
}

} // namespace

ReadResult readWholeFile(krel::string_ref path, krel::string& out) {
    out.clear();
    // The text must reach the system as the caller gave it: a NUL inside would name another file.
    for (char c : path) {
        if (c == '\0')
            return {ReadOutcome::failed, EINVAL};
    }
    if (path.empty())
        return {ReadOutcome::failed, EINVAL};
    const std::string cPath(path.data(), static_cast<std::size_t>(path.size()));

    int fd;
    do {
        // Without O_NONBLOCK, opening a FIFO that has no writer would wait here and never reach
        // the type check below.
        fd = ::open(cPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        return {error == ENOENT ? ReadOutcome::absent : ReadOutcome::failed, error};
    }
    Descriptor file(fd);

    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return failure(out, errno);
    if (S_ISDIR(info.st_mode))
        return failure(out, EISDIR);
    // A FIFO or a device in the document's place is not a document, and reading one could block.
    if (!S_ISREG(info.st_mode))
        return failure(out, EINVAL);
    // Tested before the reserve, whose cast to 32 bits holds only for sizes within this bound.
    if (info.st_size > maxDocumentSize)
        return failure(out, EFBIG);

    out.reserve(static_cast<std::int32_t>(info.st_size));
    unsigned char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            krel::hidden::bytes::wipe(chunk, sizeof chunk);
            return failure(out, error);
        }
        if (got == 0)
            break;
        // The size from fstat may be out of date, so the bound is tested again for each chunk. The
        // sum is made in 64 bits: 2147483640 bytes held plus 7 read is 2147483647, one over the
        // bound, and ends in EFBIG.
        if (static_cast<std::int64_t>(out.size()) + got > maxDocumentSize) {
            krel::hidden::bytes::wipe(chunk, sizeof chunk);
            return failure(out, EFBIG);
        }
        out.append(krel::array_const_ref<char>(reinterpret_cast<const char*>(chunk), static_cast<std::int32_t>(got)));
    }
    krel::hidden::bytes::wipe(chunk, sizeof chunk);
    return {ReadOutcome::read, 0};
}

bool holdsExactly(krel::string_ref path, krel::array_const_ref<char> bytes) {
    for (char c : path) {
        if (c == '\0')
            return false;
    }
    if (path.empty())
        return false;
    const std::string cPath(path.data(), static_cast<std::size_t>(path.size()));
    int fd;
    do {
        fd = ::open(cPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    Descriptor file(fd);
    struct stat info {};
    // The mask 07777 takes in the set-id and sticky bits, so a mode of 01600 does not match
    // either. A different size answers false before anything is read.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 07777) != 0600 ||
        info.st_uid != ::geteuid() || info.st_size != static_cast<off_t>(bytes.size()))
        return false;
    // The file may hold plaintext: the chunk is wiped however the comparison ends.
    unsigned char chunk[16384];
    std::int64_t compared = 0;
    bool same = true;
    while (same) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            same = false;
            break;
        }
        if (got == 0)
            break;
        // The length test must stay first: if the file has grown to 12 bytes since fstat and 10
        // were given, 12 <= 10 fails and memcmp never reads past the end of `bytes`.
        same = compared + got <= bytes.size() &&
               std::memcmp(chunk, bytes.data() + compared, static_cast<std::size_t>(got)) == 0;
        compared += got;
    }
    krel::hidden::bytes::wipe(chunk, sizeof chunk);
    // A file that shrank ends the loop with `same` still true, so the total decides. An empty file
    // matches empty bytes.
    return same && compared == bytes.size();
}

} // namespace Rurezizer::Storage::posix
