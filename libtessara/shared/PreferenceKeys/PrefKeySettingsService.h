// The one way into the settings file. The key-set services take the settings object from it as the
// ring of their keys.
#pragma once

#include "krel_service_locator.h"

namespace PreferenceKeys {
class Settings;
}

namespace Rurezizer::PreferenceKeys {

class PrefKeySettingsService : public virtual krel::service_base {
public:
    // The settings object, created on the first call; never null once it has returned.
    virtual ::PreferenceKeys::Settings* settings() = 0;
};

} // namespace Rurezizer::PreferenceKeys
