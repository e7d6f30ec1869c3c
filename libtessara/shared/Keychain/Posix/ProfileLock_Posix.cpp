/*
 * Takes an exclusive flock on a file in the profile folder and holds it for as long as the
 * descriptor stays open. take opens and locks the file and hands the descriptor to a ProfileLock,
 * whose moves pass it on and whose destructor closes it. Failures to open or lock go through
 * refuse, which logs and raises, so take returns only with the lock held.
 */
#include "shared/Keychain/Posix/ProfileLock_Posix.h"

#include "krel_exception.h"
#include "krel_folder.h"
#include "krel_incident.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace Rurezizer::Keychain::posix {

namespace {

[[noreturn]] void refuse(const std::string& folder, const char* what, int error) {
    std::string text = "The profile folder " + folder + " " + what;
    if (error != 0)
        text.append(": ").append(std::strerror(error));
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("Rurezizer::Keychain::posix::ProfileLock\nThe profile cannot be taken; the start fails");
        s.add_field("Reason", krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
    }
    krel::raise(krel::runtime_exception(krel::string(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())))),
                KREL_LOCATION);
}

} // namespace

ProfileLock::ProfileLock(ProfileLock&& other) noexcept : _fd(other._fd) {
    // -1 marks an object that holds nothing, so the source's destructor does not close the
    // descriptor now owned here.
    other._fd = -1;
}

ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
    if (this != &other) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

ProfileLock::~ProfileLock() {
    if (_fd >= 0)
        ::close(_fd);
}

ProfileLock ProfileLock::take(krel::string_ref folder) {
    const std::string path(folder.data(), static_cast<std::size_t>(folder.size()));
    (void)krel::filesystem2::create_directories(krel::filesystem2::path(krel::string(folder)));
    const std::string file = path + "/" + fileName;
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, which would
    // prolong the lock beyond this process; O_NOFOLLOW fails the open when the name is a symbolic
    // link.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        refuse(path, "cannot be locked", errno);
    // Not waiting: the other holder is a running program that keeps the profile for its whole life.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may change errno.
        const int error = errno;
        if (error == EINTR)
            continue;
        ::close(fd);
        if (error == EWOULDBLOCK)
            refuse(path, "is in use by another process", 0);
        refuse(path, "cannot be locked", error);
    }
    return ProfileLock(fd);
}

} // namespace Rurezizer::Keychain::posix
