#include "krel_folder.h"

#include "Posix/krel_file_Posix.h"
#include "Posix/krel_folder_Posix.h"
#include "Posix/krel_platform_error_Posix.h"
#include "detail/krel_filesystem_log.h"

namespace krel::filesystem2 {

namespace {

template <std::size_t N>
void append_code_text(string& out, std::int32_t value, const char* const (&table)[N]) {
    if (value >= 0 && static_cast<std::size_t>(value) < N)
        out.append(array_const_ref<char>(table[value]));
    else
        out.append("!!!");
}

constexpr const char* create_directories_texts[] = {"Success", "General Error", "Access Denied"};
constexpr const char* remove_directory_texts[] = {"Success",   "General Error", "Not Found",
                                                  "Not Empty", "Access Denied", "Sharing Violation"};
constexpr const char* remove_entry_action_texts[] = {"Skip", "Remove", "Recurse",
                                                     "Recurse And Remove If Empty"};
constexpr const char* remove_recurse_texts[] = {"Success", "General Error", "Not Found", "Access Denied",
                                                "Sharing Violation"};

using filesystem2::hidden::log_level;
using filesystem2::hidden::log_property;
using folder::entry;
using folder::remove_entry_action;

void log_path_failure(const location& where, const char* message, string_ref path, int code) noexcept {
    if (!filesystem2::hidden::log_wanted())
        return;
    try {
        const string error = filesystem2::hidden::system_error_text(code);
        const log_property properties[] = {{"Path", path}, {"System Error", error}};
        filesystem2::hidden::log_incident(log_level::debug, where, message, properties);
    } catch (...) {
        // An entry that cannot be built is lost; the result still tells.
    }
}

// mkdir with mode 0700. An existing folder is a failure (Already Exists) when `existing_is_failure`,
// else success; it is recorded as a Debug incident either way. Without a result place, a failure
// throws krel::posix::platform_exception ("mkdir()").
void create_one(string_ref native_path, bool existing_is_failure, file_operation_result* result) {
    const int code = posix::make_directory(native_path);
    if (code == 0) {
        if (result != nullptr)
            *result = file_operation_result::success;
        return;
    }
    log_path_failure(KREL_LOCATION, "mkdir()", native_path, code);
    if (posix::is_existing(code) && !existing_is_failure) {
        if (result != nullptr)
            *result = file_operation_result::success;
        return;
    }
    if (result == nullptr)
        posix::throw_system_error(code, "mkdir()", KREL_LOCATION, false);
    *result = posix::file_operation_result_of(code);
}

// Creates the root and the first `levels` segments, one folder per level, existing ones accepted.
// Without a result place a failing level throws.
create_directories_result create_levels(const path& p, std::int32_t levels, bool throwing) {
    string text;
    for (std::int32_t i = 0; i < levels; ++i) {
        text.clear();
        p.append_to(text, i + 1);
        if (throwing) {
            create_one(text, false, nullptr);
            continue;
        }
        file_operation_result r = file_operation_result::general_error;
        create_one(text, false, &r);
        if (r == file_operation_result::access_denied)
            return create_directories_result::access_denied;
        if (r != file_operation_result::success)
            return create_directories_result::general_error;
    }
    return create_directories_result::success;
}

// Removes the segment a walk added, also when a callback throws.
class segment_scope {
public:
    segment_scope(path& p, string_ref name) : _p(p) { _p.push_segment(name); }
    ~segment_scope() { _p.pop_segment(); }
    segment_scope(const segment_scope&) = delete;
    segment_scope& operator=(const segment_scope&) = delete;

private:
    path& _p;
};

bool is_dot_or_dot_dot(const char* name) noexcept {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Kind, size and time of an entry of the open folder, without following a link. An entry that
// vanished or cannot be examined keeps what the listing told (a file unless it said folder), size 0
// and time 0.
void describe(int folder_fd, const char* name, bool listed_folder, entry& out) {
    out.kind = listed_folder ? entry::folder : entry::file;
    out.size = 0;
    out.regular = false;
    out.modified_seconds = 0;
    out.modified_nanoseconds = 0;
    posix::descriptor_info info;
    if (posix::describe_entry(folder_fd, name, info) == 0) {
        out.kind = info.directory ? entry::folder : entry::file;
        out.size = info.size;
        out.regular = info.regular;
        out.modified_seconds = info.modified_seconds;
        out.modified_nanoseconds = info.modified_nanoseconds;
    }
}

// The text of the entry `name` inside the folder `p`, for log entries.
string entry_text(const path& p, const char* name) {
    string text = p.to_string();
    if (p.segment_count() > 0)
        text.push_back('/');
    text.append(array_const_ref<char>(name));
    return text;
}

// The walk of remove_contents over the open folder `fd` (taken over), whose path is `p`.
std::int32_t walk(int fd, path& p, const folder::remove_callback& decide) {
    posix::folder_reader reader;
    if (const int code = reader.adopt(fd)) {
        log_path_failure(KREL_LOCATION, "fdopendir()", p.to_string(), code);
        return 1;
    }
    fd = reader.descriptor();
    std::int32_t failures = 0;
    for (;;) {
        const char* name = nullptr;
        bool listed_folder = false;
        const int read_code = reader.next(name, listed_folder);
        if (name == nullptr) {
            if (read_code != 0) {
                log_path_failure(KREL_LOCATION, "readdir()", p.to_string(), read_code);
                ++failures;
            }
            break;
        }
        if (is_dot_or_dot_dot(name))
            continue;
        entry item;
        describe(fd, name, listed_folder, item);
        remove_entry_action action = remove_entry_action::remove;
        if (decide) {
            item.name.assign(array_const_ref<char>(name));
            segment_scope scope(p, item.name);
            action = decide(p, item);
        }
        if (action == remove_entry_action::skip)
            continue;
        if (item.kind == entry::folder) {
            if (static_cast<std::int32_t>(action) < 0 || static_cast<std::int32_t>(action) > 3) {
                ++failures;
                continue;
            }
            int sub = -1;
            if (const int code = posix::open_subfolder(fd, name, sub)) {
                if (!posix::is_missing(code)) {
                    log_path_failure(KREL_LOCATION, "openat()", entry_text(p, name), code);
                    ++failures;
                }
                continue;
            }
            {
                segment_scope scope(p, array_const_ref<char>(name));
                failures +=
                    walk(sub, p, action == remove_entry_action::remove ? folder::remove_callback() : decide);
            }
            if (action == remove_entry_action::recurse)
                continue;
            if (const int code = posix::remove_entry(fd, name, true)) {
                const remove_directory_result r = posix::remove_directory_result_of(code);
                if (r == remove_directory_result::not_found)
                    continue;
                if (r == remove_directory_result::not_empty &&
                    action == remove_entry_action::recurse_and_remove_if_empty)
                    continue;
                log_path_failure(KREL_LOCATION, "rmdir()", entry_text(p, name), code);
                ++failures;
            }
            continue;
        }
        if (action != remove_entry_action::remove) {
            ++failures;
            continue;
        }
        if (const int code = posix::remove_entry(fd, name, false); code != 0 && !posix::is_missing(code)) {
            log_path_failure(KREL_LOCATION, "unlink()", entry_text(p, name), code);
            ++failures;
        }
    }
    return failures;
}

} // namespace

void format_value(string& out, create_directories_result value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), create_directories_texts);
}

