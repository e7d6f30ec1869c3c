#include "Posix/krel_sync_Posix.h"

#include "Posix/krel_platform_error_Posix.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace krel::posix {
namespace {

bool write_one(int fd) noexcept {
    const std::uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
    return r == static_cast<ssize_t>(sizeof one);
}

// Waits until the descriptor is readable; 0 on time-out, -1 on failure (errno set), 1 when ready.
int wait_readable(int fd, int timeout_ms) noexcept {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

} // namespace

semaphore::semaphore(std::uint32_t initial_count)
    : _fd(::eventfd(initial_count, EFD_SEMAPHORE | EFD_CLOEXEC)) {
    if (_fd < 0)
        posix::throw_system_error(errno, "::eventfd(initial_count, EFD_SEMAPHORE | EFD_CLOEXEC)",
                                  KREL_LOCATION, true);
}

semaphore::~semaphore() {
    ::close(_fd);
}

void semaphore::release() {
    if (!write_one(_fd))
        posix::throw_system_error(errno, "::write(_fd, &one, sizeof one)", KREL_LOCATION, true);
}

void semaphore::wait() {
    std::uint64_t value = 0;
    ssize_t r;
    do {
        r = ::read(_fd, &value, sizeof value); // blocking; EFD_SEMAPHORE takes exactly one
    } while (r < 0 && errno == EINTR);
    if (r != static_cast<ssize_t>(sizeof value))
        posix::throw_system_error(errno, "::read(_fd, &value, sizeof value)", KREL_LOCATION, true);
}

event event::try_create(int reset_kind, int initial_state) noexcept {
    event e;
    e._manual = reset_kind == manual_reset;
    e._fd = ::eventfd(initial_state == initially_set ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    return e;
}

event::event(int reset_kind, int initial_state) : event(try_create(reset_kind, initial_state)) {
    if (is_null())
        throw_system_error(errno, "h.is_null()", KREL_LOCATION, true);
}

event::event(event&& other) noexcept : _fd(std::exchange(other._fd, -1)), _manual(other._manual) {}

event& event::operator=(event&& other) noexcept {
    if (this != &other) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = std::exchange(other._fd, -1);
        _manual = other._manual;
    }
    return *this;
}

event::~event() {
    if (_fd >= 0)
        ::close(_fd);
}

void event::set() {
    // The counter only needs to be non-zero; a set event set again stays set.
    if (!write_one(_fd))
        throw_system_error(errno, "::write(_fd, &one, sizeof one)", KREL_LOCATION, true);
}

void event::reset() noexcept {
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t r = ::read(_fd, &value, sizeof value);
}

bool event::try_take() noexcept {
    if (_manual)
        return wait_readable(_fd, 0) > 0;
    std::uint64_t value = 0;
    // Whoever reads the counter to zero is the one waiter the set released.
    return ::read(_fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

bool event::wait_for(int timeout_ms) {
    // Loops because another waiter of an automatic-reset event may take it between poll and read.
    for (;;) {
        const int r = wait_readable(_fd, timeout_ms);
        if (r < 0)
            throw_system_error(errno, "::poll(&p, 1, timeout_ms)", KREL_LOCATION, true);
        if (r == 0)
            return false;
        if (try_take())
            return true;
    }
}

void event::wait() {
    wait_for(-1);
}

} // namespace krel::posix
