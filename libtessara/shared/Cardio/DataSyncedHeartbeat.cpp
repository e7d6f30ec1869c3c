#include "shared/Cardio/DataSyncedHeartbeat.h"

#include "krel_exception.h"
#include "krel_time.h"
#include "shared/Cardio/Heartbeat.h"

#include <algorithm>
#include <limits>

namespace Rurezizer::Cardio {

namespace {

// The loop takes its delays in 32-bit milliseconds; a longer wait is cut to the longest it can
// take (24 days), after which the heartbeat fires and measures again.
constexpr std::int64_t longestDelayUs = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) * 1000;

// What a start handle stops: the heartbeat, when it still lives and has not been restarted since.
// Made in place only: a copy's destruction would stop the heartbeat.
struct StartHandle {
    StartHandle(krel::weak_ptr<DataSyncedHeartbeat> h, std::uint64_t s, std::uint64_t (*current)(const DataSyncedHeartbeat&))
        : heartbeat(std::move(h)), start(s), currentStart(current) {}
    StartHandle(const StartHandle&) = delete;
    StartHandle& operator=(const StartHandle&) = delete;

    krel::weak_ptr<DataSyncedHeartbeat> heartbeat;
    std::uint64_t start;
    std::uint64_t (*currentStart)(const DataSyncedHeartbeat&);
    ~StartHandle() {
        if (const auto alive = heartbeat.lock())
            if (currentStart(*alive) == start)
                alive->stop();
    }
};

} // namespace

krel::shared_ptr<DataSyncedHeartbeat> DataSyncedHeartbeat::create(std::int64_t intervalUs, krel::callback<void()> callback,
                                                                  krel::auto_ptr<LastTriggeredStorage> storage) {
    checkHeartbeatArguments(intervalUs, callback, storage);
    krel::shared_ptr<DataSyncedHeartbeat> made(new DataSyncedHeartbeat(intervalUs, std::move(callback), std::move(storage)));
    made->_self = made;
    return made;
}

DataSyncedHeartbeat::DataSyncedHeartbeat(std::int64_t intervalUs, krel::callback<void()> callback,
                                         krel::auto_ptr<LastTriggeredStorage> storage)
    : _interval(intervalUs), _callback(std::move(callback)), _storage(std::move(storage)) {}

DataSyncedHeartbeat::~DataSyncedHeartbeat() {
    _subscription.reset();
    _messageSource.cancel_all();
}

void DataSyncedHeartbeat::acquireDependencies(const krel::service_resolver* resolver) {
    _dataSyncState = resolver->resolve<DataSync::DataSyncStateService>();
    _storage->acquireDependencies(resolver);
}

krel::handle2 DataSyncedHeartbeat::start() {
    if (isStarted())
        return {};
    startSteps();
    ++_startCount;
    return krel::handle2(krel::make_shared<StartHandle>(
        _self, _startCount, +[](const DataSyncedHeartbeat& h) { return h._startCount; }));
}

void DataSyncedHeartbeat::startSteps() {
    const auto service = _dataSyncState.lock();
    if (!service)
        krel::raise(krel::general_exception("Heartbeat started without data sync state service"), KREL_LOCATION);
    DataSync::DataSyncStateService::DataSyncStateObserver observer;
    observer.onResumed = krel::callback<void()>([this] { scheduleNext(); });
    observer.onPaused = krel::callback<void()>([this] { _messageSource.cancel_all(); });
    observer.onTerminated = krel::callback<void()>([this] { _messageSource.cancel_all(); });
    // The subscription ends with this object, so the callbacks may refer to it plainly.
    _subscription = service->addObserver(std::move(observer));
    if (service->state() == DataSync::DataSyncStateService::DataSyncState::Resumed())
        scheduleNext();
}

void DataSyncedHeartbeat::stop() {
    _subscription.reset();
    _messageSource.cancel_all();
}

void DataSyncedHeartbeat::setInterval(std::int64_t intervalUs) {
    _interval = intervalUs;
    if (!isStarted())
        return;
    stop();
    startSteps();
}

std::int64_t DataSyncedHeartbeat::delayUntilNext(std::int64_t intervalUs, std::int64_t last, std::int64_t now) noexcept {
    if (last == 0 || intervalUs <= 0)
        return std::max<std::int64_t>(intervalUs, 0);
    // Differences of wall-clock readings stay far inside 64 bits; only a corrupt stored time could
    // reach the edges, and it saturates instead of wrapping.
    std::int64_t sinceLast = 0;
    if (__builtin_sub_overflow(now, last, &sinceLast))
        sinceLast = now < last ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (sinceLast >= intervalUs)
        return 0;
    if (sinceLast <= 0)
        return intervalUs; // the clock was set back past the latest firing
    return intervalUs - sinceLast;
}

void DataSyncedHeartbeat::scheduleNext() {
    // A Resumed notice while a trigger waits (a restart) must not leave two of them.
    _messageSource.cancel_all();
    const std::int64_t delay =
        std::min(delayUntilNext(_interval, _storage->lastTriggered(), krel::time::now().value), longestDelayUs);
    _messageSource.post_delayed(krel::make_message([this] { trigger(); }), delay);
}

void DataSyncedHeartbeat::trigger() {
    // The callback may let go of the last owner; the heartbeat stays alive until it returns.
    const krel::shared_ptr<DataSyncedHeartbeat> keepAlive = _self.lock();
    _storage->setLastTriggered(krel::time::now().value);
    scheduleNext();
    _callback();
}

} // namespace Rurezizer::Cardio
