/*
 * Holds the non-template part of the byte streams: the base destructors and the descriptor calls
 * behind the file streams. Each call goes to a posix function that returns an error code and fills
 * an output argument; a nonzero code becomes an exception carrying the text of the call.
 */
#include "krel_serializer.h"

#include "Posix/krel_file_Posix.h"
#include "Posix/krel_platform_error_Posix.h"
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

// whence also indexes the table of call texts, so it must be 0, 1 or 2, in the order shown.
std::int64_t seek(int fd, std::int64_t offset, int whence) {
    static constexpr const char* expressions[] = {
        "::lseek(_h, offset, SEEK_SET)",
        "::lseek(_h, offset, SEEK_CUR)",
        "::lseek(_h, offset, SEEK_END)",
    };
    std::int64_t position = 0;
    if (const int code = posix::seek_descriptor(fd, offset, whence, position))
        throw_call_failed(code, expressions[whence], KREL_LOCATION);
    return position;
}

std::int32_t read(int fd, array_ref<unsigned char> buffer) {
    std::int32_t got = 0;
    if (const int code = posix::read_descriptor(fd, buffer, got))
        throw_call_failed(code, "::read(_h, buf, size)", KREL_LOCATION);
    return got;
}

std::int32_t write_all(int fd, array_const_ref<unsigned char> bytes) {
    std::int32_t written = 0;
    if (const int code = posix::write_descriptor(fd, bytes, written))
        throw_call_failed(code, "::write(_h, buf, size)", KREL_LOCATION);
    return written;
}

std::int64_t remaining(int fd) {
    posix::descriptor_info info;
    if (const int code = posix::describe_descriptor(fd, info))
        throw_call_failed(code, "::fstat(_h, &info)", KREL_LOCATION);
    // A negative size means it is not known, which is an error here, not an empty result.
    if (info.size < 0)
        throw_general_exception("!try_get_size(result, file_info)", KREL_LOCATION);
    // Seeking by 0 from the current place reads the position without moving it. Size 100 at
    // position 130 gives 0, not -30.
    const std::int64_t position = seek(fd, 0, 1);
    return info.size > position ? info.size - position : 0;
}

} // namespace filesystem2::file::hidden

} // namespace krel
