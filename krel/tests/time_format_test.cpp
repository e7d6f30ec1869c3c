/*
 * Checks how calendar times are written as text and read back: first against tables of Python
 * results, then against hand-written forms and refusals, and last through the placeholders of time
 * values. Readers deliver the fields as they stand in the text and the zone offset in minutes
 * beside them, without shifting the fields, so both are compared separately. Reader tests start
 * from recognisable old values, which shows that an accepted text overwrites them and a refused
 * one leaves them alone. The forms listed for the HTTP and RFC 3339 readers are also recorded as
 * fuzz seeds.
 */
#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_time_format.h"
#include "time_test_support.h"
#include "fuzz_seed_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace krel::time;

using time_vectors::make_parts;

std::string str(const krel::string& s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }

// The prefix proves two things: the writer appends to what is there, and a refusal adds nothing.
// An unknown name therefore gives exactly "(refused) prefix:".
std::string named(const parts& p, const char* name) {
    krel::string out("prefix:");
    if (!format_named(out, p, name))
        return "(refused) " + str(out);
    return str(out);
}

// A parts value no parser writes, to see that failures leave the output alone.
const parts untouched = make_parts(1111, 11, 11, 11, 11, 11, 111);

// ---------------------------------------------------------------------------------------------
// Against Python's email.utils and datetime

TEST(time_format_against_python, rfc1123_writer) {
    const auto rows = time_vectors::load("rfc1123");
    // A loop over an empty table would pass without checking anything, so a missing or shortened
    // table must fail here.
    ASSERT_GT(rows.size(), 100u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fields[1]);
        const parts p = time_vectors::parse_parts(row.fields[0]);
        EXPECT_EQ(str(format_rfc1123(p)), row.fields[1]);
        EXPECT_EQ(named(p, "rfc1123"), "prefix:" + row.fields[1]);
    }
}

TEST(time_format_against_python, http_date_reader) {
    const auto rows = time_vectors::load("http");
    ASSERT_GT(rows.size(), 100u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fields[0]);
        parts p = untouched;
        // No real offset reaches 12345 minutes, which is more than eight days, so a reader that
        // forgets to store a zero offset is caught.
        int offset = 12345;
        ASSERT_TRUE(parse_rfc1123(std::string_view(row.fields[0]), p, offset));
        // Rows for the readers hold the text first, then the expected parts and the offset; rows
        // for the writers hold the parts first and the text second.
        EXPECT_EQ(p, time_vectors::parse_parts(row.fields[1]));
        EXPECT_EQ(offset, std::stoi(row.fields[2]));
    }
}

