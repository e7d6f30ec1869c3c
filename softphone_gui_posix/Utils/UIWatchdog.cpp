// The core library's headers come before any Qt header: Qt defines "slots" as a macro, which is also
// a member name of the core library's exceptions.
#include "krel_incident.h"
#include "krel_string.h"

#include "Utils/UIWatchdog.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <limits>

namespace {

void logDebug(const char* message) {
    if (auto log = krel::incident::log_debug(KREL_LOCATION))
        log.message(krel::string_ref(message));
}

} // namespace

UiWatchdogWorker::UiWatchdogWorker(int intervalMs) : _intervalMs(intervalMs), _checkTimer(new QTimer(this)) {
    // Valid from the start, so that a heartbeat before the thread runs has a timer to restart.
    _sinceHeartbeat.start();
    connect(_checkTimer, &QTimer::timeout, this, &UiWatchdogWorker::check);
    logDebug("UiWatchdogWorker created");
}

UiWatchdogWorker::~UiWatchdogWorker() {
    logDebug("UiWatchdogWorker destroyed");
    _checkTimer->stop();
}

void UiWatchdogWorker::begin() {
    _checkTimer->start(_intervalMs);
    const QMutexLocker lock(&_mutex);
    _sinceHeartbeat.start();
}

void UiWatchdogWorker::heartbeat() {
    std::int32_t ended = 0;
    qint64 total = 0;
    {
        const QMutexLocker lock(&_mutex);
        if (_blocked) {
            _blocked = false;
            ended = _reportNumber;
            total = _sinceHeartbeat.elapsed();
        }
        _sinceHeartbeat.restart();
    }
    // Logged outside the lock, so that a check on the other thread never waits for the incident log.
    if (ended != 0)
        if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
            log.message(krel::string::format("UI Watch Dog report for <%{}>", ended));
            log.add_field("State", krel::string_ref("Unblocked"));
            log.add_field("Blocked time in total", total);
        }
}

void UiWatchdogWorker::retire() {
    const QMutexLocker lock(&_mutex);
    _retired = true;
}

void UiWatchdogWorker::check() {
    bool started = false;
    std::int32_t number = 0;
    qint64 elapsed = 0;
    {
        const QMutexLocker lock(&_mutex);
        if (_retired)
            return;
        elapsed = _sinceHeartbeat.elapsed();
        if (elapsed <= UiWatchdog::blockedAfterMs)
            return;
        if (!_blocked) {
            _blocked = true;
            // Numbers stay positive however long the program runs (0 means "no episode" above).
            _reportNumber = _reportNumber == std::numeric_limits<std::int32_t>::max() ? 1 : _reportNumber + 1;
            started = true;
        }
        number = _reportNumber;
    }
    if (started)
        if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
            log.message(krel::string::format("UI Watch Dog report for <%{}>", number));
            log.add_field("State", krel::string_ref("Started be blocked"));
        }
    if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
        log.message(krel::string::format("UI Watch Dog report for <%{}>", number));
        log.add_field("State", krel::string_ref("Blocked"));
        log.add_field("Blocked for", elapsed);
    }
}

UiWatchdog::UiWatchdog() : _heartbeat(new QTimer(this)) {
    connect(_heartbeat, &QTimer::timeout, this, &UiWatchdog::heartbeat);
}

UiWatchdog::~UiWatchdog() {
    stop();
    logDebug("UiWatchdog destroyed");
}

void UiWatchdog::heartbeat() {
    if (_worker)
        _worker->heartbeat();
}

void UiWatchdog::start(int intervalMs) {
    if (_worker)
        return;
    _heartbeat->start(intervalMs);
    _worker = new UiWatchdogWorker(intervalMs);
    _thread = new QThread(this);
    _thread->setObjectName(QStringLiteral("UiWatchdog"));
    _worker->moveToThread(_thread);
    connect(_thread, &QThread::started, _worker, &UiWatchdogWorker::begin);
    _thread->start(QThread::InheritPriority);
}

void UiWatchdog::stop() {
    if (!_worker)
        return;
    _heartbeat->stop();
    _worker->retire();
    // Deleted on its own thread: by its event loop, or by the thread as it finishes.
    _worker->deleteLater();
    _worker = nullptr;
    QThread* const thread = _thread;
    _thread = nullptr;
    thread->quit();
    const bool ended = thread->wait(QDeadlineTimer(stopWaitMs));
    if (auto log = krel::incident::log_debug(KREL_LOCATION)) {
        log.message(krel::string_ref("UiWatchdog::stop"));
        log.add_field("Stopped", krel::string_ref(ended ? "Yes" : "No"));
    }
    if (ended) {
        delete thread;
        return;
    }
    // Destroying a QThread that still runs ends the process. Out of our children (which this
    // object's destruction would delete), it deletes itself from the main thread's loop once it has
    // finished; the check covers a finish between the wait and the connection.
    thread->setParent(nullptr);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished())
        thread->deleteLater();
    if (auto log = krel::incident::log_warning(KREL_LOCATION))
        log.message(krel::string_ref("UiWatchdog thread did not end in time; it is let go and deleted once it ends"));
}
