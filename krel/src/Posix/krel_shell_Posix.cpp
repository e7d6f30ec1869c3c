/*
 * Resolves the user's known folders and expands %NAME% references, reading the system through an
 * environment object that callers can replace. The public functions pass the process's own
 * environment to the hidden ones, which hold the rules. A folder path is resolved first, then
 * created if asked for, and appended to the caller's output as the last step. Expansion likewise
 * collects its result apart and appends it at the end.
 */
#include "Posix/krel_shell_Posix.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "krel_convert.h"
#include "krel_system_error.h"

namespace krel::posix {
namespace {

class system_environment final : public hidden::environment {
public:
    optional<string> variable(const char* name) const override {
        const char* value = std::getenv(name);
        if (value == nullptr)
            return optional<string>();
        return optional<string>(string(array_const_ref<char>(value)));
    }

    optional<string> account_home() const override {
        // sysconf() may give -1 for "no fixed limit", and then 4096 is the first guess. Each
        // ERANGE doubles the size, so the eighth and last attempt uses 524288 bytes.
        long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
        for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
            array<char> buffer;
            buffer.resize(static_cast<std::int32_t>(size));
            passwd entry{};
            passwd* found = nullptr;
            // The error is the return value, not errno. An account that is not found gives 0 with
            // a null `found`, hence the separate test below.
            const int result = ::getpwuid_r(::geteuid(), &entry, buffer.data(), size, &found);
            if (result == ERANGE)
                continue;
            if (result != 0 || found == nullptr || found->pw_dir == nullptr)
                return optional<string>();
            // pw_dir points into `buffer`, which ends with this iteration, so the string has to be
            // built here.
            return optional<string>(string(array_const_ref<char>(found->pw_dir)));
        }
        return optional<string>();
    }

    string runtime_fallback() const override {
        // A 32-bit user id has at most ten decimal digits, so the conversion cannot run out of
        // room. User 1000 gives "/run/user/1000".
        char digits[16];
        const auto end =
            std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long>(::geteuid())).ptr;
        string path("/run/user/");
        path.append(array_const_ref<char>(digits, static_cast<std::int32_t>(end - digits)));
        return path;
    }
};

// Returns false in every case, so that callers can report and leave in one statement. A null
// `errors` drops the details but not the failure.
bool fail(error_stack* errors, int code, const char* note) {
    if (errors != nullptr)
        errors->push(system_error::make(code), KREL_LOCATION, array_const_ref<char>(note));
    return false;
}

// The rules take only absolute paths; anything else is ignored as if unset.
bool usable(const optional<string>& value) noexcept {
    return value.has_value() && !value->empty() && (*value)[0] == '/';
}

void trim_trailing_slashes(string& path) noexcept {
    // The first character is kept, so "///" becomes "/" while "/home/a//" becomes "/home/a".
    while (path.size() > 1 && path[path.size() - 1] == '/')
        path.pop_back();
}

bool home_folder(string& out, const hidden::environment& env, error_stack* errors) {
    // An unset, empty or relative HOME falls through to the password database, and that answer
    // must pass the same test.
    optional<string> home = env.variable("HOME");
    if (!usable(home))
        home = env.account_home();
    if (!usable(home))
        return fail(errors, ENOENT, "HOME");
    out = std::move(*home);
    trim_trailing_slashes(out);
    return true;
}

