#include "Posix/krel_file_Posix.h"

#include "Posix/krel_platform_error_Posix.h"
#include "detail/krel_filesystem_log.h"
#include "krel_exception.h"
#include "krel_formatter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

namespace krel::posix {

namespace {

// The temporary name keeps at most this much of the target's name, so that with its dot, random part
// and suffix it stays within the 255-byte limit of a name.
constexpr std::int32_t kept_name_bytes = 200;

bool is_interrupted(int r) noexcept {
    return r != 0 && errno == EINTR;
}

} // namespace

bool to_c_path(string_ref text, string& out) {
    if (text.empty() || std::memchr(text.data(), 0, static_cast<std::size_t>(text.size())) != nullptr)
        return false;
    out.assign(text);
    return true;
}

string parent_folder_text(string_ref path_text) {
    const std::string_view text(path_text);
    std::size_t slash = text.rfind('/');
    // "a/b/" names the folder b: its parent is a.
    while (slash != std::string_view::npos && slash + 1 == text.size() && slash > 0)
        slash = text.substr(0, slash).rfind('/');
    if (slash == std::string_view::npos)
        return string(".");
    if (slash == 0)
        return string("/");
    return string(text.substr(0, slash));
}

filesystem2::file_operation_result file_operation_result_of(int code) noexcept {
    using r = filesystem2::file_operation_result;
    switch (code) {
    case 0:
        return r::success;
    case ENOENT:
    case ENOTDIR:
        return r::not_found;
    case EEXIST:
    case ENOTEMPTY:
        return r::already_exists;
    case EACCES:
    case EPERM:
    case EROFS:
        return r::access_denied;
    case EBUSY:
    case ETXTBSY:
        return r::sharing_violation;
    default:
        return r::general_error;
    }
}

filesystem2::delete_result delete_result_of(int code) noexcept {
    using r = filesystem2::delete_result;
    switch (code) {
    case 0:
        return r::success;
    case ENOENT:
    case ENOTDIR:
        return r::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return r::access_denied;
    case EBUSY:
    case ETXTBSY:
        return r::sharing_violation;
    default:
        return r::general_error;
    }
}

filesystem2::file::open_result open_result_of(int code) noexcept {
    using r = filesystem2::file::open_result;
    switch (code) {
    case 0:
        return r::success;
    case ENOENT:
    case ENOTDIR:
        return r::not_found;
    case EEXIST:
        return r::already_exists;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return r::access_denied;
    case ETXTBSY:
        return r::sharing_violation;
    default:
        return r::general_error;
    }
}

int create_temporary_beside(string_ref target, filesystem2::file::file_handle& file, string& temporary) {
    string c_target;
    if (!to_c_path(target, c_target))
        return EINVAL;
    const std::string_view text(c_target);
    const std::size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (name.empty())
        return EISDIR;
    temporary.clear();
    if (slash != std::string_view::npos)
        temporary.append(text.substr(0, slash + 1));
    temporary.push_back('.');
    temporary.append(name.substr(0, kept_name_bytes));
    temporary.append(".XXXXXX.temp");
    // mkostemps creates the file with O_EXCL and mode 0600.
    const int fd = ::mkostemps(temporary.data(), 5, O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        temporary.clear();
        return code;
    }
    file.reset(fd);
    return 0;
}

int rename_file(const char* from, const char* to, bool overwrite) {
    if (overwrite)
        return ::rename(from, to) == 0 ? 0 : errno;
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    const int code = errno;
    if (code != EINVAL && code != ENOSYS)
        return code;
    // Without RENAME_NOREPLACE a hard link gives the same guarantee: it fails when the name exists.
    if (::link(from, to) != 0)
        return errno;
    if (::unlink(from) != 0) {
        const int unlink_code = errno;
        ::unlink(to);
        return unlink_code;
    }
    return 0;
}

int sync_descriptor(int fd) {
    int r;
    while (is_interrupted(r = ::fsync(fd))) {
    }
    return r == 0 ? 0 : errno;
}

int sync_parent_folder(string_ref path_text) {
    const string folder = parent_folder_text(path_text);
    filesystem2::file::file_handle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return errno;
    const int code = sync_descriptor(dir.get());
    // Some file systems cannot sync a folder; their renames are as durable as they get.
    if (code != 0 && code != EINVAL && code != EROFS)
        return code;
    return 0;
}

// ---- descriptors ----

int open_for_reading(const char* path, bool nonblocking, filesystem2::file::file_handle& out) {
    out = filesystem2::file::file_handle(::open(path, O_RDONLY | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)));
    return out.valid() ? 0 : errno;
}

