/*
 * Extends the SDK's log header with desktop entries: each getter first takes the base class's
 * values, then adds its own from weakly held services. A service that is gone costs only its own
 * entries, and the rest of the header is still produced.
 */
#include "Services/Logs/Impl/LogHeaderServiceImpl_Desktop.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "shared/Filesystem/PathService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::Logs {

using DesktopKeys = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Desktop>;

void LogHeaderServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LogHeaderServiceImpl_Desktop, LogHeaderService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LogHeaderServiceImpl_Desktop>()); }));
}

// The base class resolves its own services first; without that call its getters would lack what
// they read.
void LogHeaderServiceImpl_Desktop::acquire_dependencies(const krel::service_resolver* resolver) {
    LogHeaderServiceImpl::acquire_dependencies(resolver);
    _pathService = resolver->resolve<Filesystem::PathService>();
    _desktopKeys = resolver->resolve<DesktopKeys>();
}

// The size test comes before the indexing, which keeps both accesses in range. "On" and "oN" give
// "true", while "true" itself has four characters and gives "false".
krel::string LogHeaderServiceImpl_Desktop::headsetIntegrationText(krel::string_ref setting) {
    const bool on = setting == krel::string_ref("1") ||
                    (setting.size() == 2 && (setting[0] == 'o' || setting[0] == 'O') && (setting[1] == 'n' || setting[1] == 'N'));
    return krel::string(on ? "true" : "false");
}

LogHeaderService::Values LogHeaderServiceImpl_Desktop::getPreInitValues() {
    Values values = LogHeaderServiceImpl::getPreInitValues();
    if (const auto paths = _pathService.lock()) {
        values.set(krel::string("Path Bundled"), paths->getBundlePath().to_string());
        values.set(krel::string("Path Temp"), paths->getTempPath().to_string());
        values.set(krel::string("Path Cache"), paths->getCachePath().to_string());
        values.set(krel::string("Path Troubleshoot"), paths->getTroubleshootingPath().to_string());
    }
    return values;
}

LogHeaderService::Values LogHeaderServiceImpl_Desktop::getPostInitValues() {
    Values values = LogHeaderServiceImpl::getPostInitValues();
    // The locked pointer lives for the whole statement, so the service stays alive while the
    // setting is read. Keys that are not loaded leave the entry out, which differs from a setting
    // that is off.
    if (const auto keys = _desktopKeys.lock(); keys && keys->isLoaded() && keys->keysPointer() != nullptr)
        values.set(krel::string("App - Headset Integration Enabled"),
                   headsetIntegrationText(keys->keys().headsetIntegrationEnabled.getStringValue().view()));
    // The headset manager has no manager of connected handlers to report until headsets are
    // integrated.
    values.set(krel::string("Available Headset Handlers"), krel::string("Not initialized"));
    return values;
}

} // namespace Rurezizer::Logs
