// The facade's log area: the application's own sinks on the SDK's log, the collected log text that
// the SIP traffic screen shows, the log summary, and the application's own lines in the SDK's log.
//
// The two arguments of the reading operations are the log service's: the most entries to read
// (0 or below: all of them) and whether the entries' detail lines are included. Without the log
// service every operation answers empty text (or 0) and addSink drops the sink it was given.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>
#include <memory>

namespace Rurezizer {

namespace Logs {
class LogSink;
}

class Instance::Log {
public:
    virtual ~Log();

    // The sink receives every entry logged from now on, masked as the SDK's own log is.
    virtual void addSink(krel::shared_ptr<Logs::LogSink> sink) = 0;
    virtual krel::string collectedLog(std::int32_t maxEntries, bool withDetails) = 0;
    // The number of entries dropped.
    virtual std::int32_t clearCollectedLog(std::int32_t maxEntries, bool withDetails) = 0;
    // The collected text, which is then cleared; nothing is cleared when there was none.
    virtual krel::string takeCollectedLog(std::int32_t maxEntries, bool withDetails) = 0;
    virtual krel::string logSummary(std::int32_t maxEntries, bool withDetails) = 0;
    // One Info line holding `message` as it stands ("%{}" in it is text, not a placeholder).
    virtual void log(krel::string_ref message) = 0;
};

} // namespace Rurezizer