bool close_descriptor(int fd) noexcept {
    return ::close(fd) == 0 || errno == EINTR;
}

int seek_descriptor(int fd, std::int64_t offset, int whence, std::int64_t& position) {
    static constexpr int whences[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    const off_t r = ::lseek(fd, static_cast<off_t>(offset), whences[whence]);
    if (r < 0)
        return errno;
    position = r;
    return 0;
}

int read_descriptor(int fd, array_ref<unsigned char> buffer, std::int32_t& got) {
    for (;;) {
        const ssize_t r = ::read(fd, buffer.data(), static_cast<std::size_t>(buffer.size()));
        if (r >= 0) {
            got = static_cast<std::int32_t>(r);
            return 0;
        }
        if (errno != EINTR)
            return errno;
    }
}

int write_descriptor(int fd, array_const_ref<unsigned char> bytes, std::int32_t& written) {
    written = 0;
    while (written < bytes.size()) {
        const ssize_t r =
            ::write(fd, bytes.data() + written, static_cast<std::size_t>(bytes.size() - written));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (r == 0)
            return EIO;
        written += static_cast<std::int32_t>(r);
    }
    return 0;
}

int describe_descriptor(int fd, descriptor_info& out) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return errno;
    out.size = info.st_size;
    out.regular = S_ISREG(info.st_mode);
    out.directory = S_ISDIR(info.st_mode);
    return 0;
}

} // namespace krel::posix

