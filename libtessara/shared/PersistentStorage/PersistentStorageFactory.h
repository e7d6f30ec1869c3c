// The platform's maker of the store behind the persistent storage service: each platform gives a
// KeyStorage of its own (the desktop's is an INI file beside the application's settings).
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include "shared/PreferenceKeys/KeyRing.h"

namespace Rurezizer::PersistentStorage {

class PersistentStorageFactory : public virtual krel::service_base {
public:
    // A new store of which the caller becomes the sole owner; never empty. A store gives the empty
    // text for a name it does not hold. Raises when the store cannot be made.
    virtual krel::auto_ptr<::PreferenceKeys::KeyStorage> create() = 0;
};

} // namespace Rurezizer::PersistentStorage
