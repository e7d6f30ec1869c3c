#include "shared/PauseableTimer.h"

#include "krel_message_loop.h"
#include "krel_time.h"

#include <cmath>
#include <limits>

namespace Rurezizer {

namespace {

double nowSeconds() {
    return krel::time::now_seconds_since_2001().value;
}

// Milliseconds truncated toward zero, within what the loop takes.
std::int32_t delayMsFor(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    if (!(ms > 0))
        return 0;
    if (ms >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(ms);
}

} // namespace

void postCallbackToMessageLoop(krel::callback<void()> callback, std::int32_t delayMs, krel::message::mode mode,
                               const void* sourceTag, const krel::location& origin) {
    krel::message_loop::post(krel::auto_ptr<krel::message>(new krel::callback_message(std::move(callback))), delayMs,
                             mode, sourceTag, nullptr, origin);
}

PauseableTimer::PauseableTimer(krel::callback<void()> callback, std::int32_t intervalSeconds)
    : _callback(std::move(callback)), _interval(intervalSeconds), _lastStart(nowSeconds()) {
    scheduleAfter(_interval);
}

PauseableTimer::~PauseableTimer() {
    cancelPending();
}

bool PauseableTimer::pause() {
    if (_paused)
        return false;
    _paused = true;
    cancelPending();
    return true;
}

bool PauseableTimer::resume() {
    if (!_paused)
        return false;
    _paused = false;
    reschedule();
    return true;
}

void PauseableTimer::setInterval(std::int32_t intervalSeconds) {
    _interval = intervalSeconds;
    if (!_paused)
        reschedule();
}

void PauseableTimer::cancelPending() {
    krel::message_loop::cancel_all(this);
}

void PauseableTimer::scheduleAfter(double seconds) {
    postCallbackToMessageLoop(krel::callback<void()>([this] { fire(); }), delayMsFor(seconds), krel::message::mode::delayed,
                              this);
}

void PauseableTimer::fireNow() {
    postCallbackToMessageLoop(krel::callback<void()>([this] { fire(); }), 0, krel::message::mode::immediate, this);
}

void PauseableTimer::fire() {
    _lastStart = nowSeconds();
    scheduleAfter(_interval);
    // A copy runs, so that the callback may destroy this timer (and the callback it holds).
    krel::callback<void()> callback = _callback;
    callback();
}

void PauseableTimer::reschedule() {
    cancelPending();
    double elapsed = nowSeconds() - _lastStart;
    // A wall clock set back puts the last firing in the future; counted as just now, the wait is
    // one interval instead of the interval plus the jump.
    if (elapsed < 0)
        elapsed = 0;
    if (elapsed > _interval)
        fireNow();
    else
        scheduleAfter(_interval - elapsed);
}

} // namespace Rurezizer
