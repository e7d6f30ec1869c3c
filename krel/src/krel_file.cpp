#include "krel_file.h"

#include "Posix/krel_file_Posix.h"
#include "Posix/krel_platform_error_Posix.h"
#include "detail/krel_filesystem_log.h"
#include "krel_exception.h"
#include "krel_formatter.h"

#include <charconv>
#include <initializer_list>

namespace krel::filesystem2 {

namespace {

// Appends table[value] when value indexes the table, else "!!!".
template <std::size_t N>
void append_code_text(string& out, std::int32_t value, const char* const (&table)[N]) {
    if (value >= 0 && static_cast<std::size_t>(value) < N)
        out.append(array_const_ref<char>(table[value]));
    else
        out.append("!!!");
}

constexpr const char* open_result_texts[] = {"Success",          "General Error",  "Invalid Mode",
                                             "Not Found",        "Already Exists", "Access Denied",
                                             "Sharing Violation"};
constexpr const char* file_operation_texts[] = {"Success",        "General Error", "Not Found",
                                                "Already Exists", "Access Denied", "Sharing Violation"};
constexpr const char* delete_texts[] = {"Success", "General Error", "Not Found", "Access Denied",
                                        "Sharing Violation"};
constexpr const char* size_texts[] = {"",          "General Error", "Not File",
                                      "Not Found", "Access Denied", "Sharing Violation"};
constexpr const char* kind_texts[] = {"Error", "Not Found", "File", "Folder"};

} // namespace

std::int64_t size_result::value() const {
    if (code != success)
        throw_general_exception("Precondition violation", KREL_LOCATION);
    return size;
}

void format_value(string& out, file_operation_result value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), file_operation_texts);
}

void format_value(string& out, delete_result value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), delete_texts);
}

void format_value(string& out, const size_result& value, array_const_ref<char>) {
    if (value.code == size_result::success) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.size).ptr;
        out.append(array_const_ref<char>(digits, static_cast<std::int32_t>(end - digits)));
        return;
    }
    append_code_text(out, value.code, size_texts);
}

void format_value(string& out, kind value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), kind_texts);
}

namespace file {

array_const_ref<char> open_result::_domain::name() const noexcept {
    return "FILE-OPEN";
}

void open_result::_domain::code_text(string& out, std::int32_t code) const {
    append_code_text(out, code, open_result_texts);
}

const error_domain& open_result::get_domain() noexcept {
    static const _domain domain;
    return domain;
}

void format_value(string& out, open_result value, array_const_ref<char>) {
    append_code_text(out, value.code, open_result_texts);
}

file_handle open(const path& p, std::uint32_t mode, open_result* result) {
    // The text is a temporary of its own: like every array it is wiped when freed, also when the
    // open throws.
    const string text = p.to_string();
    open_result r = open_result::general_error;
    file_handle h = open(text.view(), mode, &r);
    if (result != nullptr)
        *result = r;
    return h;
}

file_handle open_if_modified(string_ref native_path, std::uint32_t mode, time::timestamp& remembered,
                             open_result* result) {
    const time::timestamp t = last_modified(native_path);
    if (t.value != 0 && t == remembered) {
        if (result != nullptr)
            *result = open_result::success;
        return file_handle();
    }
    file_handle h = open(native_path, mode, result);
    if (h.valid())
        remembered = t;
    return h;
}

} // namespace file

time::timestamp last_modified(const path& p) {
    return last_modified(p.to_string().view());
}

bool set_last_modified(const path& p, time::timestamp t) {
    return set_last_modified(p.to_string().view(), t);
}

bool set_last_modified(string_ref native_path, time::unix_timestamp64 seconds) {
    std::int64_t us = 0;
    if (__builtin_mul_overflow(seconds.value, std::int64_t{1'000'000}, &us))
        return false;
    return set_last_modified(native_path, time::timestamp{us});
}

bool set_last_modified(const path& p, time::unix_timestamp64 seconds) {
    return set_last_modified(p.to_string().view(), seconds);
}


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

