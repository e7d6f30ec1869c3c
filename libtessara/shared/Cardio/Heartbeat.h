// The heartbeat without data-sync gating, and the argument checks every heartbeat makes.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_callback.h"
#include "krel_message.h"
#include "krel_shared_ptr.h"

#include "shared/Cardio/LastTriggeredStorage.h"

#include <cstdint>

namespace Rurezizer::Cardio {

// Raises krel::general_exception for the first fault, in this order: an empty callback ("Heartbeat
// callback must be provided"), an interval of 0 ("Interval must be provided"), no storage
// ("LastTriggeredStorage must be provided").
void checkHeartbeatArguments(std::int64_t intervalUs, const krel::callback<void()>& callback,
                             const krel::auto_ptr<LastTriggeredStorage>& storage);

// Made and checked as DataSyncedHeartbeat; nothing in this system runs it, so it has no running
// operations.
class Heartbeat {
public:
    [[nodiscard]] static krel::shared_ptr<Heartbeat> create(std::int64_t intervalUs, krel::callback<void()> callback,
                                                            krel::auto_ptr<LastTriggeredStorage> storage);
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    std::int64_t interval() const noexcept { return _interval; }

private:
    Heartbeat(std::int64_t intervalUs, krel::callback<void()> callback, krel::auto_ptr<LastTriggeredStorage> storage);

    krel::weak_ptr<Heartbeat> _self;
    std::int64_t _interval;
    krel::callback<void()> _callback;
    krel::auto_ptr<LastTriggeredStorage> _storage;
    krel::message::source _messageSource;
};

} // namespace Rurezizer::Cardio