void format_value(string& out, remove_directory_result value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), remove_directory_texts);
}

file_operation_result create_directory(string_ref native_path) {
    file_operation_result r = file_operation_result::general_error;
    create_one(native_path, true, &r);
    return r;
}

create_directories_result create_directories(const path& p) {
    return create_levels(p, p.segment_count(), false);
}

void create_directories_or_throw(const path& p) {
    (void)create_levels(p, p.segment_count(), true);
}

create_directories_result create_parent_directories(const path& p) {
    return create_levels(p, p.segment_count() - 1, false);
}

void create_parent_directories_or_throw(const path& p) {
    (void)create_levels(p, p.segment_count() - 1, true);
}

remove_directory_result remove_directory(string_ref native_path) {
    const int code = posix::remove_directory(native_path);
    if (code != 0)
        log_path_failure(KREL_LOCATION, "rmdir()", native_path, code);
    return posix::remove_directory_result_of(code);
}

namespace folder {

void format_value(string& out, remove_entry_action value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), remove_entry_action_texts);
}

void format_value(string& out, remove_recurse_result value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), remove_recurse_texts);
}

remove_recurse_result try_remove_recurse(const path& p) {
    return try_remove_recurse(p.to_string().view());
}

namespace {

// The listing; 0 or the errno value of the failed call, whose name goes to `failed`.
int list_into(const path& p, const filter& keep, array<entry>& out, const char*& failed) {
    const string text = p.to_string();
    failed = "opendir()";
    posix::folder_reader reader;
    if (const int code = reader.open(text))
        return code;
    const int fd = reader.descriptor();
    failed = "readdir()";
    for (;;) {
        const char* name = nullptr;
        bool listed_folder = false;
        const int code = reader.next(name, listed_folder);
        if (name == nullptr)
            return code;
        entry item;
        describe(fd, name, listed_folder, item);
        item.name.assign(array_const_ref<char>(name));
        const bool kept = keep ? keep(item) : !(item.kind == entry::folder && is_dot_or_dot_dot(name));
        if (kept)
            out.push_back(std::move(item));
    }
}

} // namespace

