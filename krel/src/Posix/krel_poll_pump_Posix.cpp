/*
 * Drives the default message loop by polling three descriptors: the loop's notices, its timer and
 * an eventfd written by quit(). The run functions are different waiting policies around turn(),
 * which first runs work already due and otherwise polls and passes the ready descriptor to the
 * notice queue. The loop is acquired in the constructor and released in the destructor.
 */
#include "Posix/krel_poll_pump_Posix.h"

#include "Posix/krel_message_loop_Posix.h"
#include "Posix/krel_platform_error_Posix.h"
#include "krel_time.h"
#include "krel_message_loop.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace krel::posix {
namespace {

std::int64_t real_now_ms() {
    return time::system_clock().monotonic_ns() / 1'000'000;
}

} // namespace

poll_pump::poll_pump() : _quit_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (_quit_fd < 0)
        throw_system_error(errno, "::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)", KREL_LOCATION, true);
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    try {
        message_loop::acquire();
    } catch (...) {
        ::close(_quit_fd);
        throw;
    }
}

poll_pump::~poll_pump() {
    message_loop::release();
    ::close(_quit_fd);
}

bool poll_pump::run_once(int timeout_ms) {
    return turn(timeout_ms) > 0;
}

std::uint32_t poll_pump::turn(int timeout_ms) {
    notice_queue& q = default_loop_notices();
    // The clock may have moved without the timer descriptor knowing (a fake clock does).
    if (q.target().has_work_now())
        return q.target().run_batch();

    pollfd fds[3] = {
        {q.notice_fd(), POLLIN, 0},
        {q.timer_fd(), POLLIN, 0},
        {_quit_fd, POLLIN, 0},
    };
    const int ready = ::poll(fds, 3, timeout_ms < 0 ? -1 : timeout_ms);
    if (ready < 0) {
        if (errno == EINTR)
            return 0; // the caller's next turn carries on
        throw_system_error(errno, "::poll(fds, 3, timeout)", KREL_LOCATION, true);
    }
    if (ready == 0)
        return 0;
    // When both are ready, this turn serves the timer; a notice descriptor that stays readable is
    // reported by the next poll().
    if ((fds[1].revents & POLLIN) != 0)
        return q.on_timer_fd_ready();
    if ((fds[0].revents & POLLIN) != 0)
        return q.on_notice_fd_ready();
    return 0;
}

std::size_t poll_pump::run_until_idle() {
    std::size_t ran = 0;
    while (default_loop_notices().target().has_work_now())
        ran += turn(0);
    return ran;
}

bool poll_pump::run_until(const std::function<bool()>& done, int timeout_ms) {
    // A negative limit counts as zero, and done() is still asked once before giving up.
    const std::int64_t deadline = real_now_ms() + std::max(timeout_ms, 0);
    for (;;) {
        if (done())
            return true;
        const std::int64_t left = deadline - real_now_ms();
        if (left <= 0)
            return false;
        // Short waits keep done() fresh when it watches something other than this loop.
        run_once(static_cast<int>(std::min<std::int64_t>(left, 10)));
    }
}

void poll_pump::run_for(int ms) {
    const std::int64_t deadline = real_now_ms() + std::max(ms, 0);
    for (std::int64_t left = ms; left > 0; left = deadline - real_now_ms())
        run_once(static_cast<int>(left));
}

void poll_pump::run() {
    while (!_quit.load(std::memory_order_acquire))
        run_once(-1);
    // The flag is cleared before the descriptor is drained: a quit() arriving between the two
    // leaves the flag set, so the next run() returns at once instead of losing the request.
    _quit.store(false, std::memory_order_release);
    std::uint64_t value;
    [[maybe_unused]] ssize_t r = ::read(_quit_fd, &value, sizeof value);
}

void poll_pump::quit() {
    // The flag is set before the write, so a pump woken by the descriptor finds it. The eventfd
    // stays readable, which also covers a quit() between run()'s test and its poll().
    _quit.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(_quit_fd, &one, sizeof one);
}

} // namespace krel::posix