// The shared body of open and open_or_throw: the handle, or an invalid one with the errno value in
// `code` (EINVAL for an invalid mode, which is logged as a bug).
file::file_handle open_logged(string_ref native_path, std::uint32_t mode, int& code, const location& where) {
    code = 0;
    if ((mode & ~std::uint32_t{0x3F}) != 0) {
        if (filesystem2::hidden::log_wanted()) {
            const string message =
                string::format("Cannot open file. Unknown mode value: %{#08x}.", mode & ~std::uint32_t{0x3F});
            log_entry(log_level::bug, where, message, {{"Path", native_path}});
        }
        code = posix::invalid_argument_code;
        return file::file_handle();
    }
    file::file_handle h;
    code = posix::open_file(native_path, mode, h);
    if (code != 0) {
        log_path_failure(where, "open()", native_path, code);
        return file::file_handle();
    }
    if (filesystem2::hidden::log_wanted()) {
        const string handle = string::format("%{}", h.get());
        log_entry(log_level::debug, where, "open()", {{"Path", native_path}, {"Handle", handle}});
    }
    return h;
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
        std::int32_t got = 0;
        if (const int code = posix::read_descriptor(f.get(), p + done, size - done, got))
            fail_call(code, "::read(_h, buf, size)", KREL_LOCATION);
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

std::int32_t write(const file_handle& f, const void* buffer, std::int32_t size) {
    KREL_THROW_IF(size < 0);
    std::int32_t written = 0;
    if (const int code = posix::write_descriptor(f.get(), buffer, size, written))
        fail_call(code, "::write(_h, buf, size)", KREL_LOCATION);
    return written;
}

namespace {
// `whence` as posix::seek_descriptor takes it: 0 from the start, 1 from the position, 2 from the end.
std::int64_t seek(const file_handle& f, std::int64_t offset, int whence, const char* expression,
                  const location& where) {
    std::int64_t at = 0;
    if (const int code = posix::seek_descriptor(f.get(), offset, whence, at))
        fail_call(code, expression, where);
    return at;
}
} // namespace

std::int64_t position(const file_handle& f) {
    return seek(f, 0, 1, "::lseek(_h, 0, SEEK_CUR)", KREL_LOCATION);
}

std::int64_t seek_to(const file_handle& f, std::int64_t offset) {
    return seek(f, offset, 0, "::lseek(_h, offset, SEEK_SET)", KREL_LOCATION);
}

std::int64_t seek_by(const file_handle& f, std::int64_t offset) {
    return seek(f, offset, 1, "::lseek(_h, offset, SEEK_CUR)", KREL_LOCATION);
}

std::int64_t seek_from_end(const file_handle& f, std::int64_t offset) {
    return seek(f, offset, 2, "::lseek(_h, offset, SEEK_END)", KREL_LOCATION);
}

std::int64_t size(const file_handle& f) {
    posix::descriptor_info info;
    if (const int code = posix::describe_descriptor(f.get(), info))
        fail_call(code, "::fstat(_h, &info)", KREL_LOCATION);
    if (info.size < 0)
        throw_general_exception("!try_get_size(result, file_info)", KREL_LOCATION);
    return info.size;
}

void flush(const file_handle& f) {
    const int code = posix::sync_descriptor(f.get());
    if (code != 0)
        fail_call(code, "::fsync(_h)", KREL_LOCATION);
}

void truncate(const file_handle& f) {
    const std::int64_t at = position(f);
    if (const int code = posix::truncate_descriptor(f.get(), at))
        fail_call(code, "::ftruncate(_h, position)", KREL_LOCATION);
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
        result.code = posix::size_code_of(code);
        return result;
    }
    posix::descriptor_info info;
    code = posix::describe_descriptor(f.get(), info);
    if (code != 0 || info.size < 0) {
        log_path_failure(KREL_LOCATION, "fstat()", native_path, code);
        return result;
    }
    result.code = size_result::success;
    result.size = info.size;
    return result;
}

kind get_kind(string_ref native_path) {
    // A text that names no file names nothing that exists.
    string c_path;
    if (!posix::to_c_path(native_path, c_path))
        return kind::not_found;
    posix::descriptor_info info;
    if (const int code = posix::describe_path(native_path, info))
        return posix::file_operation_result_of(code) == file_operation_result::not_found ? kind::not_found
                                                                                         : kind::error;
    return info.directory ? kind::folder : kind::file;
}

time::timestamp last_modified(string_ref native_path) {
    posix::descriptor_info info;
    const int code = posix::describe_path(native_path, info);
    // Whole seconds and the microseconds of the nanosecond part: the floor for times before 1970 too,
    // since the nanosecond part is never negative.
    const time::timestamp t{code == 0 ? info.modified_seconds * 1'000'000 + info.modified_nanoseconds / 1000 : 0};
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
    // The floor division keeps the nanosecond part in [0, 1e9) for times before 1970.
    std::int64_t seconds = t.value / 1'000'000;
    std::int64_t micros = t.value % 1'000'000;
    if (micros < 0) {
        micros += 1'000'000;
        --seconds;
    }
    const int code = posix::set_modified_time(native_path, seconds, micros * 1000);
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
    int code = posix::invalid_argument_code;
    if (posix::to_c_path(existing_path, from) && posix::to_c_path(new_path, to))
        code = posix::copy_file(from.c_str(), new_path, to.c_str(), overwrite, failed);
    if (code != 0)
        log_two_path_failure(KREL_LOCATION, failed, existing_path, new_path, overwrite, code);
    return posix::file_operation_result_of(code);
}

file_operation_result move_file(string_ref existing_path, string_ref new_path, bool overwrite) {
    string from;
    string to;
    const char* failed = "rename()";
    int code = posix::invalid_argument_code;
    if (posix::to_c_path(existing_path, from) && posix::to_c_path(new_path, to))
        code = posix::move_file(from.c_str(), existing_path, to.c_str(), new_path, overwrite, failed);
    if (code != 0)
        log_two_path_failure(KREL_LOCATION, failed, existing_path, new_path, overwrite, code);
    return posix::file_operation_result_of(code);
}

delete_result delete_file(string_ref native_path) {
    const int code = posix::remove_file(native_path);
    if (code != 0)
        log_path_failure(KREL_LOCATION, "unlink()", native_path, code);
    return posix::delete_result_of(code);
}

void delete_file_or_throw(string_ref native_path) {
    const int code = posix::remove_file(native_path);
    if (code != 0) {
        log_path_failure(KREL_LOCATION, "unlink()", native_path, code);
        posix::throw_system_error(code, "unlink()", KREL_LOCATION, false);
    }
}

} // namespace krel::filesystem2
