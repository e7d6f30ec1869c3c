#pragma once

// Files: opening a file with the library's mode bits, the operations on an open file, whole-file
// queries by path (size, kind, last-modified time), and copying, moving and deleting files, with their
// result codes and the "FILE-OPEN" error domain. Folders are in krel_folder.h, paths in
// krel_filesystem_path.h.
//
// Paths are UTF-8 texts ("native path texts") handed to the system as they are; a text holding a NUL
// byte names no file and fails like any other bad path (General Error). A krel::filesystem2::path gives
// its text with append_to / to_string.
//
// Conventions:
//  - Operations that can fail in an expected way return a small result code and never throw for a
//    failure of the system; some also have a throwing form (suffix _or_throw) for callers that treat
//    failure as exceptional, which throws krel::posix::platform_exception with the errno value and the
//    name of the failed call.
//  - Operations on an open file always throw krel::posix::platform_exception when their system call
//    fails.
//  - Every failed system call is also recorded as a Debug incident naming the call, the path and the
//    system error (see detail/krel_filesystem_log.h).
//  - Descriptors are opened close-on-exec; files the layer creates get mode 0600 (the user alone may
//    read and write them; the process umask may only narrow that).
//
// No state is kept: every operation runs on its caller's thread. One open file is used by one thread
// at a time (all operations share its position).

#include "krel_array.h"
#include "krel_auto_generic_handle.h"
#include "krel_error.h"
#include "krel_filesystem_path.h"
#include "krel_string.h"
#include "krel_time_common.h"

#include <cstdint>

namespace krel::filesystem2 {

// Result of copy_file, move_file and of creating one folder (krel_folder.h).
enum class file_operation_result : std::int32_t {
    success = 0,           // "Success"
    general_error = 1,     // "General Error": any other system error
    not_found = 2,         // "Not Found": ENOENT, ENOTDIR
    already_exists = 3,    // "Already Exists": EEXIST
    access_denied = 4,     // "Access Denied": EACCES, EPERM, EROFS
    sharing_violation = 5, // "Sharing Violation": EBUSY, ETXTBSY
};

// Result of delete_file and of listing a folder (krel_folder.h).
enum class delete_result : std::int32_t {
    success = 0,           // "Success"
    general_error = 1,     // "General Error"
    not_found = 2,         // "Not Found": ENOENT, ENOTDIR
    access_denied = 3,     // "Access Denied": EACCES, EPERM, EROFS, EISDIR
    sharing_violation = 4, // "Sharing Violation": EBUSY, ETXTBSY
};

// Result of file_size: a code and, on success, the size.
struct size_result {
    enum code_type : std::int32_t {
        success = 0,           // printed as the size
        general_error = 1,     // "General Error"
        not_file = 2,          // "Not File": the path names a folder
        not_found = 3,         // "Not Found"
        access_denied = 4,     // "Access Denied"
        sharing_violation = 5, // "Sharing Violation"
    };

    std::int32_t code = general_error;
    std::int64_t size = 0;

    // The size; krel::general_exception "Precondition violation" when the code is not success.
    std::int64_t value() const;
};

enum class kind : std::int32_t {
    error = 0,     // "Error"
    not_found = 1, // "Not Found"
    file = 2,      // "File": anything that is not a folder
    folder = 3,    // "Folder"
};

// "%{}" hooks: the texts above; a value outside its table prints "!!!".
void format_value(string& out, file_operation_result value, array_const_ref<char> modifier);
void format_value(string& out, delete_result value, array_const_ref<char> modifier);
void format_value(string& out, const size_result& value, array_const_ref<char> modifier);
void format_value(string& out, kind value, array_const_ref<char> modifier);

namespace file {

// Mode bits. Bits 0-1 are the disposition; bits 2-5 the access and sharing; every higher bit must be 0.
inline constexpr std::uint32_t create_new = 0;    // create; fail when the file exists
inline constexpr std::uint32_t create_always = 1; // create, or truncate an existing file
inline constexpr std::uint32_t open_existing = 2; // open; fail when missing
inline constexpr std::uint32_t open_always = 3;   // open, or create when missing
inline constexpr std::uint32_t access_read = 4;
inline constexpr std::uint32_t access_write = 8;
// Accepted for the callers' sake; this system has no mandatory share modes, so they change nothing.
inline constexpr std::uint32_t share_read = 16;
inline constexpr std::uint32_t share_write = 32;

// The outcome of an open, and the codes of the "FILE-OPEN" error domain.
struct open_result {
    enum code_type : std::int32_t {
        success = 0,           // "Success"
        general_error = 1,     // "General Error": any system error not listed below
        invalid_mode = 2,      // "Invalid Mode": a mode bit above bit 5 is set
        not_found = 3,         // "Not Found": ENOENT, ENOTDIR
        already_exists = 4,    // "Already Exists": EEXIST
        access_denied = 5,     // "Access Denied": EACCES, EPERM, EROFS, EISDIR (a folder is no file)
        sharing_violation = 6, // "Sharing Violation": ETXTBSY
    };

