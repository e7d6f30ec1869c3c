// The SDK's logging service: what the application reads of the process's log and how it adds its
// own sinks. It serves the logging manager of the SDK's singletons (Impl/krel_logging_manager.h).
//
// The reading operations take the most entries to read (0 or below: all) and whether the entries'
// detail lines are part of the text.
//
// Registration: the SDK module's ContextFree stage. Thread: the main thread.
#pragma once

#include "shared/Logs/Sinks/krel_log_sinks.h"

#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::Logs {

class LogService : public virtual krel::service_base {
public:
    // Three parts: the application, the platform, the device; a part the SDK does not know reads
    // "<Empty>".
    virtual krel::optional<krel::string> logSummary(std::int32_t maxEntries, bool withDetails) = 0;
    // The masked entries the SDK keeps in memory, oldest first, as text; none when it keeps none.
    virtual krel::optional<krel::string> collectedLog(std::int32_t maxEntries, bool withDetails) = 0;
    // Drops the kept entries; the number dropped. The arguments are not used.
    virtual std::int32_t clearCollectedLog(std::int32_t maxEntries, bool withDetails) = 0;
    // The sink receives every later entry (masked); null is ignored.
    virtual void addSink(LogSinkPtr sink) = 0;
};

} // namespace Rurezizer::Logs
