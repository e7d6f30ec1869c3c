#include "shared/OfficeHours/Posix/DndTimeZone_Posix.h"

#include <ctime>
#include <initializer_list>

namespace Rurezizer::posix {

namespace {

bool localAt(std::int64_t unixSeconds, std::tm& out) noexcept {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    return ::localtime_r(&t, &out) != nullptr;
}

} // namespace

std::int32_t localStandardOffsetMinutes(std::int64_t unixSeconds) noexcept {
    std::tm now{};
    if (!localAt(unixSeconds, now))
        return 0;
    // tm_gmtoff includes the daylight-saving adjustment of that moment, so a moment in summer time
    // needs a second look at one of the same year without it.
    if (now.tm_isdst <= 0)
        return static_cast<std::int32_t>(now.tm_gmtoff / 60);
    for (const int month : {0, 6}) {
        std::tm probe{};
        probe.tm_year = now.tm_year;
        probe.tm_mon = month;
        probe.tm_mday = 1;
        probe.tm_hour = 12;
        probe.tm_isdst = -1;
        const std::time_t t = ::timegm(&probe);
        std::tm local{};
        if (t != static_cast<std::time_t>(-1) && localAt(static_cast<std::int64_t>(t), local) &&
            local.tm_isdst == 0)
            return static_cast<std::int32_t>(local.tm_gmtoff / 60);
    }
    return 0;
}

} // namespace Rurezizer::posix
