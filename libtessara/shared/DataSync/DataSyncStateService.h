// Whether background data synchronisation (periodic polling of servers, refreshes) may run now, and
// who hears when that changes. Synchronisation starts Paused; it is Resumed at a housekeeping run
// once the SDK context is initialized, the application is active, the preferences have loaded and
// the user agreement (when the provisioning asks for one) is accepted; it is Paused again when the
// application goes to the background or resigns activation, and Terminated for good when the
// application is about to end.
//
// Registration: the SDK module's ContextFree stage, under this interface.
// Thread: the main thread (the core message loop's); no lock. No operation fails.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_service_locator.h"
#include "krel_string_enum.h"

namespace Rurezizer::DataSync {

class DataSyncStateService : public virtual krel::service_base {
public:
    KREL_STRING_ENUM(DataSyncState, (Resumed, 0, "Resumed"), (Paused, 1, "Paused"), (Terminated, 2, "Terminated"));

    // Each callback may be empty; the present ones are called on every transition into their state,
    // in registration order among the observers.
    struct DataSyncStateObserver {
        krel::callback<void()> onResumed;
        krel::callback<void()> onPaused;
        krel::callback<void()> onTerminated;
    };

    // One handle for the observer's present callbacks; releasing it removes them all. Nothing is
    // called at registration: a caller that needs the present state asks state().
    [[nodiscard]] virtual krel::handle2 addObserver(DataSyncStateObserver&& observer) = 0;
    virtual DataSyncState state() const = 0;
};

} // namespace Rurezizer::DataSync
