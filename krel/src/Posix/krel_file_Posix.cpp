/*
 * Turns the library's file operations into Linux system calls and their errno values into its
 * result codes. Calls that take a library text copy it through to_c_path first, so an empty text
 * or one with a NUL byte gives EINVAL before the system sees it. A copy runs in a fixed order:
 * temporary file beside the target, contents, permission bits, fsync, close, rename, folder fsync;
 * a move tries a plain rename and falls back to that copy when it gets EXDEV. No state is shared
 * between calls, and errno is read right after the call that set it, since later calls may change
 * it.
 */
#include "Posix/krel_file_Posix.h"

#include "krel_array.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krel::posix {

namespace {

// The temporary name keeps at most this much of the target's name, so that with its dot, random part
// and suffix it stays within the 255-byte limit of a name.
constexpr std::int32_t kept_name_bytes = 200;

// errno means something only after a failure, so a zero result is ruled out before a leftover
// EINTR could cause another round.
bool is_interrupted(int r) noexcept {
    return r != 0 && errno == EINTR;
}

} // namespace

bool to_c_path(string_ref text, string& out) {
    // The empty test comes first, so memchr never gets the pointer of an empty text. `out` is
    // assigned only once the text is accepted; a refusal leaves its old contents.
    if (text.empty() || std::memchr(text.data(), 0, static_cast<std::size_t>(text.size())) != nullptr)
        return false;
    out.assign(text);
    return true;
}

// Works on the text alone and never asks the file system. "a/b/" has its last slash at index 3,
// the final byte, so the search goes on in "a/b", finds index 1 and gives "a".
string parent_folder_text(string_ref path_text) {
    const std::string_view text(path_text);
    std::size_t slash = text.rfind('/');
    // "a/b/" names the folder b: its parent is a.
    while (slash != std::string_view::npos && slash + 1 == text.size() && slash > 0)
        slash = text.substr(0, slash).rfind('/');
    if (slash == std::string_view::npos)
        return string(".");
    // Cutting at index 0 would give an empty text, which names no folder, so "/x" and "/" itself
    // both give "/".
    if (slash == 0)
        return string("/");
    return string(text.substr(0, slash));
}

// ENOTDIR means a part of the path is not a folder, so nothing can exist under that name and it
// counts as not found. Codes without a case of their own become general_error.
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
    // On Linux, unlink of a folder fails with EISDIR, which is how remove_file's refusal of a
    // folder ends up here as access_denied.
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
    // open_file gives EISDIR for a folder whatever the mode, including modes in which the system
    // itself would open it.
    case EISDIR:
        return r::access_denied;
    case ETXTBSY:
        return r::sharing_violation;
    default:
        return r::general_error;
    }
}

