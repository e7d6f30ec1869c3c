// Factories of key sets: the service through which a key-set service builds its key set over a ring.
// A key set whose constructor needs more than the ring has a factory of its own that resolves what
// it needs; DefaultKeyContainerFactory serves the others.
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include "shared/PreferenceKeys/KeyRing.h"

namespace Rurezizer::PreferenceKeys {

template <class K> class KeyContainerFactory : public virtual krel::service_base {
public:
    // A new key set K whose keys are registered with the ring.
    virtual krel::auto_ptr<K> create(::PreferenceKeys::KeyRing& ring) = 0;
};

// No dependencies; builds K from the ring alone.
template <class K> class DefaultKeyContainerFactory : public KeyContainerFactory<K> {
public:
    // KeyContainerFactory<K>
    krel::auto_ptr<K> create(::PreferenceKeys::KeyRing& ring) override { return krel::auto_ptr<K>(new K(ring)); }
};

} // namespace Rurezizer::PreferenceKeys
