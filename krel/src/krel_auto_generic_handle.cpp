#include "krel_auto_generic_handle.h"

#include <cerrno>
#include <unistd.h>

namespace krel::filesystem2::file::hidden {

bool wrapper::close(int fd) noexcept {
    // Linux releases the descriptor even when close is interrupted, so it is never retried (a retry could
    // close a descriptor another thread has just been given). Data loss is reported by fsync, which the
    // writers that care call first.
    return ::close(fd) == 0 || errno == EINTR;
}

} // namespace krel::filesystem2::file::hidden
