/*
 * Ties a boolean preference to two actions, one for on and one for off. Both constructors end in
 * follow, which subscribes to the key's text values and keeps the subscription as a member. The
 * default constructor first finds the key by way of the SDK's settings service.
 */
#include "Gui/StartAtLogin.h"

#include "Posix/RunAtSignIn_Posix.h"
#include "krel_incident.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

StartAtLoginFollower::StartAtLoginFollower() {
    // A missing service, settings object or key each ends as a null key; the constructor then
    // returns without a subscription, and following() stays false.
    const auto settingsService = SdkServiceHolder::get<PreferenceKeys::PrefKeySettingsService>().lock();
    ::PreferenceKeys::Settings* settings = settingsService ? settingsService->settings() : nullptr;
    const ::PreferenceKeys::BasicKey* key = settings ? settings->findKey(keyName) : nullptr;
    if (!key) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION))
            s.message("No start-at-login preference; the autostart entry is left as it is");
        return;
    }
    follow(*key, [] { return posix::enableRunAtSignIn(); }, [] { return posix::disableRunAtSignIn(); });
}

StartAtLoginFollower::StartAtLoginFollower(const ::PreferenceKeys::BasicKey& key, Apply enable, Apply disable) {
    follow(key, std::move(enable), std::move(disable));
}

StartAtLoginFollower::~StartAtLoginFollower() = default;

void StartAtLoginFollower::follow(const ::PreferenceKeys::BasicKey& key, Apply enable, Apply disable) {
    // The handler owns both actions by move, so it does not depend on the constructor's arguments
    // after this call.
    _subscription = key.getStringValueOnBelt().subscribe(krel::belts::consumer<krel::string>::build().on_next(
        [enable = std::move(enable), disable = std::move(disable)](const krel::string& text) {
            if (::PreferenceKeys::ValueText<bool>::parse(text.view()))
                (void)enable();
            else
                (void)disable();
        }));
}

} // namespace Rurezizer
