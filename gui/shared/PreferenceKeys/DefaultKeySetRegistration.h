// Registration of a key set that needs nothing but its ring: its key-set service under
// PreferenceKeysService<K> and, after it, DefaultKeyContainerFactory<K> under KeyContainerFactory<K>.
// Each creator builds its service, empty, when the locator first asks for it; the key set itself is
// built when the key-set service starts (PreferenceKeysServiceImpl.h).
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include "shared/PreferenceKeys/KeyContainerFactory.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/PreferenceKeysServiceImpl.h"

namespace Rurezizer::PreferenceKeys {

template <class K> void registerDefaultKeySet(krel::service_collection& bundle) {
    using Service = PreferenceKeysServiceImpl<K>;
    using Factory = DefaultKeyContainerFactory<K>;
    bundle.register_service(krel::service_definition::make<Service, PreferenceKeysService<K>>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Service>()); }));
    bundle.register_service(krel::service_definition::make<Factory, KeyContainerFactory<K>>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Factory>()); }));
}

} // namespace Rurezizer::PreferenceKeys