array<entry> list(const path& p, const filter& keep, delete_result* result) {
    array<entry> out;
    const char* failed = "";
    const int code = list_into(p, keep, out, failed);
    if (code != 0)
        log_path_failure(KREL_LOCATION, failed, p.to_string(), code);
    if (result != nullptr)
        *result = posix::list_result_of(code);
    return out;
}

array<entry> list_or_throw(const path& p, const filter& keep) {
    array<entry> out;
    const char* failed = "";
    const int code = list_into(p, keep, out, failed);
    if (code != 0) {
        log_path_failure(KREL_LOCATION, failed, p.to_string(), code);
        posix::throw_system_error(code, "opendir()/readdir()", KREL_LOCATION, false);
    }
    return out;
}

std::int32_t remove_contents(const path& p, const remove_callback& decide) {
    if (p.empty())
        return 1;
    const string text = p.to_string();
    string c_path;
    if (!posix::to_c_path(text, c_path))
        return 1;
    // A link given as the folder is not entered either.
    int fd = -1;
    if (const int code = posix::open_folder_no_follow(c_path.c_str(), fd)) {
        if (posix::is_missing(code))
            return 0;
        log_path_failure(KREL_LOCATION, "open()", text, code);
        return 1;
    }
    path walked = p;
    return walk(fd, walked, decide);
}

remove_recurse_result try_remove_recurse(string_ref native_path) {
    const path p(native_path);
    if (p.empty())
        return remove_recurse_result::general_error;
    const remove_callback everything([](const path&, const entry& e) {
        return e.kind == entry::folder ? remove_entry_action::recurse_and_remove_if_empty
                                       : remove_entry_action::remove;
    });
    if (remove_contents(p, everything) != 0)
        return remove_recurse_result::general_error;
    switch (remove_directory(native_path)) {
    case remove_directory_result::success:
        return remove_recurse_result::success;
    case remove_directory_result::not_found:
        return remove_recurse_result::not_found;
    case remove_directory_result::access_denied:
        return remove_recurse_result::access_denied;
    case remove_directory_result::sharing_violation:
        return remove_recurse_result::sharing_violation;
    default:
        return remove_recurse_result::general_error;
    }
}

} // namespace folder

} // namespace krel::filesystem2
