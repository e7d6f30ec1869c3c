// The user's folders and environment references.
//
// Known folders follow the XDG base-directory rules: each folder comes from its variable when that
// holds an absolute path, else from its default under the home folder:
//   config   $XDG_CONFIG_HOME, default $HOME/.config
//   data     $XDG_DATA_HOME,   default $HOME/.local/share
//   cache    $XDG_CACHE_HOME,  default $HOME/.cache
//   runtime  $XDG_RUNTIME_DIR, default /run/user/<uid> only when that is a folder of this user with
//            mode 0700 (the one the login manager makes); there is no other default, since the
//            folder holds sockets that only this user may reach.
// An empty or relative value counts as unset. The home folder is $HOME when absolute, else the
// account's home from the password database. Paths are given without a trailing "/" (except "/").
//
// Environment references are written %NAME% (the form stored configuration uses); names are
// case-sensitive here.
//
// Any thread, as long as no thread changes the environment meanwhile.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_error.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace krel::posix::shell {

enum class known_folder : std::int32_t {
    config = 0,
    data = 1,
    cache = 2,
    runtime = 3,
};

namespace known_folder_flags {
inline constexpr std::uint32_t none = 0;
// Makes the folder (and missing parents) with mode 0700 when it does not exist.
inline constexpr std::uint32_t create = 1;
} // namespace known_folder_flags

// Appends the folder's path and returns true. On failure returns false with `out` unchanged and, when
// `errors` is given, pushes an entry with the errno value (ENOENT when no rule gives a folder), this
// unit's location and a note naming what failed ("HOME", "XDG_RUNTIME_DIR", "mkdir()", "stat()").
// Never throws for a missing folder; only growth of `out` can throw.
[[nodiscard]] bool known_folder_path(string& out, known_folder folder, std::uint32_t flags, error_stack* errors);
// The same in UTF-16 (invalid UTF-8 in the path becomes U+FFFD).
[[nodiscard]] bool known_folder_path(array<char16_t>& out, known_folder folder, std::uint32_t flags, error_stack* errors);

} // namespace krel::posix::shell

namespace krel::posix {

// Appends the text with each %NAME% of a defined variable replaced by its value. A reference to an
// undefined variable, "%%", a name holding "=" and a "%" without a partner are kept as written; the
// closing "%" of an unknown reference may open the next one ("50% of %HOME%" expands %HOME%). An
// empty text appends nothing.
void expand_environment(string& out, array_const_ref<char> text);
// The same in UTF-16: text outside references is copied unit for unit, values are converted from
// UTF-8.
void expand_environment(array<char16_t>& out, array_const_ref<char16_t> text);

namespace hidden {

// Where the rules above read the system; tests substitute their own.
class environment {
public:
    virtual ~environment() = default;
    // The variable's value, nothing when it is not set.
    virtual optional<string> variable(const char* name) const = 0;
    // The home folder of the account running the process, nothing when unknown.
    virtual optional<string> account_home() const = 0;
    // The runtime folder to use when $XDG_RUNTIME_DIR gives none ("/run/user/<uid>").
    virtual string runtime_fallback() const = 0;
};

// The process's environment and account.
const environment& process_environment() noexcept;

[[nodiscard]] bool known_folder_path(string& out, shell::known_folder folder, std::uint32_t flags, error_stack* errors,
                       const environment& env);
void expand_environment(string& out, array_const_ref<char> text, const environment& env);
void expand_environment(array<char16_t>& out, array_const_ref<char16_t> text, const environment& env);

} // namespace hidden

} // namespace krel::posix
