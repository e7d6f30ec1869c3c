// The logging service over the logging manager of the SDK's singletons.
//
// Thread: the main thread.
#pragma once

#include "shared/Logs/LogService.h"

namespace Rurezizer::Logs {

class GlobalLoggingManager;

class LogServiceImpl final : public LogService {
public:
    static void registerService(krel::service_collection& bundle);

    explicit LogServiceImpl(GlobalLoggingManager& manager);

    krel::optional<krel::string> logSummary(std::int32_t maxEntries, bool withDetails) override;
    krel::optional<krel::string> collectedLog(std::int32_t maxEntries, bool withDetails) override;
    std::int32_t clearCollectedLog(std::int32_t maxEntries, bool withDetails) override;
    void addSink(LogSinkPtr sink) override;

private:
    GlobalLoggingManager& _manager; // the singletons' own, which outlive every service
};

} // namespace Rurezizer::Logs
