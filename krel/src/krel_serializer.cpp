#include "krel_serializer.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "Posix/krel_posix_error.h"
#include "krel_exception.h"

namespace krel {

seekable::~seekable() = default;
commonlizer::~commonlizer() = default;

namespace hidden {

void throw_negative_seek(const location& where) {
    throw_general_exception("Negative seek", where);
}

} // namespace hidden

namespace filesystem2::file::hidden {

namespace {

// Logged, then raised as the platform exception naming the failed call.
[[noreturn]] void throw_call_failed(int code, const char* expression, const location& where) {
    posix::throw_system_error(code, expression, where, true);
}

} // namespace

std::int64_t seek(int fd, std::int64_t offset, int whence) {
    static constexpr const char* expressions[] = {
        "::lseek(_h, offset, SEEK_SET)",
        "::lseek(_h, offset, SEEK_CUR)",
        "::lseek(_h, offset, SEEK_END)",
    };
    static constexpr int whences[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    const off_t r = ::lseek(fd, static_cast<off_t>(offset), whences[whence]);
    if (r < 0)
        throw_call_failed(errno, expressions[whence], KREL_LOCATION);
    return r;
}

std::int32_t read(int fd, array_ref<unsigned char> buffer) {
    for (;;) {
        const ssize_t r = ::read(fd, buffer.data(), static_cast<std::size_t>(buffer.size()));
        if (r >= 0)
            return static_cast<std::int32_t>(r);
        if (errno != EINTR)
            throw_call_failed(errno, "::read(_h, buf, size)", KREL_LOCATION);
    }
}

std::int32_t write_all(int fd, array_const_ref<unsigned char> bytes) {
    std::int32_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::write(fd, bytes.data() + done, static_cast<std::size_t>(bytes.size() - done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw_call_failed(errno, "::write(_h, buf, size)", KREL_LOCATION);
        }
        if (r == 0)
            throw_call_failed(EIO, "::write(_h, buf, size)", KREL_LOCATION);
        done += static_cast<std::int32_t>(r);
    }
    return done;
}

std::int64_t remaining(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0)
        throw_call_failed(errno, "::fstat(_h, &info)", KREL_LOCATION);
    if (info.st_size < 0)
        throw_general_exception("!try_get_size(result, file_info)", KREL_LOCATION);
    const std::int64_t position = seek(fd, 0, 1);
    return info.st_size > position ? info.st_size - position : 0;
}

} // namespace filesystem2::file::hidden

} // namespace krel
