// Rurezizer::Call::TelemetryService: what the call scopes show of a call: when its history event was
// stamped and how long ago that was, how long an incoming call rang, and how it reached the program.
// The ringing times are stamped into the call's history event as the call's state changes (the
// attributes "startedRingingTimestamp" and "finishedRingingTimestamp", seconds since 2001 as text);
// the figures are computed when asked for.
//
// Registration: the softphone GUI module's ContextBound stage, under this interface.
// Thread: the main thread (the core message loop); no lock.
#pragma once

#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_stable_array.h"
#include "krel_string_enum.h"

#include <cstdint>

namespace Call {
class Base;
}

namespace Rurezizer::Call {

// The attribute keys of the two stamps.
KREL_STRING_ENUM(TelemetryTimestamp, (startedRingingTimestamp, 0, "startedRingingTimestamp"),
                 (finishedRingingTimestamp, 1, "finishedRingingTimestamp"));

struct CallTelemetry {
    // The history event's time stamp (seconds since 2001-01-01 UTC); 0 when it has none.
    double startTime = 0;
    // Microseconds from startTime to now; 0 without a start time, never below 0.
    std::int64_t duration = 0;
    // Microseconds the call rang, never below 0; empty when it never rang.
    krel::optional<std::int64_t> incomingRingingDuration;
    // "pushed", "direct" or "unknown".
    krel::stable_array<char> deliveryMethod;
};

class TelemetryService : public virtual krel::service_base {
public:
    virtual CallTelemetry getCallTelemetry(const ::Call::Base& call) = 0;
};

} // namespace Rurezizer::Call
