// Reading a stored document whole, telling a file that is not there apart from one that is there but
// cannot be read. The distinction matters to every store that writes a fresh document when it finds
// none: taking an unreadable file (a folder in its place, a permission error, a path whose parent is a
// file) for an absent one would overwrite the user's data at the next save.
//
// Thread: any; nothing is kept between calls.
#pragma once

#include "krel_array.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::Storage::posix {

enum class ReadOutcome : std::int32_t {
    read = 0,   // every byte of the file is in the buffer
    absent = 1, // the path names nothing (ENOENT alone: the file or one of its folders is missing)
    failed = 2, // anything else: the errno value is given
};

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::failed;
    int error = 0; // errno of the failed call (EISDIR for a folder, EFBIG for a file over maxSize)
};

// The largest document read (the same bound as the core library's whole-file reader).
inline constexpr std::int64_t maxDocumentSize = 0x7FFFFFFE;

// Reads the whole regular file at the UTF-8 path into `out` (emptied first; left empty unless the
// outcome is `read`). Follows symbolic links. A file that grows or shrinks while it is read is read up
// to its end as the system reports it, within maxDocumentSize.
[[nodiscard]] ReadResult readWholeFile(krel::string_ref path, krel::string& out);

// True when the path names a regular file of ours, owner-only (0600) and not a link, that holds
// exactly `bytes`: what a save of those bytes would leave, so the save can leave it as it is. Any
// doubt (an error, another mode or owner, a link) answers false, and the caller writes.
[[nodiscard]] bool holdsExactly(krel::string_ref path, krel::array_const_ref<char> bytes);

} // namespace Rurezizer::Storage::posix
