#include "shared/Interface/Implementation/Log.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/Logs/LogService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

Instance::Log::~Log() = default;

Implementation::Log::Log() {
    // As the state area: no service to be had here is an absent one.
    try {
        _service = SdkServiceHolder::get<Logs::LogService>(KREL_LOCATION);
    } catch (const krel::exception&) {
    }
}

Implementation::Log::~Log() = default;

void Implementation::Log::addSink(krel::shared_ptr<Logs::LogSink> sink) {
    // Without a service the sink goes with the last reference the caller gave up.
    if (const auto service = _service.lock())
        service->addSink(std::move(sink));
}

krel::string Implementation::Log::collectedLog(std::int32_t maxEntries, bool withDetails) {
    if (const auto service = _service.lock())
        if (krel::optional<krel::string> text = service->collectedLog(maxEntries, withDetails))
            return std::move(*text);
    return {};
}

std::int32_t Implementation::Log::clearCollectedLog(std::int32_t maxEntries, bool withDetails) {
    const auto service = _service.lock();
    return service ? service->clearCollectedLog(maxEntries, withDetails) : 0;
}

krel::string Implementation::Log::takeCollectedLog(std::int32_t maxEntries, bool withDetails) {
    const auto service = _service.lock();
    if (!service)
        return {};
    krel::optional<krel::string> text = service->collectedLog(maxEntries, withDetails);
    if (!text)
        return {};
    service->clearCollectedLog(maxEntries, withDetails);
    return std::move(*text);
}

krel::string Implementation::Log::logSummary(std::int32_t maxEntries, bool withDetails) {
    if (const auto service = _service.lock())
        if (krel::optional<krel::string> text = service->logSummary(maxEntries, withDetails))
            return std::move(*text);
    return {};
}

void Implementation::Log::log(krel::string_ref message) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("%{}", message);
}

} // namespace Rurezizer
