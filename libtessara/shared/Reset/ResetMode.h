// The vocabulary of an application reset: what kind of reset runs (the text is what the reset marker
// holds and what log lines show) and why a scheduled reset is being carried out. Both travel with
// Events::Event::ResetFinished.
#pragma once

#include "krel_string_enum.h"

namespace Rurezizer::Reset {

KREL_STRING_ENUM(ResetMode, (reset, 0, "reset"), (logout, 1, "logout"));

KREL_STRING_ENUM(ResetReason, (RegularAppStart, 0, "RegularAppStart"),
                 (InitialDownloaderPreCleanup, 1, "InitialDownloaderPreCleanup"));

} // namespace Rurezizer::Reset
