#include "Posix/krel_message_loop_posix.h"

#include "krel_time.h"

#include <algorithm>
#include <cerrno>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace krel::posix {

struct loop_timer {
    std::uint64_t arming = 0; // 0 while disarmed
};

namespace {

void reset_eventfd(int fd) noexcept {
    std::uint64_t value = 0;
    // Non-blocking: EAGAIN just means it was not signalled.
    [[maybe_unused]] ssize_t r = ::read(fd, &value, sizeof value);
}

void signal_eventfd(int fd) noexcept {
    const std::uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

} // namespace

std::unique_ptr<worker_window> worker_window::create(notice_target& target, int& error) {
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
    return std::unique_ptr<worker_window>(new worker_window(target, efd, tfd));
}

worker_window::worker_window(notice_target& target, int notice_fd, int timer_fd)
    : _target(target), _notice_fd(notice_fd), _timer_fd(timer_fd) {}

worker_window::~worker_window() {
    ::close(_timer_fd);
    ::close(_notice_fd);
}

void worker_window::post(const notice& n) {
    std::lock_guard guard(_lock);
    _notices.push_back(n);
    if (!_signalled) {
        signal_eventfd(_notice_fd);
        _signalled = true;
    }
}

bool worker_window::handle_one() {
    notice n;
    {
        std::lock_guard guard(_lock);
        if (_notices.empty()) {
            reset_locked();
            return false;
        }
        n = _notices.front();
        _notices.pop_front();
    }
    _target.on_notice(n);
    // The descriptor stays readable while notices wait: that is the re-signal that brings a pump
    // back for the next one after serving its other sources. Checked after the handler, which
    // usually posts the next notice itself, so that a burst costs no system call per notice.
    std::lock_guard guard(_lock);
    if (_notices.empty())
        reset_locked();
    return true;
}

void worker_window::reset_locked() {
    if (_signalled) {
        reset_eventfd(_notice_fd);
        _signalled = false;
    }
}

bool worker_window::has_notices() const {
    std::lock_guard guard(_lock);
    return !_notices.empty();
}

bool worker_window::later(const due_entry& a, const due_entry& b) noexcept {
    // std heap functions keep the largest on top; "largest" here is the latest due, so invert.
    if (a.due_ns != b.due_ns)
        return a.due_ns > b.due_ns;
    return a.arming > b.arming; // equal due times: armed first, fires first
}

loop_timer* worker_window::create_timer() {
    return new loop_timer;
}

void worker_window::set_timer(loop_timer* t, std::int64_t delay_ns) {
    t->arming = _next_arming++;
    const std::int64_t due = time::current_clock().monotonic_ns() + std::max<std::int64_t>(delay_ns, 0);
    _heap.push_back({due, t->arming, t});
    std::push_heap(_heap.begin(), _heap.end(), later);
    if (_timer_fd_due < 0 || due < _timer_fd_due)
        arm_timer_fd();
}

void worker_window::stop_timer(loop_timer* t) {
    // Its heap entry stays until it reaches the top; the arming no longer matches then.
    t->arming = 0;
}

void worker_window::close_timer(loop_timer* t) {
    if (t == nullptr)
        return;
    const auto old_size = _heap.size();
    std::erase_if(_heap, [t](const due_entry& e) { return e.timer == t; });
    if (_heap.size() != old_size)
        std::make_heap(_heap.begin(), _heap.end(), later);
    delete t;
}

bool worker_window::is_current(const notice& n) const noexcept {
    return n.timer != nullptr && n.arming != 0 && n.timer->arming == n.arming;
}

void worker_window::drop_stale_heap_top() {
    while (!_heap.empty() && _heap.front().timer->arming != _heap.front().arming) {
        std::pop_heap(_heap.begin(), _heap.end(), later);
        _heap.pop_back();
    }
}

void worker_window::check_timers() {
    const std::int64_t now = time::current_clock().monotonic_ns();
    for (;;) {
        drop_stale_heap_top();
        if (_heap.empty() || _heap.front().due_ns > now)
            break;
        const due_entry e = _heap.front();
        std::pop_heap(_heap.begin(), _heap.end(), later);
        _heap.pop_back();
        post({notice_kind::timer_fired, e.timer, e.arming});
    }
    arm_timer_fd();
}

void worker_window::on_timer_fd_ready() {
    std::uint64_t expirations = 0;
    [[maybe_unused]] ssize_t r = ::read(_timer_fd, &expirations, sizeof expirations);
    _timer_fd_due = -1;
    check_timers();
}

std::int64_t worker_window::next_due_in_ns() const {
    // The top may be stale; a stale top only makes the answer early, which costs one spare check.
    if (_heap.empty())
        return -1;
    const std::int64_t now = time::current_clock().monotonic_ns();
    return std::max<std::int64_t>(_heap.front().due_ns - now, 0);
}

void worker_window::arm_timer_fd() {
    drop_stale_heap_top();
    itimerspec timer_value{};
    if (_heap.empty()) {
        if (_timer_fd_due < 0)
            return;
        _timer_fd_due = -1;
        ::timerfd_settime(_timer_fd, 0, &timer_value, nullptr); // all zero: disarm
        return;
    }
    const std::int64_t due = _heap.front().due_ns;
    if (due == _timer_fd_due)
        return;
    // Relative arming, because the due times come from the process's (possibly replaced) clock.
    // An all-zero value would disarm, so a due time already reached is armed 1 ns ahead.
    const std::int64_t delta = std::max<std::int64_t>(due - time::current_clock().monotonic_ns(), 1);
    timer_value.it_value.tv_sec = delta / 1'000'000'000;
    timer_value.it_value.tv_nsec = delta % 1'000'000'000;
    ::timerfd_settime(_timer_fd, 0, &timer_value, nullptr);
    _timer_fd_due = due;
}

} // namespace krel::posix
