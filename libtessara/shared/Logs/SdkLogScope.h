// The log category of the SDK's own entries ("Rurezizer"); the subsystems' categories hang below it.
#pragma once

#include "krel_incident.h"

namespace Rurezizer {

inline constexpr krel::incident::scope sdkLogScope{"Rurezizer"};

} // namespace Rurezizer
