// The Linux side of reading a file that the SDK keeps in one of its own folders, named by a text from
// outside (a content URI): only a regular file reached without a symbolic link in its last segment is
// opened, so a link planted in the folder cannot hand out a file from elsewhere.
//
// Thread: any; nothing is kept between calls.
#pragma once

#include "krel_auto_generic_handle.h"
#include "krel_string.h"

namespace Rurezizer::Filesystem::posix {

// The file opened read-only (close-on-exec) when it is a regular file and its last segment is no
// symbolic link; an invalid handle for anything else and for any failure. The open never waits on a
// FIFO or a device.
krel::filesystem2::file::file_handle openStoredFile(krel::string_ref path);

} // namespace Rurezizer::Filesystem::posix
