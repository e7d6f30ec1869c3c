#include "krel_auto_generic_handle.h"

#include "Posix/krel_file_Posix.h"

namespace krel::filesystem2::file::hidden {

bool wrapper::close(int fd) noexcept {
    // Data loss is reported by fsync, which the writers that care call first.
    return posix::close_descriptor(fd);
}

} // namespace krel::filesystem2::file::hidden
