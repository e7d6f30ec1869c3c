#include "shared/PreferenceKeys/Impl/LibtessaraSharedKeysFactoryImpl.h"

#include "shared/PreferenceKeys/PreferenceKeysServiceImpl.h"

namespace Rurezizer::PreferenceKeys {

LibtessaraSharedKeysFactoryImpl::~LibtessaraSharedKeysFactoryImpl() = default;

void LibtessaraSharedKeysFactoryImpl::registerServices(krel::service_collection& bundle) {
    using Service = PreferenceKeysServiceImpl<LibtessaraSharedKeys>;
    bundle.register_service(krel::service_definition::make<Service, PreferenceKeysService<LibtessaraSharedKeys>>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Service>()); }));
    bundle.register_service(
        krel::service_definition::make<LibtessaraSharedKeysFactoryImpl, KeyContainerFactory<LibtessaraSharedKeys>>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LibtessaraSharedKeysFactoryImpl>()); }));
}

krel::auto_ptr<LibtessaraSharedKeys> LibtessaraSharedKeysFactoryImpl::create(::PreferenceKeys::KeyRing& ring) {
    // lock() is the atomic promotion: an expired service gives an empty pointer.
    return krel::auto_ptr<LibtessaraSharedKeys>(new LibtessaraSharedKeys(ring, _telephony.lock()));
}

void LibtessaraSharedKeysFactoryImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    // No telephony service exists in every configuration (none on a headless SDK yet); the key set
    // then builds its one dependent default without it rather than failing the whole stage.
    try {
        _telephony = resolver->resolve<Telephony::TelephonyService>();
    } catch (const krel::service_not_found_exception&) {
        _telephony = krel::weak_ptr<Telephony::TelephonyService>();
    }
}

} // namespace Rurezizer::PreferenceKeys
