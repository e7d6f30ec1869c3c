#pragma once

// Whole-file reading and writing: a file into memory in one piece, a buffer or everything a byte source
// yields into a file, and the atomic forms that replace a target without ever leaving it half written.
// The encrypted forms are in krel_encrypted_file_contents.h.
//
// Paths are UTF-8 texts handed to the file layer (krel_file.h) as they are. Every operation returns
// true on success and false on any failure, which it never throws; nothing is logged here (the file
// layer records its failed system calls). The synchronous operations run on the caller's thread.
//
// Atomic saves write a new temporary file beside the target, flush it to the disk, rename it over the
// target and flush the folder (krel::posix::replace_file_atomically): the target holds either its old
// contents or the whole new contents, also after a crash or on a full disk, and a failed save removes
// its temporary file. Saved files are readable and writable by the user only (0600).

#include "krel_array.h"
#include "krel_background_work.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::file_contents {

// The largest file load reads.
inline constexpr std::int64_t max_load_size = 0x7FFFFFFE;

// Streaming saves move the data through one buffer of this size, wiped before it is freed.
inline constexpr std::int32_t chunk_size = 0x400000;

// The whole file. A failure (missing or unreadable file, a folder, a file larger than max_load_size, a
// short read) leaves the output empty.
[[nodiscard]] bool load(array_const_ref<char> path, array<unsigned char>& out);
[[nodiscard]] bool load(array_const_ref<char> path, string& out);

// Creates or truncates the file and writes the bytes; true when the file holds exactly them, was
// flushed to the disk and closed without error. Not atomic: a failure may leave part of the bytes.
[[nodiscard]] bool save(array_const_ref<char> path, array_const_ref<unsigned char> bytes);

// The same with everything the source yields (read until it reports 0); a source that reports a
// negative count fails the save. Not atomic.
[[nodiscard]] bool save(array_const_ref<char> path, deserializer2& source);

// Replaces the target as a whole with the bytes (see the header's text). On failure the target is as
// it was.
[[nodiscard]] bool atomic_save(array_const_ref<char> path, array_const_ref<unsigned char> bytes);

namespace hidden {

// The atomic save of everything the source yields, run on the background pool of the default message
// loop (which must exist). The handle's result becomes true when the target was replaced. Releasing the
// handle skips a save not yet started and stops a running one before its next chunk; the target is then
// left as it was. Thread: call and keep the handle on the loop's thread.
[[nodiscard]] auto_ptr<background_work_handle<bool>> atomic_save_async(string path, deserializer2 source);

} // namespace hidden

} // namespace krel::file_contents
