#include "krel_time.h"

#include "Posix/krel_time_platform.h"
#include "krel_exception.h"
#include "krel_string.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include <pthread.h>

namespace krel::time {

// --- clock source ---

namespace {

class os_clock final : public clock_source {
public:
    std::int64_t realtime_us() noexcept override { return posix::realtime_us(); }
    std::int64_t monotonic_ns() noexcept override { return posix::monotonic_ns(); }
};

os_clock the_system_clock;
std::atomic<clock_source*> replacement_clock{nullptr};

// Readers inside a replacement clock right now, counted in the slot of the epoch they started in. A
// fake clock that goes moves the epoch on and waits for the old slot only: readers that come after
// count in the other slot and already see the clock that replaced it, so a stream of overlapping
// readers cannot keep it waiting, and a thread that read the pointer just before the swap never
// calls into a destroyed clock.
std::atomic<unsigned> reader_epoch{0};
std::atomic<int> readers[2] = {0, 0};

// A forked child has only the thread that forked, which was not inside a reading; the counts it
// inherits from the parent's other threads would never be lowered.
[[maybe_unused]] const int reader_counts_reset_in_children = pthread_atfork(nullptr, nullptr, [] {
    readers[0].store(0);
    readers[1].store(0);
});

// `read` applied to the clock in force; the system clock's path takes no count.
template <class Read>
std::int64_t read_clock(Read read) noexcept {
    if (replacement_clock.load() == nullptr)
        return read(the_system_clock);
    std::atomic<int>& slot = readers[reader_epoch.load() & 1u];
    slot.fetch_add(1);
    clock_source* c = replacement_clock.load();
    const std::int64_t value = read(c != nullptr ? *c : the_system_clock);
    slot.fetch_sub(1);
    return value;
}

void wait_for_readers_of_the_replaced_clock() noexcept {
    const std::atomic<int>& slot = readers[reader_epoch.fetch_add(1) & 1u];
    while (slot.load() != 0)
        std::this_thread::yield();
}

} // namespace

clock_source& system_clock() noexcept {
    return the_system_clock;
}

clock_source& current_clock() noexcept {
    clock_source* c = replacement_clock.load(std::memory_order_acquire);
    return c != nullptr ? *c : the_system_clock;
}

clock_source* set_clock_source(clock_source* replacement) noexcept {
    return replacement_clock.exchange(replacement, std::memory_order_acq_rel);
}

std::int64_t performance_counter() noexcept {
    return read_clock([](clock_source& c) { return c.monotonic_ns(); });
}

std::int64_t process_start_counter() noexcept {
    // A function-local value so that another unit's static initialiser that asks first still gets
    // the real start; the namespace-scope read below makes sure it is taken before main runs.
    static const std::int64_t start = posix::monotonic_ns();
    return start;
}

namespace {
[[maybe_unused]] const std::int64_t start_counter_taken = process_start_counter();
} // namespace

fake_clock::fake_clock() noexcept
    : _realtime_us(current_clock().realtime_us()), _monotonic_ns(current_clock().monotonic_ns()),
      _previous(set_clock_source(this)) {}

fake_clock::~fake_clock() {
    set_clock_source(_previous);
    wait_for_readers_of_the_replaced_clock();
}

void fake_clock::advance_us(std::int64_t us) noexcept {
    _realtime_us.fetch_add(us, std::memory_order_acq_rel);
    _monotonic_ns.fetch_add(us * 1000, std::memory_order_acq_rel);
}

void fake_clock::advance_ns(std::int64_t ns) noexcept {
    _monotonic_ns.fetch_add(ns, std::memory_order_acq_rel);
    _realtime_us.fetch_add(ns / 1000, std::memory_order_acq_rel);
}

// --- readings and conversions ---

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

[[noreturn]] void timestamp_overflow(const location& where) {
    throw_general_exception("Timestamp overflow", where);
}

// Calendar fields of a count of 100-nanosecond units since 1601.
parts parts_from_ticks_1601(std::int64_t ticks) {
    const std::int64_t seconds = ticks / filetime_ticks_per_second; // ticks >= 0
    const std::int64_t days = seconds / 86400 - 134774;             // 134774 days from 1601 to 1970
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    civil_from_days(days, year, month, day);
    const std::int64_t in_day = seconds % 86400;
    parts p;
    p.year = static_cast<std::int16_t>(year);
    p.month = static_cast<std::int16_t>(month);
    p.day = static_cast<std::int16_t>(day);
    p.hour = static_cast<std::uint16_t>(in_day / 3600);
    p.minute = static_cast<std::uint16_t>(in_day / 60 % 60);
    p.second = static_cast<std::uint16_t>(in_day % 60);
    p.millisecond = static_cast<std::uint16_t>(ticks % filetime_ticks_per_second / 10000);
    return p;
}

// Whole seconds since 1970 of valid calendar fields (milliseconds left out).
std::int64_t seconds_of(const parts& p) {
    if (!is_valid_date(p) || !is_valid_time(p))
        throw_general_exception("Invalid time parts", KREL_LOCATION);
    return days_from_civil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
}

void append_decimal(string& out, std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(array_const_ref<char>(digits, static_cast<std::int32_t>(end - digits)));
}

std::int64_t wall_clock_us() noexcept {
    return read_clock([](clock_source& c) { return c.realtime_us(); });
}

// The local wall-clock time; "Timestamp overflow" when the offset moves it out of 64 bits.
std::int64_t local_wall_clock_us() {
    const std::int64_t us = wall_clock_us();
    const std::int64_t offset = std::int64_t{posix::local_offset_minutes_at(floor_div(us, 1'000'000))} * 60'000'000;
    std::int64_t local = 0;
    if (__builtin_add_overflow(us, offset, &local))
        timestamp_overflow(KREL_LOCATION);
    return local;
}

// to - from of two counter readings, wrapping instead of overflowing for readings far apart.
std::int64_t counter_delta(std::int64_t from, std::int64_t to) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from));
}

} // namespace

