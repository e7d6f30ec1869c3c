#include "Posix/krel_folder_Posix.h"

#include "Posix/krel_file_Posix.h"
#include "Posix/krel_platform_error_Posix.h"
#include "detail/krel_filesystem_log.h"
#include "krel_folder.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

namespace krel::posix {

namespace {

using filesystem2::hidden::log_level;
using filesystem2::hidden::log_property;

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

} // namespace

void create_directory(string_ref native_path, bool existing_is_failure,
                      filesystem2::file_operation_result* result) {
    using r = filesystem2::file_operation_result;
    string c_path;
    int code = 0;
    if (!to_c_path(native_path, c_path))
        code = EINVAL;
    else if (::mkdir(c_path.c_str(), 0700) != 0)
        code = errno;
    if (code == 0) {
        if (result != nullptr)
            *result = r::success;
        return;
    }
    log_path_failure(KREL_LOCATION, "mkdir()", native_path, code);
    if (code == EEXIST && !existing_is_failure) {
        if (result != nullptr)
            *result = r::success;
        return;
    }
    if (result == nullptr)
        throw_system_error(code, "mkdir()", KREL_LOCATION, false);
    *result = file_operation_result_of(code);
}

} // namespace krel::posix

namespace krel::filesystem2 {

namespace {

using folder::entry;
using folder::remove_entry_action;
using posix::log_path_failure;

remove_directory_result remove_directory_result_of(int code) noexcept {
    switch (code) {
    case 0:
        return remove_directory_result::success;
    case ENOENT:
    case ENOTDIR:
        return remove_directory_result::not_found;
    case ENOTEMPTY:
    case EEXIST:
        return remove_directory_result::not_empty;
    case EACCES:
    case EPERM:
    case EROFS:
        return remove_directory_result::access_denied;
    case EBUSY:
        return remove_directory_result::sharing_violation;
    default:
        return remove_directory_result::general_error;
    }
}

// Owns an open folder stream.
class folder_stream {
public:
    explicit folder_stream(DIR* d) noexcept : _d(d) {}
    ~folder_stream() {
        if (_d != nullptr)
            ::closedir(_d);
    }
    folder_stream(const folder_stream&) = delete;
    folder_stream& operator=(const folder_stream&) = delete;
    DIR* get() const noexcept { return _d; }

private:
    DIR* _d;
};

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

// Kind and size of an entry of the open folder, without following a link. An entry that vanished or
// cannot be examined keeps what the listing told (a file unless it said folder) and size 0.
void describe(int folder_fd, const dirent& e, entry& out) {
    out.kind = e.d_type == DT_DIR ? entry::folder : entry::file;
    out.size = 0;
    struct stat info {};
    if (::fstatat(folder_fd, e.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        out.kind = S_ISDIR(info.st_mode) ? entry::folder : entry::file;
        out.size = info.st_size;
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
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int code = errno;
        ::close(fd);
        log_path_failure(KREL_LOCATION, "fdopendir()", p.to_string(), code);
        return 1;
    }
    folder_stream stream(d);
    std::int32_t failures = 0;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                log_path_failure(KREL_LOCATION, "readdir()", p.to_string(), errno);
                ++failures;
            }
            break;
        }
        if (is_dot_or_dot_dot(e->d_name))
            continue;
        entry item;
        describe(fd, *e, item);
        remove_entry_action action = remove_entry_action::remove;
        if (decide) {
            item.name.assign(array_const_ref<char>(e->d_name));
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
            // O_NOFOLLOW: a folder that became a link since the listing is not entered.
            const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                const int code = errno;
                if (code != ENOENT) {
                    log_path_failure(KREL_LOCATION, "openat()", entry_text(p, e->d_name), code);
                    ++failures;
                }
                continue;
            }
            {
                segment_scope scope(p, array_const_ref<char>(e->d_name));
                failures +=
                    walk(sub, p, action == remove_entry_action::remove ? folder::remove_callback() : decide);
            }
            if (action == remove_entry_action::recurse)
                continue;
            if (::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0) {
                const int code = errno;
                const remove_directory_result r = remove_directory_result_of(code);
                if (r == remove_directory_result::not_found)
                    continue;
                if (r == remove_directory_result::not_empty &&
                    action == remove_entry_action::recurse_and_remove_if_empty)
                    continue;
                log_path_failure(KREL_LOCATION, "rmdir()", entry_text(p, e->d_name), code);
                ++failures;
            }
            continue;
        }
        if (action != remove_entry_action::remove) {
            ++failures;
            continue;
        }
        if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
            log_path_failure(KREL_LOCATION, "unlink()", entry_text(p, e->d_name), errno);
            ++failures;
        }
    }
    return failures;
}

} // namespace

remove_directory_result remove_directory(string_ref native_path) {
    string c_path;
    int code = 0;
    if (!posix::to_c_path(native_path, c_path))
        code = EINVAL;
    else if (::rmdir(c_path.c_str()) != 0)
        code = errno;
    if (code != 0)
        log_path_failure(KREL_LOCATION, "rmdir()", native_path, code);
    return remove_directory_result_of(code);
}

namespace folder {

namespace {

// The listing; 0 or the errno value of the failed call, whose name goes to `failed`.
int list_into(const path& p, const filter& keep, array<entry>& out, const char*& failed) {
    const string text = p.to_string();
    failed = "opendir()";
    if (text.empty() || std::memchr(text.data(), 0, static_cast<std::size_t>(text.size())) != nullptr)
        return ENOENT;
    folder_stream stream(::opendir(text.c_str()));
    if (stream.get() == nullptr)
        return errno;
    const int fd = ::dirfd(stream.get());
    failed = "readdir()";
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(stream.get());
        if (e == nullptr)
            return errno;
        entry item;
        describe(fd, *e, item);
        item.name.assign(array_const_ref<char>(e->d_name));
        const bool kept = keep ? keep(item) : !(item.kind == entry::folder && is_dot_or_dot_dot(e->d_name));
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
    if (result != nullptr) {
        switch (code) {
        case 0:
            *result = delete_result::success;
            break;
        case ENOENT:
        case ENOTDIR:
            *result = delete_result::not_found;
            break;
        case EACCES:
        case EPERM:
            *result = delete_result::access_denied;
            break;
        default:
            *result = delete_result::general_error;
            break;
        }
    }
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
    if (std::memchr(text.data(), 0, static_cast<std::size_t>(text.size())) != nullptr)
        return 1;
    // O_NOFOLLOW: a link given as the folder is not entered either.
    const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT)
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
