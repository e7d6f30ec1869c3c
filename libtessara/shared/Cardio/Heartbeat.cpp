/*
 * Checks the arguments that heartbeats are built from and builds the ungated one. Creation runs
 * the checks first, then constructs, then stores a weak self-reference.
 */
#include "shared/Cardio/Heartbeat.h"

#include "krel_exception.h"

namespace Rurezizer::Cardio {

void checkHeartbeatArguments(std::int64_t intervalUs, const krel::callback<void()>& callback,
                             const krel::auto_ptr<LastTriggeredStorage>& storage) {
    if (!callback)
        krel::raise(krel::general_exception("Heartbeat callback must be provided"), KREL_LOCATION);
    // Only 0 counts as missing; a negative interval passes.
    if (intervalUs == 0)
        krel::raise(krel::general_exception("Interval must be provided"), KREL_LOCATION);
    if (!storage)
        krel::raise(krel::general_exception("LastTriggeredStorage must be provided"), KREL_LOCATION);
}

krel::shared_ptr<Heartbeat> Heartbeat::create(std::int64_t intervalUs, krel::callback<void()> callback,
                                              krel::auto_ptr<LastTriggeredStorage> storage) {
    // The checks take references, so they must run before the moves below hand callback and
    // storage over.
    checkHeartbeatArguments(intervalUs, callback, storage);
    krel::shared_ptr<Heartbeat> made(new Heartbeat(intervalUs, std::move(callback), std::move(storage)));
    // Weak, so that the object does not keep itself alive.
    made->_self = made;
    return made;
}

Heartbeat::Heartbeat(std::int64_t intervalUs, krel::callback<void()> callback, krel::auto_ptr<LastTriggeredStorage> storage)
    : _interval(intervalUs), _callback(std::move(callback)), _storage(std::move(storage)) {}

Heartbeat::~Heartbeat() {
    _messageSource.cancel_all();
}

} // namespace Rurezizer::Cardio
