// The SDK's log area behind the facade: a forwarder over the log service it found when it was made.
// A service that went (or never was) leaves every operation answering the neutral value.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Log.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "krel_shared_ptr.h"

namespace Rurezizer {

namespace Logs {
class LogService;
}

class Implementation::Log final : public Instance::Log {
public:
    Log();
    ~Log() override;

    void addSink(krel::shared_ptr<Logs::LogSink> sink) override;
    krel::string collectedLog(std::int32_t maxEntries, bool withDetails) override;
    std::int32_t clearCollectedLog(std::int32_t maxEntries, bool withDetails) override;
    krel::string takeCollectedLog(std::int32_t maxEntries, bool withDetails) override;
    krel::string logSummary(std::int32_t maxEntries, bool withDetails) override;
    void log(krel::string_ref message) override;

private:
    // Taken once: a replacement service is not followed.
    krel::weak_ptr<Logs::LogService> _service;
};

} // namespace Rurezizer
