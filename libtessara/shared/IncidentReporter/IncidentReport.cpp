/*
 * Turns one failure into a log entry under incidentScope, the scope by which the upload client's
 * filter picks it out. The entry is opened first; the services are then asked for their current
 * values, and the message and fields are attached to it.
 */
#include "shared/IncidentReporter/IncidentReport.h"

#include "krel_string.h"

#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Translations/LocaleService.h"

namespace Rurezizer::IncidentReporter {

void reportIncident(const krel::location& where, std::int32_t level, krel::array_const_ref<char> message) {
    auto s =
        krel::incident::log_at_level(static_cast<krel::incident::level>(level), where, {}, incidentScope);
    if (!s)
        return;
    // Each service is locked separately and may be null on its own, so one that is missing costs
    // only its own fields. The strong references last until the fields are written.
    const auto keys =
        SdkServiceHolder::get<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>>(
            KREL_LOCATION)
            .lock();
    const auto runtime = SdkServiceHolder::get<Runtime::RuntimeInfoService>(KREL_LOCATION).lock();
    const auto locale = SdkServiceHolder::get<Translations::LocaleService>(KREL_LOCATION).lock();

    krel::string identifier;
    // Preferences that exist but are not loaded yet are not read; the identifier then stays empty.
    if (keys && keys->isLoaded())
        identifier = keys->keys().instSalt.getStringValue();
    krel::string locales;
    if (locale)
        for (const krel::string& tag : locale->locales()) {
            // The comma depends on the text so far, which leaves none at the front: "en" and "de"
            // give "en,de".
            if (!locales.empty())
                locales += ',';
            locales.append(tag.view());
        }

    s.message(message);
    s.add_field("Identifier", identifier);
    s.add_field("Platform", runtime ? runtime->getPlatformName() : krel::string());
    s.add_field("Platform Version", runtime ? runtime->getPlatformVersion() : krel::string());
    s.add_field("Device Type", runtime ? runtime->getDeviceModel() : krel::string());
    s.add_field("Locale", locales);
    s.add_field("CPU Version", runtime ? runtime->getCpuArchitecture() : krel::string());
    s.add_field("Application Version", runtime ? runtime->getVersion() : krel::string());
    // The field is a number with the runtime service and an empty text without it, so whatever
    // reads "Build" must accept both types.
    if (runtime)
        s.add_field("Build", static_cast<std::uint32_t>(runtime->getBuildNumber()));
    else
        s.add_field("Build", krel::string());
}

} // namespace Rurezizer::IncidentReporter
