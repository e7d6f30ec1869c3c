#include "krel_exception.h"
#include "krel_time.h"
#include "krel_time_common.h"
#include "time_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace krel::time;

std::string thrown_message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const krel::general_exception& e) {
        return std::string(std::string_view(e.message_text()));
    }
    return "(nothing thrown)";
}

using time_vectors::make_parts;

std::string duration(std::int64_t us) {
    krel::string out;
    append_duration(out, us);
    return std::string(out.data(), static_cast<std::size_t>(out.size()));
}

// ---------------------------------------------------------------------------------------------
// Against Python's datetime

TEST(time_against_python, calendar_filetime_julian_and_2001_forms) {
    const auto rows = time_vectors::load("cal");
    ASSERT_GT(rows.size(), 400u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fields[0] + " " + row.fields[1]);
        const timestamp t{std::stoll(row.fields[0])};
        const parts expected = time_vectors::parse_parts(row.fields[1]);
        const std::uint64_t filetime = std::stoull(row.fields[2]);
        const double julian = std::stod(row.fields[3]);
        const int weekday = std::stoi(row.fields[4]);
        const double since_2001 = std::stod(row.fields[5]);
        const std::int64_t seconds = static_cast<std::int64_t>(std::floor(t.value / 1e6));

        EXPECT_EQ(calendar_from_timestamp(t), expected);
        EXPECT_EQ(to_filetime(t), filetime);
        EXPECT_EQ(from_filetime(filetime), t);
        EXPECT_EQ(calendar_from_filetime(filetime), expected);
        EXPECT_EQ(seconds_from_filetime(filetime).value, seconds);
        EXPECT_EQ(seconds64_from_calendar(expected).value, seconds);
        EXPECT_EQ(to_unix_timestamp64(to_absolute_time(t)).value, seconds);

        parts whole = expected;
        whole.millisecond = 0;
        EXPECT_EQ(calendar_from_seconds64(unix_timestamp64{seconds}), whole);

        EXPECT_NEAR(julian_date(expected), julian, 1e-7);
        EXPECT_EQ(day_of_week(julian_date(expected)), weekday);

        EXPECT_DOUBLE_EQ(to_absolute_time(t).value, since_2001);
        EXPECT_DOUBLE_EQ(seconds_since_2001_from_calendar(expected).value, since_2001);
        // Through a double the millisecond may come out one short; the rest must agree.
        const parts back = calendar_from_seconds_since_2001(absolute_time{since_2001});
        const std::int64_t back_ms = seconds64_from_calendar(back).value * 1000 + back.millisecond;
        EXPECT_NEAR(static_cast<double>(back_ms), static_cast<double>(seconds * 1000 + expected.millisecond), 1.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Calendar record and Julian date

TEST(calendar_parts, validity) {
    const struct {
        parts p;
        bool date, time;
    } cases[] = {
        {make_parts(2000, 2, 29), true, true},
        {make_parts(1900, 2, 29), false, true},
        {make_parts(2004, 2, 29), true, true},
        {make_parts(2023, 2, 29), false, true},
        {make_parts(2023, 4, 31), false, true},
        {make_parts(2023, 12, 31, 23, 59, 59, 999), true, true},
        {make_parts(2023, 13, 1), false, true},
        {make_parts(2023, 0, 1), false, true},
        {make_parts(2023, 1, 0), false, true},
        {make_parts(2023, 1, 1, 24), true, false},
        {make_parts(2023, 1, 1, 0, 60), true, false},
        {make_parts(2023, 1, 1, 0, 0, 60), true, false},
        {make_parts(2023, 1, 1, 0, 0, 0, 1000), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.p.year) + "-" + std::to_string(c.p.month) + "-" + std::to_string(c.p.day));
        EXPECT_EQ(is_valid_date(c.p), c.date);
        EXPECT_EQ(is_valid_time(c.p), c.time);
    }
}

TEST(calendar_parts, julian_date_and_weekday) {
    EXPECT_EQ(julian_date(make_parts(2000, 1, 1, 12)), 2451545.0);
    EXPECT_EQ(day_of_week(2451545.0), 5);
    EXPECT_EQ(julian_date(make_parts(1970, 1, 1)), 2440587.5);
    EXPECT_EQ(day_of_week(2440587.5), 3); // a Thursday
    EXPECT_EQ(thrown_message([] { julian_date(make_parts(2000, 1, 1, 24)); }), "Invalid time parts");
    EXPECT_EQ(thrown_message([] { julian_date(make_parts(1900, 2, 29)); }), "Invalid time parts");
    EXPECT_EQ(thrown_message([] { day_of_week(3e9); }), "Arithmetic overflow");
    EXPECT_EQ(thrown_message([] { day_of_week(std::nan("")); }), "Arithmetic overflow");
}

// ---------------------------------------------------------------------------------------------
// Representations

TEST(time_forms, absolute_unix_and_ntp) {
    EXPECT_EQ(to_absolute_time(timestamp{0}).value, -978307200.0);
    EXPECT_EQ(to_absolute_time(unix_timestamp{0}).value, -978307200.0);
    EXPECT_EQ(to_absolute_time(unix_timestamp64{978307200}).value, 0.0);
    EXPECT_DOUBLE_EQ(to_absolute_time(timestamp{-1}).value, -978307200.000001);
    EXPECT_EQ(seconds_since_2001_from_calendar(make_parts(2001, 1, 1)).value, 0.0);
    EXPECT_EQ(seconds_since_2001_from_calendar(make_parts(1970, 1, 1)).value, -978307200.0);

    EXPECT_EQ(to_unix_timestamp(timestamp{-1}).value, -1);
    EXPECT_EQ(to_unix_timestamp(timestamp{1'999'999}).value, 1);
    EXPECT_EQ(to_unix_timestamp64(absolute_time{-0.5}).value, 978307199);

    const ntp_timestamp half = to_ntp(timestamp{500'000});
    EXPECT_EQ(half.value >> 32, 2208988800u);
    EXPECT_EQ(half.value & 0xFFFFFFFFu, 0x80000000u);
    EXPECT_EQ(from_ntp(half).value, 500'000);
    // Every microsecond survives the round trip (the fraction rounds half up on the way back).
    for (std::int64_t us : {0LL, 1LL, 999'999LL, 1'700'000'000'123'457LL, 123'456'789LL})
        EXPECT_EQ(from_ntp(to_ntp(timestamp{us})).value, us) << us;
    // Before 1970 the fraction stays a fraction of the second before.
    EXPECT_EQ(from_ntp(to_ntp(timestamp{-1})).value, -1);
}

// The ends of the 64-bit microsecond range convert without leaving 64 bits on the way (the whole
// seconds times 10^6 lie below the lowest timestamp); NTP keeps the seconds modulo 2^32.
TEST(time_forms, extreme_timestamps) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::int64_t us;
        std::uint64_t ntp;
        double since_2001;
    } cases[] = {
        {lowest, 0x07DA23893964A59Cu, -9224350344054.775},
        {lowest + 1, 0x07DA23893964B662u, -9224350344054.775},
        {highest, 0xFF7AD976C69B499Du, 9222393729654.775},
        {-1, 0x83AA7E7FFFFFEF39u, -978307200.000001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.us);
        EXPECT_EQ(to_ntp(timestamp{c.us}).value, c.ntp);
        EXPECT_DOUBLE_EQ(to_absolute_time(timestamp{c.us}).value, c.since_2001);
    }
}

TEST(time_forms, range_checks) {
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[] { to_unix_timestamp(timestamp{(std::int64_t{1} << 31) * 1'000'000}); }, "Timestamp overflow"},
        {[] { to_unix_timestamp(timestamp{(-(std::int64_t{1} << 31) - 1) * 1'000'000}); }, "Timestamp overflow"},
        {[] { to_absolute_time(unix_timestamp64{std::numeric_limits<std::int64_t>::min()}); }, "Timestamp overflow."},
        // Not exactly representable in a double.
        {[] { to_absolute_time(unix_timestamp64{(std::int64_t{1} << 53) + 978307201}); }, "Timestamp overflow."},
        {[] { to_unix_timestamp64(absolute_time{9.3e18}); }, "Timestamp overflow"},
        {[] { to_unix_timestamp64(absolute_time{std::nan("")}); }, "Timestamp overflow"},
        {[] { to_unix_timestamp64(absolute_time{-1e19}); }, "Timestamp overflow"},
        {[] { to_filetime(timestamp{-microsecond_epoch_offset - 1}); }, "Timestamp overflow"},
        {[] { to_filetime(timestamp{1844674407370955161LL - microsecond_epoch_offset + 1}); }, "Timestamp overflow"},
        {[] { calendar_from_timestamp(timestamp{-microsecond_epoch_offset - 1}); }, "Timestamp overflow"},
        // FILETIME values from 2^63 on have no calendar form.
        {[] { calendar_from_filetime(std::uint64_t{1} << 63); }, "Timestamp overflow"},
        {[] { calendar_from_seconds64(unix_timestamp64{922337203686}); }, "Timestamp overflow"},
        {[] { calendar_from_seconds64(unix_timestamp64{-11644473601}); }, "Timestamp overflow"},
        {[] { calendar_from_seconds64(unix_timestamp64{910692730086}); }, "Timestamp overflow"},
        {[] { calendar_from_seconds_since_2001(absolute_time{-12622780801.0}); }, "Timestamp overflow"},
        {[] { calendar_from_seconds_since_2001(absolute_time{std::nan("")}); }, "Timestamp overflow"},
        {[] { calendar_from_seconds_since_2001(absolute_time{HUGE_VAL}); }, "Timestamp overflow"},
        {[] { seconds64_from_calendar(make_parts(2023, 2, 30)); }, "Invalid time parts"},
        {[] { seconds32_from_calendar(make_parts(2038, 1, 19, 3, 14, 8)); }, "Timestamp overflow"},
        {[] { to_int32(std::int64_t{1} << 31); }, "Timestamp overflow"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(thrown_message(cases[i].call), cases[i].message);
    }
    // The edges that still fit.
    EXPECT_EQ(to_filetime(timestamp{-microsecond_epoch_offset}), 0u);
    EXPECT_EQ(to_filetime(timestamp{1844674407370955161LL - microsecond_epoch_offset}), 18446744073709551610u);
    EXPECT_EQ(calendar_from_filetime(0x7FFFFFFFFFFFFFFFu).year, 30828);
    EXPECT_EQ(calendar_from_seconds64(unix_timestamp64{-11644473600}), make_parts(1601, 1, 1));
    EXPECT_EQ(seconds32_from_calendar(make_parts(2038, 1, 19, 3, 14, 7)).value, 2147483647);
    EXPECT_EQ(calendar_from_seconds32(unix_timestamp{std::numeric_limits<std::int32_t>::min()}),
              make_parts(1901, 12, 13, 20, 45, 52));
}

TEST(time_forms, filetime_rounds_toward_minus_infinity) {
    const struct {
        std::uint64_t filetime;
        std::int64_t us;
        std::int64_t seconds;
    } cases[] = {
        {filetime_epoch_offset, 0, 0},
        {filetime_epoch_offset - 1, -1, -1},
        {filetime_epoch_offset - 10, -1, -1},
        {filetime_epoch_offset - 11, -2, -1},
        {filetime_epoch_offset - 10'000'000, -1'000'000, -1},
        {filetime_epoch_offset - 10'000'001, -1'000'001, -2},
        {0, -microsecond_epoch_offset, -11644473600},
        {filetime_epoch_offset + 19, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filetime);
        EXPECT_EQ(from_filetime(c.filetime).value, c.us);
        EXPECT_EQ(seconds_from_filetime(c.filetime).value, c.seconds);
    }
}

TEST(time_forms, ntp_arithmetic) {
    const ntp_timestamp start{std::uint64_t{5000} << 32};
    EXPECT_EQ(ntp_add_milliseconds(start, -1500).value, (std::uint64_t{4999} << 32) - 0x80000000u);
    EXPECT_EQ(ntp_add_milliseconds(start, 1500).value, (std::uint64_t{5001} << 32) + 0x80000000u);
    EXPECT_EQ(ntp_add_milliseconds(start, 1).value, start.value + 4294967);
    EXPECT_EQ(ntp_add_milliseconds(start, 0).value, start.value);
    EXPECT_EQ(ntp_add_milliseconds(start, std::numeric_limits<std::int32_t>::min()).value,
              start.value - ((std::uint64_t{2147483} << 32) + (std::uint64_t{648} << 32) / 1000));
    EXPECT_EQ(ntp_add_seconds(start, 7).value, std::uint64_t{5007} << 32);
    // The seconds wrap modulo 2^32 as NTP eras do.
    EXPECT_EQ(ntp_add_seconds(ntp_timestamp{0xFFFFFFFF00000000u}, 1).value, 0u);
}

// ---------------------------------------------------------------------------------------------
// Text

TEST(time_text, durations) {
    const std::int64_t ms = 1000, s = 1000 * ms, min = 60 * s, h = 60 * min, d = 24 * h;
    const struct {
        std::int64_t us;
        const char* text;
    } cases[] = {
        {0, "0"},
        {d + h + min + s + ms + 1, "1d1h1m1s1ms1us"},
        {s, "1000ms"},
        {h, "60m"},
        {d, "24h"},
        {-1500, "-1ms500us"},
        {1, "1us"},
        {ms, "1000us"},
        {ms + 1, "1ms1us"},
        {2 * d, "2d"},
        {3 * d + 5, "3d5us"},
        {std::numeric_limits<std::int64_t>::min(), "-106751991d4h54s775ms808us"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.us);
        EXPECT_EQ(duration(c.us), c.text);
    }
}

TEST(time_text, compact_time_of_day) {
    const struct {
        const char* text;
        bool ok;
        int h, m, s;
    } cases[] = {
        {"23", true, 23, 0, 0},     {"2359", true, 23, 59, 0}, {"235959", true, 23, 59, 59},
        {"235960", false, 0, 0, 0}, {"2400", false, 0, 0, 0}, {"2360", false, 0, 0, 0},
        {"235", false, 0, 0, 0},    {"", false, 0, 0, 0},     {"12:30", false, 0, 0, 0},
        {"1a", false, 0, 0, 0},     {"0000000", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        parts p = make_parts(2020, 1, 2, 9, 9, 9, 9);
        EXPECT_EQ(parse_compact_time_of_day(c.text, p), c.ok);
        if (c.ok)
            EXPECT_EQ(p, make_parts(2020, 1, 2, c.h, c.m, c.s, 0));
        else
            EXPECT_EQ(p, make_parts(2020, 1, 2, 9, 9, 9, 9));
    }
}

// ---------------------------------------------------------------------------------------------
// The clock

class scoped_tz {
public:
    explicit scoped_tz(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            _old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~scoped_tz() {
        if (_old)
            ::setenv("TZ", _old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> _old;
};

TEST(clock, wall_clock_forms_follow_the_clock_source) {
    fake_clock clock;
    const std::int64_t t = 1'700'000'000'123'456; // 2023-11-14 22:13:20.123456 UTC
    clock.set_realtime_us(t);
    EXPECT_EQ(now().value, t);
    EXPECT_EQ(now_seconds64().value, 1'700'000'000);
    EXPECT_EQ(now_seconds().value, 1'700'000'000);
    EXPECT_DOUBLE_EQ(now_seconds_since_2001().value, 1'700'000'000.123456 - 978307200);
    EXPECT_EQ(utc_now_calendar(), make_parts(2023, 11, 14, 22, 13, 20, 123));

    clock.set_realtime_us(-1);
    EXPECT_EQ(now_seconds64().value, -1);
    clock.set_realtime_us(std::int64_t{1} << 31 << 20); // long after 2038
    EXPECT_EQ(thrown_message([] { now_seconds(); }), "Timestamp overflow");
}

TEST(clock, timezone_offset_includes_daylight_saving_time) {
    fake_clock clock;
    const struct {
        const char* zone;
        std::int64_t at_seconds;
        int offset;
    } cases[] = {
        {"Europe/Berlin", 1'719'835'200, 120},    // 2024-07-01 12:00 UTC, summer time
        {"Europe/Berlin", 1'705'320'000, 60},     // 2024-01-15 12:00 UTC
        {"America/New_York", 1'719'835'200, -240}, // EDT
        {"America/New_York", 1'705'320'000, -300}, // EST
        {"Asia/Kolkata", 1'719'835'200, 330},
        {"UTC", 1'719'835'200, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.at_seconds));
        scoped_tz tz(c.zone);
        clock.set_realtime_us(c.at_seconds * 1'000'000 + 250'000);
        EXPECT_EQ(timezone_offset_minutes(), c.offset);
        EXPECT_EQ(local_now_seconds().value, c.at_seconds + c.offset * 60);
        EXPECT_DOUBLE_EQ(local_now_seconds_since_2001().value, c.at_seconds + c.offset * 60 + 0.25 - 978307200);
    }
}

// A local offset that would carry the clock's time out of 64 bits is an overflow, not a wrap.
TEST(clock, local_time_at_the_ends_of_the_range) {
    fake_clock clock;
    const struct {
        const char* zone;
        std::int64_t realtime_us;
    } cases[] = {
        {"America/New_York", std::numeric_limits<std::int64_t>::min()},
        {"Asia/Kolkata", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        scoped_tz tz(c.zone);
        clock.set_realtime_us(c.realtime_us);
        if (timezone_offset_minutes() == 0)
            GTEST_SKIP() << "no zone data for " << c.zone;
        EXPECT_EQ(thrown_message([] { local_now_seconds(); }), "Timestamp overflow");
        EXPECT_EQ(thrown_message([] { local_now_seconds_since_2001(); }), "Timestamp overflow");
    }
}

TEST(clock, monotonic_stamps_and_uptime) {
    fake_clock clock;
    counter_stamp stamp;
    EXPECT_FALSE(stamp.present());
    stamp.start();
    EXPECT_TRUE(stamp.present());
    const std::int64_t origin = performance_counter();
    const std::int64_t up = uptime_us();
    clock.advance_us(1'234'567);
    EXPECT_EQ(stamp.elapsed_ms(), 1234);
    EXPECT_EQ(stamp.elapsed_ms64(), 1234);
    EXPECT_EQ(elapsed_us_coarse(origin), 1'234'000);
    EXPECT_EQ(uptime_us() - up, 1'234'567);
    EXPECT_EQ(counter_elapsed_ms(origin, performance_counter()), 1234);
    EXPECT_EQ(counter_elapsed_us(origin, performance_counter()), 1'234'567);
    EXPECT_EQ(stamp.take_elapsed_ms(), 1234);
    EXPECT_FALSE(stamp.present());

    stamp.start();
    clock.advance_ms(std::int64_t{1} << 31);
    EXPECT_EQ(thrown_message([&] { stamp.elapsed_ms(); }), "Integer overflow");
    EXPECT_EQ(thrown_message([&] { elapsed_us_coarse(origin); }), "Timestamp overflow");
    EXPECT_EQ(stamp.take_elapsed_ms64(), std::int64_t{1} << 31);
    EXPECT_FALSE(stamp.present());

    // Readings on either side of the 64-bit wrap are still 2000 ns apart.
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(counter_elapsed_us(highest - 999, std::numeric_limits<std::int64_t>::min() + 1000), 2);
    EXPECT_EQ(counter_elapsed_ms(highest, highest), 0);

    // A stamp held for a year does not overflow in the conversion.
    stamp.start();
    clock.advance_ms(365LL * 86'400'000);
    EXPECT_EQ(stamp.elapsed_ms64(), 365LL * 86'400'000);
}

TEST(clock, system_clock_agrees_with_the_c_library) {
    const std::int64_t ours = system_clock().realtime_us() / 1'000'000;
    const std::int64_t theirs = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_LE(std::abs(ours - theirs), 1);
    const std::int64_t a = system_clock().monotonic_ns();
    const std::int64_t b = system_clock().monotonic_ns();
    EXPECT_LE(a, b);
    EXPECT_LE(process_start_counter(), a);
}

TEST(clock, fake_clock_installs_and_restores) {
    clock_source* before = &current_clock();
    {
        fake_clock outer;
        EXPECT_EQ(&current_clock(), &outer);
        {
            fake_clock inner;
            EXPECT_EQ(&current_clock(), &inner);
        }
        EXPECT_EQ(&current_clock(), &outer);
    }
    EXPECT_EQ(&current_clock(), before);
}

} // namespace
