#pragma once

// The Linux side of the folder operations (krel_folder.h).

#include "krel_file.h"
#include "krel_string.h"

namespace krel::posix {

// mkdir with mode 0700. An existing folder is a failure (Already Exists) when `existing_is_failure`,
// else success; it is recorded as a Debug incident either way. Without a result place, a failure
// throws krel::posix::platform_exception ("mkdir()").
void create_directory(string_ref native_path, bool existing_is_failure,
                      filesystem2::file_operation_result* result);

} // namespace krel::posix
