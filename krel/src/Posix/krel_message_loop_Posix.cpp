#include "Posix/krel_message_loop_Posix.h"

#include <algorithm>
#include <cerrno>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace krel::posix {

std::unique_ptr<notice_queue> notice_queue::create(notice_target& target, int& error) {
    const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd < 0) {
        error = errno;
        return nullptr;
    }
    const int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tfd < 0) {
        error = errno;
        ::close(efd);
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<notice_queue>(new notice_queue(target, efd, tfd));
}

notice_queue::notice_queue(notice_target& target, int notice_fd, int timer_fd)
    : _target(target), _notice_fd(notice_fd), _timer_fd(timer_fd) {}

notice_queue::~notice_queue() {
    ::close(_timer_fd);
    ::close(_notice_fd);
}

void notice_queue::signal() noexcept {
    // Sequentially consistent: pairs with the owner clearing the flag and then looking for work.
    if (_signalled.load() || _signalled.exchange(true))
        return;
    const std::uint64_t one = 1;
    ssize_t r;
    do {
        // Fails only on counter overflow, which one write per transition cannot reach.
        r = ::write(_notice_fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void notice_queue::clear() noexcept {
    if (!_signalled.load(std::memory_order_relaxed))
        return;
    std::uint64_t value = 0;
    // Read before the flag drops: a signal() in between sees the flag still up and does not write,
    // which is why the caller checks for new work afterwards.
    [[maybe_unused]] ssize_t r = ::read(_notice_fd, &value, sizeof value);
    _signalled.store(false);
}

std::uint32_t notice_queue::on_notice_fd_ready() {
    return _target.run_batch();
}

std::uint32_t notice_queue::on_timer_fd_ready() {
    std::uint64_t expirations = 0;
    [[maybe_unused]] ssize_t r = ::read(_timer_fd, &expirations, sizeof expirations);
    _timer_due = -1;
    return _target.run_batch();
}

void notice_queue::arm_timer(std::int64_t due_ns, std::int64_t now_ns) noexcept {
    if (due_ns == _timer_due)
        return;
    itimerspec value{};
    if (due_ns >= 0) {
        // Relative arming, because the due times come from the process's (possibly replaced) clock.
        // An all-zero value would disarm, so a due time already reached is armed 1 ns ahead.
        const std::int64_t delta = std::max<std::int64_t>(due_ns - now_ns, 1);
        value.it_value.tv_sec = delta / 1'000'000'000;
        value.it_value.tv_nsec = delta % 1'000'000'000;
    }
    ::timerfd_settime(_timer_fd, 0, &value, nullptr);
    _timer_due = due_ns;
}

void notice_queue::arm_timer_by(std::int64_t due_ns, std::int64_t now_ns) noexcept {
    if (due_ns < 0 || (_timer_due >= 0 && _timer_due <= due_ns))
        return;
    arm_timer(due_ns, now_ns);
}

void notice_queue::settle_timer(std::int64_t due_ns, std::int64_t now_ns) noexcept {
    // An arming that would fire within the slack anyway costs a wake-up, a read and an empty batch
    // more than arming again now; one further ahead (a cancelled timer's) is left for its wake-up.
    if (_timer_due >= 0 && _timer_due <= now_ns + max_slack_ns && (due_ns < 0 || due_ns > _timer_due)) {
        arm_timer(due_ns, now_ns);
        return;
    }
    arm_timer_by(due_ns, now_ns);
}

std::int64_t notice_queue::timer_slack_ns(std::int64_t delay_ns) noexcept {
    if (delay_ns < long_delay_ns)
        return 0;
    return std::min(delay_ns / slack_divisor, max_slack_ns);
}

} // namespace krel::posix