// On success the caller owns both the open handle and the name, and must rename or unlink that
// name. On a failure of mkostemps `temporary` is left empty, so no one can unlink a file that was
// never made.
int create_temporary_beside(string_ref target, filesystem2::file::file_handle& file, string& temporary) {
    string c_target;
    if (!to_c_path(target, c_target))
        return EINVAL;
    const std::string_view text(c_target);
    const std::size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    // "dir/" leaves nothing after its last slash: it names a folder, which a file cannot replace.
    if (name.empty())
        return EISDIR;
    temporary.clear();
    // The folder part is kept with its slash so that the temporary lands in the target's own
    // folder, and so normally on the same file system, as a later rename needs.
    if (slash != std::string_view::npos)
        temporary.append(text.substr(0, slash + 1));
    temporary.push_back('.');
    temporary.append(name.substr(0, kept_name_bytes));
    // For "dir/report.txt" the template is "dir/.report.txt.XXXXXX.temp". mkostemps overwrites the
    // six X's in place and must be told the length of what follows them: 5 for ".temp". The
    // longest name is 1 + 200 + 12 = 213 bytes.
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
    // Only these two codes say that the flag is not supported. Others, EEXIST and EXDEV among
    // them, are real answers and go to the caller; move_file relies on seeing EXDEV.
    if (code != EINVAL && code != ENOSYS)
        return code;
    // Without RENAME_NOREPLACE a hard link gives the same guarantee: it fails when the name exists.
    if (::link(from, to) != 0)
        return errno;
    if (::unlink(from) != 0) {
        // Both names now lead to the same file. The new one is taken back so that a failed rename
        // leaves the old name alone, and the code is saved first because that second unlink may
        // overwrite errno.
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

// A rename changes the folder's entries, not the file, so fsync of the file alone does not make
// the new name durable.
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

// `whence` indexes the table directly and is not checked here: it must be 0, 1 or 2. `position` is
// written only on success.
int seek_descriptor(int fd, std::int64_t offset, int whence, std::int64_t& position) {
    static constexpr int whences[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    const off_t r = ::lseek(fd, static_cast<off_t>(offset), whences[whence]);
    if (r < 0)
        return errno;
    position = r;
    return 0;
}

int read_descriptor(int fd, array_ref<unsigned char> buffer, std::int32_t& got) {
    return read_descriptor(fd, buffer.data(), buffer.size(), got);
}

int read_descriptor(int fd, void* buffer, std::int32_t size, std::int32_t& got) {
    for (;;) {
        const ssize_t r = ::read(fd, buffer, static_cast<std::size_t>(size));
        if (r >= 0) {
            // read returns at most `size`, so the count fits 32 bits. It may be less than asked
            // for before the end of the file; only 0 marks the end.
            got = static_cast<std::int32_t>(r);
            return 0;
        }
        if (errno != EINTR)
            return errno;
    }
}

int write_descriptor(int fd, array_const_ref<unsigned char> bytes, std::int32_t& written) {
    return write_descriptor(fd, bytes.data(), bytes.size(), written);
}

int write_descriptor(int fd, const void* bytes, std::int32_t size, std::int32_t& written) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    written = 0;
    // With 10 bytes to write and a first write of 6, the next round asks for 4 from offset 6. A
    // size of 0 makes no call and succeeds.
    while (written < size) {
        const ssize_t r = ::write(fd, p + written, static_cast<std::size_t>(size - written));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // Without this a write that moves nothing would repeat forever.
        if (r == 0)
            return EIO;
        written += static_cast<std::int32_t>(r);
    }
    return 0;
}

namespace {

// Shared by describe_descriptor and describe_path, so a file is described alike by handle and by
// name.
void describe_status(const struct stat& info, descriptor_info& out) noexcept {
    out.size = info.st_size;
    out.regular = S_ISREG(info.st_mode);
    out.directory = S_ISDIR(info.st_mode);
    out.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    out.modified_nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
}

} // namespace

int describe_descriptor(int fd, descriptor_info& out) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return errno;
    describe_status(info, out);
    return 0;
}

namespace {

// open(2) flags of a mode whose high bits are clear.
int open_flags(std::uint32_t mode) noexcept {
    namespace file = filesystem2::file;
    const bool read = (mode & file::access_read) != 0;
    const bool write = (mode & file::access_write) != 0;
    int flags = O_CLOEXEC;
    // The low two bits choose what happens when the file exists or is missing; the access bits are
    // handled separately below. create_new with write access, for example, gives O_CLOEXEC |
    // O_CREAT | O_EXCL | O_WRONLY.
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

} // namespace

// The handle is emptied first, so after a failure the caller does not hold the file of an earlier
// open.
int open_file(string_ref native_path, std::uint32_t mode, filesystem2::file::file_handle& out) {
    out.reset();
    string c_path;
    if (!to_c_path(native_path, c_path))
        return EINVAL;
    int fd;
    do {
        fd = ::open(c_path.c_str(), open_flags(mode), 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    // Opening a folder for reading succeeds on Linux, so it has to be recognised afterwards, on
    // the descriptor itself: a check by path could see another file. The descriptor is closed here
    // because `out` does not own it yet.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return EISDIR;
    }
    out.reset(fd);
    return 0;
}

// A size beyond the present end extends the file with zero bytes. The descriptor's position does
// not move.
int truncate_descriptor(int fd, std::int64_t size) {
    int r;
    do {
        r = ::ftruncate(fd, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

// ---- paths ----

int describe_path(string_ref native_path, descriptor_info& out) {
    string c_path;
    if (!to_c_path(native_path, c_path))
        return EINVAL;
    struct stat info {};
    if (::stat(c_path.c_str(), &info) != 0)
        return errno;
    describe_status(info, out);
    return 0;
}

int set_modified_time(string_ref native_path, std::int64_t seconds, std::int64_t nanoseconds) {
    string c_path;
    if (!to_c_path(native_path, c_path))
        return EINVAL;
    // The first entry is the access time, the second the modification time. The zero flags make
    // the call follow a symbolic link and change the file it leads to.
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
    return ::utimensat(AT_FDCWD, c_path.c_str(), times, 0) == 0 ? 0 : errno;
}

// A symbolic link is removed itself; the file it leads to stays.
int remove_file(string_ref native_path) {
    string c_path;
    if (!to_c_path(native_path, c_path))
        return EINVAL;
    return ::unlink(c_path.c_str()) == 0 ? 0 : errno;
}

namespace {

// Copies the whole of `from` into `to`, both open; 0 or the errno value of the failed call.
int copy_contents(int from, int to) {
    // copy_file_range shares blocks where the file system can; plain reads and writes serve the rest.
    for (;;) {
        // Null offsets make the call use and advance both descriptors' own positions. Each round
        // therefore continues where the last one ended, and so does the read loop below if this
        // call gives up partway. One call asks for at most 1 GiB.
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
        if (n == 0)
            return 0;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        // These codes say that this pair of files cannot be copied this way, not that the copy
        // failed, so the plain loop takes over.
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
        // A write may take less than the buffer holds; the rest must go out before the next read
        // overwrites it.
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
int copy_file_body(const char* from, string_ref to_text, const char* to, bool overwrite,
                   const char*& failed) {
    // `failed` is set before each step, so that on an error it already names the call. After
    // success it still holds the last step's name and means nothing.
    failed = "open()";
    filesystem2::file::file_handle source(::open(from, O_RDONLY | O_CLOEXEC));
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
        // lstat sees a symbolic link itself, so even a link that leads nowhere counts as an
        // existing name, as it does for the rename.
        if (::lstat(to, &existing) == 0)
            return EEXIST;
        if (errno != ENOENT)
            return errno;
    }
    filesystem2::file::file_handle copy;
    string temporary;
    failed = "mkostemps()";
    int code = create_temporary_beside(to_text, copy, temporary);
    if (code != 0)
        return code;
    failed = "copy_file_range()";
    code = copy_contents(source.get(), copy.get());
    if (code == 0) {
        failed = "fchmod()";
        // The temporary stays 0600 until its contents are complete. The mask drops the
        // set-user-ID, set-group-ID and sticky bits, and doing this before the fsync lets the
        // flush cover the mode too.
        code = ::fchmod(copy.get(), info.st_mode & 0777) == 0 ? 0 : errno;
    }
    if (code == 0) {
        failed = "fsync()";
        code = sync_descriptor(copy.get());
    }
    if (code == 0) {
        failed = "close()";
        code = copy.close() ? 0 : errno;
    }
    if (code == 0) {
        failed = "rename()";
        code = rename_file(temporary.c_str(), to, overwrite);
    }
    if (code != 0) {
        ::unlink(temporary.c_str());
        return code;
    }
    failed = "fsync()";
    // The temporary's name is gone by now, so nothing is left to remove. An error here means that
    // `to` is already in place but may not survive a power loss.
    return sync_parent_folder(to_text);
}

} // namespace

int copy_file(const char* from, string_ref to_text, const char* to, bool overwrite, const char*& failed) {
    return copy_file_body(from, to_text, to, overwrite, failed);
}

int move_file(const char* from, string_ref from_text, const char* to, string_ref to_text, bool overwrite,
              const char*& failed) {
    failed = "rename()";
    int code = rename_file(from, to, overwrite);
    if (code == EXDEV) {
        // Another file system: the whole copy lands first, then the original goes.
        code = copy_file_body(from, to_text, to, overwrite, failed);
        // The copy and its folder are flushed before the original is unlinked, so a crash in
        // between leaves two files rather than none. If the unlink fails, the copy stays as well.
        if (code == 0) {
            failed = "unlink()";
            code = ::unlink(from) == 0 ? 0 : errno;
        }
        if (code == 0) {
            failed = "fsync()";
            code = sync_parent_folder(from_text);
        }
    } else if (code == 0) {
        failed = "fsync()";
        code = sync_parent_folder(to_text);
        // Within one folder a single flush covers both names. The comparison is of texts, so two
        // spellings of the same folder only cost a second flush.
        if (code == 0 && !(parent_folder_text(from_text) == parent_folder_text(to_text).view()))
            code = sync_parent_folder(from_text);
    }
    return code;
}

// ---- result codes ----

std::int32_t size_code_of(int code) noexcept {
    using r = filesystem2::size_result;
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        return r::not_found;
    case EISDIR:
        return r::not_file;
    case EACCES:
    case EPERM:
        return r::access_denied;
    case ETXTBSY:
        return r::sharing_violation;
    default:
        return r::general_error;
    }
}

// Narrower than the mappings above, which report ENOTDIR as not_found too.
bool is_missing(int code) noexcept {
    return code == ENOENT;
}

// ENOTEMPTY does not count here, though file_operation_result_of reports it as already_exists.
bool is_existing(int code) noexcept {
    return code == EEXIST;
}

} // namespace krel::posix
