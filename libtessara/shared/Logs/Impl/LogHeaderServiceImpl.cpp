#include "shared/Logs/Impl/LogHeaderServiceImpl.h"

#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_incident_text.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::Logs {

namespace {

void put(LogHeaderService::Values& values, krel::string_ref key, krel::string value) {
    values.set(krel::string(key), std::move(value));
}

bool isOn(const krel::string& text) {
    if (text.view() == krel::string_ref("1"))
        return true;
    return text.size() == 2 && (text[0] == 'o' || text[0] == 'O') && (text[1] == 'n' || text[1] == 'N');
}

} // namespace

void LogHeaderServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LogHeaderServiceImpl, LogHeaderService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LogHeaderServiceImpl>()); }));
}

krel::string LogHeaderServiceImpl::blockText(krel::string_ref title, const Values& values) {
    krel::incident::entry e;
    e.level = 2;
    e.timestamp = 0;
    krel::format(e.message, "  --  %{}  --  \n\n", title);
    for (const auto& pair : values)
        e.data.set(krel::stable_array<char>(pair.first.view()), krel::stable_array<char>(pair.second.view()));
    krel::string text;
    krel::incident::append_text(e, text, nullptr, krel::incident::text_options::header());
    std::int32_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || (text[end - 1] >= '\t' && text[end - 1] <= '\r')))
        --end;
    text.resize(end);
    return text;
}

LogHeaderService::Values LogHeaderServiceImpl::getPreInitValues() {
    Values values;
    if (const auto runtime = SdkServiceHolder::get<Runtime::RuntimeInfoService>(KREL_LOCATION).lock()) {
        put(values, "Application", runtime->getAppName());
        put(values, "Application version", runtime->getVersion());
        krel::string build;
        krel::format(build, "%{}", runtime->getBuildNumber());
        put(values, "Build", std::move(build));
        put(values, "Commit", runtime->getBuildCommitId());
        put(values, "Application id", runtime->getAppId());
        put(values, "Platform", runtime->getPlatformName());
        put(values, "Platform version", runtime->getPlatformVersion());
        put(values, "Device", runtime->getDeviceModel());
        put(values, "Processor", runtime->getCpuArchitecture());
        const std::int32_t kind = runtime->getBuildFlavor();
        if (kind == 0)
            put(values, "Version", krel::string("DEBUG"));
        else if (kind == 1)
            put(values, "Version", krel::string("RELEASE"));
        // The property list of the runtime, with what a program's layer adds to it.
        for (const auto& property : runtime->getProperties())
            values.set(property.first, property.second);
    }
    krel::string modules;
    for (const krel::string& name : Modules::HierarchicalModuleRegistry::instance().moduleNames()) {
        if (!modules.empty())
            modules.append(" > ");
        modules.append(name.view());
    }
    put(values, "Modules", std::move(modules));
    return values;
}

LogHeaderService::Values LogHeaderServiceImpl::getPostInitValues() {
    Values values;
    using Keys = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;
    if (const auto keys = SdkServiceHolder::get<Keys>(KREL_LOCATION).lock(); keys && keys->isLoaded()) {
        PreferenceKeys::LibtessaraSharedKeys& shared = keys->keys();
        put(values, "Identifier", shared.instSalt.getStringValue());
        put(values, "DnD", krel::string(isOn(shared.dnd.getStringValue()) ? "1" : "0"));
        put(values, "Global icm", shared.icm.getStringValue());
    }
    return values;
}

krel::string LogHeaderServiceImpl::getPreInitHeader() {
    return blockText("Pre-Init", getPreInitValues());
}

krel::string LogHeaderServiceImpl::getPostInitHeader() {
    return blockText("Post-Init", getPostInitValues());
}

krel::string LogHeaderServiceImpl::getSeparator() {
    krel::string separator("\n\n");
    for (int i = 0; i < 60; ++i)
        separator.append("-");
    separator.append("\n\n");
    return separator;
}

} // namespace Rurezizer::Logs