// --- wall clock ---

timestamp now() {
    return {wall_clock_us()};
}

unix_timestamp64 now_seconds64() {
    return {floor_div(wall_clock_us(), 1'000'000)};
}

unix_timestamp now_seconds() {
    return {to_int32(floor_div(wall_clock_us(), 1'000'000))};
}

unix_timestamp local_now_seconds() {
    return {to_int32(floor_div(local_wall_clock_us(), 1'000'000))};
}

absolute_time now_seconds_since_2001() {
    return to_absolute_time(timestamp{wall_clock_us()});
}

absolute_time local_now_seconds_since_2001() {
    return to_absolute_time(timestamp{local_wall_clock_us()});
}

parts utc_now_calendar() {
    return calendar_from_timestamp(timestamp{wall_clock_us()});
}

int timezone_offset_minutes() {
    return posix::local_offset_minutes_at(floor_div(wall_clock_us(), 1'000'000));
}

// --- conversions ---

timestamp from_filetime(std::uint64_t f) noexcept {
    if (f >= filetime_epoch_offset)
        return {static_cast<std::int64_t>((f - filetime_epoch_offset) / 10)};
    return {floor_div(static_cast<std::int64_t>(f) - static_cast<std::int64_t>(filetime_epoch_offset), 10)};
}

unix_timestamp64 seconds_from_filetime(std::uint64_t f) noexcept {
    if (f >= filetime_epoch_offset)
        return {static_cast<std::int64_t>((f - filetime_epoch_offset) / filetime_ticks_per_second)};
    return {floor_div(static_cast<std::int64_t>(f) - static_cast<std::int64_t>(filetime_epoch_offset),
                      filetime_ticks_per_second)};
}

std::uint64_t to_filetime(timestamp t) {
    if (t.value < -microsecond_epoch_offset || t.value > 1844674407370955161LL - microsecond_epoch_offset)
        timestamp_overflow(KREL_LOCATION);
    return static_cast<std::uint64_t>(t.value + microsecond_epoch_offset) * 10;
}

parts calendar_from_filetime(std::uint64_t f) {
    if (f > static_cast<std::uint64_t>(int64_max))
        timestamp_overflow(KREL_LOCATION);
    return parts_from_ticks_1601(static_cast<std::int64_t>(f));
}

parts calendar_from_timestamp(timestamp t) {
    return calendar_from_filetime(to_filetime(t));
}

parts calendar_from_seconds64(unix_timestamp64 s) {
    constexpr std::int64_t offset = static_cast<std::int64_t>(filetime_epoch_offset);
    if (s.value > 922337203685LL || s.value < -922337203685LL)
        timestamp_overflow(KREL_LOCATION);
    const std::int64_t ticks = s.value * filetime_ticks_per_second; // fits: |s| <= 922337203685
    if (ticks > int64_max - offset || ticks + offset < 0)
        timestamp_overflow(KREL_LOCATION);
    return parts_from_ticks_1601(ticks + offset);
}

parts calendar_from_seconds32(unix_timestamp s) noexcept {
    return parts_from_ticks_1601(std::int64_t{s.value} * filetime_ticks_per_second +
                                 static_cast<std::int64_t>(filetime_epoch_offset));
}

parts calendar_from_seconds_since_2001(absolute_time a) {
    const double x = a.value;
    // NaN fails every comparison, so it is refused along with the values out of range.
    if (!(x >= -static_cast<double>(seconds_1601_to_2001)) || !(x <= std::numeric_limits<double>::max()) ||
        x + static_cast<double>(seconds_1601_to_2001) > 1844674407370.0)
        timestamp_overflow(KREL_LOCATION);
    const double ticks = (x + static_cast<double>(seconds_1601_to_2001)) * 1e7;
    return calendar_from_filetime(static_cast<std::uint64_t>(ticks));
}

