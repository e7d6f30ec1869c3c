// The lifecycle states shared by events, remote users, attachments and (with small differences)
// streams. The values are stored in no file but are compared by every layer that keeps events.
#pragma once

#include <cstdint>

namespace Rurezizer::EventHistory {

enum LifecycleState : std::uint32_t {
    New = 0,      // never stored; released handles do not write it, an explicit save does
    Stored = 1,   // equal to its row in the database
    Modified = 2, // changed since it was stored; written on the next release or flush
    Removed = 3,  // deleted from the database or found missing there; never written again
    Removing = 4, // the removal listeners are being told; never written
};

} // namespace Rurezizer::EventHistory
