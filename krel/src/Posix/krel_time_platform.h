// The process's clock on Linux: the wall clock (CLOCK_REALTIME), the monotonic counter
// (CLOCK_MONOTONIC) and the local time-zone offset, behind one replaceable source so that tests
// can move time forward without sleeping.
#pragma once

#include <atomic>
#include <cstdint>

namespace krel::time {

// Where every time reading of the process comes from. Implementations must be callable from any
// thread at the same time.
class clock_source {
public:
    virtual ~clock_source() = default;

    // Wall-clock time: microseconds since 1970-01-01 00:00:00 UTC.
    virtual std::int64_t realtime_us() noexcept = 0;

    // Monotonic counter in nanoseconds. Only differences between two readings mean anything;
    // it never goes backwards and does not follow changes of the wall clock.
    virtual std::int64_t monotonic_ns() noexcept = 0;
};

// The operating system's clocks.
clock_source& system_clock() noexcept;

// The clock in force: the system clock unless a replacement is installed.
clock_source& current_clock() noexcept;

// Installs a replacement (null restores the system clock) and returns the one it replaces (null
// when that was the system clock). The replacement must outlive its installation. Meant for
// tests; installing while other threads read the clock is safe, but a reader may still see the
// previous source for one reading.
clock_source* set_clock_source(clock_source* replacement) noexcept;

// The performance counter of the message loops, dispatchers and the ticker: the monotonic clock in
// nanoseconds, so its frequency is 10^9 counts per second.
inline constexpr std::int64_t performance_frequency = 1'000'000'000;
std::int64_t performance_counter() noexcept;

// The counter value read while the library's static data was initialised; uptime runs from it.
std::int64_t process_start_counter() noexcept;

// Offset of local time from UTC, in minutes east of UTC, at the given wall-clock time (seconds
// since 1970), daylight saving time included. Read from the C library's time-zone database (TZ),
// so it is 0 where no zone is configured.
int local_offset_minutes_at(std::int64_t unix_seconds) noexcept;

// A clock that moves only when told to. Constructing one installs it as the process's clock and
// destroying it restores the one it replaced, so a test scopes it with a local variable. It starts
// at the readings of the clock it replaces, so differences against values taken before stay
// sensible. Thread-safe: tests may advance it while loop threads read it.
class fake_clock final : public clock_source {
public:
    fake_clock() noexcept;
    ~fake_clock() override;
    fake_clock(const fake_clock&) = delete;
    fake_clock& operator=(const fake_clock&) = delete;

    std::int64_t realtime_us() noexcept override { return _realtime_us.load(std::memory_order_acquire); }
    std::int64_t monotonic_ns() noexcept override { return _monotonic_ns.load(std::memory_order_acquire); }

    // Moves both clocks forward by the given span.
    void advance_us(std::int64_t us) noexcept;
    void advance_ms(std::int64_t ms) noexcept { advance_us(ms * 1000); }
    void advance_ns(std::int64_t ns) noexcept;

    // Sets the wall clock alone (the monotonic counter never jumps).
    void set_realtime_us(std::int64_t us) noexcept { _realtime_us.store(us, std::memory_order_release); }

private:
    std::atomic<std::int64_t> _realtime_us;
    std::atomic<std::int64_t> _monotonic_ns;
    clock_source* _previous;
};

} // namespace krel::time
