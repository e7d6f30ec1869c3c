// The Linux side of the blob store's files: private folders, flushing a written file with its folder,
// telling a missing file from one that cannot be examined, and resolving symbolic links for the
// inside-the-store check.
//
// Functions that return an int return 0 or the errno value of the failed call; none logs.
//
// Thread: any; nothing is kept between calls.
#pragma once

#include "krel_optional.h"
#include "krel_string.h"

namespace Rurezizer::Filesystem::posix {

// Creates every missing folder of the path with mode 0700 and gives the last one mode 0700 even when it
// existed (it holds the store's files alone). Existing parents keep their modes.
int makePrivateFolders(krel::string_ref path);

// fsync of the descriptor, then of the folder `folder`, so that a blob file and its name survive a
// power loss before its record is written.
int syncFileAndFolder(int fd, krel::string_ref folder);

enum class EntryState {
    regular = 0, // a regular file (not followed through a link)
    missing = 1, // ENOENT or ENOTDIR: nothing of that name
    other = 2,   // a folder, link, FIFO, socket or device
    unknown = 3, // lstat failed otherwise (permissions, I/O): nothing can be said about it
};

// lstat of the path.
EntryState entryState(krel::string_ref path);

// realpath: the absolute path with every link, "." and ".." resolved; empty when it cannot be resolved
// (a missing file among them).
krel::optional<krel::string> resolvedPath(krel::string_ref path);

// The absolute form of a path that may not exist: the resolved form of its longest existing leading
// part followed by the rest, lexically normalised. Empty when the working folder cannot be read.
krel::optional<krel::string> absolutePath(krel::string_ref path);

} // namespace Rurezizer::Filesystem::posix
