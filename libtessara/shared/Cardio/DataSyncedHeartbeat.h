// A periodic callback that fires only while data synchronisation is Resumed (DataSyncStateService)
// and remembers its latest firing in a LastTriggeredStorage: started again, or made anew over a kept
// time, it fires one interval after that firing (at once when that moment has passed, once: missed
// beats are not caught up), not one interval after the start.
//
// Times are wall-clock microseconds since 1970 (the stored form); the wait itself is a delayed
// message of the core message loop, which runs on the monotonic clock. A wall clock set back since
// the latest firing would put that firing in the future: the wait is capped at one interval, so a
// clock change can neither stop the heartbeat nor make it fire more often than once an interval
// after such a change.
//
// Use: create, then acquireDependencies from the owner's acquire_dependencies, then start from its
// services_started or later. Interval: signed microseconds, not 0 (a negative one fires at every
// turn of the loop).
//
// Errors: create raises krel::general_exception "Heartbeat callback must be provided", "Interval
// must be provided" or "LastTriggeredStorage must be provided", tested in that order; start raises
// krel::general_exception "Heartbeat started without data sync state service" when the service was
// never acquired or has gone.
//
// Thread: the main thread (the core message loop's); no lock. The callback may stop, restart or
// release the heartbeat.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include "shared/Cardio/LastTriggeredStorage.h"
#include "shared/DataSync/DataSyncStateService.h"

#include <cstdint>

namespace Rurezizer::Cardio {

class DataSyncedHeartbeat {
public:
    [[nodiscard]] static krel::shared_ptr<DataSyncedHeartbeat> create(std::int64_t intervalUs, krel::callback<void()> callback,
                                                                      krel::auto_ptr<LastTriggeredStorage> storage);
    ~DataSyncedHeartbeat();
    DataSyncedHeartbeat(const DataSyncedHeartbeat&) = delete;
    DataSyncedHeartbeat& operator=(const DataSyncedHeartbeat&) = delete;

    // Keeps a weak reference to the data-sync state service, then lets the storage acquire its own.
    void acquireDependencies(const krel::service_resolver* resolver);

    // Follows the data-sync state from now on (armed at once when it is Resumed). Already started:
    // nothing, and an empty handle. Releasing the returned handle stops the heartbeat, unless it has
    // been stopped and started again since (then the later start's handle is the one that counts).
    [[nodiscard]] krel::handle2 start();
    // Drops the subscription and a pending trigger; harmless when not started.
    void stop();
    // Stores the interval; a started heartbeat restarts with it (its start handle stays valid).
    void setInterval(std::int64_t intervalUs);

    bool isStarted() const noexcept { return !_subscription.empty(); }
    std::int64_t interval() const noexcept { return _interval; }

    // The wait before the next trigger, in microseconds, for a latest firing at `last` (0: none) and
    // the wall-clock time `now`: one interval after the latest firing, 0 when that has passed, and
    // never more than one interval.
    static std::int64_t delayUntilNext(std::int64_t intervalUs, std::int64_t last, std::int64_t now) noexcept;

private:
    DataSyncedHeartbeat(std::int64_t intervalUs, krel::callback<void()> callback,
                        krel::auto_ptr<LastTriggeredStorage> storage);

    void startSteps();
    void scheduleNext();
    void trigger();

    krel::weak_ptr<DataSyncedHeartbeat> _self;
    std::int64_t _interval;
    krel::callback<void()> _callback;
    krel::auto_ptr<LastTriggeredStorage> _storage;
    krel::message::source _messageSource;
    krel::weak_ptr<DataSync::DataSyncStateService> _dataSyncState;
    krel::handle2 _subscription; // non-empty exactly while started
    std::uint64_t _startCount = 0; // which start a start handle belongs to
};

} // namespace Rurezizer::Cardio
