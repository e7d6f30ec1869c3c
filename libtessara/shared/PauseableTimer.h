// A callback called every so many seconds on the core message loop, which can be paused and
// resumed. The interval runs from the moment the timer last fired (or was made), on the wall clock;
// pausing only suppresses firing, so time spent paused counts toward the interval, and a resume
// after the interval has passed fires at once. A wall clock set back since the last firing counts
// as no time elapsed: the wait after a resume or an interval change is never longer than one
// interval. The wait itself is a delayed message of the loop (monotonic clock).
//
// Intervals are whole seconds; 0 or less fires at every turn of the loop.
//
// Thread: the main thread (the core message loop's); no lock. The callback may pause, resume,
// change or destroy the timer.
#pragma once

#include "krel_callback.h"
#include "krel_location.h"
#include "krel_message.h"
#include "krel_noncopyable.h"

#include <cstdint>

namespace Rurezizer {

// Posts the callback (ownership passes to the message) to the default core message loop with the
// delay in whole milliseconds, the delivery mode (immediate ignores the delay) and the source tag
// by which krel::message_loop::cancel_all withdraws it. The media bridge controllers post this way
// too.
void postCallbackToMessageLoop(krel::callback<void()> callback, std::int32_t delayMs, krel::message::mode mode,
                               const void* sourceTag, const krel::location& origin = krel::location::current());

class PauseableTimer : krel::noncopyable {
public:
    // Running at once: the first firing comes one interval from now.
    PauseableTimer(krel::callback<void()> callback, std::int32_t intervalSeconds);
    // Withdraws the pending firing.
    ~PauseableTimer();

    // False when already paused; otherwise withdraws the pending firing and answers true.
    bool pause();
    // False when not paused; otherwise schedules the next firing one interval after the last one
    // (at once when that has passed) and answers true.
    bool resume();
    // Running: reschedules at once against the new interval. Paused: the value counts from resume.
    void setInterval(std::int32_t intervalSeconds);

    bool isPaused() const noexcept { return _paused; }
    double interval() const noexcept { return _interval; }

private:
    void scheduleAfter(double seconds);
    void fireNow();
    void fire();
    void reschedule();
    void cancelPending();

    krel::callback<void()> _callback;
    double _interval;  // seconds
    double _lastStart; // wall clock, seconds since 2001: made or last fired
    bool _paused = false;
};

} // namespace Rurezizer
