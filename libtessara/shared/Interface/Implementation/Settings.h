// The SDK's settings area behind the facade. It installs itself in the current SDK context's
// settings-changed slot and subscribes to the account-settings events of the context callbacks
// service; both end with it (the slot is cleared only while it still holds this object's callback,
// so a later installer's callback stays).
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Context/ContextCallbacksService.h"
#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Settings.h"

#include <cstdint>

namespace Rurezizer {

class Implementation::Settings final : public Instance::Settings {
public:
    // `preferences` is the SDK API service's front end, which outlives the facade.
    Settings(Preferences* preferences, Implementation& facade);
    ~Settings() override;

    // Instance::Settings
    krel::string_ref getSpecificValue(krel::string_ref section, krel::string_ref name) override;
    void setSpecificValue(krel::string_ref section, krel::string_ref name, krel::string_ref value) override;
    Preferences* getPreferences() override { return _preferences; }

private:
    // Clears the context's settings-changed slot on the way out when it still holds the callback
    // installed here; a member, so that a constructor failing after the installation clears it too.
    class SlotInstallation {
    public:
        SlotInstallation() = default;
        SlotInstallation(const SlotInstallation&) = delete;
        SlotInstallation& operator=(const SlotInstallation&) = delete;
        ~SlotInstallation();

        std::uint64_t installation = 0;
    };

    void onSettingsChanged();
    void onAccountSettingsChanged(const krel::string& accountId);

    Preferences* _preferences;
    Implementation& _facade; // outlives this area
    SlotInstallation _settingsChangedSlot;
    ContextCallbacksService::AccountHandle _accountSettingsSubscription;
};

} // namespace Rurezizer
