// The facade's do-not-disturb area: whether an incoming call is let through at a given moment.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/EventHistory/Event.h"
#include "shared/Interface/Instance.h"

#include <cstdint>
#include <memory>

namespace Rurezizer {

class Instance::DND {
public:
    virtual ~DND();

    // The do-not-disturb service's decision code for the call at `time` (seconds since 2001-01-01
    // UTC), unchanged: 0 when there is no service or no call event. Raises krel::general_exception
    // "Timestamp overflow" for a time outside the file-time range.
    virtual std::uint32_t checkIncomingCall(double time, EventHistory::CallEvent::Pointer call) = 0;
};

} // namespace Rurezizer
