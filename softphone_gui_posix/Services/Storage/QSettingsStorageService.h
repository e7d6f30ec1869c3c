// The desktop program's INI settings stores: the regular one ("applicationSettings.ini" in the data
// folder: window and user-interface state) and the persistent one (the path service's
// persistentStorage.ini, which the SDK's persistent keys share).
//
// Registration (desktop module, ContextFree platform slot): QSettingsStorageServiceImpl under this
// interface. Readers look it up through SdkServiceHolder at each use.
//
// Thread: the GUI thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_string_enum.h"

class QSettingsStorage;

namespace Rurezizer::Storage {

// The keys the desktop keeps in these stores; a key's text is its name, and which store holds it is
// its user's choice ("language" lives in the persistent store).
KREL_STRING_ENUM(StorageKeys,
                 (AUTO_LANGUAGE_SELECTED, 0, "AUTO_LANGUAGE_SELECTED"),
                 (language, 1, "language"),
                 (geometry, 2, "geometry"),
                 (favouriteEmojis, 3, "favouriteEmojis"),
                 (ProvisioningCommand, 4, "ProvisioningCommand"),
                 (ProvisioningError, 5, "ProvisioningError"),
                 (OpenAccountSettings, 6, "OpenAccountSettings"),
                 (AccessibilityNavigationEnabled, 7, "AccessibilityNavigationEnabled"));

class QSettingsStorageService : public virtual krel::service_base {
public:
    static constexpr char regularFileName[] = "applicationSettings.ini";

    // Each store is opened at its first use and lives as long as the service. Raises
    // krel::runtime_exception when the path service is gone.
    virtual QSettingsStorage& getRegularStorage() = 0;
    virtual QSettingsStorage& getPersistentStorage() = 0;
};

} // namespace Rurezizer::Storage
