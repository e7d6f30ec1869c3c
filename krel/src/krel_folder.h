#pragma once

// Folders: creating one folder or every folder of a path, removing an empty folder, listing a folder
// through a filter, removing what a folder holds as a callback decides entry by entry, and removing a
// folder with everything in it. The conventions are those of krel_file.h: result-returning forms never
// throw for a failure of the system, the _or_throw forms throw krel::posix::platform_exception, and
// every failed system call is recorded as a Debug incident.
//
// Folders are created with mode 0700 (the user alone may enter them; the umask may only narrow that).
// Removal never follows a symbolic link: a link inside a folder is removed as a file, its target is left
// alone, and a walk refuses to enter anything that is a link by the time it opens it.
//
// Everything runs on the calling thread; callbacks are called synchronously from inside the walk, one
// entry at a time. Changes that others make to a folder during a walk show as the system reports them.

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_file.h"
#include "krel_filesystem_path.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::filesystem2 {

enum class create_directories_result : std::int32_t {
    success = 0,       // "Success"
    general_error = 1, // "General Error"
    access_denied = 2, // "Access Denied"
};

enum class remove_directory_result : std::int32_t {
    success = 0,           // "Success"
    general_error = 1,     // "General Error"
    not_found = 2,         // "Not Found": ENOENT, ENOTDIR
    not_empty = 3,         // "Not Empty": ENOTEMPTY
    access_denied = 4,     // "Access Denied": EACCES, EPERM, EROFS
    sharing_violation = 5, // "Sharing Violation": EBUSY (a mount point)
};

void format_value(string& out, create_directories_result value, array_const_ref<char> modifier);
void format_value(string& out, remove_directory_result value, array_const_ref<char> modifier);

// Creates one folder. An existing folder (or file) of that name gives Already Exists.
file_operation_result create_directory(string_ref native_path);

// Creates every folder of the path that does not exist yet, from the root down; existing ones are
// accepted (each is still recorded as a Debug incident). Stops at the first level that fails. A path
// without segments touches nothing.
create_directories_result create_directories(const path& p);
// As above; the failure of a level throws krel::posix::platform_exception ("mkdir()").
void create_directories_or_throw(const path& p);

// The same for every folder but the last segment (the file name); a path of fewer than two segments
// touches nothing.
create_directories_result create_parent_directories(const path& p);
void create_parent_directories_or_throw(const path& p);

// Removes an empty folder.
remove_directory_result remove_directory(string_ref native_path);

namespace folder {

// One listed entry.
struct entry {
    enum kind_type : std::int32_t {
        file = 1,   // anything that is not a folder, a symbolic link included (whatever it points at)
        folder = 2, //
    };

    std::int32_t kind = file;
    string name;           // the bare name
    std::int64_t size = 0; // the entry's own size (a link's, not its target's)
    // A regular file (not a link, device, socket or pipe); false for a folder.
    bool regular = false;
    // The entry's own last modification (a link's, not its target's): whole seconds since 1970 and
    // the nanoseconds past them; both 0 when the entry could not be examined.
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
};

// True keeps the entry. An empty filter keeps every entry except the folders "." and "..".
using filter = callback<bool(const entry&)>;

enum class remove_entry_action : std::int32_t {
    skip = 0,    // "Skip": left alone
    remove = 1,  // "Remove": a file deleted; a folder emptied (no further calls) and removed
    recurse = 2, // "Recurse": the walk goes into a folder and leaves it; for a file a failure
    recurse_and_remove_if_empty =
        3, // "Recurse And Remove If Empty": as Recurse, then the folder is removed
           // unless something stayed in it (which is no failure); for a file a failure
};

void format_value(string& out, remove_entry_action value, array_const_ref<char> modifier);

// Called with the full path of the entry (the folder's path with the entry's name appended) and the
// entry. Any value outside the table is a failure that leaves the entry.
using remove_callback = callback<remove_entry_action(const path&, const entry&)>;

enum class remove_recurse_result : std::int32_t {
    success = 0,           // "Success"
    general_error = 1,     // "General Error"
    not_found = 2,         // "Not Found"
    access_denied = 3,     // "Access Denied"
    sharing_violation = 4, // "Sharing Violation"
};

void format_value(string& out, remove_recurse_result value, array_const_ref<char> modifier);

// The entries the filter keeps, in the order the system gives them. Never throws for a failure of the
// system: a missing folder gives Not Found, an unreadable one Access Denied, and a failure during the
// listing General Error with the entries found before it (in *result, when given).
array<entry> list(const path& p, const filter& keep = {}, delete_result* result = nullptr);
// As list; a failure throws krel::posix::platform_exception ("opendir()/readdir()").
array<entry> list_or_throw(const path& p, const filter& keep = {});

// Walks the folder and applies the callback's action to each entry (without a callback: Remove, so
// that the folder is emptied and stays). Never stops at a failure: it is counted and the walk goes on
// with the next entry. Returns the number of failures: 0 for a missing folder (it is empty), 1 for an
// empty path or a folder that cannot be opened (a symbolic link among them). `p` is restored before
// the call returns.
std::int32_t remove_contents(const path& p, const remove_callback& decide = {});

// Removes the folder and everything in it. When anything inside cannot be removed the result is
// General Error, and everything else that could be removed is gone. A missing folder gives Not Found;
// an empty text or a symbolic link gives General Error (the link's target is left alone).
remove_recurse_result try_remove_recurse(string_ref native_path);
remove_recurse_result try_remove_recurse(const path& p);

} // namespace folder

} // namespace krel::filesystem2
