// The call-tracking log categories: structured Info entries support reads to follow calls
// ("Rurezizer/Calls/Tracking", with its "Event" category for the calls placed and received). One
// definition for every writer: categories are told apart by address, so a second definition with the
// same names would be a different category that a consumer of the first never sees.
#pragma once

#include "krel_incident.h"
#include "shared/Logs/SdkLogScope.h"

namespace Rurezizer {

inline constexpr krel::incident::scope callsLogScope{"Calls", &sdkLogScope};
inline constexpr krel::incident::scope callTrackingLogScope{"Tracking", &callsLogScope};
inline constexpr krel::incident::scope callTrackingEventLogScope{"Event", &callTrackingLogScope};

} // namespace Rurezizer
