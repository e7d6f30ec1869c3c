#pragma once

// Whole-file reading and writing: a file into memory in one piece, a buffer into a file, and the atomic
// form that replaces a target without ever leaving it half written.
//
// Paths are UTF-8 text handed unchanged to the system. Every operation returns true on success and false
// on any failure, which it never throws; the caller's thread does all the work.

#include "krel_array.h"
#include "krel_string.h"

namespace krel::file_contents {

// The largest file load reads.
inline constexpr std::int64_t max_load_size = 0x7FFFFFFE;

// The whole file. A failure (missing or unreadable file, a file larger than max_load_size, a short read)
// leaves the output empty.
[[nodiscard]] bool load(array_const_ref<char> path, array<unsigned char>& out);
[[nodiscard]] bool load(array_const_ref<char> path, string& out);

// Creates or truncates the file (mode 0600 when created) and writes the bytes; true when the file holds
// exactly them, was flushed to disk and closed without error. Not atomic: a failure may leave part of the
// bytes.
[[nodiscard]] bool save(array_const_ref<char> path, array_const_ref<unsigned char> bytes);

// Replaces the target as a whole: the bytes go to a temporary file beside it, which is flushed to disk,
// renamed over the target and followed by a flush of the folder (krel::posix::replace_file_atomically). On
// failure the target is as it was and the temporary file is removed.
[[nodiscard]] bool atomic_save(array_const_ref<char> path, array_const_ref<unsigned char> bytes);

} // namespace krel::file_contents
