// The clock: wall-clock time in the forms stored data and protocols use, the local time-zone
// offset, monotonic time from the performance counter, and the conversions through Windows FILETIME
// (100-nanosecond units since 1601-01-01 UTC) that stored formats keep. Every conversion that would
// leave its range throws krel::general_exception "Timestamp overflow" ("Integer overflow" for
// elapsed milliseconds) instead of wrapping.
//
// Every reading goes through the process's clock source (Posix/krel_time_platform.h), which tests
// replace with krel::time::fake_clock. Thread: all functions may be called from any thread.
#pragma once

#include "krel_array_fwd.h"
#include "krel_time_common.h"

#include <cstdint>

namespace krel::time {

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
