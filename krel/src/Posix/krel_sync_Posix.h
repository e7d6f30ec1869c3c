// The two synchronisation objects the runtime wraps, on eventfd so that a thread can wait for them
// together with sockets (poll/epoll on fd()). Failures of the system calls are logged and thrown as
// krel::posix::platform_exception.
#pragma once

#include <cstdint>

namespace krel::posix {

// A counting semaphore. Thread: any.
class semaphore {
public:
    // Throws platform_exception when the semaphore cannot be made.
    explicit semaphore(std::uint32_t initial_count);
    ~semaphore();
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    // Raises the count by one.
    void release();
    // Waits without time limit for a count and takes it.
    void wait();

    int fd() const noexcept { return _fd; }

private:
    int _fd;
};

// An event: set by one thread, waited for by another. A manual-reset event stays set until
// reset(); an automatic-reset one is reset by the wait it releases. Thread: any.
class event {
public:
    static constexpr int manual_reset = 1;  // reset kind; anything else is automatic reset
    static constexpr int initially_set = 0; // initial state; anything else is not set
    static constexpr int initially_clear = 1;

    // Throws platform_exception (expression "h.is_null()") when the event cannot be made.
    event(int reset_kind, int initial_state);
    // The variant that does not check: is_null() tells whether it was made.
    static event try_create(int reset_kind, int initial_state) noexcept;

    event(event&& other) noexcept;
    event& operator=(event&& other) noexcept;
    ~event();

    bool is_null() const noexcept { return _fd < 0; }
    bool is_manual_reset() const noexcept { return _manual; }

    void set();
    void reset() noexcept;
    // Waits without time limit until the event is set (and, for automatic reset, takes it).
    void wait();
    // The same for at most `timeout_ms` (negative: no limit); false on time-out.
    bool wait_for(int timeout_ms);
    // Whether the event is set; for automatic reset, takes it when it is.
    bool try_take() noexcept;

    // Readable while the event is set.
    int fd() const noexcept { return _fd; }

private:
    event() noexcept = default;

    int _fd = -1;
    bool _manual = false;
};

} // namespace krel::posix
