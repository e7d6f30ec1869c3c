#pragma once

// Replacing a file's contents so that a crash or a failed write never leaves a half-written file: the
// bytes go to a new temporary file in the same folder (a name of its own, so that two saves of one
// target never share it), which is synced to the disk, renamed over the target and followed by a sync
// of the folder (so the rename itself survives a power loss). The new file is readable and writable by
// the user only (0600). On any failure (a full disk included) the temporary file is removed and the old
// file, if any, is left as it was.
//
// The temporary is named `.<target name>.XXXXXX.save` (the name cut to 200 bytes), and each save holds
// an flock on it from its creation until it is renamed or removed. A save killed midway cannot remove
// its temporary; the next save of the same target removes every such temporary in the folder that no
// live save holds locked (in this process or another).

#include "krel_array.h"
#include "krel_auto_generic_handle.h"
#include "krel_callback.h"

namespace krel::posix {

// `path` is UTF-8; a path that is empty or holds a NUL byte is refused. Symbolic links at the target are
// replaced, not followed. True when every step (write, fsync, close, rename, folder fsync) succeeded.
[[nodiscard]] bool replace_file_atomically(array_const_ref<char> path, array_const_ref<unsigned char> bytes);

// The same with the contents written by `fill` into the open temporary file (positioned at its start);
// `fill` returns false, or throws, to abandon the replacement.
[[nodiscard]] bool replace_file_atomically(array_const_ref<char> path,
                             const callback<bool(const filesystem2::file::file_handle&)>& fill);

} // namespace krel::posix
