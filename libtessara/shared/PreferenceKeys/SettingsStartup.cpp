#include "shared/PreferenceKeys/SettingsStartup.h"

#include "krel_incident.h"
#include "krel_shared_ptr.h"

#include <cstring>

#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::PreferenceKeys {

void startSettings(krel::location where) {
    const krel::shared_ptr<PrefKeySettingsService> service =
        SdkServiceHolder::get<PrefKeySettingsService>(where).lock();
    if (!service)
        krel::raise(krel::runtime_exception("PreferenceKeys::PrefKeySettingsService not available"), where);
    startSettings(*service, where);
}

void startSettings(PrefKeySettingsService& service, krel::location where) {
    bool loaded = false;
    try {
        loaded = service.loadSettings();
    } catch (krel::exception& e) {
        e.add_context(where, "Loading the settings");
        throw;
    }
    const ::PreferenceKeys::Settings* settings = service.settings();
    // A later context's start finds the document of an earlier one still loaded even when the file
    // has become unusable since; it would run on without ever saving, so it stops as a first start.
    if (loaded && !settings->isSaveRefused())
        return;
    // An unusable file is the user's only copy of their accounts: the context must not start over
    // it with defaults that the next save would write in its place.
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("Settings could not be loaded");
        s.add_field("Path", settings->filePath().to_string());
        s.add_field("Errno", settings->readError());
        s.add_field("ParseFailed", settings->hasParseFailed());
    }
    krel::string text("Settings could not be loaded from ");
    text.append(settings->filePath().to_string().view());
    text.append(": ");
    if (settings->readError() != 0)
        text.append(krel::string_ref(std::strerror(settings->readError())));
    else if (settings->hasParseFailed())
        text.append("it is not a settings document under the key store's key (the file is damaged, or was "
                    "written under another key)");
    else
        text.append("the file cannot be used");
    krel::raise(SettingsUnavailableException(std::move(text)), where);
}

} // namespace Rurezizer::PreferenceKeys
