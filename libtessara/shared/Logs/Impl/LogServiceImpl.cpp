#include "shared/Logs/Impl/LogServiceImpl.h"

#include "krel_incident_text.h"
#include "shared/Logs/Impl/krel_logging_manager.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SingletonHolder.h"

namespace Rurezizer::Logs {

namespace {

void appendPart(krel::string& out, krel::string_ref title, const krel::string& value) {
    out.append(title);
    out.append(": ");
    out.append(value.empty() ? krel::string_ref("<Empty>") : value.view());
    out.append("\n");
}

} // namespace

void LogServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LogServiceImpl, LogService>([] {
        return krel::shared_ptr<krel::service_base>(
            krel::make_shared<LogServiceImpl>(SingletonHolder::get().logManager()));
    }));
}

LogServiceImpl::LogServiceImpl(GlobalLoggingManager& manager) : _manager(manager) {}

krel::optional<krel::string> LogServiceImpl::logSummary(std::int32_t, bool) {
    krel::string application, platform, device;
    if (const auto runtime = SdkServiceHolder::get<Runtime::RuntimeInfoService>(KREL_LOCATION).lock()) {
        application = runtime->getAppName();
        if (const krel::string version = runtime->getVersion(); !version.empty()) {
            application.append(" ");
            application.append(version);
        }
        platform = runtime->getPlatformName();
        if (const krel::string version = runtime->getPlatformVersion(); !version.empty()) {
            platform.append(" ");
            platform.append(version);
        }
        device = runtime->getDeviceModel();
    }
    krel::string summary;
    appendPart(summary, "Application", application);
    appendPart(summary, "Platform", platform);
    appendPart(summary, "Device", device);
    return summary;
}

krel::optional<krel::string> LogServiceImpl::collectedLog(std::int32_t maxEntries, bool withDetails) {
    const krel::array<entry_ptr> entries = _manager.getMemoryEntries();
    if (entries.empty())
        return {};
    const std::int32_t first = maxEntries > 0 && maxEntries < entries.size() ? entries.size() - maxEntries : 0;
    krel::incident::text_options options = krel::incident::text_options::all();
    options.details = withDetails;
    krel::string text;
    const krel::incident::entry* previous = nullptr;
    for (std::int32_t i = first; i < entries.size(); ++i) {
        krel::incident::append_text(*entries[i], text, previous, options);
        previous = entries[i].get();
    }
    return text;
}

std::int32_t LogServiceImpl::clearCollectedLog(std::int32_t, bool) {
    return _manager.clearMemoryEntries();
}

void LogServiceImpl::addSink(LogSinkPtr sink) {
    if (sink)
        _manager.addSink(std::move(sink));
}

} // namespace Rurezizer::Logs
