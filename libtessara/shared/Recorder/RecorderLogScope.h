#pragma once

#include "krel_incident.h"
#include "shared/Logs/SdkLogScope.h"

namespace Rurezizer {

// The recorder's controller, mixer and outputs.
inline constexpr krel::incident::scope recorderLogScope{"Recorder", &sdkLogScope};

} // namespace Rurezizer