// The runtime folder holds sockets that other users must not reach: a fallback is taken only when
// it is a real folder (not a link) of this user that nobody else may enter.
bool is_private_folder(const string& path) noexcept {
    struct stat status {};
    // lstat() describes a link itself rather than its target, so a link to a folder fails the
    // S_ISDIR test.
    if (::lstat(path.c_str(), &status) != 0)
        return false;
    // The mask includes the set-id and sticky bits, so 01700 is refused just as 0750 is.
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

bool is_folder(const string& path) noexcept {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Makes every missing folder of the path with mode 0700, parents first.
bool make_folders(const string& path, error_stack* errors) {
    // A folder that already exists is accepted as it is; its mode is neither checked nor changed.
    if (is_folder(path))
        return true;
    // Starts at 1 to pass over the leading "/". For "/a/b" the prefixes are "/a" at end 2 and
    // "/a/b" at end 4, where the end of the path stands in for a slash.
    for (std::int32_t end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/')
            continue;
        const string prefix(path.view().sub(0, end));
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            const int code = errno;
            // EEXIST also covers a folder that another process made in the meantime. It is
            // reported for plain files too, which the check after the loop sorts out for the full
            // path.
            if (code != EEXIST)
                return fail(errors, code, "mkdir()");
        }
    }
    struct stat status {};
    // stat() follows links, so a link to a folder is good enough here, while a file of that name
    // ends in ENOTDIR.
    if (::stat(path.c_str(), &status) != 0) {
        const int code = errno;
        return fail(errors, code, "stat()");
    }
    if (!S_ISDIR(status.st_mode))
        return fail(errors, ENOTDIR, "stat()");
    return true;
}

bool resolve_folder(string& path, shell::known_folder folder, const hidden::environment& env,
                    error_stack* errors) {
    const char* variable = nullptr;
    // Stays null for the runtime folder, which marks it below as having no default under the home
    // folder.
    const char* below_home = nullptr;
    switch (folder) {
    case shell::known_folder::config:
        variable = "XDG_CONFIG_HOME";
        below_home = "/.config";
        break;
    case shell::known_folder::data:
        variable = "XDG_DATA_HOME";
        below_home = "/.local/share";
        break;
    case shell::known_folder::cache:
        variable = "XDG_CACHE_HOME";
        below_home = "/.cache";
        break;
    case shell::known_folder::runtime:
        variable = "XDG_RUNTIME_DIR";
        break;
    // Reached when a number outside the enumeration was cast to known_folder.
    default:
        return fail(errors, EINVAL, "known_folder");
    }

    optional<string> value = env.variable(variable);
    if (usable(value)) {
        path = std::move(*value);
        trim_trailing_slashes(path);
        return true;
    }
    if (below_home == nullptr) {
        string fallback = env.runtime_fallback();
        if (!is_private_folder(fallback))
            return fail(errors, ENOENT, variable);
        path = std::move(fallback);
        return true;
    }
    if (!home_folder(path, env, errors))
        return false;
    // The root as home must not give "//.config".
    if (path.size() == 1)
        path.clear();
    path.append(array_const_ref<char>(below_home));
    return true;
}

bool valid_variable_name(const string& name) noexcept {
    if (name.empty())
        return false;
    // An empty name comes from "%%". A zero character would cut the name short at c_str() and look
    // up a different variable, and "=" ends the name in an environment entry.
    for (const char c : name)
        if (c == '=' || c == '\0')
            return false;
    return true;
}

string name_text(array_const_ref<char> name) {
    return string(name);
}
// The environment is looked up by bytes, so a UTF-16 name is converted to UTF-8 first.
string name_text(array_const_ref<char16_t> name) {
    string out;
    convert::append_utf16_as_utf8(out, name);
    return out;
}

void append_value(array<char>& out, const string& value) {
    out.append(value.view());
}
void append_value(array<char16_t>& out, const string& value) {
    convert::append_utf8_as_utf16(out, value);
}

// Copies runs without "%" whole and looks for a partner at each "%". In "50% of %HOME%" the first
// pair encloses " of ", which is not defined, so "% of " is copied and scanning resumes at the
// second "%", which then opens %HOME%.
template <class Char>
void expand(array<Char>& out, array_const_ref<Char> text, const hidden::environment& env) {
    if (text.empty())
        return;
    // Built apart, so that a text lying inside `out` stays readable and a failure leaves `out` as it was.
    array<Char> result;
    // A first guess only, since values may be longer or shorter than their references.
    result.reserve(text.size());
    const std::int32_t n = text.size();
    std::int32_t at = 0;
    while (at < n) {
        if (text[at] != Char('%')) {
            std::int32_t next = at;
            while (next < n && text[next] != Char('%'))
                ++next;
            result.append(text.sub(at, next - at));
            at = next;
            continue;
        }
        std::int32_t close = at + 1;
        while (close < n && text[close] != Char('%'))
            ++close;
        if (close == n) {
            // No partner follows, so the rest holds no further reference and is copied together
            // with its "%".
            result.append(text.sub(at));
            break;
        }
        const string name = name_text(text.sub(at + 1, close - at - 1));
        optional<string> value;
        if (valid_variable_name(name))
            value = env.variable(name.c_str());
        if (value.has_value()) {
            append_value(result, *value);
            at = close + 1;
        } else {
            // Kept as written; its closing "%" is looked at again as a possible opening one.
            result.append(text.sub(at, close - at));
            // `close` is greater than `at`, so the scan moves forward even when nothing was
            // replaced.
            at = close;
        }
    }
    out.append(result.view());
}

} // namespace

namespace hidden {

const environment& process_environment() noexcept {
    // Built on first use; the language makes that initialisation happen once even when several
    // threads arrive together.
    static const system_environment instance;
    return instance;
}

bool known_folder_path(string& out, shell::known_folder folder, std::uint32_t flags, error_stack* errors,
                       const environment& env) {
    // Work is done on a local path, so a failure in either step leaves `out` untouched.
    string path;
    if (!resolve_folder(path, folder, env, errors))
        return false;
    if ((flags & shell::known_folder_flags::create) != 0 && !make_folders(path, errors))
        return false;
    out.append(path.view());
    return true;
}

void expand_environment(string& out, array_const_ref<char> text, const environment& env) {
    expand(out, text, env);
}

void expand_environment(array<char16_t>& out, array_const_ref<char16_t> text, const environment& env) {
    expand(out, text, env);
}

} // namespace hidden

void expand_environment(string& out, array_const_ref<char> text) {
    hidden::expand_environment(out, text, hidden::process_environment());
}

void expand_environment(array<char16_t>& out, array_const_ref<char16_t> text) {
    hidden::expand_environment(out, text, hidden::process_environment());
}

} // namespace krel::posix

namespace krel::posix::shell {

bool known_folder_path(string& out, known_folder folder, std::uint32_t flags, error_stack* errors) {
    return hidden::known_folder_path(out, folder, flags, errors, hidden::process_environment());
}

bool known_folder_path(array<char16_t>& out, known_folder folder, std::uint32_t flags, error_stack* errors) {
    // The path is resolved in UTF-8 and converted after success, so a failure adds nothing to
    // `out`.
    string path;
    if (!known_folder_path(path, folder, flags, errors))
        return false;
    convert::append_utf8_as_utf16(out, path);
    return true;
}

} // namespace krel::posix::shell
