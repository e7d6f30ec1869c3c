// The wake-up machinery under the default message loop: a queue of notices signalled through an
// eventfd, and the loop's timers on one timerfd (CLOCK_MONOTONIC through the process's clock
// source). Whoever pumps the owner thread (the GUI's event loop through a socket notifier, or
// krel::posix::poll_pump) watches the two descriptors and calls back into it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace krel::posix {

// The three notices of the default loop, with fixed numbers at the top of the 15-bit range.
enum class notice_kind : std::uint32_t {
    drain = 32765,       // other threads posted through the loop's context
    timer_fired = 32766, // a timer came due
    deliver = 32767,     // deliver one ready message
};

// A timer of the loop. Opaque to the loop; owned by the worker_window that made it.
struct loop_timer;

struct notice {
    notice_kind kind = notice_kind::deliver;
    loop_timer* timer = nullptr; // timer_fired: the timer that fired
    std::uint64_t arming = 0;    // timer_fired: which arming of that timer fired
};

// Receives the notices, one per call, on the owner thread.
class notice_target {
public:
    virtual void on_notice(const notice& n) = 0;

protected:
    ~notice_target() = default;
};

// Stands in for the loop's hidden worker window. post() may be called from any thread; everything
// else belongs to the owner thread.
//
// Wake-up rule: the eventfd is readable whenever notices wait. handle_one() takes one notice and
// leaves the descriptor readable while more wait, so a pump that handles one notice per wake-up
// lets its other event sources take turns between notices. (A wake-up that finds no notice, which
// a pump nested inside a message can cause, just returns false.)
class worker_window {
public:
    // Makes the window, or returns null and sets `error` to the errno of the failed call.
    static std::unique_ptr<worker_window> create(notice_target& target, int& error);
    ~worker_window();
    worker_window(const worker_window&) = delete;
    worker_window& operator=(const worker_window&) = delete;

    // Any thread. Appends a notice and wakes the owner when the queue was empty. A failed wake-up
    // cannot happen on a valid eventfd short of counter overflow and is ignored.
    void post(const notice& n);

    // Owner thread. Takes the oldest notice and hands it to the target; false when none waited.
    bool handle_one();

    // Any thread. Whether notices wait.
    bool has_notices() const;

    int notice_fd() const noexcept { return _notice_fd; }
    int timer_fd() const noexcept { return _timer_fd; }

    // Timers, owner thread only. A timer is made disarmed.
    loop_timer* create_timer();
    // Arms the timer to come due `delay_ns` from now (0 or less: at once, but never before the
    // next check). Re-arming replaces the previous arming; a notice of an earlier arming still
    // queued no longer counts as current.
    void set_timer(loop_timer* t, std::int64_t delay_ns);
    // Disarms the timer: it will not fire, and a notice of it already queued is no longer current.
    void stop_timer(loop_timer* t);
    // Stops and frees the timer.
    void close_timer(loop_timer* t);
    // Whether a timer_fired notice belongs to the timer's current arming (and the timer is still
    // armed): only such a notice may run the timer's message.
    bool is_current(const notice& n) const noexcept;

    // Owner thread. Posts a timer_fired notice for every armed timer whose due time has come
    // (earliest first), then re-arms the timerfd for the earliest remaining one. Called when the
    // timer descriptor is readable, and by pumps whenever the clock may have moved.
    void check_timers();
    // Owner thread. Reads the timer descriptor (clearing its readiness) and checks the timers.
    void on_timer_fd_ready();
    // Owner thread. Nanoseconds until the earliest armed timer comes due (0 when one is due now),
    // or -1 when no timer is armed.
    std::int64_t next_due_in_ns() const;

private:
    worker_window(notice_target& target, int notice_fd, int timer_fd);
    void arm_timer_fd();
    void drop_stale_heap_top();

    struct due_entry {
        std::int64_t due_ns;
        std::uint64_t arming;
        loop_timer* timer;
    };
    static bool later(const due_entry& a, const due_entry& b) noexcept;

    notice_target& _target;
    const int _notice_fd;
    const int _timer_fd;

    void reset_locked();

    mutable std::mutex _lock; // guards _notices and _signalled
    std::deque<notice> _notices;
    bool _signalled = false; // whether the eventfd is readable

    // Owner-thread state.
    std::vector<due_entry> _heap; // min-heap by due time; entries of stale armings are skipped
    std::uint64_t _next_arming = 1;
    std::int64_t _timer_fd_due = -1; // the due time the timerfd is armed for, -1 when disarmed
};

// The default message loop's window, for whatever pumps the loop's owner thread (the loop must
// exist: krel::message_loop::acquire). Owner thread only, except post().
worker_window& default_loop_window();

} // namespace krel::posix
