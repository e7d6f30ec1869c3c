#include "Rurezizer/SoftphoneContext_Nelvario_Desktop.h"

#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SDK/SdkApiService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::Nelvario {

DesktopContext::DesktopContext() = default;

DesktopContext::~DesktopContext() = default;

void DesktopContext::addPlatformKeyOverrides(const krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder>& builder) {
    // The front end shares the builder, so it sees the overrides recorded after it as well.
    if (const auto api = SdkServiceHolder::get<SdkApiService>().lock())
        api->createPreferences(builder);
    PlatformContext::addPlatformKeyOverrides(builder);
}

void DesktopContext::init(const krel::xml::tree& configuration) {
    PlatformContext::init(configuration);
    if (const auto api = SdkServiceHolder::get<SdkApiService>().lock())
        api->createInstance();
}

} // namespace Rurezizer::Nelvario
