// The interface under which a key set K is found:
// Rurezizer::SdkServiceHolder::get<PreferenceKeysService<K>>(), then keys(), then K's key members.
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer::PreferenceKeys {

template <class K> class PreferenceKeysService : public virtual krel::service_base {
public:
    // The key set once the settings document has loaded; before that raises krel::runtime_exception
    // "Trying to access keys before they are loaded".
    virtual K& keys() = 0;
    // Whether the key set exists and the settings file behind it has loaded. Never raises.
    virtual bool isLoaded() const = 0;
    // The key set, or null before it is created; no test made. Never raises.
    virtual K* keysPointer() const = 0;
};

} // namespace Rurezizer::PreferenceKeys
