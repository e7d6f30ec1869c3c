// The wake-up machinery under the default message loop: an eventfd that is readable while the loop
// has messages to deliver, and the loop's timers on one timerfd (CLOCK_MONOTONIC, armed relative to
// the process's clock source). Whoever pumps the owner thread (the GUI's event loop through two socket
// notifiers, or krel::posix::poll_pump) watches the two descriptors and calls their handlers; both
// run one bounded batch of the loop's work.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace krel::posix {

// What the descriptors' handlers call back into, on the owner thread.
class notice_target {
public:
    // Runs one batch of due timers and ready messages; returns the number of messages run.
    virtual std::uint32_t run_batch() = 0;
    // Whether run_batch() has something to run now (without waiting for a descriptor).
    virtual bool has_work_now() = 0;

protected:
    ~notice_target() = default;
};

// Wake-up rule: the notice descriptor is readable from the first signal() until the owner clears
// it, which the loop does only once nothing waits. One eventfd write per idle-to-busy transition,
// however many messages arrive meanwhile.
class notice_queue {
public:
    // Makes the queue, or returns null and sets `error` to the errno of the failed call.
    static std::unique_ptr<notice_queue> create(notice_target& target, int& error);
    ~notice_queue();
    notice_queue(const notice_queue&) = delete;
    notice_queue& operator=(const notice_queue&) = delete;

    // Any thread: makes the notice descriptor readable (no system call while it already is).
    void signal() noexcept;

    // Owner thread: makes it unreadable. The caller checks afterwards whether work arrived meanwhile
    // and signals again if so (a poster that saw the descriptor still readable did not write).
    void clear() noexcept;

    int notice_fd() const noexcept { return _notice_fd; }
    int timer_fd() const noexcept { return _timer_fd; }

    // Owner thread: the handlers for the two descriptors becoming readable. Each runs one batch and
    // returns the number of messages run.
    std::uint32_t on_notice_fd_ready();
    std::uint32_t on_timer_fd_ready();

    // Owner thread: arms the timer descriptor for the due time `due_ns` of the process's monotonic
    // clock (`now_ns` read from the same clock; a time already reached fires at once), or disarms it
    // for -1. Nothing happens when it is already armed for that time.
    void arm_timer(std::int64_t due_ns, std::int64_t now_ns) noexcept;
    // Owner thread: makes the descriptor fire no later than `due_ns` (-1: nothing is due). An arming
    // at the same or an earlier time is left alone: its wake-up finds nothing due and the loop arms
    // for what is then the earliest, which costs less than a system call for every cancelled or
    // postponed timer.
    void arm_timer_by(std::int64_t due_ns, std::int64_t now_ns) noexcept;
    // Owner thread, at the end of a batch: as arm_timer_by, except that an arming for a time passed
    // or within the slack ahead is replaced by one for the later `due_ns` (-1: disarmed). A timer
    // posted during a batch arms the descriptor for the earliest timer, which may be one that is
    // due and that the same batch then runs; left so, the descriptor would fire at once for an
    // empty batch, a second pass for every tick. Arming again resets the descriptor's count.
    void settle_timer(std::int64_t due_ns, std::int64_t now_ns) noexcept;

    // How late a timer posted `delay_ns` ahead may run: not at all below a second, then 0.5 % of
    // the delay, at most 25 ms. Slow periodic work (the SDK's housekeeping tick, the agents' sweep)
    // is posted by several owners at nearly the same moment with the same period; the loop arms
    // the descriptor for the latest time that keeps every timer within its slack, so that one
    // wake-up runs such a group instead of one each a few milliseconds apart, for as long as the
    // process idles. The clock decides what is due: no timer ever runs early.
    static std::int64_t timer_slack_ns(std::int64_t delay_ns) noexcept;
    static constexpr std::int64_t long_delay_ns = 1'000'000'000;
    static constexpr std::int64_t slack_divisor = 200;
    static constexpr std::int64_t max_slack_ns = 25'000'000;

    // Owner thread: the run_batch() of the target, for pumps that poll the clock themselves.
    notice_target& target() noexcept { return _target; }

private:
    notice_queue(notice_target& target, int notice_fd, int timer_fd);

    notice_target& _target;
    const int _notice_fd;
    const int _timer_fd;
    std::atomic<bool> _signalled{false};
    std::int64_t _timer_due = -1; // owner thread: the due time the timerfd is armed for
};

// The default message loop's queue, for whatever pumps the loop's owner thread (the loop must exist:
// krel::message_loop::acquire). Owner thread only, except signal().
notice_queue& default_loop_notices();

} // namespace krel::posix
