#include "shared/Interface/Implementation/DND.h"

#include "krel_exception.h"

#include "shared/OfficeHours/DndDataManager.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

namespace {

// Seconds from 1601-01-01 to 2001-01-01, and the last second a 64-bit file time (100 ns units) holds.
constexpr double secondsFrom1601To2001 = 12622780800.0;
constexpr double lastFileTimeSecond = 1844674407370.0;

DndWeekTime scheduleTime(double time) {
    const double since1601 = time + secondsFrom1601To2001;
    // Written so that a NaN fails the check as well.
    if (!(since1601 >= 0.0 && since1601 <= lastFileTimeSecond))
        krel::raise(krel::general_exception("Timestamp overflow"), KREL_LOCATION);
    return DndWeekTime::fromTime(time);
}

} // namespace

Instance::DND::~DND() = default;

Implementation::DND::DND(Implementation& facade) : _facade(facade) {}

Implementation::DND::~DND() = default;

std::uint32_t Implementation::DND::checkIncomingCall(double time, EventHistory::CallEvent::Pointer call) {
    const DndWeekTime moment = scheduleTime(time);
    const auto service = SdkServiceHolder::get<Dnd::Service>(KREL_LOCATION).lock();
    if (!service || !call)
        return 0;
    const EventHistory::Event::Pointer event(call);
    return static_cast<std::uint32_t>(service->checkIncomingEvent(moment, event));
}

} // namespace Rurezizer