    std::int32_t code = general_error;

    constexpr open_result() noexcept = default;
    constexpr open_result(code_type c) noexcept : code(c) {}
    constexpr explicit open_result(std::int32_t c) noexcept : code(c) {}
    friend constexpr bool operator==(open_result a, open_result b) noexcept { return a.code == b.code; }

    class _domain final : public error_domain {
    public:
        // "FILE-OPEN".
        array_const_ref<char> name() const noexcept override;
        // The text of the code, "!!!" outside 0 to 6.
        void code_text(string& out, std::int32_t code) const override;
    };

    // The process-wide domain object.
    static const error_domain& get_domain() noexcept;
    // The code with the FILE-OPEN domain.
    static error_value to_error_code(open_result r) noexcept { return error_value(r.code, get_domain()); }
};

void format_value(string& out, open_result value, array_const_ref<char> modifier);

enum class close_status : std::int32_t {
    closed = 0,
    failed = 1,
};

// Opens the file. On failure the handle is invalid and the reason goes to *result (when given); never
// throws for a failure of the system. A mode with bits above bit 5 opens nothing (Invalid Mode) and is
// recorded as a bug. A folder is refused (Access Denied). Success and failure are both recorded as
// Debug incidents ("open()" with "Path" and "Handle", or "Path" and "System Error").
[[nodiscard]] file_handle open(string_ref native_path, std::uint32_t mode, open_result* result = nullptr);

// The same for a path, through its text.
[[nodiscard]] file_handle open(const path& p, std::uint32_t mode, open_result* result = nullptr);

// As open, but a failure throws krel::posix::platform_exception ("open()"); an invalid mode throws
// krel::general_exception "Precondition violation.".
file_handle open_or_throw(string_ref native_path, std::uint32_t mode);

// Opens the file unless its last-modified time equals `remembered` (and is not 0): then the handle is
// invalid and the result Success. When a file is opened, `remembered` becomes its time (0 when the time
// cannot be read, so such a file is opened on every call).
[[nodiscard]] file_handle open_if_modified(string_ref native_path, std::uint32_t mode, time::timestamp& remembered,
                             open_result* result = nullptr);

// Operations on an open file. Each throws krel::posix::platform_exception naming the call on failure.
// read fills the buffer up to `size` bytes and returns the count, below `size` only at the end of the
// file (0 there); write writes every byte (a full disk throws ENOSPC) and returns `size`. Both loop over
// the system's limit for one call. A negative size throws krel::general_exception.
std::int32_t read(const file_handle& f, void* buffer, std::int32_t size);
std::int32_t write(const file_handle& f, const void* buffer, std::int32_t size);
std::int64_t position(const file_handle& f);
std::int64_t seek_to(const file_handle& f, std::int64_t offset);
std::int64_t seek_by(const file_handle& f, std::int64_t offset);
std::int64_t seek_from_end(const file_handle& f, std::int64_t offset);
std::int64_t size(const file_handle& f);
// Writes the file's data and metadata through to the disk (fsync).
void flush(const file_handle& f);
// Sets the end of the file at the current position.
void truncate(const file_handle& f);
// Closes the file; it is invalid afterwards in every case.
close_status close(file_handle& f) noexcept;

} // namespace file

// The size of the file, opened for reading. A missing file gives {Not Found, 0}, a folder {Not File, 0}.
size_result file_size(string_ref native_path);

// What the path names (links followed).
kind get_kind(string_ref native_path);

// The time of the last change of the file's contents, in microseconds since 1970; 0 when it cannot be
// read. Every call is recorded as a Debug incident.
time::timestamp last_modified(string_ref native_path);
time::timestamp last_modified(const path& p);

// Sets the time of the last change of the contents (the access time stays). False when the file is
// missing or the time cannot be set. The second forms take whole seconds.
bool set_last_modified(string_ref native_path, time::timestamp t);
bool set_last_modified(const path& p, time::timestamp t);
bool set_last_modified(string_ref native_path, time::unix_timestamp64 seconds);
bool set_last_modified(const path& p, time::unix_timestamp64 seconds);

// Copies the file's contents and its read, write and execute permissions. The copy is written to a
// temporary file beside the new name, flushed and then renamed into place, so the new name only ever
// holds the old file or the whole copy; on any failure (a full disk included) the temporary file is
// removed. Without `overwrite`, an existing new name gives Already Exists.
file_operation_result copy_file(string_ref existing_path, string_ref new_path, bool overwrite);

// Renames the file; across file systems it is copied (as copy_file) and the original removed. The
// folders are flushed to the disk before the call returns. Without `overwrite`, an existing new name
// gives Already Exists and is left alone.
file_operation_result move_file(string_ref existing_path, string_ref new_path, bool overwrite);

// Removes the file (a symbolic link itself, not its target). A folder gives Access Denied.
delete_result delete_file(string_ref native_path);
// As delete_file; a failure throws krel::posix::platform_exception ("unlink()").
void delete_file_or_throw(string_ref native_path);

} // namespace krel::filesystem2
