// The wall clock moved by a chosen span while the monotonic clock runs on, so that cached answers
// can age without the loops' timers (and the tests) waiting for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "krel_time.h"

namespace h2_cache_test {

class ShiftedClock final : public krel::time::clock_source {
public:
    ShiftedClock() : _previous(krel::time::set_clock_source(this)) {}
    ~ShiftedClock() override { krel::time::set_clock_source(_previous); }
    ShiftedClock(const ShiftedClock&) = delete;
    ShiftedClock& operator=(const ShiftedClock&) = delete;

    std::int64_t realtime_us() noexcept override { return krel::time::system_clock().realtime_us() + _shiftUs.load(); }
    std::int64_t monotonic_ns() noexcept override { return krel::time::system_clock().monotonic_ns(); }

    void advanceSeconds(std::int64_t s) noexcept { _shiftUs += s * 1'000'000; }

private:
    std::atomic<std::int64_t> _shiftUs{0};
    krel::time::clock_source* _previous;
};

} // namespace h2_cache_test
