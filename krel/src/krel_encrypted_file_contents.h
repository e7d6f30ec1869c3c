#pragma once

// Whole files kept encrypted in the library's own format, for confidential data on disk.
//
// Format (integers big-endian): a 512-byte header, then the data region.
//   header   0..63    salt, random, in the clear
//            64..511  sealed: one XTS-AES-256 data unit of 448 bytes under the password key, tweak zero;
//                     deciphered it holds "Confidential" (12 bytes), version 1 (16-bit), the data size
//                     (signed 64-bit), the sector size S (signed 32-bit, at least 16; 512 when written),
//                     zeros, the 64-byte data key at offset 256, zeros, and at offset 508 the CRC-32 of
//                     the deciphered bytes 64..507.
//   region   N sectors of S bytes, N = ceil((data size + 4) / S); sector i is one XTS-AES-256 data unit
//            under the data key with the 16-byte big-endian i as its tweak. Deciphered: the data, zeros,
//            and in the last 4 bytes the CRC-32 of every byte before them.
// The password key is PBKDF2-HMAC-SHA-512 of the caller's password over the salt, 1,000 iterations, 64
// bytes. Both 64-byte keys are XTS key pairs (data half first, tweak half second).
//
// A wrong password, a damaged or cut file, a version other than 1 and an impossible size all fail the
// same way: false, with the output of a load emptied. Nothing is logged. Keys, the header and the
// work buffers are wiped before they are freed. Every call runs on the caller's thread and costs one
// PBKDF2 run.

#include "krel_array.h"
#include "krel_string.h"

namespace krel::file_contents {

// Writes the data encrypted under a fresh salt and data key to the file (created or truncated, mode
// 0600); true when the whole file was written, flushed to the disk and closed. Not atomic.
[[nodiscard]] bool save_encrypted(array_const_ref<char> path, array_const_ref<unsigned char> password,
                                  array_const_ref<unsigned char> data);

// The same through an atomic replacement of the target (krel_file_contents.h): on failure the target
// is as it was.
[[nodiscard]] bool atomic_save_encrypted(array_const_ref<char> path, array_const_ref<unsigned char> password,
                                         array_const_ref<unsigned char> data);

// The deciphered data; true only when the header and the data passed every check. Bytes after the
// data region are ignored.
[[nodiscard]] bool load_encrypted(array_const_ref<char> path, array_const_ref<unsigned char> password,
                                  array<unsigned char>& out);
[[nodiscard]] bool load_encrypted(array_const_ref<char> path, array_const_ref<unsigned char> password,
                                  string& out);

} // namespace krel::file_contents
