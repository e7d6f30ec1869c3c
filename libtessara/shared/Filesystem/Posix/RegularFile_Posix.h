// The Linux side of reading a file named by a caller who cannot vouch for what it is: only a regular
// file is opened for good.
//
// Thread: any; nothing is kept between calls.
#pragma once

#include "krel_auto_generic_handle.h"
#include "krel_string.h"

namespace Rurezizer::Filesystem::posix {

// The file opened read-only (close-on-exec, links followed) when it is a regular file; an invalid
// handle for anything else and for any failure. The open itself never waits: a FIFO with no writer
// would hold a plain open (and a device its first read) for as long as nobody writes.
krel::filesystem2::file::file_handle openRegularFile(krel::string_ref path);

// The same, but a symbolic link as the last segment is refused too (see StoredFile_Posix.h).
krel::filesystem2::file::file_handle openRegularFileNoLink(krel::string_ref path);

} // namespace Rurezizer::Filesystem::posix
