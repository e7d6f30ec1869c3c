// The UI watchdog: notices when the main thread (the Qt event loop, the core message loop, the SDK
// and every screen) stops turning, and says so in the incident log while it is blocked and once
// more when it recovers.
//
// UiWatchdog lives on the main thread and beats a heartbeat every interval; UiWatchdogWorker lives on
// a thread of its own and, every interval, looks at the time since the last heartbeat. An episode
// starts at the first check that sees more than 300 ms (blockedAfterMs) since the last heartbeat and
// ends at the next heartbeat. All entries are Warnings with the message "UI Watch Dog report for <N>"
// (N the episode's number, 1 for the first of a worker):
//   - the episode's first check: "State" = "Started be blocked";
//   - that check and every further one of the episode: "State" = "Blocked", "Blocked for" = the
//     milliseconds since the last heartbeat;
//   - the heartbeat that ends it: "State" = "Unblocked", "Blocked time in total" = the milliseconds
//     since the heartbeat before the episode.
// Debug entries mark creation, stop ("UiWatchdog::stop" with "Stopped" = "Yes" or "No") and
// destruction.
//
// Stopping ends the checks first, since a stopped heartbeat is no stall, then waits at most 2000 ms
// (stopWaitMs) for the watchdog thread. A thread that has not ended by then is never destroyed while
// it runs: it is let go with a Warning and deletes itself (and its worker) once it ends, as long as
// the main thread's event loop still runs; otherwise it is left to the end of the process.
//
// Thread: UiWatchdog on the main thread only (create, start, stop, destroy); its heartbeat runs there.
// The worker's check runs on the watchdog thread; the time since the heartbeat, the blocked flag and
// the episode number are shared under the worker's mutex.
#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>

#include <cstdint>

class QThread;
class QTimer;

class UiWatchdogWorker final : public QObject {
    Q_OBJECT

public:
    // Checks every `intervalMs` once begin() has run on the worker's thread.
    explicit UiWatchdogWorker(int intervalMs);
    ~UiWatchdogWorker() override;

    // Main thread: the main thread turned. Ends an episode in progress.
    void heartbeat();
    // Main thread: the heartbeat has stopped, so no later check may count its absence as a stall
    // (a watchdog thread held up past the stop runs its overdue check once it is let go).
    void retire();
    // The worker's thread, once it runs: starts the checks and the time since the heartbeat.
    void begin();

private:
    void check();

    const int _intervalMs;
    QTimer* _checkTimer; // child: moves to the worker's thread with it
    QMutex _mutex;
    // Guarded by _mutex.
    QElapsedTimer _sinceHeartbeat;
    bool _blocked = false;
    bool _retired = false;
    std::int32_t _reportNumber = 0;
};

class UiWatchdog final : public QObject {
    Q_OBJECT

public:
    static constexpr int blockedAfterMs = 300;
    static constexpr int stopWaitMs = 2000;

    UiWatchdog();
    // Stops first.
    ~UiWatchdog() override;

    // Starts the heartbeat and the checks, both every `intervalMs`; nothing when already watching.
    void start(int intervalMs);
    // Stops watching (see the header's text for a thread that does not end); nothing when idle.
    void stop();

private:
    void heartbeat();

    QTimer* _heartbeat;          // child
    QThread* _thread = nullptr;  // child while it runs under our control
    UiWatchdogWorker* _worker = nullptr; // lives on _thread, which deletes it
};
