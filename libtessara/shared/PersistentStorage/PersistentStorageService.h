// Preference keys kept outside the settings file, in a store of the platform's own that needs no key
// from the key store and survives a reset of the settings: today one key, whether the application
// shows its texts' translation identifiers.
#pragma once

#include "krel_service_locator.h"

#include "shared/PreferenceKeys/Key.h"

namespace Rurezizer::PersistentStorage {

class PersistentStorageService : public virtual krel::service_base {
public:
    // The key "isTranslationsModeEnabled" (default false), read, written and watched like any key.
    // Before the service has started raises krel::optional_is_null_exception.
    virtual ::PreferenceKeys::Key<bool>& translationsModeKey() = 0;
};

} // namespace Rurezizer::PersistentStorage
