// The default message loop pumped by Qt's event loop: the loop's two descriptors (its notice
// eventfd and its timerfd) under QSocketNotifiers on the calling thread, so that krel messages,
// timers and everything the SDK posts run on the Qt GUI thread between Qt's own events. Each
// activation runs one bounded batch of the loop (krel_message_loop.h), so input and painting
// interleave with bursts of work.
//
// A message that runs a nested Qt event loop (a modal dialog) does not re-enter the krel loop: the
// notifiers are off while a batch runs, so the nested loop serves Qt's events only and the krel
// messages wait for the batch to end.
//
// Errors: the constructor throws krel::posix::platform_exception when the loop's descriptors cannot
// be made, and krel::general_exception when the calling thread has no Qt event dispatcher (no
// QCoreApplication on the main thread yet), since the notifiers would never fire.
//
// Thread: made, used and destroyed on one thread, which owns the default message loop (the first
// acquire made it there, or this constructor does). Destroy it before the QCoreApplication.
#pragma once

#include <cstdint>
#include <memory>

class QSocketNotifier;

namespace krel::qt {

class message_loop_notifier {
public:
    // Holds a reference to the default message loop (krel::message_loop::acquire) for its life.
    message_loop_notifier();
    ~message_loop_notifier();
    message_loop_notifier(const message_loop_notifier&) = delete;
    message_loop_notifier& operator=(const message_loop_notifier&) = delete;

    // The messages run through the notifiers so far (for diagnostics and tests).
    std::uint64_t messages_run() const noexcept { return _messages_run; }

private:
    void on_ready(bool timer);

    std::unique_ptr<QSocketNotifier> _notices;
    std::unique_ptr<QSocketNotifier> _timers;
    bool _in_batch = false;
    std::uint64_t _messages_run = 0;
};

} // namespace krel::qt
