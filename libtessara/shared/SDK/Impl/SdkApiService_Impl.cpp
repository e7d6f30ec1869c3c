#include "shared/SDK/Impl/SdkApiService_Impl.h"

#include "krel_exception.h"

#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Preferences.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"

namespace Rurezizer {

SdkApiService_Impl::SdkApiService_Impl() = default;

SdkApiService_Impl::~SdkApiService_Impl() {
    _instance.reset();
    _preferences.reset();
}

void SdkApiService_Impl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SdkApiService_Impl, SdkApiService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SdkApiService_Impl>()); }));
}

void SdkApiService_Impl::createInstance() {
    // A facade without a front end would hand the application a null settings interface.
    if (!_preferences)
        krel::raise(krel::runtime_exception("Preferences not created"), KREL_LOCATION);
    _instance.reset();
    _instance = std::make_unique<Implementation>(_preferences.get());
}

Implementation* SdkApiService_Impl::instance() {
    return _instance.get();
}

void SdkApiService_Impl::destroyInstance() {
    _instance.reset();
    _preferences.reset();
}

bool SdkApiService_Impl::hasInstance() {
    return static_cast<bool>(_instance);
}

Preferences*
SdkApiService_Impl::createPreferences(krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder> overrides) {
    if (!_preferences)
        _preferences = std::make_unique<Preferences>(std::move(overrides));
    return _preferences.get();
}

Preferences* SdkApiService_Impl::preferences() {
    return _preferences.get();
}

} // namespace Rurezizer
