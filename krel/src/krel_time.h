// The clock: wall-clock time in the forms stored data and protocols use, the local time-zone
// offset, monotonic time from the performance counter, and the conversions through Windows FILETIME
// (100-nanosecond units since 1601-01-01 UTC) that stored formats keep. Every conversion that would
// leave its range throws krel::general_exception "Timestamp overflow" ("Integer overflow" for
// elapsed milliseconds) instead of wrapping.
//
// Every reading goes through the process's clock source, which tests replace with
// krel::time::fake_clock. Thread: all functions may be called from any thread.
#pragma once

#include "krel_array_fwd.h"
#include "krel_time_common.h"

#include <atomic>
#include <cstdint>

namespace krel::time {

// --- clock source ---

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

inline constexpr std::uint64_t filetime_epoch_offset = 116444736000000000ULL; // 1601 -> 1970, 100 ns
inline constexpr std::int64_t microsecond_epoch_offset = 11644473600000000LL; // 1601 -> 1970, us
inline constexpr std::int64_t seconds_1601_to_2001 = 12622780800LL;
inline constexpr std::int64_t filetime_ticks_per_second = 10'000'000;

// --- wall clock (each reads the clock once) ---

timestamp now();
unix_timestamp64 now_seconds64();
// "Timestamp overflow" once the time no longer fits 32 bits.
unix_timestamp now_seconds();
// The local wall-clock time read as if it were UTC.
unix_timestamp local_now_seconds();
absolute_time now_seconds_since_2001();
absolute_time local_now_seconds_since_2001();
parts utc_now_calendar();
// Minutes to add to UTC to get local time now, daylight saving time included; 0 without zone data.
int timezone_offset_minutes();

// --- conversions ---

// Rounded toward minus infinity, so times before 1970 convert correctly.
timestamp from_filetime(std::uint64_t filetime) noexcept;
unix_timestamp64 seconds_from_filetime(std::uint64_t filetime) noexcept;
// "Timestamp overflow" before 1601 or when the FILETIME would not fit 64 bits.
std::uint64_t to_filetime(timestamp t);

// Calendar fields (proleptic Gregorian). "Timestamp overflow" outside 1601 up to the end of 30827
// (FILETIME values from 2^63 on have no calendar form).
parts calendar_from_timestamp(timestamp t);
parts calendar_from_seconds64(unix_timestamp64 s);
parts calendar_from_seconds32(unix_timestamp s) noexcept;
parts calendar_from_seconds_since_2001(absolute_time a);
parts calendar_from_filetime(std::uint64_t filetime);

// From calendar fields. "Invalid time parts" when the parts are not a valid date and time.
unix_timestamp64 seconds64_from_calendar(const parts& p);
// Also "Timestamp overflow" when the result does not fit 32 bits.
unix_timestamp seconds32_from_calendar(const parts& p);
absolute_time seconds_since_2001_from_calendar(const parts& p);

std::int32_t to_int32(std::int64_t value);

// Adds (or, when negative, subtracts) milliseconds; wraps modulo 2^64 as the NTP form does.
ntp_timestamp ntp_add_milliseconds(ntp_timestamp n, std::int32_t ms) noexcept;
ntp_timestamp ntp_add_seconds(ntp_timestamp n, std::uint32_t seconds) noexcept;

// --- monotonic time ---

// Whole milliseconds / microseconds between two performance-counter readings, in the split form
// that cannot overflow for any realistic difference.
std::int64_t counter_elapsed_ms(std::int64_t from, std::int64_t to) noexcept;
std::int64_t counter_elapsed_us(std::int64_t from, std::int64_t to) noexcept;

// A performance-counter reading that may be absent.
class counter_stamp {
public:
    void start() noexcept;
    void clear() noexcept { _present = false; }
    bool present() const noexcept { return _present; }
    std::int64_t counter() const noexcept { return _counter; }

    // Milliseconds since start(). "Integer overflow" above 2,147,483,647.
    std::int32_t elapsed_ms() const;
    std::int64_t elapsed_ms64() const noexcept;
    // As above, and the stamp becomes absent.
    std::int32_t take_elapsed_ms();
    std::int64_t take_elapsed_ms64() noexcept;

private:
    std::int64_t _counter = 0;
    bool _present = false;
};

// Whole milliseconds since the counter reading (checked to fit 32 bits, else "Timestamp overflow"),
// times 1000.
std::int64_t elapsed_us_coarse(std::int64_t counter);
// Microseconds since the process's start counter.
std::int64_t uptime_us() noexcept;

// --- text ---

// A compact duration: "0"; otherwise "-" for a negative value, then from days down to
// milliseconds each unit whose length the remaining value strictly exceeds ("%{}d", "%{}h",
// "%{}m", "%{}s", "%{}ms"), then "%{}us" for a remainder. Exactly one second reads "1000ms".
void append_duration(string& out, std::int64_t microseconds);

// Reads the digits after the "T" of a compact ISO 8601 time: HH, HHMM or HHMMSS (missing fields and
// the millisecond 0). Writes the four time fields only on success; any other length, a non-digit,
// or a field out of range fails.
[[nodiscard]] bool parse_compact_time_of_day(array_const_ref<char> text, parts& out);

} // namespace krel::time
