// The system's message for an errno value, as the "ERRNO" error domain (krel_system_error.h) shows it.
#pragma once

#include "krel_array_fwd.h"

namespace krel::posix {

// Appends strerror_r's text for the code without trailing white space; false (nothing appended)
// when the system has no text for it. errno is left as it was.
bool append_error_message(string& out, int code);

} // namespace krel::posix
