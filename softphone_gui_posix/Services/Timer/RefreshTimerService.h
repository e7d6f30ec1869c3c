// One shared tick a second for every screen that shows something that changes with time (call
// durations, call figures, the call actions' rules), so that they refresh on the same beat instead of
// each running a timer of its own. The main window starts it while a call is live and stops it after.
//
// Subscriptions do not depend on the running state: a screen may subscribe while the timer is
// stopped and hears the ticks once it starts. Releasing the returned handle ends the subscription;
// a callback released during a tick is not called after it.
//
// Registration (desktop module, ContextFree platform slot): RefreshTimerServiceImpl under this
// interface. Users look it up through SdkServiceHolder.
//
// Thread: the GUI thread.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_service_locator.h"

namespace Timer {

class RefreshTimerService : public virtual krel::service_base {
public:
    static constexpr int intervalMs = 1000;

    // Starting a running timer or stopping a stopped one changes nothing.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    virtual krel::handle2 observeTicks(krel::callback<void()> callback) = 0;
};

} // namespace Timer
