#include "Posix/krel_time_platform.h"

#include <ctime>

namespace krel::time {
namespace {

class posix_clock final : public clock_source {
public:
    std::int64_t realtime_us() noexcept override {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        // Floor division keeps times before 1970 right: tv_nsec is always non-negative.
        return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
    }

    std::int64_t monotonic_ns() noexcept override {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
};

posix_clock the_system_clock;
std::atomic<clock_source*> replacement_clock{nullptr};

} // namespace

clock_source& system_clock() noexcept { return the_system_clock; }

clock_source& current_clock() noexcept {
    clock_source* c = replacement_clock.load(std::memory_order_acquire);
    return c != nullptr ? *c : the_system_clock;
}

clock_source* set_clock_source(clock_source* replacement) noexcept {
    return replacement_clock.exchange(replacement, std::memory_order_acq_rel);
}

std::int64_t performance_counter() noexcept { return current_clock().monotonic_ns(); }

std::int64_t process_start_counter() noexcept {
    // A function-local value so that another unit's static initialiser that asks first still gets
    // the real start; the namespace-scope read below makes sure it is taken before main runs.
    static const std::int64_t start = posix_clock{}.monotonic_ns();
    return start;
}

namespace {
[[maybe_unused]] const std::int64_t start_counter_taken = process_start_counter();
} // namespace

int local_offset_minutes_at(std::int64_t unix_seconds) noexcept {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr)
        return 0;
    // tm_gmtoff already includes the daylight-saving adjustment in force at that moment.
    return static_cast<int>(local.tm_gmtoff / 60);
}

fake_clock::fake_clock() noexcept
    : _realtime_us(current_clock().realtime_us()), _monotonic_ns(current_clock().monotonic_ns()),
      _previous(set_clock_source(this)) {}

fake_clock::~fake_clock() { set_clock_source(_previous); }

void fake_clock::advance_us(std::int64_t us) noexcept {
    _realtime_us.fetch_add(us, std::memory_order_acq_rel);
    _monotonic_ns.fetch_add(us * 1000, std::memory_order_acq_rel);
}

void fake_clock::advance_ns(std::int64_t ns) noexcept {
    _monotonic_ns.fetch_add(ns, std::memory_order_acq_rel);
    _realtime_us.fetch_add(ns / 1000, std::memory_order_acq_rel);
}

} // namespace krel::time
