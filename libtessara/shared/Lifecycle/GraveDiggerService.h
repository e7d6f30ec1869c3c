// The death loop: an orderly end of the process. startDeathLoop asks the application lifecycle to
// enqueue a termination with the time limit, asks it again whenever a terminator's part reports
// progress (the agents' unregistrations, the calls' ends), at the deadline, and every 500 ms
// besides, until the termination has completed (every terminator finished, or the deadline passed),
// and then calls the final action once, from the message loop. Releasing the returned handle interrupts the loop and respawns the process; released after
// the loop has finished, it returns a terminated process to its earlier state.
//
// Thread: the message loop's; no lock.
#pragma once

#include "krel_callback.h"
#include "krel_duration.h"
#include "krel_handle.h"

namespace Rurezizer::Lifecycle {

class GraveDiggerService {
public:
    virtual ~GraveDiggerService() = default;

    // Empty handle (and onDeath dropped uncalled) while a loop runs.
    [[nodiscard]] virtual krel::handle2 startDeathLoop(krel::one_shot_callback<void()>&& onDeath,
                                                       krel::time::duration timeout) = 0;

protected:
    GraveDiggerService() = default;
    GraveDiggerService(const GraveDiggerService&) = default;
    GraveDiggerService& operator=(const GraveDiggerService&) = default;
};

} // namespace Rurezizer::Lifecycle
