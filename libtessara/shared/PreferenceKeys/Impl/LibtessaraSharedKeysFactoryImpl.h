// The factory of the SDK shared key set: builds LibtessaraSharedKeys over a ring, handing the key
// set the telephony service it takes one default from.
//
// Registration (SDK module, ContextFree stage, beside PreferenceKeysServiceImpl<LibtessaraSharedKeys>):
// this class under KeyContainerFactory<LibtessaraSharedKeys>.
// Dependencies: Telephony::TelephonyService, held weakly and optional: without it (not registered,
// or gone by the time a key set is built) the key set is built without it.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include "shared/PreferenceKeys/KeyContainerFactory.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Telephony/TelephonyService.h"

namespace Rurezizer::PreferenceKeys {

class LibtessaraSharedKeysFactoryImpl final : public KeyContainerFactory<LibtessaraSharedKeys> {
public:
    LibtessaraSharedKeysFactoryImpl() = default;
    ~LibtessaraSharedKeysFactoryImpl() override;

    // Adds the definitions of the key-set service (under PreferenceKeysService<LibtessaraSharedKeys>)
    // and of this factory (under KeyContainerFactory<LibtessaraSharedKeys>) to a bundle.
    static void registerServices(krel::service_collection& bundle);

    // KeyContainerFactory<LibtessaraSharedKeys>
    // A new key set of which the caller is the sole owner; an exception from a key's construction
    // reaches the caller and leaves no key behind in the ring.
    krel::auto_ptr<LibtessaraSharedKeys> create(::PreferenceKeys::KeyRing& ring) override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::weak_ptr<Telephony::TelephonyService> _telephony;
};

} // namespace Rurezizer::PreferenceKeys
