// krel::time::duration: a span of time counted in microseconds (signed 64-bit), the unit in which
// time-outs, quiet times and periods are handed around. A plain value.
#pragma once

#include <compare>
#include <cstdint>

#include "krel_exception.h"

namespace krel::time {

class duration {
public:
    constexpr duration() noexcept = default;

    static constexpr duration from_microseconds(std::int64_t us) noexcept { return duration(us); }
    // Raise krel::general_exception "Integer overflow" when the span does not fit 64 bits of
    // microseconds.
    static constexpr duration from_milliseconds(std::int64_t ms) { return duration(scaled(ms, 1000)); }
    static constexpr duration from_seconds(std::int64_t s) { return duration(scaled(s, 1000000)); }

    constexpr std::int64_t microseconds() const noexcept { return _us; }
    // Whole milliseconds, truncated toward zero (1999 us is 1 ms, -1500 us is -1 ms).
    constexpr std::int64_t milliseconds() const noexcept { return _us / 1000; }

    friend constexpr bool operator==(duration, duration) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(duration, duration) noexcept = default;

private:
    explicit constexpr duration(std::int64_t us) noexcept : _us(us) {}

    static constexpr std::int64_t scaled(std::int64_t value, std::int64_t factor) {
        std::int64_t out = 0;
        if (__builtin_mul_overflow(value, factor, &out))
            throw_general_exception("Integer overflow", KREL_LOCATION);
        return out;
    }

    std::int64_t _us = 0;
};

} // namespace krel::time
