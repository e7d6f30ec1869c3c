#include "Posix/krel_time_platform.h"

#include <ctime>

namespace krel::posix {

std::int64_t realtime_us() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Floor division keeps times before 1970 right: tv_nsec is always non-negative.
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

std::int64_t monotonic_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int local_offset_minutes_at(std::int64_t unix_seconds) noexcept {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr)
        return 0;
    // tm_gmtoff already includes the daylight-saving adjustment in force at that moment.
    return static_cast<int>(local.tm_gmtoff / 60);
}

} // namespace krel::posix