unix_timestamp64 seconds64_from_calendar(const parts& p) {
    return {seconds_of(p)};
}

unix_timestamp seconds32_from_calendar(const parts& p) {
    return {to_int32(seconds_of(p))};
}

absolute_time seconds_since_2001_from_calendar(const parts& p) {
    const std::int64_t seconds = seconds_of(p);
    return {static_cast<double>(seconds - seconds_1970_to_2001) + p.millisecond / 1000.0};
}

std::int32_t to_int32(std::int64_t value) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        timestamp_overflow(KREL_LOCATION);
    return static_cast<std::int32_t>(value);
}

ntp_timestamp ntp_add_milliseconds(ntp_timestamp n, std::int32_t ms) noexcept {
    // Taken in 64 bits so that the magnitude of INT32_MIN exists.
    const std::uint64_t magnitude =
        ms < 0 ? static_cast<std::uint64_t>(-std::int64_t{ms}) : std::uint64_t(ms);
    const std::uint64_t delta = (magnitude / 1000) * (std::uint64_t{1} << 32) +
                                ((magnitude % 1000) * (std::uint64_t{1} << 32)) / 1000;
    return {ms < 0 ? n.value - delta : n.value + delta};
}

ntp_timestamp ntp_add_seconds(ntp_timestamp n, std::uint32_t seconds) noexcept {
    return {n.value + (std::uint64_t{seconds} << 32)};
}

// --- monotonic time ---

std::int64_t counter_elapsed_ms(std::int64_t from, std::int64_t to) noexcept {
    const std::int64_t delta = counter_delta(from, to);
    return delta / performance_frequency * 1000 + delta % performance_frequency * 1000 / performance_frequency;
}

std::int64_t counter_elapsed_us(std::int64_t from, std::int64_t to) noexcept {
    const std::int64_t delta = counter_delta(from, to);
    return delta / performance_frequency * 1'000'000 +
           delta % performance_frequency * 1'000'000 / performance_frequency;
}

void counter_stamp::start() noexcept {
    _counter = performance_counter();
    _present = true;
}

std::int64_t counter_stamp::elapsed_ms64() const noexcept {
    // (delta * 1000) / frequency, computed without the multiplication that would overflow after
    // about 106 days with a nanosecond counter; the frequency is a multiple of 1000.
    return counter_delta(_counter, performance_counter()) / (performance_frequency / 1000);
}

std::int32_t counter_stamp::elapsed_ms() const {
    const std::int64_t ms = elapsed_ms64();
    if (ms > std::numeric_limits<std::int32_t>::max())
        throw_general_exception("Integer overflow", KREL_LOCATION);
    return static_cast<std::int32_t>(ms);
}

std::int32_t counter_stamp::take_elapsed_ms() {
    const std::int32_t ms = elapsed_ms();
    _present = false;
    return ms;
}

std::int64_t counter_stamp::take_elapsed_ms64() noexcept {
    const std::int64_t ms = elapsed_ms64();
    _present = false;
    return ms;
}

std::int64_t elapsed_us_coarse(std::int64_t counter) {
    return std::int64_t{to_int32(counter_elapsed_ms(counter, performance_counter()))} * 1000;
}

std::int64_t uptime_us() noexcept {
    return counter_elapsed_us(process_start_counter(), performance_counter());
}

// --- text ---

void append_duration(string& out, std::int64_t microseconds) {
    if (microseconds == 0) {
        out.push_back('0');
        return;
    }
    std::uint64_t rest = static_cast<std::uint64_t>(microseconds);
    if (microseconds < 0) {
        out.push_back('-');
        rest = 0 - rest; // the magnitude, INT64_MIN included
    }
    static constexpr struct {
        std::uint64_t length;
        const char* suffix;
    } units[] = {{86'400'000'000ULL, "d"},
                 {3'600'000'000ULL, "h"},
                 {60'000'000ULL, "m"},
                 {1'000'000ULL, "s"},
                 {1000ULL, "ms"}};
    for (const auto& unit : units) {
        if (rest > unit.length) {
            append_decimal(out, rest / unit.length);
            out.append(array_const_ref<char>(unit.suffix));
            rest %= unit.length;
        }
    }
    if (rest >= 1) {
        append_decimal(out, rest);
        out.append(array_const_ref<char>("us"));
    }
}

bool parse_compact_time_of_day(array_const_ref<char> text, parts& out) {
    const std::int32_t n = text.size();
    if (n != 2 && n != 4 && n != 6)
        return false;
    int fields[3] = {0, 0, 0};
    for (std::int32_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        fields[i / 2] = fields[i / 2] * 10 + (c - '0');
    }
    if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59)
        return false;
    out.hour = static_cast<std::uint16_t>(fields[0]);
    out.minute = static_cast<std::uint16_t>(fields[1]);
    out.second = static_cast<std::uint16_t>(fields[2]);
    out.millisecond = 0;
    return true;
}

} // namespace krel::time
