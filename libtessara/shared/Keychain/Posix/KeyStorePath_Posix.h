// What the key stores ask of the file system on Linux.
//
// Thread: any.
#pragma once

#include "krel_string.h"

namespace Rurezizer::Keychain::posix {

enum class PathKind {
    absent,        // nothing by that name (ENOENT, or ENOTDIR: a folder on the way is not one)
    file,          // a regular file that this user can open for reading and writing
    lockedFile,    // a regular file that cannot be opened for reading and writing
    notAFile,      // a folder, a link, a device, or a path that cannot be examined
};

PathKind classify(krel::string_ref path);

// True when nothing is by that name or it is an empty folder. Anything that cannot be looked at (a
// permission or I/O error, a file where a folder belongs) counts as holding something.
bool isAbsentOrEmptyFolder(krel::string_ref path);

// Deletes the file; false when it was there and could not be deleted.
bool removeFile(krel::string_ref path);

} // namespace Rurezizer::Keychain::posix
