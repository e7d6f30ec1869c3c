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

// Writes the bytes to the path with ".temp" appended (beside the target), flushes it to disk, renames it
// over the target and flushes the folder. On failure the target is as it was; the temporary file may stay
// and is overwritten by the next attempt.
[[nodiscard]] bool atomic_save(array_const_ref<char> path, array_const_ref<unsigned char> bytes);

} // namespace krel::file_contents
