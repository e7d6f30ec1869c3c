// The string enumerations that preference keys of several key sets share.
#pragma once

#include "krel_string_enum.h"

namespace Rurezizer::PreferenceKeys::Data {

// How the quick-dial entries may be changed.
KREL_STRING_ENUM(QuickdialMode,
                 (disabled, 0, "disabled"),
                 (readOnly, 1, "readOnly"),
                 (blfReadOnly, 2, "blfReadOnly"),
                 (editable, 3, "editable"));

// When the SMS tab is shown.
KREL_STRING_ENUM(ShowSmsTabPolicy,
                 (never, 0, "never"),
                 (automatic, 1, "auto"),
                 (always, 2, "always"));

} // namespace Rurezizer::PreferenceKeys::Data
