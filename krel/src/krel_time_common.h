// Points in time as the library keeps them: seconds since 1970 (32 and 64 bits), microseconds since
// 1970, fractional seconds since 2001 and the NTP fixed-point form; the calendar record through
// which they are formatted and parsed; the Julian date and the day of the week. All values are UTC
// and everything here is pure (the clock is in krel_time.h).
#pragma once

#include "krel_array_fwd.h"

#include <compare>
#include <cstdint>

namespace krel::time {

// Seconds since 1970-01-01 00:00:00 UTC, 32-bit.
struct unix_timestamp {
    std::int32_t value = 0;
    friend auto operator<=>(const unix_timestamp&, const unix_timestamp&) = default;
};

// Seconds since 1970-01-01 00:00:00 UTC, 64-bit.
struct unix_timestamp64 {
    std::int64_t value = 0;
    friend auto operator<=>(const unix_timestamp64&, const unix_timestamp64&) = default;
};

// Microseconds since 1970-01-01 00:00:00 UTC: the clock's and the incident log's time.
struct timestamp {
    std::int64_t value = 0;
    friend auto operator<=>(const timestamp&, const timestamp&) = default;
};

// Seconds, with fraction, since 2001-01-01 00:00:00 UTC (978307200 seconds after 1970).
struct absolute_time {
    double value = 0;
    friend auto operator<=>(const absolute_time&, const absolute_time&) = default;
};

// NTP form: high 32 bits the seconds since 1900-01-01 00:00:00 UTC modulo 2^32, low 32 bits the
// fraction of a second in units of 2^-32.
struct ntp_timestamp {
    std::uint64_t value = 0;
    friend auto operator<=>(const ntp_timestamp&, const ntp_timestamp&) = default;
};

// Calendar fields, UTC unless a caller says otherwise. Leap seconds have no place in it.
struct parts {
    std::int16_t year = 0;    // four-digit Gregorian year
    std::int16_t month = 0;   // 1 to 12
    std::int16_t day = 0;     // 1 to 31
    std::uint16_t hour = 0;   // 0 to 23
    std::uint16_t minute = 0; // 0 to 59
    std::uint16_t second = 0; // 0 to 59
    std::uint16_t millisecond = 0;
    friend bool operator==(const parts&, const parts&) = default;
};

inline constexpr std::int64_t seconds_1970_to_2001 = 978307200;
inline constexpr std::int64_t seconds_1900_to_1970 = 2208988800;

bool is_leap_year(int year) noexcept;
// Days of the month in that year (0 for a month outside 1 to 12).
int days_in_month(int year, int month) noexcept;

// Month 1 to 12 and day 1 to the days of that month in that year.
bool is_valid_date(const parts& p) noexcept;
// Hour at most 23, minute and second at most 59, millisecond at most 999.
bool is_valid_time(const parts& p) noexcept;

// Days since noon UTC of 1 January 4713 BC (proleptic Julian calendar), with the fraction of the
// day. Throws krel::general_exception "Invalid time parts" for an invalid date or time.
double julian_date(const parts& p);

// 0 Monday to 6 Sunday. Throws "Arithmetic overflow" when the date lies outside 32 bits of days.
int day_of_week(double julian);

// Conversions. Each throws krel::general_exception with "Timestamp overflow" (for the 64-bit
// seconds input, "Timestamp overflow." with its full stop) instead of wrapping.
absolute_time to_absolute_time(timestamp t);
absolute_time to_absolute_time(unix_timestamp64 s);
absolute_time to_absolute_time(unix_timestamp s) noexcept;
// Rounds toward minus infinity. Also "Timestamp overflow" for NaN or a value below the 64-bit range.
unix_timestamp64 to_unix_timestamp64(absolute_time a);
// Rounds toward minus infinity (-1 us is second -1).
unix_timestamp to_unix_timestamp(timestamp t);
// Times before 1970 back to 1900 convert too (the seconds are taken modulo 2^32 as NTP does).
ntp_timestamp to_ntp(timestamp t) noexcept;
// The fraction rounds half up to whole microseconds.
timestamp from_ntp(ntp_timestamp n) noexcept;

// Days from 1970-01-01 to the given proleptic Gregorian date, and back. No range checks: callers
// keep within a few million years.
std::int64_t days_from_civil(std::int64_t year, int month, int day) noexcept;
void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) noexcept;

// Formatting hooks for "%{}" (defined with the time text formats): a modifier that names a time
// format ("rfc1123", "iso8601w3c", "rfc3339:date" and the others of krel_time_format.h) writes the
// value as UTC in that format; an empty or other modifier writes an absolute time as "%{f}" writes
// a double and the seconds values as plain decimal numbers. Throws what the conversion to calendar
// parts throws ("Timestamp overflow") and, for "rfc1123", "Invalid time parts".
void format_value(string& out, const absolute_time& value, array_const_ref<char> modifier);
void format_value(string& out, const unix_timestamp64& value, array_const_ref<char> modifier);
void format_value(string& out, const unix_timestamp& value, array_const_ref<char> modifier);

} // namespace krel::time
