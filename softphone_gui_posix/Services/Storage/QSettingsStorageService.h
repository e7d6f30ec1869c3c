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

class QSettingsStorage;

namespace Rurezizer::Storage {

class QSettingsStorageService : public virtual krel::service_base {
public:
    static constexpr char regularFileName[] = "applicationSettings.ini";

    // Each store is opened at its first use and lives as long as the service. Raises
    // krel::runtime_exception when the path service is gone.
    virtual QSettingsStorage& getRegularStorage() = 0;
    virtual QSettingsStorage& getPersistentStorage() = 0;
};

} // namespace Rurezizer::Storage
