// The local standard offset that new do-not-disturb plans carry, from the C library's zone database
// (TZ): the offset of local time from UTC in minutes east, with daylight saving time taken out.
#pragma once

#include <cstdint>

namespace Rurezizer::posix {

// The standard offset of the zone in force at the given wall-clock time (seconds since 1970). While
// daylight saving time is in force, the offset of a moment of the same year without it (1 January
// or 1 July, whichever has none: the southern hemisphere saves in January). 0 where the zone is
// unknown or saves all year.
std::int32_t localStandardOffsetMinutes(std::int64_t unixSeconds) noexcept;

} // namespace Rurezizer::posix
