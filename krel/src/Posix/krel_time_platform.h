// The system's clocks on Linux: the wall clock (CLOCK_REALTIME), the monotonic counter
// (CLOCK_MONOTONIC) and the local time-zone offset. krel::time::system_clock() reads through these;
// everything else reads the replaceable clock source of krel_time.h.
#pragma once

#include <cstdint>

namespace krel::posix {

// Wall-clock time: microseconds since 1970-01-01 00:00:00 UTC.
std::int64_t realtime_us() noexcept;

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonic_ns() noexcept;

// Offset of local time from UTC, in minutes east of UTC, at the given wall-clock time (seconds
// since 1970), daylight saving time included. Read from the C library's time-zone database (TZ),
// so it is 0 where no zone is configured.
int local_offset_minutes_at(std::int64_t unix_seconds) noexcept;

} // namespace krel::posix