namespace krel::filesystem2 {

namespace {

using filesystem2::hidden::log_level;
using filesystem2::hidden::log_property;

void log_entry(log_level level, const location& where, string_ref message,
               std::initializer_list<log_property> properties) {
    filesystem2::hidden::log_incident(
        level, where, message,
        array_const_ref<log_property>(properties.begin(), static_cast<std::int32_t>(properties.size())));
}

// Debug entry of a failed call on a path.
void log_path_failure(const location& where, string_ref message, string_ref path, int code) noexcept {
    if (!filesystem2::hidden::log_wanted())
        return;
    try {
        const string error = filesystem2::hidden::system_error_text(code);
        log_entry(log_level::debug, where, message, {{"Path", path}, {"System Error", error}});
    } catch (...) {
        // An entry that cannot be built is lost; the caller's result still tells.
    }
}

// Debug entry of a failed call with two paths.
void log_two_path_failure(const location& where, string_ref message, string_ref existing, string_ref new_path,
                          bool overwrite, int code) noexcept {
    if (!filesystem2::hidden::log_wanted())
        return;
    try {
        const string error = filesystem2::hidden::system_error_text(code);
        log_entry(log_level::debug, where, message,
                  {{"Existing Path", existing},
                   {"New Path", new_path},
                   {"Overwrite", overwrite ? string_ref("Yes") : string_ref("No")},
                   {"System Error", error}});
    } catch (...) {
    }
}

// Records a failed call on an open file, then throws.
[[noreturn]] void fail_call(int code, const char* expression, const location& where) {
    if (filesystem2::hidden::log_wanted()) {
        try {
            const string error = filesystem2::hidden::system_error_text(code);
            log_entry(log_level::debug, where, expression, {{"System Error", error}});
        } catch (...) {
        }
    }
    posix::throw_system_error(code, expression, where, false);
}

// open(2) flags of a mode whose high bits are clear.
int open_flags(std::uint32_t mode) noexcept {
    const bool read = (mode & file::access_read) != 0;
    const bool write = (mode & file::access_write) != 0;
    int flags = O_CLOEXEC;
    switch (mode & 3) {
    case file::create_new:
        flags |= O_CREAT | O_EXCL;
        break;
    case file::create_always:
        flags |= O_CREAT | O_TRUNC;
        break;
    case file::open_always:
        flags |= O_CREAT;
        break;
    default:
        break;
    }
    if (read && write)
        flags |= O_RDWR;
    else if (write)
        flags |= O_WRONLY;
    else if (!read && (mode & 3) == file::create_always)
        flags |= O_WRONLY; // truncating needs write access even when the caller asks for none
    else if (!read && (mode & 3) == file::open_existing)
        flags |= O_PATH; // no access: the file is only named (its size and times can be read)
    else
        flags |= O_RDONLY;
    return flags;
}

// The descriptor, or -1 with errno set. A folder is refused with EISDIR.
int open_descriptor(const char* path, std::uint32_t mode) noexcept {
    int fd;
    do {
        fd = ::open(path, open_flags(mode), 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

// The shared body of open and open_or_throw: the descriptor, or -1 with the errno value in `code`
// (EINVAL for an invalid mode, which is logged as a bug).
file::file_handle open_logged(string_ref native_path, std::uint32_t mode, int& code, const location& where) {
    code = 0;
    if ((mode & ~std::uint32_t{0x3F}) != 0) {
        if (filesystem2::hidden::log_wanted()) {
            const string message =
                string::format("Cannot open file. Unknown mode value: %{#08x}.", mode & ~std::uint32_t{0x3F});
            log_entry(log_level::bug, where, message, {{"Path", native_path}});
        }
        code = EINVAL;
        return file::file_handle();
    }
    string c_path;
    const int fd =
        posix::to_c_path(native_path, c_path) ? open_descriptor(c_path.c_str(), mode) : (errno = EINVAL, -1);
    if (fd < 0) {
        code = errno;
        log_path_failure(where, "open()", native_path, code);
        return file::file_handle();
    }
    if (filesystem2::hidden::log_wanted()) {
        const string handle = string::format("%{}", fd);
        log_entry(log_level::debug, where, "open()", {{"Path", native_path}, {"Handle", handle}});
    }
    return file::file_handle(fd);
}

// Copies the whole of `from` into `to`, both open; 0 or the errno value of the failed call.
int copy_contents(int from, int to) {
    // copy_file_range shares blocks where the file system can; plain reads and writes serve the rest.
    for (;;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
        if (n == 0)
            return 0;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            break;
        return errno;
    }
    array<unsigned char> buffer;
    buffer.resize(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), static_cast<std::size_t>(buffer.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            if (w == 0)
                return EIO;
            done += static_cast<std::size_t>(w);
        }
    }
}

// copy_file's body: 0 or the errno value of the failed step, with the call that failed.
int copy_file_body(const string& from, string_ref to_text, const string& to, bool overwrite,
                   const char*& failed) {
    failed = "open()";
    file::file_handle source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid())
        return errno;
    struct stat info {};
    failed = "fstat()";
    if (::fstat(source.get(), &info) != 0)
        return errno;
    if (S_ISDIR(info.st_mode))
        return EISDIR;
    if (!overwrite) {
        // Fails early for the common case; the rename below still refuses a name that appears meanwhile.
        struct stat existing {};
        failed = "lstat()";
        if (::lstat(to.c_str(), &existing) == 0)
            return EEXIST;
        if (errno != ENOENT)
            return errno;
    }
    file::file_handle copy;
    string temporary;
    failed = "mkostemps()";
    int code = posix::create_temporary_beside(to_text, copy, temporary);
    if (code != 0)
        return code;
    failed = "copy_file_range()";
    code = copy_contents(source.get(), copy.get());
    if (code == 0) {
        failed = "fchmod()";
        code = ::fchmod(copy.get(), info.st_mode & 0777) == 0 ? 0 : errno;
    }
    if (code == 0) {
        failed = "fsync()";
        code = posix::sync_descriptor(copy.get());
    }
    if (code == 0) {
        failed = "close()";
        code = copy.close() ? 0 : errno;
    }
    if (code == 0) {
        failed = "rename()";
        code = posix::rename_file(temporary.c_str(), to.c_str(), overwrite);
    }
    if (code != 0) {
        ::unlink(temporary.c_str());
        return code;
    }
    failed = "fsync()";
    return posix::sync_parent_folder(to_text);
}

} // namespace

namespace file {

file_handle open(string_ref native_path, std::uint32_t mode, open_result* result) {
    int code = 0;
    file_handle h = open_logged(native_path, mode, code, KREL_LOCATION);
    if (result != nullptr)
        *result =
            (mode & ~std::uint32_t{0x3F}) != 0 ? open_result::invalid_mode : posix::open_result_of(code);
    return h;
}

file_handle open_or_throw(string_ref native_path, std::uint32_t mode) {
    int code = 0;
    file_handle h = open_logged(native_path, mode, code, KREL_LOCATION);
    if ((mode & ~std::uint32_t{0x3F}) != 0)
        throw_general_exception("Precondition violation.", KREL_LOCATION);
    if (!h.valid())
        posix::throw_system_error(code, "open()", KREL_LOCATION, false);
    return h;
}

std::int32_t read(const file_handle& f, void* buffer, std::int32_t size) {
    KREL_THROW_IF(size < 0);
    auto* p = static_cast<unsigned char*>(buffer);
    std::int32_t done = 0;
    while (done < size) {
        const ssize_t r = ::read(f.get(), p + done, static_cast<std::size_t>(size - done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            fail_call(errno, "::read(_h, buf, size)", KREL_LOCATION);
        }
        if (r == 0)
            break;
        done += static_cast<std::int32_t>(r);
    }
    return done;
}

std::int32_t write(const file_handle& f, const void* buffer, std::int32_t size) {
    KREL_THROW_IF(size < 0);
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::int32_t done = 0;
    while (done < size) {
        const ssize_t r = ::write(f.get(), p + done, static_cast<std::size_t>(size - done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            fail_call(errno, "::write(_h, buf, size)", KREL_LOCATION);
        }
        if (r == 0)
            fail_call(EIO, "::write(_h, buf, size)", KREL_LOCATION);
        done += static_cast<std::int32_t>(r);
    }
    return done;
}

namespace {
std::int64_t seek(const file_handle& f, std::int64_t offset, int whence, const char* expression,
                  const location& where) {
    const off_t r = ::lseek(f.get(), static_cast<off_t>(offset), whence);
    if (r < 0)
        fail_call(errno, expression, where);
    return r;
}
} // namespace

std::int64_t position(const file_handle& f) {
    return seek(f, 0, SEEK_CUR, "::lseek(_h, 0, SEEK_CUR)", KREL_LOCATION);
}

std::int64_t seek_to(const file_handle& f, std::int64_t offset) {
    return seek(f, offset, SEEK_SET, "::lseek(_h, offset, SEEK_SET)", KREL_LOCATION);
}

std::int64_t seek_by(const file_handle& f, std::int64_t offset) {
    return seek(f, offset, SEEK_CUR, "::lseek(_h, offset, SEEK_CUR)", KREL_LOCATION);
}

std::int64_t seek_from_end(const file_handle& f, std::int64_t offset) {
    return seek(f, offset, SEEK_END, "::lseek(_h, offset, SEEK_END)", KREL_LOCATION);
}

std::int64_t size(const file_handle& f) {
    struct stat info {};
    if (::fstat(f.get(), &info) != 0)
        fail_call(errno, "::fstat(_h, &info)", KREL_LOCATION);
    if (info.st_size < 0)
        throw_general_exception("!try_get_size(result, file_info)", KREL_LOCATION);
    return info.st_size;
}

void flush(const file_handle& f) {
    const int code = posix::sync_descriptor(f.get());
    if (code != 0)
        fail_call(code, "::fsync(_h)", KREL_LOCATION);
}

void truncate(const file_handle& f) {
    const std::int64_t at = position(f);
    int r;
    do {
        r = ::ftruncate(f.get(), static_cast<off_t>(at));
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        fail_call(errno, "::ftruncate(_h, position)", KREL_LOCATION);
}

close_status close(file_handle& f) noexcept {
    return f.close() ? close_status::closed : close_status::failed;
}

} // namespace file

size_result file_size(string_ref native_path) {
    int code = 0;
    file::file_handle f =
        open_logged(native_path, file::open_existing | file::access_read, code, KREL_LOCATION);
    size_result result;
    if (!f.valid()) {
        switch (code) {
        case ENOENT:
        case ENOTDIR:
            result.code = size_result::not_found;
            break;
        case EISDIR:
            result.code = size_result::not_file;
            break;
        case EACCES:
        case EPERM:
            result.code = size_result::access_denied;
            break;
        case ETXTBSY:
            result.code = size_result::sharing_violation;
            break;
        default:
            result.code = size_result::general_error;
            break;
        }
        return result;
    }
    struct stat info {};
    if (::fstat(f.get(), &info) != 0 || info.st_size < 0) {
        log_path_failure(KREL_LOCATION, "fstat()", native_path, errno);
        return result;
    }
    result.code = size_result::success;
    result.size = info.st_size;
    return result;
}

kind get_kind(string_ref native_path) {
    string c_path;
    struct stat info {};
    if (!posix::to_c_path(native_path, c_path) || ::stat(c_path.c_str(), &info) != 0) {
        const int code = c_path.empty() ? ENOENT : errno;
        return code == ENOENT || code == ENOTDIR ? kind::not_found : kind::error;
    }
    return S_ISDIR(info.st_mode) ? kind::folder : kind::file;
}

time::timestamp last_modified(string_ref native_path) {
    string c_path;
    struct stat info {};
    int code = 0;
    if (!posix::to_c_path(native_path, c_path))
        code = EINVAL;
    else if (::stat(c_path.c_str(), &info) != 0)
        code = errno;
    // Whole seconds and the microseconds of the nanosecond part: the floor for times before 1970 too,
    // since the nanosecond part is never negative.
    const time::timestamp t{code == 0 ? static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000 +
                                            info.st_mtim.tv_nsec / 1000
                                      : 0};
    if (filesystem2::hidden::log_wanted()) {
        try {
            const string stamp = string::format("Unix Micro Timestamp: %{}", t.value);
            if (code == 0) {
                log_entry(log_level::debug, KREL_LOCATION, "krel::filesystem2::last_modified",
                          {{"Path", native_path}, {"Last Modified Time", stamp}});
            } else {
                const string error = filesystem2::hidden::system_error_text(code);
                log_entry(log_level::debug, KREL_LOCATION,
                          "krel::filesystem2::last_modified\nFailed to obtain file last modified time.",
                          {{"Path", native_path}, {"System Error", error}, {"Last Modified Time", stamp}});
            }
        } catch (...) {
        }
    }
    return t;
}

bool set_last_modified(string_ref native_path, time::timestamp t) {
    string c_path;
    int code = 0;
    // The floor division keeps the nanosecond part in [0, 1e9) for times before 1970.
    std::int64_t seconds = t.value / 1'000'000;
    std::int64_t micros = t.value % 1'000'000;
    if (micros < 0) {
        micros += 1'000'000;
        --seconds;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(seconds), static_cast<long>(micros * 1000)}};
    if (!posix::to_c_path(native_path, c_path))
        code = EINVAL;
    else if (::utimensat(AT_FDCWD, c_path.c_str(), times, 0) != 0)
        code = errno;
    if (filesystem2::hidden::log_wanted()) {
        try {
            const string stamp = string::format("Unix Micro Timestamp: %{}", t.value);
            if (code == 0) {
                log_entry(log_level::debug, KREL_LOCATION, "krel::filesystem2::set_last_modified",
                          {{"Path", native_path}, {"Desired Last Modified Time", stamp}});
            } else {
                const string error = filesystem2::hidden::system_error_text(code);
                log_entry(
                    log_level::debug, KREL_LOCATION,
                    "krel::filesystem2::set_last_modified\nFailed to set file last modified time.",
                    {{"Path", native_path}, {"System Error", error}, {"Desired Last Modified Time", stamp}});
            }
        } catch (...) {
        }
    }
    return code == 0;
}

file_operation_result copy_file(string_ref existing_path, string_ref new_path, bool overwrite) {
    string from;
    string to;
    const char* failed = "copy_file()";
    int code = EINVAL;
    if (posix::to_c_path(existing_path, from) && posix::to_c_path(new_path, to))
        code = copy_file_body(from, new_path, to, overwrite, failed);
    if (code != 0)
        log_two_path_failure(KREL_LOCATION, failed, existing_path, new_path, overwrite, code);
    return posix::file_operation_result_of(code);
}

file_operation_result move_file(string_ref existing_path, string_ref new_path, bool overwrite) {
    string from;
    string to;
    const char* failed = "rename()";
    int code = EINVAL;
    if (posix::to_c_path(existing_path, from) && posix::to_c_path(new_path, to)) {
        code = posix::rename_file(from.c_str(), to.c_str(), overwrite);
        if (code == EXDEV) {
            // Another file system: the whole copy lands first, then the original goes.
            code = copy_file_body(from, new_path, to, overwrite, failed);
            if (code == 0) {
                failed = "unlink()";
                code = ::unlink(from.c_str()) == 0 ? 0 : errno;
            }
            if (code == 0) {
                failed = "fsync()";
                code = posix::sync_parent_folder(existing_path);
            }
        } else if (code == 0) {
            failed = "fsync()";
            code = posix::sync_parent_folder(new_path);
            if (code == 0 &&
                !(posix::parent_folder_text(existing_path) == posix::parent_folder_text(new_path).view()))
                code = posix::sync_parent_folder(existing_path);
        }
    }
    if (code != 0)
        log_two_path_failure(KREL_LOCATION, failed, existing_path, new_path, overwrite, code);
    return posix::file_operation_result_of(code);
}

namespace {
int delete_body(string_ref native_path) {
    string c_path;
    if (!posix::to_c_path(native_path, c_path))
        return EINVAL;
    if (::unlink(c_path.c_str()) != 0)
        return errno;
    return 0;
}
} // namespace

delete_result delete_file(string_ref native_path) {
    const int code = delete_body(native_path);
    if (code != 0)
        log_path_failure(KREL_LOCATION, "unlink()", native_path, code);
    return posix::delete_result_of(code);
}

void delete_file_or_throw(string_ref native_path) {
    const int code = delete_body(native_path);
    if (code != 0) {
        log_path_failure(KREL_LOCATION, "unlink()", native_path, code);
        posix::throw_system_error(code, "unlink()", KREL_LOCATION, false);
    }
}

} // namespace krel::filesystem2
