/*
 * Converts between the integer, floating-point and NTP forms of a time and does the calendar
 * arithmetic on day counts. Microsecond input is floored to a whole second and any fraction is
 * worked out apart from it, so times before and after 1970 take one path. Conversions that can
 * throw test the range before the cast or addition that would leave it. Calendar fields pass the
 * validity checks before a Julian date is computed from them, and that date is what the weekday is
 * taken from. No state is kept, so calls may come in any order.
 */
#include "krel_time_common.h"

#include "krel_exception.h"

#include <cmath>
#include <limits>

namespace krel::time {
namespace {

constexpr std::int64_t us_per_second = 1'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    // Division truncates toward zero, so a negative inexact quotient is one too high: -1 / 1000000
    // gives 0 and becomes -1. b must not be 0.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The microseconds into the second, 0 to 999,999 also before 1970. Taken from the remainder, since
// the whole seconds times 10^6 leave 64 bits near the lowest timestamp.
std::int64_t microseconds_of_second(std::int64_t us) noexcept {
    const std::int64_t r = us % us_per_second;
    return r < 0 ? r + us_per_second : r;
}

// Whether seconds (since 1970) minus 978307200 stays in 64 bits and is held exactly by a double.
bool fits_absolute(std::int64_t seconds) noexcept {
    // Tested first because the subtraction below would overflow for these values.
    if (seconds < std::numeric_limits<std::int64_t>::min() + seconds_1970_to_2001)
        return false;
    const std::int64_t diff = seconds - seconds_1970_to_2001;
    const double d = static_cast<double>(diff);
    // 2^63 is exactly representable but outside int64; every double below it in magnitude converts
    // back without undefined behaviour.
    if (!(d < 9223372036854775808.0))
        return false;
    // Above 2^53 a double skips integers: 2^53 + 1 comes back as 2^53 and is refused.
    return static_cast<std::int64_t>(d) == diff;
}

} // namespace

bool is_leap_year(int year) noexcept {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

int days_in_month(int year, int month) noexcept {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Must precede the table access, which month - 1 would otherwise leave. The 0 returned makes
    // every day of such a month invalid.
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

bool is_valid_date(const parts& p) noexcept {
    return p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= days_in_month(p.year, p.month);
}

bool is_valid_time(const parts& p) noexcept {
    return p.hour <= 23 && p.minute <= 59 && p.second <= 59 && p.millisecond <= 999;
}

double julian_date(const parts& p) {
    if (!is_valid_date(p) || !is_valid_time(p))
        throw_general_exception("Invalid time parts", KREL_LOCATION);
    // March-based year: January and February count with the previous year.
    const std::int64_t a = floor_div(p.month - 3, 12);
    const std::int64_t c = floor_div(p.year + a, 100);
    const std::int64_t y = p.year + a - 100 * c;
    if (c != 0) {
        const std::int64_t limit = c < 0 ? 2147483648LL : 2147483647LL;
        if (limit / (c < 0 ? -c : c) < 146097)
            throw_general_exception("Arithmetic overflow", KREL_LOCATION);
    }
    const std::int64_t ms = ((std::int64_t{p.hour} * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond;
    // For 2000-01-01, a is -1, c is 19 and y is 99: 1 + 1721119 + 306 + 36159 + 693960 = 2451545.
    const std::int64_t days = p.day + 1721119 + floor_div(153 * (p.month - 12 * a) - 457, 5) +
                              floor_div(36525 * y, 100) + floor_div(146097 * c, 4);
    // Julian days begin at noon, so midnight lies half a day before the whole number: 2000-01-01
    // 00:00 is 2451544.5.
    return static_cast<double>(days) + static_cast<double>(ms) / 86400000.0 - 0.5;
}

int day_of_week(double julian) {
    const double shifted = julian < 0 ? julian - 0.5 : julian + 0.5;
    // Written as a negated range so that NaN, which fails both comparisons, throws too.
    if (!(shifted >= -2147483648.0 && shifted < 2147483648.0))
        throw_general_exception("Arithmetic overflow", KREL_LOCATION);
    const std::int64_t n = static_cast<std::int64_t>(shifted);
    // 2000-01-01 00:00 shifts to 2451545, and 2451545 % 7 is 5, a Saturday.
    return static_cast<int>((n < 0 ? -n : n) % 7);
}

absolute_time to_absolute_time(timestamp t) {
    const std::int64_t s = floor_div(t.value, us_per_second);
    if (!fits_absolute(s))
        throw_general_exception("Timestamp overflow", KREL_LOCATION);
    // The fraction is added to the floored second, so -1 us is second -1 plus 0.999999.
    return {static_cast<double>(s - seconds_1970_to_2001) +
            static_cast<double>(microseconds_of_second(t.value)) / 1e6};
}

absolute_time to_absolute_time(unix_timestamp64 s) {
    if (!fits_absolute(s.value))
        throw_general_exception("Timestamp overflow.", KREL_LOCATION);
    return {static_cast<double>(s.value - seconds_1970_to_2001)};
}

absolute_time to_absolute_time(unix_timestamp s) noexcept {
    return {static_cast<double>(s.value) - static_cast<double>(seconds_1970_to_2001)};
}

unix_timestamp64 to_unix_timestamp64(absolute_time a) {
    const double f = std::floor(a.value);
    // NaN and values outside 64 bits would make the conversion undefined; within 64 bits the rule is
    // floor(a) at most 2^63 - 978307201.
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0))
        throw_general_exception("Timestamp overflow", KREL_LOCATION);
    const std::int64_t whole = static_cast<std::int64_t>(f);
    // Keeps the addition below from overflowing.
    if (whole > std::numeric_limits<std::int64_t>::max() - seconds_1970_to_2001)
        throw_general_exception("Timestamp overflow", KREL_LOCATION);
    return {whole + seconds_1970_to_2001};
}

unix_timestamp to_unix_timestamp(timestamp t) {
    const std::int64_t s = floor_div(t.value, us_per_second);
    if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max())
        throw_general_exception("Timestamp overflow", KREL_LOCATION);
    return {static_cast<std::int32_t>(s)};
}

ntp_timestamp to_ntp(timestamp t) noexcept {
    // Floor division keeps the fraction non-negative before 1970; from 1970 on it is the plain
    // truncating split.
    const std::int64_t s = floor_div(t.value, us_per_second);
    const auto us = static_cast<std::uint64_t>(microseconds_of_second(t.value));
    // Modulo 2^32 in unsigned arithmetic: the sum leaves 64 bits for the lowest timestamps.
    const std::uint64_t seconds =
        (static_cast<std::uint64_t>(s) + static_cast<std::uint64_t>(seconds_1900_to_1970)) & 0xFFFFFFFFu;
    // us is below 2^20, so the shift fits 64 bits. The division truncates: 1 us becomes 4294.
    const std::uint64_t fraction = (us << 32) / 1'000'000;
    return {(seconds << 32) | fraction};
}

timestamp from_ntp(ntp_timestamp n) noexcept {
    const std::int64_t seconds = static_cast<std::int64_t>(n.value >> 32);
    const std::uint64_t fraction = n.value & 0xFFFFFFFFu;
    // fraction * 10^6 / 2^32 = fraction * 15625 / 2^26, rounded half up.
    const std::int64_t us = static_cast<std::int64_t>((fraction * 15625 + (1u << 25)) >> 26);
    return {seconds * us_per_second + us - seconds_1900_to_1970 * us_per_second};
}

// Howard Hinnant's days_from_civil / civil_from_days over 400-year eras.
std::int64_t days_from_civil(std::int64_t y, int m, int d) noexcept {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    // Day of the March-based year, 0 for 1 March. The 153 / 5 slope reproduces the 31 and 30 day
    // pattern of the months from March on.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 itself era is 4 and
    // doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& year, int& month, int& day) noexcept {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on day 146096, the 29
    // February that ends an era: without it 146000 / 365 would give year 400 instead of 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next civil year: day 0 has yoe 369, era 4 and month 1, so
    // 369 + 1600 + 1 = 1970.
    year = yoe + era * 400 + (month <= 2);
}

} // namespace krel::time