TEST(time_format_against_python, rfc3339_reader_and_writer) {
    const auto read = time_vectors::load("iso");
    ASSERT_GT(read.size(), 100u);
    for (const auto& row : read) {
        SCOPED_TRACE(row.fields[0]);
        parts p = untouched;
        int offset = 12345;
        ASSERT_TRUE(parse_iso8601(std::string_view(row.fields[0]), p, offset));
        EXPECT_EQ(p, time_vectors::parse_parts(row.fields[1]));
        EXPECT_EQ(offset, std::stoi(row.fields[2]));
    }
    const auto written = time_vectors::load("isow");
    ASSERT_GT(written.size(), 100u);
    for (const auto& row : written) {
        SCOPED_TRACE(row.fields[1]);
        const parts p = time_vectors::parse_parts(row.fields[0]);
        EXPECT_EQ(str(format_iso8601(p)), row.fields[1]);
        // The name rfc3339 must give the same text as format_iso8601 called without a level.
        EXPECT_EQ(named(p, "rfc3339"), "prefix:" + row.fields[1]);
        // What is written reads back the same.
        parts back = untouched;
        // Starts at 1 because 0 is the expected result; an offset left unwritten would otherwise
        // go unnoticed.
        int offset = 1;
        ASSERT_TRUE(parse_iso8601(std::string_view(row.fields[1]), back, offset));
        EXPECT_EQ(back, p);
        EXPECT_EQ(offset, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Writers

TEST(time_format, named_formats) {
    const parts p = make_parts(1994, 11, 6, 8, 49, 37, 0);
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"rfc1123", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"iso8601w3c", "1994-11-06T08:49:37.000Z"},
        {"iso8601w3c:datehmsm", "1994-11-06T08:49:37.000Z"},
        {"iso8601w3c:datehms", "1994-11-06T08:49:37Z"},
        {"iso8601w3c:datehm", "1994-11-06T08:49Z"},
        {"iso8601w3c:date", "1994-11-06"},
        {"rfc3339", "1994-11-06T08:49:37.000Z"},
        {"rfc3339:date", "1994-11-06"},
        {"rfc3339:time", "08:49:37.000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(named(p, c.name), std::string("prefix:") + c.text);
        EXPECT_EQ(str(format_named(p, c.name)), c.text);
    }
    // Names must match exactly: a different case, a bare colon with no part after it or a trailing
    // blank is enough for a refusal.
    for (const char* unknown : {"", "RFC1123", "rfc3339:", "iso8601", "rfc1123 "}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(named(p, unknown), "(refused) prefix:");
        // The overload that returns a string has no way to report a refusal, so it falls back to
        // the full form with milliseconds.
        EXPECT_EQ(str(format_named(p, unknown)), "1994-11-06T08:49:37.000Z");
    }
}

TEST(time_format, iso8601_levels_and_field_widths) {
    const parts p = make_parts(7, 3, 4, 5, 6, 7, 8);
    // The index is the level: 0 gives the year, 1 adds the month, 2 the day, 3 hour and minute
    // together, 4 the seconds and 5 the milliseconds. The Z appears from level 3 on, with the time
    // of day.
    const char* levels[] = {"0007", "0007-03", "0007-03-04", "0007-03-04T05:06Z", "0007-03-04T05:06:07Z",
                            "0007-03-04T05:06:07.008Z"};
    for (int level = 0; level <= 5; ++level) {
        SCOPED_TRACE(level);
        krel::string out;
        format_iso8601(out, p, level);
        EXPECT_EQ(str(out), levels[level]);
    }
    // A value wider than its field keeps its last digits; nothing is checked.
    krel::string out;
    // Year 12345 becomes 2345, month 123 becomes 23 and 1234 milliseconds become 234, while day 45
    // and the 99s fit their two digits and stay. Callers who need a valid date must check the
    // parts first.
    format_iso8601(out, make_parts(12345, 123, 45, 99, 99, 99, 1234), 5);
    EXPECT_EQ(str(out), "2345-23-45T99:99:99.234Z");
}

TEST(time_format, rfc1123_writer_refuses_invalid_parts) {
    // Unlike the ISO writer, this one validates: 2023 is not a leap year, and hour 24 is out of
    // range. The accepted date below works because 2000 is divisible by 400.
    EXPECT_THROW(format_rfc1123(make_parts(2023, 2, 29)), krel::general_exception);
    EXPECT_THROW(format_rfc1123(make_parts(2023, 1, 1, 24)), krel::general_exception);
    // Milliseconds are dropped.
    EXPECT_EQ(str(format_rfc1123(make_parts(2000, 2, 29, 23, 59, 59, 999))), "Tue, 29 Feb 2000 23:59:59 GMT");
}

// ---------------------------------------------------------------------------------------------
// Readers

TEST(time_format, http_date_forms) {
    // Offsets are signed minutes: -0500 is -(5 * 60) = -300, +0130 is 60 + 30 = 90, and PST is
    // -480. Two-digit years count from 1900, so 94 is 1994 and 05 is 1905. Seconds may be missing
    // and become 0, but a zone is required. 29 February 1900 is refused because a century year is
    // a leap year only when divisible by 400.
    const struct {
        const char* text;
        bool ok;
        parts p;
        int offset;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, make_parts(1994, 11, 6, 8, 49, 37), 0},
        {"06 Nov 1994 08:49:37 GMT", true, make_parts(1994, 11, 6, 8, 49, 37), 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", true, make_parts(1994, 11, 6, 8, 49, 37), 0},
        {"Sun, 06 Nov 94 08:49:37 GMT", true, make_parts(1994, 11, 6, 8, 49, 37), 0},
        {"Sun, 06 Nov 05 08:49:37 GMT", true, make_parts(1905, 11, 6, 8, 49, 37), 0},
        {"Sun, 06 Nov 1994 08:49:37 -0500", true, make_parts(1994, 11, 6, 8, 49, 37), -300},
        {"Sun, 06 Nov 1994 08:49:37 +0130", true, make_parts(1994, 11, 6, 8, 49, 37), 90},
        {"Sun, (Sunday) 06 Nov 1994 08:49:37 GMT", true, make_parts(1994, 11, 6, 8, 49, 37), 0},
        {"Sun, 06 (a (nested) comment)Nov 1994 08:49:37 UT", true, make_parts(1994, 11, 6, 8, 49, 37), 0},
        {"Sun, 06\t(esc\\)aped)Nov 1994 08:49:37 PST", true, make_parts(1994, 11, 6, 8, 49, 37), -480},
        {"Sun, 06 Nov 1994 08:49 EDT", true, make_parts(1994, 11, 6, 8, 49, 0), -240},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing words", true, make_parts(1994, 11, 6, 8, 49, 37), 0},
        {"Xyz, 29 Feb 2000 00:00:00 GMT", true, make_parts(2000, 2, 29), 0}, // the day name is not checked
        {"Sun, 06 nov 1994 08:49:37 GMT", false, {}, 0},
        {"Sun, 06 Nov 1994 08:49:37", false, {}, 0},
        {"Sun, 06 Nov 1994 08:49:37 Z", false, {}, 0},
        {"Sun, 06 Nov 1994", false, {}, 0},
        {"Sun, 06 Nov 1994 08:49:37 +05", false, {}, 0},
        {"Thu, 29 Feb 1900 00:00:00 GMT", false, {}, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, {}, 0},
        {"Sun, 06 Nov 1994 08:60:00 GMT", false, {}, 0},
        {"Sun, 06 Nov 1994 08:49:60 GMT", false, {}, 0},
        {"Sun, 06 Nov 1994 08:49: GMT", false, {}, 0},
        {"Sun, 06Nov 1994 08:49:37 GMT", false, {}, 0},
        {"Sun, 06 (unterminated Nov 1994 08:49:37 GMT", false, {}, 0},
        // A skip takes one blank and the comments right after it, not the blank after a comment.
        {"Sun, 06 (comment) Nov 1994 08:49:37 GMT", false, {}, 0},
        {"", false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Refused texts are recorded as well as accepted ones, so the seeds cover the error paths
        // too.
        record_fuzz_seed("time_fuzz", fuzz_prefix(fuzz_seed::time_rfc1123), c.text);
        parts p = untouched;
        int offset = 12345;
        EXPECT_EQ(parse_rfc1123(c.text, p, offset), c.ok);
        // Some refused texts go wrong near the end, such as the one with no zone after a complete
        // date and time. The reader must therefore hold back its results until the whole text has
        // been accepted.
        EXPECT_EQ(p, c.ok ? c.p : untouched);
        EXPECT_EQ(offset, c.ok ? c.offset : 12345);
    }
}

TEST(time_format, rfc3339_forms) {
    // Fraction digits count from the decimal point: .5 is 500 ms, .05 is 50 ms and .1234 gives
    // 123. An offset of -09:30 is -(9 * 60 + 30) = -570. This reader is stricter than the HTTP
    // one: seconds and a zone are required, the numeric zone needs its colon, and nothing may
    // follow it.
    const struct {
        const char* text;
        bool ok;
        parts p;
        int offset;
    } cases[] = {
        {"1994-11-06T08:49:37Z", true, make_parts(1994, 11, 6, 8, 49, 37), 0},
        {"1994-11-06t08:49:37.1234+01:00", true, make_parts(1994, 11, 6, 8, 49, 37, 123), 60},
        {"1994-11-06T08:49:37.5z", true, make_parts(1994, 11, 6, 8, 49, 37, 500), 0},
        {"1994-11-06T08:49:37.05-09:30", true, make_parts(1994, 11, 6, 8, 49, 37, 50), -570},
        {"2000-02-29T23:59:59.999+00:00", true, make_parts(2000, 2, 29, 23, 59, 59, 999), 0},
        {"1994-11-06T08:49:37", false, {}, 0},
        {"1994-11-06T08:49Z", false, {}, 0},
        {"1994-11-06T08:49:37Zx", false, {}, 0},
        {"1900-02-29T00:00:00Z", false, {}, 0},
        {"1994-11-06T08:49:37.Z", false, {}, 0},
        {"1994-11-06T08:49:37+01", false, {}, 0},
        {"1994-11-06T08:49:37+0100", false, {}, 0},
        {"1994-11-06 08:49:37Z", false, {}, 0},
        {"1994-11-06T24:00:00Z", false, {}, 0},
        {"1994-11-06T23:59:60Z", false, {}, 0},
        {"94-11-06T08:49:37Z", false, {}, 0},
        {"", false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("time_fuzz", fuzz_prefix(fuzz_seed::time_iso8601), c.text);
        parts p = untouched;
        int offset = 12345;
        EXPECT_EQ(parse_iso8601(c.text, p, offset), c.ok);
        EXPECT_EQ(p, c.ok ? c.p : untouched);
        EXPECT_EQ(offset, c.ok ? c.offset : 12345);
    }
}

TEST(time_format, short_date_forms) {
    // Only the fields a form carries are written; the time of day stays as it was.
    const parts base = make_parts(1, 1, 1, 9, 8, 7, 6);
    // Both short date readers keep the base's 09:08:07.006, and its month and day of 1 turn
    // "2020-07" into 1 July. The reader with a T clears the smaller time fields the text leaves
    // out, so "2020T12" gives 12:00:00.000.
    const struct {
        // The three readers share this signature, so one loop can run them all.
        bool (*parse)(krel::array_const_ref<char>, parts&);
        const char* text;
        bool ok;
        parts p;
    } cases[] = {
        {parse_date, "2020-01-31", true, make_parts(2020, 1, 31, 9, 8, 7, 6)},
        {parse_date, "2020-02-30", false, base},
        {parse_date, "2020-1-31", false, base},
        {parse_date, "2020-01-31T", false, base},
        {parse_compact_date, "2020", true, make_parts(2020, 1, 1, 9, 8, 7, 6)},
        {parse_compact_date, "2020-07", true, make_parts(2020, 7, 1, 9, 8, 7, 6)},
        {parse_compact_date, "20200131", true, make_parts(2020, 1, 31, 9, 8, 7, 6)},
        {parse_compact_date, "2020-7", false, base},
        {parse_compact_date, "20201301", false, base},
        {parse_compact_date, "2020-13", false, base},
        {parse_compact_date, "2020/07", false, base},
        {parse_compact_date, "202001311", false, base},
        {parse_basic_date_time, "20200131T2359", true, make_parts(2020, 1, 31, 23, 59, 0, 0)},
        {parse_basic_date_time, "20200131t235958", true, make_parts(2020, 1, 31, 23, 59, 58, 0)},
        {parse_basic_date_time, "2020T12", true, make_parts(2020, 1, 1, 12, 0, 0, 0)},
        {parse_basic_date_time, "2020-07T01", true, make_parts(2020, 7, 1, 1, 0, 0, 0)},
        {parse_basic_date_time, "20200131T235", false, base},
        {parse_basic_date_time, "20200131T240000", false, base},
        {parse_basic_date_time, "20200131", false, base},
        {parse_basic_date_time, "20200230T1200", false, base},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        parts p = base;
        EXPECT_EQ(c.parse(c.text, p), c.ok);
        // Refused rows expect the base itself. In "20200131T240000" the date is fine and the hour
        // is not, so the date must not have been stored before the hour was checked.
        EXPECT_EQ(p, c.p);
    }
}

} // namespace

namespace {

template <typename T>
std::string fmt(const char* format, const T& value) {
    // Formats a single value through the library's placeholder syntax; the text between the braces
    // is what selects a named format.
    krel::string out;
    krel::string::append_formatted(out, format, value);
    return std::string(out.data(), static_cast<std::size_t>(out.size()));
}

TEST(time_format, placeholders_of_time_values) {
    using namespace krel::time;
    const unix_timestamp s32{784111777}; // 1994-11-06 08:49:37 UTC
    const unix_timestamp64 s64{784111777};
    // The same instant a quarter second later, counted from 1 January 2001, which lies 978307200
    // seconds after the Unix epoch. The value is negative, about -194195422.75, and the .25 is
    // exact in binary, so it prints as .250 below.
    const absolute_time a{784111777.25 - 978307200};
    EXPECT_EQ(fmt("%{}", s32), "784111777");
    EXPECT_EQ(fmt("%{}", unix_timestamp{-5}), "-5");
    EXPECT_EQ(fmt("%{}", s64), "784111777");
    // An unknown name is no error for a placeholder: the value falls back to its plain number.
    EXPECT_EQ(fmt("%{nonsense}", s64), "784111777");
    EXPECT_EQ(fmt("%{}", absolute_time{2.5}), "2.5");
    // A whole number of seconds keeps one decimal, so an absolute time still reads as a fractional
    // value.
    EXPECT_EQ(fmt("%{x}", absolute_time{20}), "20.0");
    EXPECT_EQ(fmt("Date: %{rfc1123}", s32), "Date: Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(fmt("%{iso8601w3c:datehm}", s64), "1994-11-06T08:49Z");
    EXPECT_EQ(fmt("%{rfc3339}", a), "1994-11-06T08:49:37.250Z");
    EXPECT_EQ(fmt("%{rfc3339:time}", a), "08:49:37.250Z");
    // One second before the epoch is 23:59:59 on the previous day. Dividing by the seconds of a
    // day with rounding towards zero would give 1 January 1970 instead.
    EXPECT_EQ(fmt("%{rfc3339:date}", unix_timestamp64{-1}), "1969-12-31");
    // A named format of a value without calendar form throws; the plain form never does.
    EXPECT_THROW(fmt("%{rfc3339}", unix_timestamp64{std::int64_t{1} << 62}), krel::general_exception);
    // This is 2 to the power of 62, printed as a plain integer with no calendar conversion.
    EXPECT_EQ(fmt("%{}", unix_timestamp64{std::int64_t{1} << 62}), "4611686018427387904");
}

} // namespace
