// Owner of the two objects of the SDK's public interface: the preferences front end and the API
// facade made on it. Both are handed out as non-owning pointers.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::PreferenceKeys {
class KeyOverridesBuilder;
}

namespace Rurezizer {

class Implementation;
class Preferences;

class SdkApiService : public virtual krel::service_base {
public:
    // Makes a new facade on the current preferences front end, deleting any previous facade. Raises
    // krel::runtime_exception "Preferences not created" when there is no front end yet.
    virtual void createInstance() = 0;
    // The facade, or null.
    virtual Implementation* instance() = 0;
    // Deletes the facade, then the preferences front end.
    virtual void destroyInstance() = 0;
    virtual bool hasInstance() = 0;
    // The preferences front end, made from the builder only when none exists (the builder is ignored
    // otherwise and released when the call ends).
    virtual Preferences*
    createPreferences(krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder> overrides) = 0;
    // The preferences front end, or null.
    virtual Preferences* preferences() = 0;
};

} // namespace Rurezizer
