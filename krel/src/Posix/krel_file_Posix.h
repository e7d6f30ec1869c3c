#pragma once

// The Linux side of the files (krel_file.h), shared with the file contents, the folders and the
// archive writer: path texts for system calls, errno mappings of the result codes, the calls on open
// descriptors and on paths, temporary files beside a target, renames with and without replacement,
// copies, and flushing a folder so that a rename survives a power loss.
//
// Functions that return an int return 0 on success and the errno value of the failed call otherwise;
// none of them logs.

#include "krel_auto_generic_handle.h"
#include "krel_file.h"
#include "krel_string.h"

#include <cerrno>
#include <cstdint>

namespace krel::posix {

// The errno value a caller reports for an argument that names nothing: a path text that to_c_path
// refuses, an open mode with unknown bits.
inline constexpr int invalid_argument_code = EINVAL;

// A NUL-terminated copy of the text; false (and EINVAL for the caller) when it holds a NUL byte or is
// empty, since it would then name another file than the caller's.
[[nodiscard]] bool to_c_path(string_ref text, string& out);

// The text of the folder holding the path: "." for a bare name, "/" for a name under the root.
string parent_folder_text(string_ref path_text);

filesystem2::file_operation_result file_operation_result_of(int code) noexcept;
filesystem2::delete_result delete_result_of(int code) noexcept;
filesystem2::file::open_result open_result_of(int code) noexcept;

// Creates a new, empty file (mode 0600, close-on-exec) beside `target`, named after it with a random
// suffix ("." + name + ".XXXXXX" + ".temp"), and puts its name into `temporary`.
int create_temporary_beside(string_ref target, filesystem2::file::file_handle& file, string& temporary);

// Renames `from` to `to`. Without `overwrite` an existing `to` fails with EEXIST and is left alone
// (renameat2 RENAME_NOREPLACE, or link and unlink where the file system lacks it).
int rename_file(const char* from, const char* to, bool overwrite);

// fsync of the folder holding `path_text`. File systems that cannot sync a folder count as success.
int sync_parent_folder(string_ref path_text);

// fsync, retried when interrupted.
int sync_descriptor(int fd);

// ---- descriptors ----
// Like the functions above these return 0 or the errno value of the failed call, and none logs.

// Opens an existing file for reading (close-on-exec). `nonblocking` keeps a FIFO from blocking the
// open; regular files ignore it.
int open_for_reading(const char* path, bool nonblocking, filesystem2::file::file_handle& out);

// close; true when the descriptor is released. Linux releases it even when close is interrupted, so
// it is never retried (a retry could close a descriptor another thread has just been given).
bool close_descriptor(int fd) noexcept;

// lseek; `whence` 0 from the start, 1 from the position, 2 from the end.
int seek_descriptor(int fd, std::int64_t offset, int whence, std::int64_t& position);

// One read, retried when interrupted; `got` is 0 at the end of the file.
int read_descriptor(int fd, array_ref<unsigned char> buffer, std::int32_t& got);
// The same on a caller's pointer, handed to the system as it is (a null one fails there, with EFAULT).
int read_descriptor(int fd, void* buffer, std::int32_t size, std::int32_t& got);

// Writes every byte, retrying interrupted and short writes; a write that moves nothing fails with
// EIO. `written` counts the bytes written before a failure.
int write_descriptor(int fd, array_const_ref<unsigned char> bytes, std::int32_t& written);
// The same on a caller's pointer, handed to the system as it is.
int write_descriptor(int fd, const void* bytes, std::int32_t size, std::int32_t& written);

struct descriptor_info {
    std::int64_t size = 0;
    bool regular = false;
    bool directory = false;
    // Last modification: whole seconds since 1970 and the nanoseconds past them (never negative).
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
};

// fstat.
int describe_descriptor(int fd, descriptor_info& out);

// Opens a file with the library's mode bits (filesystem2::file, whose high bits the caller has
// checked clear): close-on-exec, mode 0600 when it creates the file, retried when interrupted. A
// folder is refused with EISDIR; a text that names no file gives EINVAL.
int open_file(string_ref native_path, std::uint32_t mode, filesystem2::file::file_handle& out);

// ftruncate to `size`, retried when interrupted.
int truncate_descriptor(int fd, std::int64_t size);

// ---- paths ----
// A text that names no file (see to_c_path) gives EINVAL.

// stat, following links.
int describe_path(string_ref native_path, descriptor_info& out);

// Sets the last modification time (utimensat); the access time is left alone.
int set_modified_time(string_ref native_path, std::int64_t seconds, std::int64_t nanoseconds);

// unlink.
int remove_file(string_ref native_path);

// Copies `from` to `to` through a temporary file beside `to` (whose text is `to_text`), which takes the
// source's permission bits, is flushed and renamed into place (without `overwrite` an existing `to`
// fails with EEXIST), then flushes the folder. `failed` names the call that failed. The temporary is
// removed when a step fails.
int copy_file(const char* from, string_ref to_text, const char* to, bool overwrite, const char*& failed);

// Renames `from` to `to` (see rename_file) and flushes the folders of both. Across file systems the
// whole copy lands first (as copy_file), then the original is removed. `failed` names the call that
// failed.
int move_file(const char* from, string_ref from_text, const char* to, string_ref to_text, bool overwrite,
              const char*& failed);

// ---- result codes ----

// The size_result code of a failed open in file_size.
std::int32_t size_code_of(int code) noexcept;

// Whether the errno value says the name does not exist (ENOENT alone: ENOTDIR is another fault).
bool is_missing(int code) noexcept;

// Whether the errno value says the name exists already (EEXIST).
bool is_existing(int code) noexcept;

} // namespace krel::posix
